/*
 * Checks formatting and error positions with the installed gofmt, and the search for it with a
 * small script in a temporary folder. The formatting tests fail, rather than skip, when gofmt is
 * absent. The search test changes environment variables and the working directory, which belong to
 * the whole process, so it must not overlap with code that relies on them.
 */
#include "desktop/go_format.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace orvi::desktop {
namespace {

bool have_gofmt() { return find_gofmt().has_value(); }

// Fragments keep the blank space at their ends: "a:=1;b:=2" has no final line feed and gets none.
TEST(FormatGo, WholeFilesAndFragments) {
  ASSERT_TRUE(have_gofmt()) << "the tests need gofmt: install golang-go";
  struct {
    const char* name;
    const char* code;
    const char* formatted;
  } cases[] = {
      {"file with imports sorted", "package main\nimport (\"os\"\n\"fmt\")\nfunc main(){fmt.Println(os.Args)}\n",
       "package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n\nfunc main() { fmt.Println(os.Args) }\n"},
      {"statements on one line", "a:=1;b:=2", "a := 1\nb := 2"},
      {"statements keep surrounding space and indentation", "\n\n  x := 1\n  y:=2\n\n", "\n\n\tx := 1\n\ty := 2\n\n"},
      {"declarations", "type T struct{A int\nLonger string}\nfunc (t T) f( ) {}",
       "type T struct {\n\tA      int\n\tLonger string\n}\n\nfunc (t T) f() {}"},
      {"comments aligned", "x := 1 // one\nlonger := 2 // two\n", "x := 1      // one\nlonger := 2 // two\n"},
      {"Persian text in a string", "s:=\"سلام\"", "s := \"سلام\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    format_outcome got = format_go(c.code);
    EXPECT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, c.formatted);
  }
}

TEST(FormatGo, ErrorsStartWithThePosition) {
  ASSERT_TRUE(have_gofmt()) << "the tests need gofmt: install golang-go";
  for (const char* code : {"package main\nfunc main() {\n", "func f( {}", "x := := 1", "package"}) {
    SCOPED_TRACE(code);
    format_outcome got = format_go(code);
    EXPECT_FALSE(got.ok);
    EXPECT_TRUE(std::regex_search(got.text, std::regex("^[0-9]+:[0-9]+: \\S"))) << got.text;
    // Searches the whole message, so a prefix left on a later line fails too.
    EXPECT_EQ(got.text.find("<standard input>"), std::string::npos) << got.text;
  }
}

TEST(FindGofmt, LooksInTheGoInstallationWhenNotOnPath) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time in separate folders.
  fs::path root = fs::temp_directory_path() / ("orvi-goroot-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // search.
  std::ofstream(root / "bin" / "gofmt") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root / "bin" / "gofmt", fs::perms::owner_all);
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", root.c_str(), 1);  // a folder without gofmt
  ::setenv("GOROOT", root.c_str(), 1);
  // The script lies in root/bin, not in root itself, so PATH misses it and GOROOT must supply it.
  EXPECT_EQ(find_gofmt(), (root / "bin" / "gofmt").string());
  ::setenv("PATH", (root / "bin").c_str(), 1);
  EXPECT_EQ(find_gofmt(), (root / "bin" / "gofmt").string());
  // A relative GOROOT names a folder under the working directory, which is never searched.
  fs::path here = fs::current_path();
  // From the parent folder the bare name in GOROOT does lead to the script, so only the check for
  // an absolute path rejects it.
  fs::current_path(root.parent_path());
  ::setenv("PATH", root.c_str(), 1);
  ::setenv("GOROOT", root.filename().c_str(), 1);
  // A real Go in one of the usual folders may still be found, so an absolute path passes as well
  // as nothing.
  std::string found = find_gofmt().value_or("");
  EXPECT_TRUE(found.empty() || fs::path(found).is_absolute()) << found;
  fs::current_path(here);
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("GOROOT");
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvi::desktop
