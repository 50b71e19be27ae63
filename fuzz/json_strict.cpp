// Request bodies: any bytes read strictly into the entry that a guest or the operator sends, as the
// room routes decode them.
#include "check.hpp"

#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "room/record.hpp"
#include "room/turn_change.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace orvi;

bool json_failure(const error& e) {
  return e.code() == errc::json_syntax || e.code() == errc::json_type || e.code() == errc::json_unknown_member ||
         e.code() == errc::bad_time;
}

bool same(const room::entry& a, const room::entry& b) { return a.id == b.id && a.text == b.text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::read_both<room::entry> got(data, size);
  const room::entry& strict = got.strict;
  if (error e = got.strict_error) {
    ORVI_FUZZ_CHECK(json_failure(e));
    // Only an unknown member separates the two modes: any other refusal is the same in both.
    if (e.code() != errc::json_unknown_member) ORVI_FUZZ_CHECK(got.lenient_error.code() == e.code());
    return 0;
  }
  ORVI_FUZZ_CHECK(!got.lenient_error && same(got.lenient, strict));

  // The routes test the text for blankness by walking it as UTF-8, which the reader promises.
  ORVI_FUZZ_CHECK(json::valid_utf8(strict.id) && json::valid_utf8(strict.text));
  room::valid_entry(strict, room::side::guest);
  room::valid_entry(strict, room::side::operator_);

  // The desktop bridge passes an entry on in its written form: that form reads back to the same entry.
  fuzz::check_round_trip(strict, same);
  return 0;
}
