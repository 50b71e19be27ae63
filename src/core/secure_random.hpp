// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace orvi {

// Fills buf with n bytes from the secure source. If the source fails, the process ends at once with a
// message on standard error: nothing is ever made from a weaker source.
void secure_random(void* buf, std::size_t n);

// 2n lower-case hexadecimal digits from n secure random bytes, the high four bits of each byte first.
std::string random_hex(std::size_t n);

}  // namespace orvi
