// The fuzz targets' one assertion: a property that does not hold aborts the run, so that libFuzzer
// keeps the input as a crash.
#pragma once

#include "json/reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvi::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

}  // namespace orvi::fuzz

#define ORVI_FUZZ_CHECK(cond) ((cond) ? void(0) : ::orvi::fuzz::property_failed(#cond, __FILE__, __LINE__))

namespace orvi::fuzz {

// Any bytes read into a T in both modes, as a request body is read strictly and the room file leniently.
template <class T>
struct read_both {
  explicit read_both(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    strict_error = json::read(text, strict, json::mode::strict);
    lenient_error = json::read(text, lenient, json::mode::lenient);
  }
  T strict;
  T lenient;
  error strict_error;
  error lenient_error;
};

// The written form of value reads back strictly to a value that same() holds equal, and is written
// again byte for byte. write_json is found beside the value's type.
template <class T, class Same>
void check_round_trip(const T& value, Same same) {
  std::string written;
  write_json(written, value);
  T again;
  ORVI_FUZZ_CHECK(!json::read(written, again, json::mode::strict));
  ORVI_FUZZ_CHECK(same(again, value));
  std::string rewritten;
  write_json(rewritten, again);
  ORVI_FUZZ_CHECK(rewritten == written);
}

}  // namespace orvi::fuzz
