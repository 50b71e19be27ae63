/*
 * Turns a record into the room file's bytes and back. Opening reads, decodes and checks the keys
 * before a room is built over the record; a new room is built only after its first save succeeded.
 * Both save overloads end in one platform::replace_file call.
 */
#include "room/room_store.hpp"

#include "core/secure_random.hpp"
#include "json/reader.hpp"
#include "room/room.hpp"

namespace orvi::room {
namespace fs = std::filesystem;

bool valid_key(std::string_view key) noexcept {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string encode_room_file(const record& rec) {
  std::string out;
  out.reserve(256 + rec.turns.size() * 512);
  write_json(out, rec);
  out += '\n';
  return out;
}

// The temporary encoded_turns lives until the inner save returns, so views into it stay valid
// during the write.
save_result save(const fs::path& path, const record& rec) { return save(path, rec, encoded_turns(rec.turns)); }

save_result save(const fs::path& path, const record& rec, const encoded_turns& turns) {
  std::string head;
  head.reserve(256);
  write_json_head(head, rec);
  // One gathering write of the head, the turns as they were encoded, and the end.
  std::vector<std::string_view> parts;
  parts.reserve(turns.pieces().size() + 4);
  // parts holds views, not copies: growing head after this could leave the first one dangling.
  parts.push_back(head);
  turns.append_array(parts);
  parts.push_back("}\n");
  return platform::replace_file(path, parts, ".orvi-", "save");
}

result<std::unique_ptr<room>> open_room(const fs::path& dir, bool create) {
  fs::path path = (dir / room_file_name).lexically_normal();
  auto data = platform::read_file(path);
  if (!data && data.error().code() == boost::system::errc::no_such_file_or_directory && create) {
    if (error e = platform::make_dirs(path.parent_path())) return e;
    record fresh;
    fresh.guest_key = random_hex(32);
    fresh.operator_key = random_hex(32);
    if (error e = save(path, fresh).err) return e;
    return std::make_unique<room>(path, std::move(fresh));
  }
  if (!data) return data.error();

  record rec;
  if (error e = json::read(*data, rec, json::mode::lenient)) {
    std::string where = "read " + path.string();
    if (!e.context().empty()) where += ": " + e.context();
    return error(e.code(), where);
  }
  // The text null decodes without an error but leaves no valid keys, so it is stopped here.
  if (!valid_key(rec.guest_key) || !valid_key(rec.operator_key)) return error(errc::invalid_room_file);
  return std::make_unique<room>(path, std::move(rec));
}

}  // namespace orvi::room
