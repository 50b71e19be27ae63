// Opening, creating and atomically saving the room file.
#pragma once

#include "core/error.hpp"
#include "platform/files.hpp"
#include "room/encoded_turns.hpp"
#include "room/record.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace orvi::room {

class room;

inline constexpr std::string_view room_file_name = "room.json";

// Opens the room in dir. When the room file is missing and create is true, makes dir (mode 0700, with
// its parents) and a new room with two fresh keys, revision 0 and no turns. A file that exists but
// cannot be read or decoded, or holds a malformed key (errc::invalid_room_file), is never replaced.
result<std::unique_ptr<room>> open_room(const std::filesystem::path& dir, bool create);

// err: the first error met, if any; replaced: the room file holds the new record (true also when only
// the directory flush failed).
using save_result = platform::replace_result;

// Writes rec to path atomically: a temporary ".orvi-*" file (0600) in the same directory, written,
// flushed and closed, renamed over path, then the directory flushed. On failure before the rename the
// old file is whole and no temporary file remains.
save_result save(const std::filesystem::path& path, const record& rec);
// The same with rec's turns already encoded in turns: the file is written from the pieces as they are.
save_result save(const std::filesystem::path& path, const record& rec, const encoded_turns& turns);

// The room file as written by save: one line of JSON and a line feed.
std::string encode_room_file(const record& rec);

// True when key is exactly 64 lower-case hexadecimal digits.
bool valid_key(std::string_view key) noexcept;

}  // namespace orvi::room
