// UTF-8 validation and repair, byte for byte as the JSON rules need them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvi::json {

// Length of the valid UTF-8 sequence at the start of s, or 0 when the first byte does not begin one
// (overlong forms, surrogates and code points above U+10FFFF are invalid). s must not be empty.
std::size_t utf8_sequence(std::string_view s) noexcept;

bool valid_utf8(std::string_view s) noexcept;

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string repair_utf8(std::string_view s);

}  // namespace orvi::json
