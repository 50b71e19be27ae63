// What the certificate authority sends, and the certificate cache's files: the first byte chooses the
// reader (its value modulo 8, so "0" to "7" in the seeds), the rest is the reply's body or header value.
//   0 directory   1 order   2 authorization   3 problem document (HTTP status from the first byte)
//   4 Retry-After   5 certificate chain   6 cache entry (key and chain)   7 private key
#include "check.hpp"

#include "acme/error.hpp"
#include "acme/pem.hpp"
#include "acme/replies.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/x509.h>

namespace {

using namespace orvi;
using namespace orvi::acme;

bool bad_reply(const error& e) { return e.code() == acme::errc::bad_reply; }
bool bad_certificate(const error& e) { return e.code() == acme::errc::bad_certificate; }

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

void directory_reply(std::string_view text) {
  auto d = parse_directory(text);
  if (!d) {
    ORVI_FUZZ_CHECK(bad_reply(d.error()));
    return;
  }
  ORVI_FUZZ_CHECK(!d->new_nonce.empty() && !d->new_account.empty() && !d->new_order.empty());
}

void order_reply(std::string_view text) {
  auto o = parse_order(text);
  if (!o) {
    ORVI_FUZZ_CHECK(bad_reply(o.error()));
    return;
  }
  ORVI_FUZZ_CHECK(one_of(o->status, {"pending", "ready", "processing", "valid", "invalid"}));
  if (o->status == "valid") ORVI_FUZZ_CHECK(!o->certificate.empty());
  if (!o->error.type.empty() || !o->error.detail.empty()) ORVI_FUZZ_CHECK(!problem_text(o->error).empty());
}

void authorization_reply(std::string_view text) {
  auto a = parse_authorization(text);
  if (!a) {
    ORVI_FUZZ_CHECK(bad_reply(a.error()));
    return;
  }
  for (std::string_view type : {"http-01", "tls-alpn-01", "dns-01"}) {
    const challenge* c = find_challenge(*a, type);
    if (!c) continue;
    ORVI_FUZZ_CHECK(c->type == type && !c->url.empty());
    ORVI_FUZZ_CHECK(one_of(c->status, {"pending", "processing", "valid", "invalid"}));
  }
}

void problem_reply(std::string_view text, unsigned http_status) {
  problem p = parse_problem(text, http_status);
  ORVI_FUZZ_CHECK(p.status != 0);
  std::string line = problem_text(p);
  ORVI_FUZZ_CHECK(!line.empty());
  if (!p.detail.empty()) ORVI_FUZZ_CHECK(line.starts_with(p.detail));
}

void retry_after(std::string_view value) {
  // A fixed now keeps the outcome of a date a function of the input.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
  auto wait = parse_retry_after(value, now);
  if (!wait) return;
  ORVI_FUZZ_CHECK(wait->count() >= 0);
  bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && value.size() <= 9) ORVI_FUZZ_CHECK(wait->count() == std::stol(std::string(value)));
}

void chain(std::string_view pem) {
  auto c = read_chain(pem);
  if (!c) {
    ORVI_FUZZ_CHECK(bad_certificate(c.error()));
    return;
  }
  ORVI_FUZZ_CHECK(!c->empty() && c->size() <= 64);
  for (const auto& x : *c) ORVI_FUZZ_CHECK(x != nullptr);
}

// A cache entry that is read is written again in a form that reads back to the same key and chain.
void cache_entry(std::string_view pem) {
  auto c = from_pem(pem);
  if (!c) {
    ORVI_FUZZ_CHECK(bad_certificate(c.error()));
    return;
  }
  std::string written = to_pem(*c);
  ORVI_FUZZ_CHECK(!written.empty());
  auto again = from_pem(written);
  ORVI_FUZZ_CHECK(again.has_value());
  ORVI_FUZZ_CHECK(X509_cmp(again->leaf.get(), c->leaf.get()) == 0);
  ORVI_FUZZ_CHECK(again->chain.size() == c->chain.size());
  for (std::size_t i = 0; i < c->chain.size(); ++i)
    ORVI_FUZZ_CHECK(X509_cmp(again->chain[i].get(), c->chain[i].get()) == 0);
  ORVI_FUZZ_CHECK(EVP_PKEY_eq(again->key.get(), c->key.get()) == 1);
  ORVI_FUZZ_CHECK(again->not_before == c->not_before && again->not_after == c->not_after);
}

void private_key(std::string_view pem) {
  auto k = read_private_key(pem);
  if (!k) {
    ORVI_FUZZ_CHECK(bad_certificate(k.error()));
    return;
  }
  std::string written = private_key_pem(k->get());
  if (written.empty()) return;  // a key OpenSSL reads but cannot write as PKCS #8 is never one we made
  auto again = read_private_key(written);
  ORVI_FUZZ_CHECK(again.has_value());
  ORVI_FUZZ_CHECK(EVP_PKEY_eq(again->get(), k->get()) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: directory_reply(text); break;
    case 1: order_reply(text); break;
    case 2: authorization_reply(text); break;
    case 3: problem_reply(text, 400 + data[0] / 8 * 4); break;
    case 4: retry_after(text); break;
    case 5: chain(text); break;
    case 6: cache_entry(text); break;
    case 7: private_key(text); break;
  }
  return 0;
}
