// Child processes on Windows: CreateProcessW with anonymous pipes that only the child inherits, one
// thread per pipe so that neither side can block the other, and the child ended when a limit strikes.
#include "platform/process.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace orvi::platform {
namespace {

error win_error(std::string context, DWORD code = ::GetLastError()) {
  return error(error_code(static_cast<int>(code), boost::system::system_category()), std::move(context));
}

// A handle closed with its owner.
class handle {
 public:
  handle() = default;
  explicit handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  handle(handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  handle& operator=(handle&& o) noexcept {
    reset();
    h_ = std::exchange(o.h_, nullptr);
    return *this;
  }
  ~handle() { reset(); }
  HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  void reset() noexcept {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Narrow strings here are those of the C runtime (its environment and arguments): the ANSI code page.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Quotes one argument so that the child's runtime splits the command line back into it unchanged.
void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// A pipe whose child end is inheritable and whose parent end is not.
error make_pipe(handle& child_end, handle& parent_end, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return win_error("pipe");
  child_end = handle(child_reads ? r : w);
  parent_end = handle(child_reads ? w : r);
  ::SetHandleInformation(parent_end.get(), HANDLE_FLAG_INHERIT, 0);
  return {};
}

// Starts program with the three handles as its standard input, output and error; those three are
// the only handles it inherits.
result<handle> spawn(const std::string& program, const std::vector<std::string>& args, std::array<HANDLE, 3> stdio) {
  std::wstring application = widen(program);
  std::wstring line;
  append_argument(line, application);
  for (const auto& a : args) append_argument(line, widen(a));

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return win_error("start " + program);
  // The same handle may stand for two streams; the list names each once.
  std::vector<HANDLE> inherited(stdio.begin(), stdio.end());
  std::sort(inherited.begin(), inherited.end());
  inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    return win_error("start " + program, code);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdio[0];
  startup.StartupInfo.hStdOutput = stdio[1];
  startup.StartupInfo.hStdError = stdio[2];
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  BOOL started =
      ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
  DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return win_error("start " + program, code);
  ::CloseHandle(info.hThread);
  return handle(info.hProcess);
}

// What the pipe threads share with the caller, which may leave before they end (a grandchild can
// keep a pipe open): they hold it as long as they run.
struct pipes_state {
  std::mutex m;
  std::condition_variable changed;
  int running = 0;
  bool too_much = false;
  std::string out, err;
  handle stop;  // an event set when an output passes its limit
};

void drain(std::shared_ptr<pipes_state> state, handle from, std::string pipes_state::*sink, std::size_t limit) {
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(from.get(), chunk, sizeof chunk, &n, nullptr) || n == 0) break;
    std::lock_guard lock(state->m);
    (state.get()->*sink).append(chunk, n);
    if ((state.get()->*sink).size() > limit) {
      state->too_much = true;
      ::SetEvent(state->stop.get());
      break;
    }
  }
  std::lock_guard lock(state->m);
  --state->running;
  state->changed.notify_all();
}

void feed(std::shared_ptr<pipes_state> state, handle to, std::string input) {
  std::string_view left = input;
  while (!left.empty()) {
    DWORD n = 0;
    DWORD part = static_cast<DWORD>(std::min<std::size_t>(left.size(), 65536));
    if (!::WriteFile(to.get(), left.data(), part, &n, nullptr)) break;  // the child stopped reading
    left.remove_prefix(n);
  }
  to.reset();
  std::lock_guard lock(state->m);
  --state->running;
  state->changed.notify_all();
}

// The entries of a PATH value: split at each semicolon outside double quotes, the quotes removed (a
// folder with a semicolon in its name is quoted).
std::vector<std::string> path_entries(std::string_view value) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : value) {
    if (c == '"')
      quoted = !quoted;
    else if (c == ';' && !quoted)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// True for a folder named from a drive's root (C:\tools) or by a UNC name (\\server\share). The
// rest is relative: "tools", ".", C:tools (to the drive's working directory) and \tools (to the
// working directory's drive).
bool absolute_folder(std::string_view dir) {
  bool letter = dir.size() >= 3 && ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z'));
  if (letter && dir[1] == ':' && is_separator(dir[2])) return true;
  return dir.size() >= 3 && is_separator(dir[0]) && is_separator(dir[1]) && !is_separator(dir[2]);
}

}  // namespace

result<run_result> run_program(const std::string& program, const std::vector<std::string>& args, std::string_view input,
                               run_limits limits) {
  handle in_child, in_parent, out_child, out_parent, err_child, err_parent;
  if (error e = make_pipe(in_child, in_parent, true)) return e;
  if (error e = make_pipe(out_child, out_parent, false)) return e;
  if (error e = make_pipe(err_child, err_parent, false)) return e;
  auto state = std::make_shared<pipes_state>();
  state->stop = handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->stop) return win_error("event");
  auto process = spawn(program, args, {in_child.get(), out_child.get(), err_child.get()});
  if (!process) return process.error();
  in_child.reset();
  out_child.reset();
  err_child.reset();

  state->running = 3;
  std::thread(feed, state, std::move(in_parent), std::string(input)).detach();
  std::thread(drain, state, std::move(out_parent), &pipes_state::out, limits.output).detach();
  std::thread(drain, state, std::move(err_parent), &pipes_state::err, limits.output).detach();

  run_result res;
  HANDLE waits[] = {process->get(), state->stop.get()};
  DWORD ms = static_cast<DWORD>(std::clamp<long long>(limits.time.count(), 0, INFINITE - 1));
  DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, ms);
  if (woke != WAIT_OBJECT_0) {
    res.how = woke == WAIT_OBJECT_0 + 1 ? run_result::end::killed_on_output : run_result::end::killed_on_time;
    ::TerminateProcess(process->get(), 1);
    ::WaitForSingleObject(process->get(), INFINITE);
  }
  // The outputs end with the child, unless a process it started still holds them: that one is
  // given a moment, then left with the threads.
  std::unique_lock lock(state->m);
  state->changed.wait_for(lock, std::chrono::seconds(2), [&] { return state->running == 0; });
  res.out = state->out;
  res.err = state->err;
  if (res.how == run_result::end::exited && state->too_much) res.how = run_result::end::killed_on_output;
  lock.unlock();
  if (res.how == run_result::end::exited) {
    DWORD code = 0;
    ::GetExitCodeProcess(process->get(), &code);
    // Exceptions end a process with their NTSTATUS, which has the error bits (0xC...) set.
    if (code >= 0xC0000000u)
      res.how = run_result::end::crashed;
    else
      res.exit_status = static_cast<int>(code);
  }
  return res;
}

error start_detached(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  handle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
  if (!null) return win_error("open NUL");
  auto process = spawn(program, args, {null.get(), null.get(), null.get()});
  if (!process) return process.error();
  std::thread([p = std::move(*process)] { ::WaitForSingleObject(p.get(), INFINITE); }).detach();
  return {};
}

// Sockets are not counted against a limit of the C runtime's files on Windows.
void raise_open_file_limit() {}

void binary_stdio() {
  for (std::FILE* f : {stdin, stdout, stderr}) ::_setmode(::_fileno(f), _O_BINARY);
}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const std::string& dir : path_entries(path)) {
    // An empty or relative entry names a folder under the working directory, which may hold anything
    // (a downloaded project): a program found there is never run.
    if (!absolute_folder(dir)) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace orvi::platform
