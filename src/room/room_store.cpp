#include "room/room_store.hpp"

#include "core/secure_random.hpp"
#include "json/reader.hpp"
#include "room/room.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvi::room {
namespace fs = std::filesystem;
namespace {

// Closes a descriptor on every way out of a scope.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

error sys_error(const char* op, const fs::path& p) {
  return error(last_system_error(), std::string(op) + " " + p.string());
}

result<std::string> read_file(const fs::path& p) {
  fd_guard fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sys_error("open", p);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_error("read", p);
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

error write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_system_error();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

error make_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("mkdir", partial);
  }
  if (!fs::is_directory(dir, ec)) return error(boost::system::errc::make_error_code(
                                                   boost::system::errc::not_a_directory),
                                               "mkdir " + dir.string());
  return {};
}

error flush_dir(const fs::path& dir) {
  fd_guard fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return sys_error("sync", dir);
  return {};
}

}  // namespace

bool valid_key(std::string_view key) noexcept {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string encode_room_file(const record& rec) {
  std::string out;
  out.reserve(256 + rec.turns.size() * 512);
  write_json(out, rec);
  out += '\n';
  return out;
}

save_result save(const fs::path& path, const record& rec) {
  fs::path dir = path.parent_path();
  fs::path tmp;
  int raw = -1;
  for (int attempt = 0; raw < 0 && attempt < 16; ++attempt) {
    tmp = dir / (".orvi-" + random_hex(8));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return {sys_error("create", tmp)};
  fd_guard fd(raw);

  error err = write_all(fd.get(), encode_room_file(rec));
  if (!err && ::fsync(fd.get()) != 0) err = last_system_error();
  if (fd.close() != 0 && !err) err = last_system_error();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = last_system_error();
  if (err) {
    ::unlink(tmp.c_str());
    return {error(err.code(), "save " + path.string())};
  }
  // Without this flush a power cut could lose a rename that was already reported as saved.
  return {flush_dir(dir), true};
}

result<std::unique_ptr<room>> open_room(const fs::path& dir, bool create) {
  fs::path path = (dir / room_file_name).lexically_normal();
  auto data = read_file(path);
  if (!data && data.error().code() == boost::system::errc::no_such_file_or_directory && create) {
    if (error e = make_dirs(path.parent_path())) return e;
    record fresh;
    fresh.guest_key = random_hex(32);
    fresh.operator_key = random_hex(32);
    if (error e = save(path, fresh).err) return e;
    return std::make_unique<room>(path, std::move(fresh));
  }
  if (!data) return data.error();

  record rec;
  if (error e = json::read(*data, rec, json::mode::lenient)) {
    std::string where = "read " + path.string();
    if (!e.context().empty()) where += ": " + e.context();
    return error(e.code(), where);
  }
  if (!valid_key(rec.guest_key) || !valid_key(rec.operator_key)) return error(errc::invalid_room_file);
  return std::make_unique<room>(path, std::move(rec));
}

}  // namespace orvi::room
