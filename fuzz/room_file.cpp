// The room file as the server opens it at start: any bytes in room.json, in a directory of its own
// under /dev/shm. A refused file stays as it was; an accepted one is saved and opened again unchanged.
#include "check.hpp"

#include "core/secure_random.hpp"
#include "json/reader.hpp"
#include "room/room.hpp"
#include "room/room_store.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

using namespace orvi;
namespace fs = std::filesystem;

fs::path data_dir;

void remove_data_dir() {
  std::error_code ignored;
  fs::remove_all(data_dir, ignored);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when the directory holds room.json alone: no temporary file of a save is left behind.
bool only_room_file() {
  int n = 0;
  for (const auto& e : fs::directory_iterator(data_dir)) {
    if (e.path().filename() != room::room_file_name) return false;
    ++n;
  }
  return n == 1;
}

bool refusal(const error& e) {
  return e.code() == errc::json_syntax || e.code() == errc::json_type || e.code() == errc::bad_time ||
         e.code() == errc::invalid_room_file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  data_dir = fs::path("/dev/shm") / ("orvi-fuzz-room-" + std::to_string(::getpid()) + "-" + random_hex(4));
  fs::create_directory(data_dir);
  std::atexit(remove_data_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fs::path file = data_dir / room::room_file_name;
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));

  // Opened as `orvi serve` opens it: with leave to create a room, which an existing file forbids.
  auto opened = room::open_room(data_dir, true);
  if (!opened) {
    ORVI_FUZZ_CHECK(refusal(opened.error()));
    ORVI_FUZZ_CHECK(slurp(file) == text);
    ORVI_FUZZ_CHECK(only_room_file());
    return 0;
  }
  const room::record rec = (*opened)->state()->rec();
  ORVI_FUZZ_CHECK(room::valid_key(rec.guest_key) && room::valid_key(rec.operator_key));
  ORVI_FUZZ_CHECK((*opened)->state()->etag() == "\"" + std::to_string(rec.rev) + "\"");

  // The list route's body: the turns and a line feed.
  std::vector<room::turn> turns;
  ORVI_FUZZ_CHECK(!json::read(*(*opened)->state()->turns_json(), turns, json::mode::strict));
  ORVI_FUZZ_CHECK(turns == rec.turns);

  room::save_result saved = room::save(file, rec);
  ORVI_FUZZ_CHECK(!saved.err && saved.replaced);
  ORVI_FUZZ_CHECK(slurp(file) == room::encode_room_file(rec));
  ORVI_FUZZ_CHECK(only_room_file());
  auto reopened = room::open_room(data_dir, false);
  ORVI_FUZZ_CHECK(reopened.has_value());
  ORVI_FUZZ_CHECK((*reopened)->state()->rec() == rec);
  return 0;
}
