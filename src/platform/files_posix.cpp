/*
 * Implements the file operations on POSIX descriptors. Replacing a file writes a new one beside
 * the target, syncs it, renames it over the target and syncs the directory; that order is what
 * keeps one whole version on disk. Reads and writes interrupted by a signal are repeated, and
 * descriptors are held by owners that close them on early returns.
 */
#include "platform/files.hpp"

#include "core/secure_random.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orvi::platform {
namespace fs = std::filesystem;
namespace {

// Closes a descriptor on every way out of a scope.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    // Negative after a failed open or after close(), so nothing is closed twice.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Call it straight after the failing call, before another one can change the system's last error.
error sys_error(std::string_view op, const fs::path& p) {
  return error(last_system_error(), std::string(op) + " " + p.string());
}

// Writes the parts in order, as many at a time as one gathering write takes.
error write_all(int fd, std::span<const std::string_view> parts) {
  // The system limits how many buffers one writev takes, so longer lists go out in several rounds.
  constexpr std::size_t batch = 256;
  std::size_t next = 0, skip = 0;  // the first part not fully written, and how much of it is
  while (next < parts.size()) {
    iovec iov[batch];
    std::size_t n = 0;
    for (std::size_t i = next; i < parts.size() && n < batch; ++i, ++n) {
      std::size_t from = i == next ? skip : 0;
      iov[n] = {const_cast<char*>(parts[i].data() + from), parts[i].size() - from};
    }
    ssize_t written = ::writev(fd, iov, static_cast<int>(n));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return last_system_error();
    auto left = static_cast<std::size_t>(written);
    // With parts of 5 and 10 bytes and 8 written, the first part uses up 5 and the remaining 3
    // become skip, so the next round starts at byte 3 of the second. Empty parts are stepped over
    // here too, even with nothing left.
    while (next < parts.size() && left >= parts[next].size() - skip) {
      left -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
    // A write that takes nothing while data is left would never end.
    if (written == 0 && next < parts.size()) return boost::system::errc::make_error_code(boost::system::errc::io_error);
  }
  return {};
}

error flush_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which means the current directory.
  fd_guard fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return sys_error("sync", dir);
  return {};
}

}  // namespace

result<std::string> read_file(const fs::path& path, std::size_t limit) {
  fd_guard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sys_error("open", path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_error("read", path);
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so the string passes the limit by at most one buffer; exactly
    // limit bytes are accepted.
    if (data.size() > limit)
      return error(boost::system::errc::make_error_code(boost::system::errc::file_too_large), "read " + path.string());
  }
}

error make_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For "a/b/c" this tries "a", "a/b" and "a/b/c". Existing directories keep their mode. EEXIST
    // is also reported for a plain file, which is why the full path is checked below.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("mkdir", partial);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sys_error("stat", dir);
  if (!S_ISDIR(st.st_mode))
    return error(boost::system::errc::make_error_code(boost::system::errc::not_a_directory), "mkdir " + dir.string());
  return {};
}

error make_private(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sys_error("stat", dir);
  // The mask includes the set-id and sticky bits, so 02700 also counts as different. A directory
  // that is already 0700 needs no chmod.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return sys_error("chmod", dir);
  return {};
}

error remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys_error("remove", path);
  return {};
}

replace_result replace_file(const fs::path& path, std::span<const std::string_view> parts, std::string_view temp_prefix,
                            std::string_view verb) {
  fs::path dir = path.parent_path();
  fs::path tmp;
  int raw = -1;
  // O_EXCL refuses a name already in use, and such a clash draws a new one, up to 16 times. Any
  // other error ends the loop at once.
  for (int attempt = 0; raw < 0 && attempt < 16; ++attempt) {
    tmp = dir / (std::string(temp_prefix) + random_hex(8));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return {sys_error("create", tmp)};
  fd_guard fd(raw);

  // The umask may have taken bits that the owner needs.
  error err;
  if (::fchmod(fd.get(), 0600) != 0) err = last_system_error();
  if (!err) err = write_all(fd.get(), parts);
  // The data must be on disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  if (!err && ::fsync(fd.get()) != 0) err = last_system_error();
  // Closed by hand because the guard's destructor would drop an error from close. It also runs
  // after an earlier failure, whose error is then kept.
  if (fd.close() != 0 && !err) err = last_system_error();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = last_system_error();
  if (err) {
    ::unlink(tmp.c_str());
    return {error(err.code(), std::string(verb) + " " + path.string())};
  }
  // Without this flush a power cut could lose a rename that was already reported as done.
  return {flush_dir(dir), true};
}

struct read_only_file::native {
  explicit native(int f) : fd(f) {}
  native(const native&) = delete;
  native& operator=(const native&) = delete;
  ~native() { ::close(fd); }
  int fd;
};

read_only_file::read_only_file(std::unique_ptr<native> n) : native_(std::move(n)) {}
// Defined here, where native is complete, as unique_ptr needs for deleting it.
read_only_file::~read_only_file() = default;

result<std::shared_ptr<read_only_file>> read_only_file::open(const fs::path& path) {
  // Non-blocking, so that a named pipe at the path cannot hold the open up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sys_error("open", path);
  // The object owns fd from here on, so the error return after fstat closes it.
  auto file = std::make_shared<read_only_file>(std::make_unique<native>(fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_error("stat", path);
  file->regular_ = S_ISREG(st.st_mode);
  file->size_ = static_cast<std::uint64_t>(st.st_size);
  // A time of zero seconds is left as no modification time.
  if (st.st_mtim.tv_sec != 0) file->modified_ = st.st_mtim.tv_sec;
  return file;
}

result<std::size_t> read_only_file::read_at(char* dest, std::size_t n, std::uint64_t offset) const {
  ssize_t got;
  do {
    // pread takes its own offset and leaves the descriptor's position alone, so concurrent readers
    // do not disturb each other. It may return fewer than n bytes.
    got = ::pread(native_->fd, dest, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return error(last_system_error(), "read");
  return static_cast<std::size_t>(got);
}

}  // namespace orvi::platform
