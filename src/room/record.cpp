/*
 * Writes the room's types as JSON by appending to the caller's string, so the forms nest: a record
 * is its head, the array of turns and a closing brace.
 */
#include "room/record.hpp"

#include "json/writer.hpp"

namespace orvi::room {

using json::object_writer;
using json::write_string;

void write_json(std::string& out, const turn& t) {
  object_writer o(out);
  write_string(o.member("id"), t.id);
  write_string(o.member("text"), t.text);
  json::write_time(o.member("at"), t.at);
  if (!t.reply.empty()) write_string(o.member("reply"), t.reply);
  // Tested apart from reply, so a turn answered with an empty text still keeps its time.
  if (t.answered) json::write_time(o.member("answered"), *t.answered);
}

void write_json(std::string& out, std::span<const turn> turns) {
  out += '[';
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i) out += ',';
    write_json(out, turns[i]);
  }
  out += ']';
}

void write_json_head(std::string& out, const record& r) {
  object_writer o(out);
  write_string(o.member("guest"), r.guest_key);
  write_string(o.member("operator"), r.operator_key);
  json::write_uint(o.member("revision"), r.rev);
  o.member("turns");
  // Leaves the object unclosed: the caller must append the turns' array and then the brace.
  o.keep_open();
}

void write_json(std::string& out, const record& r) {
  write_json_head(out, r);
  write_json(out, std::span<const turn>(r.turns));
  out += '}';
}

void write_json(std::string& out, const entry& e) {
  object_writer o(out);
  write_string(o.member("id"), e.id);
  write_string(o.member("text"), e.text);
}

// Stops at the first unanswered turn whatever follows it: answered, open, answered gives 1.
std::size_t first_pending(std::span<const turn> turns) noexcept {
  std::size_t i = 0;
  while (i < turns.size() && turns[i].is_answered()) ++i;
  return i;
}

}  // namespace orvi::room
