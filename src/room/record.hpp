// The room's records and their one JSON form, shared by the room file, the replies and the requests.
#pragma once

#include "json/time_stamp.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvi::room {

// One message of the guest and, once given, the operator's answer to it.
struct turn {
  std::string id;    // 32 lower-case hexadecimal digits, chosen by the guest's page
  std::string text;  // the guest's message
  json::time_stamp at;
  std::string reply;                         // written only when not empty
  std::optional<json::time_stamp> answered;  // present exactly when the turn is answered

  bool is_answered() const noexcept { return answered.has_value(); }
  friend bool operator==(const turn&, const turn&) = default;
};

// The persisted room state.
struct record {
  std::string guest_key;
  std::string operator_key;
  std::uint64_t rev = 0;
  std::vector<turn> turns;  // oldest first
  friend bool operator==(const record&, const record&) = default;
};

// The body that adds a turn (guest) or answers one (operator).
struct entry {
  std::string id;
  std::string text;
};

template <class F>
void describe(turn& t, F&& field) {
  field("id", t.id);
  field("text", t.text);
  field("at", t.at);
  field("reply", t.reply);
  field("answered", t.answered);
}

template <class F>
void describe(record& r, F&& field) {
  field("guest", r.guest_key);
  field("operator", r.operator_key);
  field("revision", r.rev);
  field("turns", r.turns);
}

template <class F>
void describe(entry& e, F&& field) {
  field("id", e.id);
  field("text", e.text);
}

// Compact JSON, members in field order, without a line feed.
void write_json(std::string& out, const turn& t);
void write_json(std::string& out, std::span<const turn> turns);  // always an array, [] when empty
void write_json(std::string& out, const record& r);
// The start of r's JSON, up to the turns' array: {"guest":..,"operator":..,"revision":..,"turns":
void write_json_head(std::string& out, const record& r);
void write_json(std::string& out, const entry& e);

// Position of the first unanswered turn, or turns.size() when every turn is answered.
std::size_t first_pending(std::span<const turn> turns) noexcept;

}  // namespace orvi::room
