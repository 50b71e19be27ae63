/*
 * Supplies OpenSSL with the keys for session tickets through its ticket callback. install ties a
 * ticket_keys object to a context, and on_ticket finds it again from the connection and asks for a
 * key to seal or open with. There is no timer: a due rotation happens when a key is next asked
 * for. The keys are shared between handshakes under a mutex, and callers work on copies made while
 * it is held.
 */
#include "tls/ticket_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace orvi::tls {
namespace {

// Where a context keeps its keys (the library's own application data slot belongs to Asio).
int keys_index() {
  // The static is initialised once, even with several threads, so all contexts use the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool random_bytes(unsigned char* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// params only points at k and digest, so both must live until the call that sets them.
bool set_mac_key(EVP_MAC_CTX* mac, std::array<unsigned char, 32>& k) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, k.data(), k.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

}  // namespace

ticket_keys::ticket_keys(std::chrono::seconds period, std::function<clock::time_point()> now)
    : period_(period), now_(std::move(now)) {}

// The context stores a bare pointer and takes no ownership.
void ticket_keys::install(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, keys_index(), this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, on_ticket);
}

ticket_keys::~ticket_keys() {
  // A plain memset just before the object ends could be optimised away.
  OPENSSL_cleanse(&current_, sizeof current_);
  OPENSSL_cleanse(&previous_, sizeof previous_);
}

ticket_keys::key_name ticket_keys::current_name() {
  key k;
  sealing_key(k);
  return k.name;
}

// Call with mutex_ held. The new key is finished before any member changes, so when random bytes
// fail the old keys stay in use and the next request tries again.
void ticket_keys::rotate_locked() {
  key fresh;
  if (!random_bytes(fresh.name.data(), fresh.name.size()) || !random_bytes(fresh.cipher.data(), fresh.cipher.size()) ||
      !random_bytes(fresh.mac.data(), fresh.mac.size()))
    return;
  fresh.made = now_();
  previous_ = current_;
  has_previous_ = has_current_;
  current_ = fresh;
  has_current_ = true;
}

bool ticket_keys::sealing_key(key& out) {
  std::lock_guard lock(mutex_);
  // With a period of 3600 s, a key made at 0 still seals at 3599 and is replaced at 3600.
  if (!has_current_ || now_() - current_.made >= period_) rotate_locked();
  out = current_;
  return has_current_;
}

bool ticket_keys::opening_key(const unsigned char* name, key& out, bool& newest) {
  std::lock_guard lock(mutex_);
  // Rotating before the search lets an outdated key count as the previous one: with a period of 60
  // minutes, a ticket sealed at 0 and shown at 90 still opens, but with newest false. Without a
  // current key there is nothing to open, so none is made.
  if (has_current_ && now_() - current_.made >= period_) rotate_locked();
  for (const key* k : {has_current_ ? &current_ : nullptr, has_previous_ ? &previous_ : nullptr}) {
    if (k && std::memcmp(k->name.data(), name, k->name.size()) == 0) {
      out = *k;
      newest = k == &current_;
      return true;
    }
  }
  return false;
}

// The library's contract: 1 done, 2 opened with an old key (the ticket is renewed), 0 no such key
// (a full handshake follows), -1 failure.
int ticket_keys::on_ticket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                           int seal) {
  auto* self = static_cast<ticket_keys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keys_index()));
  if (!self) return -1;
  key k;
  // The destructor wipes the copied key on each way out, early returns included.
  struct wipe {
    key& k;
    ~wipe() { OPENSSL_cleanse(&k, sizeof k); }
  } wiped{k};
  if (seal) {
    if (!self->sealing_key(k) || !random_bytes(iv, 16)) return -1;
    // The name travels in the ticket, and opening_key later looks the key up by it.
    std::memcpy(name, k.name.data(), k.name.size());
    if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k.cipher.data(), iv) != 1) return -1;
    return set_mac_key(mac, k.mac) ? 1 : -1;
  }
  bool newest = false;
  if (!self->opening_key(name, k, newest)) return 0;
  if (!set_mac_key(mac, k.mac)) return -1;
  if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k.cipher.data(), iv) != 1) return -1;
  return newest ? 1 : 2;
}

}  // namespace orvi::tls
