#include "platform/browser.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orvi::platform {
namespace {

using end = run_result::end;
using namespace std::chrono_literals;

result<run_result> shell(const std::string& script, std::string_view input = {}, run_limits limits = {}) {
  return run_program("/bin/sh", {"-c", script}, input, limits);
}

TEST(RunProgram, FeedsInputAndReadsBothOutputsWhole) {
  // Far more than a pipe holds in each direction, so a child and a parent that waited for each other
  // would never end.
  std::string big(3 << 20, 'x');
  auto r = shell("cat; echo done >&2; head -c 1048576 /dev/zero >&2; exit 3", big);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->how, end::exited);
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->out, big);
  EXPECT_EQ(r->err.substr(0, 5), "done\n");
  EXPECT_EQ(r->err.size(), 5u + (1u << 20));
}

TEST(RunProgram, ArgumentsReachTheProgramUntouched) {
  auto r = run_program("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "'q'", ""}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "a b|$HOME|'q'||");
}

TEST(RunProgram, LimitsStopTheChild) {
  auto started = std::chrono::steady_clock::now();
  auto slow = shell("sleep 30", {}, {.time = 200ms});
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->how, end::killed_on_time);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  auto chatty = shell("yes", {}, {.output = 1 << 16});
  ASSERT_TRUE(chatty.has_value());
  EXPECT_EQ(chatty->how, end::killed_on_output);

  auto crashed = shell("kill -SEGV $$");
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->how, end::crashed);
}

TEST(RunProgram, AChildThatIgnoresItsInputEndsCleanly) {
  auto r = shell("exit 0", std::string(1 << 20, 'y'));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->how, end::exited);
  EXPECT_EQ(r->exit_status, 0);
}

TEST(RunProgram, MissingProgramIsAnError) {
  EXPECT_FALSE(run_program("/nonexistent/program", {}, "x").has_value());
  EXPECT_TRUE(static_cast<bool>(start_detached("/nonexistent/program", {})));
}

TEST(StartDetached, RunsWithoutWaiting) {
  auto dir = std::filesystem::temp_directory_path() / ("orvi-detached-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto mark = dir / "mark";
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(start_detached("/bin/sh", {"-c", "sleep 0.3; echo \"$1\" > \"$2\"", "sh", "http://127.0.0.1:1/", mark.string()}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  for (int i = 0; i < 300 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  std::ifstream in(mark);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "http://127.0.0.1:1/");
  std::filesystem::remove_all(dir);
}

TEST(FindOnPath, SearchesTheFoldersInOrder) {
  auto dir = std::filesystem::temp_directory_path() / ("orvi-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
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

TEST(Browser, WindowsUrlHandlerPath) {
  struct {
    const char* root;
    const char* path;
  } cases[] = {
      {"", "C:\\Windows\\System32\\rundll32.exe"},
      {"C:\\Windows", "C:\\Windows\\System32\\rundll32.exe"},
      {"D:\\WINNT\\", "D:\\WINNT\\System32\\rundll32.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(rundll32_path(c.root), c.path) << c.root;
}

}  // namespace
}  // namespace orvi::platform
