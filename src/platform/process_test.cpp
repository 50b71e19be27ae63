// Child processes, opening the browser and finding programs. The test program is its own child:
// "--child MODE ARGS..." makes it one, so the checks are the same on every system and need none of its
// programs. On Windows "--child trust-root FILE" also serves the wine checks: it adds the DER
// certificate in FILE to the machine's trusted roots.
#include "platform/process.hpp"
#include "platform/browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

// After windows.h, whose declarations it needs.
#include <wincrypt.h>
#else
#include <unistd.h>
#include <csignal>
#endif

namespace orvi::platform {
namespace {

using end = run_result::end;
using namespace std::chrono_literals;

// The path of the running test program, which the tests start again as their child.
std::string self() {
#if defined(_WIN32)
  char path[MAX_PATH];
  DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

// Only names a folder, with the process id in it to keep simultaneous runs apart; the caller
// creates and removes it.
std::filesystem::path scratch(const std::string& name) {
#if defined(_WIN32)
  auto pid = ::GetCurrentProcessId();
#else
  auto pid = ::getpid();
#endif
  return std::filesystem::temp_directory_path() / ("orvi-" + name + "-" + std::to_string(pid));
}

#if defined(_WIN32)
constexpr const char* missing_program = "C:\\nonexistent\\program.exe";
#else
constexpr const char* missing_program = "/nonexistent/program";
#endif

// Runs this program as a child in the given mode. The two strings put in front become argv[1] and
// argv[2], so that main turns to act() and the mode's own arguments start at argv[3]. input is
// only a view, which is enough because run_program returns after the child has ended.
result<run_result> child(const std::string& mode, std::vector<std::string> args = {}, std::string_view input = {},
                         run_limits limits = {}) {
  args.insert(args.begin(), {"--child", mode});
  return run_program(self(), args, input, limits);
}

TEST(RunProgram, FeedsInputAndReadsBothOutputsWhole) {
  // Far more than a pipe holds in each direction, so a child and a parent that waited for each other
  // would never end.
  std::string big(3 << 20, 'x');
  big += "\r\n\x1a tail";  // bytes that a text-mode stream would change
  auto r = child("echo", {}, big);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->how, end::exited);
  // The status that echo mode returns; it differs from the 0 that run_result starts with, so it
  // must have come from the child.
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->out, big);
  EXPECT_EQ(r->err.substr(0, 5), "done\n");
  // Five bytes of "done\n" and 1 MiB of zeros, 1048581 in all. The zeros also show that the output
  // is not cut at a null byte.
  EXPECT_EQ(r->err.size(), 5u + (1u << 20));
}

TEST(RunProgram, ArgumentsReachTheProgramUntouched) {
  auto r = child("args", {"a b", "q\"uote", "back\\slash\\", "", "two\\\\\"x", "%PATH%", "tab\there"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The child puts a bar after each argument, so the empty one shows as two bars in a row. %PATH%
  // comes back as written because no shell expands it.
  EXPECT_EQ(r->out, "a b|q\"uote|back\\slash\\||two\\\\\"x|%PATH%|tab\there|");
}

TEST(RunProgram, LimitsStopTheChild) {
  auto started = std::chrono::steady_clock::now();
  auto slow = child("sleep", {}, {}, {.time = 300ms});
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->how, end::killed_on_time);
  // The child sleeps for 30 s, so returning within 10 s shows that it was killed and not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // The child would write 100000 blocks of 65536 bytes, about 6.5 GB. The first block only reaches
  // the limit of 65536; the first byte beyond it stops the child, which must happen before the
  // default time limit of 10 s.
  auto chatty = child("spew", {}, {}, {.output = 1 << 16});
  ASSERT_TRUE(chatty.has_value());
  EXPECT_EQ(chatty->how, end::killed_on_output);

  auto crashed = child("crash");
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->how, end::crashed);
}

TEST(RunProgram, AChildThatIgnoresItsInputEndsCleanly) {
  // "exit" is no mode that act() knows, so the child returns 0 at once without reading. 1 MiB is
  // more than a pipe usually holds, so the parent is still writing when the reader goes away. On
  // POSIX that write fails with EPIPE, which must close the input alone and not count as a failed
  // run.
  auto r = child("exit", {}, std::string(1 << 20, 'y'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->how, end::exited);
  EXPECT_EQ(r->exit_status, 0);
}

TEST(RunProgram, MissingProgramIsAnError) {
  EXPECT_FALSE(run_program(missing_program, {}, "x").has_value());
  EXPECT_TRUE(static_cast<bool>(start_detached(missing_program, {})));
}

TEST(StartDetached, RunsWithoutWaiting) {
  auto dir = scratch("detached");
  std::filesystem::create_directories(dir);
  auto mark = dir / "mark";
  auto started = std::chrono::steady_clock::now();
  // The address is only text that the child copies into the file mark; nothing connects to it.
  ASSERT_FALSE(start_detached(self(), {"--child", "mark", "http://127.0.0.1:1/", mark.string()}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  for (int i = 0; i < 1000 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(10ms);
  // The file exists as soon as the child opens it, before the line is in it, so the child gets a
  // moment more to write and close it.
  std::this_thread::sleep_for(100ms);
  std::string line;
  std::getline(std::ifstream(mark), line);  // closed at once: Windows removes no open file
  EXPECT_EQ(line, "http://127.0.0.1:1/");
  std::filesystem::remove_all(dir);
}

#if defined(_WIN32)
TEST(FindOnPath, SearchesTheFoldersInOrder) {
  auto dir = scratch("path");
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b c");
  std::ofstream(dir / "b c" / "tool.exe") << "MZ";
  const char* old = std::getenv("PATH");
  // Copied because the pointer from getenv may no longer hold once the variable is changed.
  std::string saved = old ? old : "";
  // An empty entry, and a quoted one.
  std::string path = (dir / "a").string() + ";;\"" + (dir / "b c").string() + "\"";
  ::_putenv_s("PATH", path.c_str());
  EXPECT_EQ(find_on_path("tool.exe"), (dir / "b c" / "tool.exe").string());
  EXPECT_EQ(find_on_path("absent.exe"), std::nullopt);
  ::_putenv_s("PATH", saved.c_str());
  std::filesystem::remove_all(dir);
}
#else
TEST(FindOnPath, SearchesTheFoldersInOrder) {
  auto dir = scratch("path");
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  // Comes first in PATH but lacks the execute bit, so the search has to pass over it and go on to
  // b.
  std::ofstream(dir / "a" / "tool") << "not executable";
  std::ofstream(dir / "b" / "tool") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ((dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
  EXPECT_EQ(find_on_path("tool"), (dir / "b" / "tool").string());
  EXPECT_EQ(find_on_path("absent"), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::remove_all(dir);
}
#endif

// A PATH entry that is empty or relative names a folder under the working directory: the program
// found there must not be the one run, even when no other folder has it.
TEST(FindOnPath, SkipsEmptyAndRelativeEntries) {
#if defined(_WIN32)
  const std::string sep = ";", tool = "tool.exe";
#else
  const std::string sep = ":", tool = "tool";
#endif
  auto dir = scratch("relative-path");
  auto work = dir / "work", safe = dir / "safe";
  // The tool lies in each folder an entry could lead to, so a wrongly followed entry yields a path
  // and fails the row instead of finding nothing by chance.
  for (const auto& folder : {work, work / "bin", safe}) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / tool) << "#!/bin/sh\n";
    std::filesystem::permissions(folder / tool, std::filesystem::perms::owner_all);
  }
  const std::string found = (safe / tool).string();
  struct row {
    const char* name;
    std::string path;
    std::optional<std::string> want;
  };
  // In "bin:.:" followed by the safe folder, for example, the first two entries do not start with
  // a slash and are skipped although both hold the tool, and the third gives the result.
  const std::vector<row> rows = {
    {"an empty entry", "", std::nullopt},
    {"an empty entry before an absolute one", sep + safe.string(), found},
    {"an empty entry after an absolute one is never reached", safe.string() + sep, found},
    {"the working directory", ".", std::nullopt},
    {"a folder under the working directory", "bin", std::nullopt},
    {"a relative entry before an absolute one", "bin" + sep + "." + sep + safe.string(), found},
    {"an absolute entry", safe.string(), found},
#if defined(_WIN32)
    {"a quoted relative entry", "\"bin\"" + sep + safe.string(), found},
    {"a relative entry on a drive", work.root_name().string() + "bin", std::nullopt},
    {"a relative entry from the drive's root", (work.root_directory() / work.relative_path() / "bin").string(),
     std::nullopt},
#endif
  };
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  auto here = std::filesystem::current_path();
  std::filesystem::current_path(work);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
#if defined(_WIN32)
    ::_putenv_s("PATH", r.path.empty() ? ";" : r.path.c_str());  // an empty value would remove PATH
#else
    ::setenv("PATH", r.path.c_str(), 1);
#endif
    EXPECT_EQ(find_on_path(tool), r.want);
  }
  // The working directory belongs to the whole process, and Windows does not remove a folder that
  // is one, so this comes before remove_all.
  std::filesystem::current_path(here);
#if defined(_WIN32)
  ::_putenv_s("PATH", saved.c_str());
#else
  ::setenv("PATH", saved.c_str(), 1);
#endif
  std::filesystem::remove_all(dir);
}

TEST(Browser, WindowsUrlHandlerPath) {
  struct {
    const char* root;
    const char* path;
  } cases[] = {
      {"", "C:\\Windows\\System32\\rundll32.exe"},
      {"C:\\Windows", "C:\\Windows\\System32\\rundll32.exe"},
      {"D:\\WINNT\\", "D:\\WINNT\\System32\\rundll32.exe"},
  };
  // An empty root falls back to C:\Windows, and a root that ends in a backslash gets no second
  // one.
  for (const auto& c : cases) EXPECT_EQ(rundll32_path(c.root), c.path) << c.root;
}

// What the program does as a child.
int act(std::string_view mode, int argc, char** argv) {
  binary_stdio();
  if (mode == "echo") {
    char buf[65536];
    // Ends when the parent closes its end of the pipe. Only then does the child write to standard
    // error, where 1 MiB blocks it until the parent drains that stream too.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) std::fwrite(buf, 1, n, stdout);
    std::fputs("done\n", stderr);
    std::string zeros(1 << 20, '\0');
    std::fwrite(zeros.data(), 1, zeros.size(), stderr);
    return 3;
  }
  if (mode == "args") {
    // argv[0] to argv[2] hold the program, "--child" and the mode.
    for (int i = 3; i < argc; ++i) std::printf("%s|", argv[i]);
    return 0;
  }
  if (mode == "sleep") std::this_thread::sleep_for(30s);
  if (mode == "spew") {
    std::string line(65536, 'y');
    for (int i = 0; i < 100000; ++i) std::fwrite(line.data(), 1, line.size(), stdout);
  }
  if (mode == "crash") {
#if defined(_WIN32)
    // An unhandled exception ends a process with its NTSTATUS; this one, the fast-fail code, is
    // raised without the system's crash reporting.
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000409);
#else
    std::signal(SIGSEGV, SIG_DFL);  // past any handler a sanitizer installed
    // With the default action the signal itself ends the process, so the parent sees no exit
    // status and reports a crash.
    std::raise(SIGSEGV);
#endif
  }
#if defined(_WIN32)
  if (mode == "trust-root" && argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    // Replacing an existing entry lets the same certificate be added again without an error.
    bool added = store && ::CertAddEncodedCertificateToStore(
                              store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                              static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (store) ::CertCloseStore(store, 0);
    return added ? 0 : 1;
  }
#endif
  if (mode == "mark" && argc == 5) {
    // Delays the file so that it appears after start_detached has normally returned, which makes
    // the test wait for it.
    std::this_thread::sleep_for(300ms);
    std::ofstream(argv[4]) << argv[3] << "\n";
  }
  return 0;
}

}  // namespace
}  // namespace orvi::platform

int main(int argc, char** argv) {
  // Must come before the test framework starts: a child that went on to RUN_ALL_TESTS would run
  // the tests again and start further children without end. The count is checked first because
  // argv[2] is read.
  if (argc >= 3 && std::string_view(argv[1]) == "--child") return orvi::platform::act(argv[2], argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
