/*
 * Fills buffers from the operating system's generator, BCryptGenRandom on Windows and getrandom
 * elsewhere, and turns such bytes into hexadecimal text. Either version loops until the whole
 * request is met and ends the process on failure, so callers have no result to check.
 */
#include "core/secure_random.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

// After windows.h, whose declarations it needs.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace orvi {

#if defined(_WIN32)
// The system's preferred generator; a failure leaves nothing safe to go on with.
void secure_random(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // ULONG has 32 bits, so the cast would cut a larger n; parts of at most 2^30 bytes keep it
    // exact.
    ULONG part = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    NTSTATUS status = ::BCryptGenRandom(nullptr, p, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      std::fprintf(stderr, "secure random source failed: status 0x%08lx\n", static_cast<unsigned long>(status));
      std::_Exit(1);
    }
    p += part;
    n -= part;
  }
}
#else
void secure_random(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fprintf(stderr, "secure random source failed: %s\n", std::strerror(errno));
      std::_Exit(1);
    }
    // getrandom may deliver fewer bytes than asked, so the loop asks again for the rest.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}
#endif

std::string random_hex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  secure_random(bytes.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // The byte 0x3f gives '3' from its high half, then 'f'.
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace orvi
