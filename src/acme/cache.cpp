#include "acme/cache.hpp"

#include "acme/jws.hpp"
#include "acme/pem.hpp"
#include "core/secure_random.hpp"

#include <cerrno>
#include <charconv>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvi::acme {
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
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

error sys_error(const char* op, const fs::path& p) {
  return error(last_system_error(), std::string(op) + " " + p.string());
}

// At most limit bytes: every entry is small, and a huge file is damage.
result<std::string> read_file(const fs::path& p, std::size_t limit = 1 << 20) {
  fd_guard fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sys_error("open", p);
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_error("read", p);
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) return error(boost::system::errc::make_error_code(boost::system::errc::file_too_large),
                                          "read " + p.string());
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

error flush_dir(const fs::path& dir) {
  fd_guard fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return sys_error("sync", dir);
  return {};
}

fs::path entry(const fs::path& dir, std::string_view host, std::string_view suffix) {
  return dir / (std::string(host) + std::string(suffix));
}

}  // namespace

error write_file_atomic(const fs::path& path, std::string_view data) {
  fs::path dir = path.parent_path();
  fs::path tmp;
  int raw = -1;
  for (int attempt = 0; raw < 0 && attempt < 16; ++attempt) {
    tmp = dir / (".tmp-" + random_hex(8));
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return sys_error("create", tmp);
  fd_guard fd(raw);

  // The umask may have taken bits that the owner needs, or the file may be meant to be 0600 anyway.
  error err;
  if (::fchmod(fd.get(), 0600) != 0) err = last_system_error();
  if (!err) err = write_all(fd.get(), data);
  if (!err && ::fsync(fd.get()) != 0) err = last_system_error();
  if (fd.close() != 0 && !err) err = last_system_error();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = last_system_error();
  if (err) {
    ::unlink(tmp.c_str());
    return error(err.code(), "write " + path.string());
  }
  return flush_dir(dir);
}

bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.' || host.front() == '-')
    return false;
  char prev = 0;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return true;
}

error cache::prepare() const {
  fs::path partial;
  for (const auto& part : dir_) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return sys_error("mkdir", partial);
  }
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return sys_error("stat", dir_);
  if (!S_ISDIR(st.st_mode))
    return error(boost::system::errc::make_error_code(boost::system::errc::not_a_directory), "mkdir " + dir_.string());
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0) return sys_error("chmod", dir_);
  return {};
}

result<tls::pkey_ptr> cache::account_key() const {
  if (auto stored = load_account_key()) return std::move(*stored);
  tls::pkey_ptr key = new_p256_key();
  if (error e = store_account_key(key.get())) return e;
  return key;
}

std::optional<tls::pkey_ptr> cache::load_account_key() const {
  auto text = read_file(dir_ / "account.key");
  if (!text) return std::nullopt;
  auto key = read_private_key(*text);
  if (!key || !jwk(key->get())) return std::nullopt;
  return std::move(*key);
}

error cache::store_account_key(EVP_PKEY* key) const {
  return write_file_atomic(dir_ / "account.key", private_key_pem(key));
}

result<tls::certified_key> cache::load_certificate(std::string_view host) const {
  auto text = read_file(entry(dir_, host, ".pem"));
  if (!text) return text.error();
  return from_pem(*text);
}

error cache::store_certificate(std::string_view host, const tls::certified_key& c) const {
  return write_file_atomic(entry(dir_, host, ".pem"), to_pem(c));
}

backoff_state cache::load_backoff(std::string_view host) const {
  auto text = read_file(entry(dir_, host, ".retry"), 256);
  if (!text) return {};
  unsigned failures = 0;
  std::int64_t next = 0;
  const char* p = text->data();
  const char* end = p + text->size();
  auto r1 = std::from_chars(p, end, failures);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ' ') return {};
  auto r2 = std::from_chars(r1.ptr + 1, end, next);
  if (r2.ec != std::errc() || next < 0) return {};
  if (r2.ptr != end && !(r2.ptr + 1 == end && *r2.ptr == '\n')) return {};
  return {failures, std::chrono::system_clock::from_time_t(static_cast<std::time_t>(next))};
}

error cache::store_backoff(std::string_view host, const backoff_state& s) const {
  fs::path p = entry(dir_, host, ".retry");
  if (s.failures == 0) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sys_error("remove", p);
    return {};
  }
  auto next = std::chrono::duration_cast<std::chrono::seconds>(s.next_try.time_since_epoch()).count();
  return write_file_atomic(p, std::to_string(s.failures) + " " + std::to_string(next) + "\n");
}

}  // namespace orvi::acme
