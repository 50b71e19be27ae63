// Session-ticket keys that rotate: the newest key seals new tickets, the one before it still opens
// tickets (which are then renewed under the newest one), and an older one opens nothing. A key thus
// seals tickets for one rotation period and is forgotten after two.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>

namespace orvi::tls {

class ticket_keys {
 public:
  using clock = std::chrono::steady_clock;
  using key_name = std::array<unsigned char, 16>;

  // A new key is made when period has passed since the newest one was made, as now() tells.
  explicit ticket_keys(std::chrono::seconds period, std::function<clock::time_point()> now = clock::now);
  ~ticket_keys();  // the keys are wiped
  ticket_keys(const ticket_keys&) = delete;
  ticket_keys& operator=(const ticket_keys&) = delete;

  // Seals and opens the tickets of ctx with these keys, which must outlive ctx's handshakes.
  void install(SSL_CTX* ctx);

  // The name of the key that seals tickets now, after a rotation that is due.
  key_name current_name();

 private:
  struct key {
    key_name name{};
    std::array<unsigned char, 32> cipher{};  // AES-256-CBC
    std::array<unsigned char, 32> mac{};     // HMAC-SHA256
    clock::time_point made{};
  };
  static int on_ticket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                       int seal);
  // The key for a new ticket; false when no random bytes could be had.
  bool sealing_key(key& out);
  // The key named name and whether it is the newest; false when none is.
  bool opening_key(const unsigned char* name, key& out, bool& newest);
  void rotate_locked();

  const std::chrono::seconds period_;
  const std::function<clock::time_point()> now_;
  std::mutex mutex_;
  // Guarded by mutex_:
  key current_;
  key previous_;
  bool has_current_ = false;
  bool has_previous_ = false;
};

}  // namespace orvi::tls
