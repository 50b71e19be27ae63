// Child processes on POSIX systems: posix_spawn with pipes, and one poll loop that feeds the input
// and drains both outputs until they end or a limit strikes.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace orvi::platform {
namespace {

using clock = std::chrono::steady_clock;

error system_error(std::string context, int code = errno) {
  return error(error_code(code, boost::system::system_category()), std::move(context));
}

// A descriptor closed with its owner.
class fd {
 public:
  fd() = default;
  explicit fd(int v) : v_(v) {}
  fd(fd&& o) noexcept : v_(std::exchange(o.v_, -1)) {}
  fd& operator=(fd&& o) noexcept {
    reset();
    v_ = std::exchange(o.v_, -1);
    return *this;
  }
  ~fd() { reset(); }
  int get() const noexcept { return v_; }
  void reset() noexcept {
    if (v_ >= 0) ::close(v_);
    v_ = -1;
  }

 private:
  int v_ = -1;
};

// A pipe whose ends the parent holds close-on-exec; the child gets its end by dup2.
error make_pipe(fd& read_end, fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return system_error("pipe");
  read_end = fd(p[0]);
  write_end = fd(p[1]);
  return {};
}

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the process. Sockets never
// raise the signal; pipes do, so it is ignored once for the whole process.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Starts program with the given descriptors as its standard input, output and error. Every other
// descriptor is closed in the child, and signal dispositions are back to their defaults.
result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, std::array<int, 3> stdio) {
  ignore_broken_pipes();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, stdio[i], i);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return system_error("start " + program, rc);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

}  // namespace

result<run_result> run_program(const std::string& program, const std::vector<std::string>& args, std::string_view input,
                               run_limits limits) {
  fd in_r, in_w, out_r, out_w, err_r, err_w;
  for (auto [r, w] : {std::pair{&in_r, &in_w}, {&out_r, &out_w}, {&err_r, &err_w}})
    if (error e = make_pipe(*r, *w)) return e;
  auto pid = spawn(program, args, {in_r.get(), out_w.get(), err_w.get()});
  if (!pid) return pid.error();
  in_r.reset();
  out_w.reset();
  err_w.reset();
  ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  if (input.empty()) in_w.reset();

  run_result res;
  auto deadline = clock::now() + limits.time;
  std::size_t written = 0;
  char chunk[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      res.how = run_result::end::killed_on_time;
      break;
    }
    std::array<pollfd, 3> fds{pollfd{in_w.get(), POLLOUT, 0}, pollfd{out_r.get(), POLLIN, 0},
                              pollfd{err_r.get(), POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents) {
      ssize_t w = ::write(in_w.get(), input.data() + written, std::min<std::size_t>(input.size() - written, 65536));
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_w.reset();
    }
    bool too_much = false;
    for (auto [i, out, sink] : {std::tuple{1, &out_r, &res.out}, {2, &err_r, &res.err}}) {
      if (!fds[i].revents) continue;
      ssize_t r = ::read(out->get(), chunk, sizeof chunk);
      if (r > 0) sink->append(chunk, static_cast<std::size_t>(r));
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) out->reset();
      if (sink->size() > limits.output) too_much = true;
    }
    if (too_much) {
      res.how = run_result::end::killed_on_output;
      break;
    }
  }
  if (res.how != run_result::end::exited) ::kill(*pid, SIGKILL);
  in_w.reset();
  out_r.reset();
  err_r.reset();
  int status = wait_for(*pid);
  if (res.how == run_result::end::exited) {
    if (WIFEXITED(status))
      res.exit_status = WEXITSTATUS(status);
    else
      res.how = run_result::end::crashed;
  }
  return res;
}

error start_detached(const std::string& program, const std::vector<std::string>& args) {
  fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return system_error("open /dev/null");
  auto pid = spawn(program, args, {null.get(), null.get(), null.get()});
  if (!pid) return pid.error();
  std::thread([p = *pid] { wait_for(p); }).detach();
  return {};
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void binary_stdio() {}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs = path;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty or relative entry names a folder under the working directory, which may hold anything
    // (a checked-out project): a program found there is never run.
    if (dir.starts_with('/')) {
      std::string candidate;
      candidate.append(dir).append("/").append(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace orvi::platform
