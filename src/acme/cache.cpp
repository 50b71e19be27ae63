#include "acme/cache.hpp"

#include "acme/jws.hpp"
#include "acme/pem.hpp"
#include "platform/files.hpp"

#include <charconv>

namespace orvi::acme {
namespace fs = std::filesystem;
namespace {

// Every entry is small: a huge file is damage.
constexpr std::size_t entry_limit = 1 << 20;

fs::path entry(const fs::path& dir, std::string_view host, std::string_view suffix) {
  return dir / (std::string(host) + std::string(suffix));
}

}  // namespace

error write_file_atomic(const fs::path& path, std::string_view data) {
  return platform::replace_file(path, data, ".tmp-", "write").err;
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
  if (error e = platform::make_dirs(dir_)) return e;
  return platform::make_private(dir_);
}

result<tls::pkey_ptr> cache::account_key() const {
  if (auto stored = load_account_key()) return std::move(*stored);
  tls::pkey_ptr key = new_p256_key();
  if (error e = store_account_key(key.get())) return e;
  return key;
}

std::optional<tls::pkey_ptr> cache::load_account_key() const {
  auto text = platform::read_file(dir_ / "account.key", entry_limit);
  if (!text) return std::nullopt;
  auto key = read_private_key(*text);
  if (!key || !jwk(key->get())) return std::nullopt;
  return std::move(*key);
}

error cache::store_account_key(EVP_PKEY* key) const {
  return write_file_atomic(dir_ / "account.key", private_key_pem(key));
}

result<tls::certified_key> cache::load_certificate(std::string_view host) const {
  auto text = platform::read_file(entry(dir_, host, ".pem"), entry_limit);
  if (!text) return text.error();
  return from_pem(*text);
}

error cache::store_certificate(std::string_view host, const tls::certified_key& c) const {
  return write_file_atomic(entry(dir_, host, ".pem"), to_pem(c));
}

backoff_state cache::load_backoff(std::string_view host) const {
  auto text = platform::read_file(entry(dir_, host, ".retry"), 256);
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
  if (s.failures == 0) return platform::remove_file(p);
  auto next = std::chrono::duration_cast<std::chrono::seconds>(s.next_try.time_since_epoch()).count();
  return write_file_atomic(p, std::to_string(s.failures) + " " + std::to_string(next) + "\n");
}

}  // namespace orvi::acme
