/*
 * Checks reading, making, replacing and removing files against a real file system. The fixture
 * gives a test an empty folder of its own and deletes it afterwards, so no test sees what another
 * left. Input mostly comes from a plain stream and is read back through the functions under test,
 * while a count of the folder's entries shows leftover temporary files. Access rights are checked
 * by one function with two bodies, one walking a Windows access list, the other comparing Unix
 * mode bits.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

// After windows.h, whose declarations it needs.
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvi::platform {
namespace {
namespace fs = std::filesystem;
namespace errc = boost::system::errc;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs apart, the test name the tests within one run.
    root_ = fs::temp_directory_path() / ("orvi-files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left this folder behind under a process id now used again; its files
    // would upset entries().
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Binary mode keeps LF bytes unchanged on Windows, and the temporary stream closes at the end of
  // the statement, so the file is complete before the next call.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::size_t entries() const { return std::distance(fs::directory_iterator(root_), fs::directory_iterator()); }

  fs::path root_;
};

TEST_F(Files, ReadFileWholeOrRefusedPastTheLimit) {
  std::string text(200000, 'a');  // more than one read
  write(root_ / "f", text);
  EXPECT_EQ(read_file(root_ / "f").value(), text);
  EXPECT_EQ(read_file(root_ / "f", text.size()).value(), text);
  // The limit is inclusive: 200000 bytes pass a limit of 200000 and are refused at 199999.
  auto over = read_file(root_ / "f", text.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), errc::file_too_large);
  auto missing = read_file(root_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().context(), "open " + (root_ / "none").string());
}

TEST_F(Files, MakeDirsMakesParentsAndRefusesAFileInTheWay) {
  // An error converts to true when one is set, so EXPECT_FALSE means success here.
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
  // entries() does not descend, so only the directory room.json counts; a temporary file left
  // behind would make it 2.
  EXPECT_EQ(entries(), 1u);

  // A directory that is gone: the new file cannot even be made.
  auto gone = replace_file(root_ / "none" / "f", "x", ".t-", "save");
  EXPECT_EQ(gone.err.code(), errc::no_such_file_or_directory);
  EXPECT_TRUE(gone.err.context().starts_with("create " + (root_ / "none" / ".t-").string()));
  EXPECT_FALSE(gone.replaced);
}

// A file written in many parts, more than one gathering write takes, some of them empty, holds them
// all in order.
TEST_F(Files, ReplaceFileWritesEveryPartInOrder) {
  std::vector<std::string> texts;
  // Lengths run 0, 13, 26 up to 78 and start again, so parts 0, 7, 14 and so on are empty.
  // Neighbours differ in letter, so a lost or swapped part that holds text shows.
  for (int i = 0; i < 1000; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 7 * 13), char('a' + i % 26)));
  std::vector<std::string_view> parts(texts.begin(), texts.end());
  std::string whole;
  for (const std::string& t : texts) whole += t;
  auto done = replace_file(root_ / "f", parts, ".t-", "save");
  ASSERT_FALSE(done.err) << done.err.message();
  EXPECT_EQ(read_file(root_ / "f").value(), whole);
}

TEST_F(Files, ReadOnlyFileReadsAtAnyOffsetAndTellsWhatItOpened) {
  std::string text(300000, '\0');
  // The pattern repeats only after 256 bytes, since 7 is odd, so a read from a slightly wrong
  // offset gives different text.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  write(root_ / "f", text);
  auto f = read_only_file::open(root_ / "f").value();
  EXPECT_TRUE(f->regular());
  EXPECT_EQ(f->size(), text.size());
  ASSERT_TRUE(f->modified());
  EXPECT_NEAR(double(*f->modified()), double(std::time(nullptr)), 60.0);
  // A read across the end comes back short and one at or past it gives 0 without an error: at
  // 299995 only 300000 - 299995 = 5 of the 10 bytes are left. The last row ends at 188993, inside
  // the file, and must be filled whole.
  struct {
    std::uint64_t offset;
    std::size_t want, got;
  } reads[] = {{0, 10, 10}, {299995, 10, 5}, {300000, 10, 0}, {400000, 10, 0}, {123457, 65536, 65536}};
  for (const auto& r : reads) {
    std::string buf(r.want, 'x');
    EXPECT_EQ(f->read_at(buf.data(), r.want, r.offset).value(), r.got) << r.offset;
    // substr throws when its start lies beyond the text, so offset 400000 is cut to 300000, which
    // gives an empty string.
    EXPECT_EQ(buf.substr(0, r.got), text.substr(std::min<std::size_t>(r.offset, text.size()), r.got)) << r.offset;
  }

  auto dir = read_only_file::open(root_);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_FALSE((*dir)->regular());
  auto missing = read_only_file::open(root_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), errc::no_such_file_or_directory);
}

#if defined(_WIN32)
// Nobody but the user this process runs as, and the system itself, is granted anything, and the user
// everything. (Wine shows the list that it derives from the file's Unix mode, with the system beside
// the user; Windows shows the one entry that was set.)
void expect_private(const fs::path& p) {
  // acl points into the memory of descriptor, so it is not freed itself and must not be used after
  // LocalFree.
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                    nullptr, &descriptor),
            DWORD(ERROR_SUCCESS))
      << p;
  // A null list grants everyone full access, unlike an empty one, which grants nothing.
  ASSERT_NE(acl, nullptr) << p;
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char user[256];
  DWORD size = sizeof user;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, size, &size));
  ::CloseHandle(token);
  PSID self = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  bool user_has_all = false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(acl, i, reinterpret_cast<void**>(&ace)));
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &ace->SidStart;
    if (::EqualSid(sid, self)) {
      user_has_all = (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
      continue;
    }
    EXPECT_TRUE(::IsWellKnownSid(sid, WinLocalSystemSid)) << p << ": entry " << i << " grants another account";
  }
  EXPECT_TRUE(user_has_all) << p;
  ::LocalFree(descriptor);
}
#else
// The mask 07777 takes in the set-id and sticky bits, so one of those fails the check too. Folders
// need the execute bit to be entered, hence 0700 against 0600.
void expect_private(const fs::path& p) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
  EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
}
#endif

TEST_F(Files, KeptFoldersAndFilesAreTheUsersAlone) {
  ASSERT_FALSE(make_dirs(root_ / "d" / "e"));
  expect_private(root_ / "d");
  expect_private(root_ / "d" / "e");
  ASSERT_FALSE(replace_file(root_ / "d" / "f", "x", ".t-", "save").err);
  expect_private(root_ / "d" / "f");
  // Made by the standard library with default permissions, so that make_private has an existing
  // folder to tighten.
  fs::create_directories(root_ / "open");
  ASSERT_FALSE(make_private(root_ / "open"));
  expect_private(root_ / "open");
}

}  // namespace
}  // namespace orvi::platform
