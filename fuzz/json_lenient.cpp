// The room record read leniently, as the room file is: any bytes, and the written form of what was read.
#include "check.hpp"

#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "room/record.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace {

using namespace orvi;

bool json_failure(const error& e) {
  return e.code() == errc::json_syntax || e.code() == errc::json_type || e.code() == errc::bad_time;
}

bool sane_time(const json::time_stamp& t) { return t.nanos < 1'000'000'000 && t.offset > -86400 && t.offset < 86400; }

// What the reader promises of every record it fills: UTF-8 texts and times in range.
void check_record(const room::record& rec) {
  ORVI_FUZZ_CHECK(json::valid_utf8(rec.guest_key) && json::valid_utf8(rec.operator_key));
  for (const room::turn& t : rec.turns) {
    ORVI_FUZZ_CHECK(json::valid_utf8(t.id) && json::valid_utf8(t.text) && json::valid_utf8(t.reply));
    ORVI_FUZZ_CHECK(sane_time(t.at));
    if (t.answered) ORVI_FUZZ_CHECK(sane_time(*t.answered));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::read_both<room::record> got(data, size);
  const room::record& rec = got.lenient;
  if (error e = got.lenient_error) {
    ORVI_FUZZ_CHECK(json_failure(e));
    ORVI_FUZZ_CHECK(got.strict_error);  // what lenient reading refuses, strict reading refuses too
    return 0;
  }
  check_record(rec);
  if (!got.strict_error) ORVI_FUZZ_CHECK(got.strict == rec);

  // The written form holds only known members, reads back strictly to the same record and is written
  // again byte for byte.
  fuzz::check_round_trip(rec, std::equal_to<>());

  // The turn list alone, as the list route sends it.
  std::string list;
  room::write_json(list, std::span<const room::turn>(rec.turns));
  std::vector<room::turn> turns;
  ORVI_FUZZ_CHECK(!json::read(list, turns, json::mode::strict));
  ORVI_FUZZ_CHECK(turns == rec.turns);
  return 0;
}
