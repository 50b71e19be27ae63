#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <unistd.h>

namespace orvi::platform {
namespace {
namespace fs = std::filesystem;
namespace errc = boost::system::errc;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orvi-files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::size_t entries() const { return std::distance(fs::directory_iterator(root_), fs::directory_iterator()); }

  fs::path root_;
};

TEST_F(Files, ReadFileWholeOrRefusedPastTheLimit) {
  std::string text(200000, 'a');  // more than one read
  write(root_ / "f", text);
  EXPECT_EQ(read_file(root_ / "f").value(), text);
  EXPECT_EQ(read_file(root_ / "f", text.size()).value(), text);
  auto over = read_file(root_ / "f", text.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), errc::file_too_large);
  auto missing = read_file(root_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().context(), "open " + (root_ / "none").string());
}

TEST_F(Files, MakeDirsMakesParentsAndRefusesAFileInTheWay) {
  EXPECT_FALSE(make_dirs(root_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_FALSE(make_dirs(root_ / "a" / "b"));  // already there
  write(root_ / "file", "x");
  error e = make_dirs(root_ / "file");
  EXPECT_EQ(e.code(), errc::not_a_directory);
  EXPECT_TRUE(make_dirs(root_ / "file" / "below"));
}

TEST_F(Files, RemoveFileOfAFileThatIsGoneIsNoError) {
  write(root_ / "f", "x");
  EXPECT_FALSE(remove_file(root_ / "f"));
  EXPECT_FALSE(fs::exists(root_ / "f"));
  EXPECT_FALSE(remove_file(root_ / "f"));
}

TEST_F(Files, ReplaceFileSaysWhetherTheNewDataIsInPlace) {
  fs::path p = root_ / "room.json";
  write(p, "old");
  auto done = replace_file(p, "new", ".t-", "save");
  EXPECT_FALSE(done.err) << done.err.message();
  EXPECT_TRUE(done.replaced);
  EXPECT_EQ(read_file(p).value(), "new");

  // A directory in the file's place: the rename fails, nothing is replaced, the new file is gone.
  fs::remove(p);
  fs::create_directories(p / "inside");
  auto refused = replace_file(p, "newer", ".t-", "save");
  EXPECT_TRUE(refused.err);
  EXPECT_FALSE(refused.replaced);
  EXPECT_EQ(refused.err.context(), "save " + p.string());
  EXPECT_EQ(entries(), 1u);

  // A directory that is gone: the new file cannot even be made.
  auto gone = replace_file(root_ / "none" / "f", "x", ".t-", "save");
  EXPECT_EQ(gone.err.code(), errc::no_such_file_or_directory);
  EXPECT_TRUE(gone.err.context().starts_with("create " + (root_ / "none" / ".t-").string()));
  EXPECT_FALSE(gone.replaced);
}

}  // namespace
}  // namespace orvi::platform
