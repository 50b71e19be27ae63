/*
 * Checks one guest or operator entry and applies it to a record's turn list. valid_entry judges
 * the entry alone, decoding its UTF-8 character by character to rule out blank text. apply_entry
 * takes that check as made, compares the entry with the stored turns, and alters them only once
 * every refusal is past.
 */
#include "room/turn_change.hpp"

#include "json/utf8.hpp"

#include <algorithm>

namespace orvi::room {
namespace {

bool white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// n must be the length of the sequence at the start of s, 1 to 4. E3 80 80 gives 0x3 << 12 =
// 0x3000. The unsigned cast keeps bytes above 0x7F from sign-extending.
char32_t decode(std::string_view s, std::size_t n) noexcept {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace

bool valid_turn_id(std::string_view id) noexcept {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool blank(std::string_view text) noexcept {
  // Text read from JSON is valid UTF-8, so walking forward finds every character; the first one that
  // is not white space decides.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = json::utf8_sequence(text.substr(i));
    if (n == 0) return false;
    if (!white_space(decode(text.substr(i), n))) return false;
    i += n;
  }
  return true;
}

bool valid_entry(const entry& e, side s) noexcept {
  std::size_t limit = s == side::guest ? guest_limits.text : operator_limits.text;
  return valid_turn_id(e.id) && e.text.size() <= limit && !blank(e.text);
}

change_outcome apply_entry(record& rec, const entry& e, side s, const json::time_stamp& now) {
  auto& turns = rec.turns;
  std::size_t pending = first_pending(turns);
  auto same_id = std::find_if(turns.begin(), turns.end(), [&](const turn& t) { return t.id == e.id; });

  if (s == side::guest) {
    if (same_id != turns.end())
      return same_id->text == e.text ? change_outcome{} : change_outcome{refusal::duplicate_id};
    if (turns.size() - pending >= max_waiting) return {refusal::queue_full};
    // Fewer than 12 turns wait here, so in a list of 96 with the answered ones first, the front
    // turn is answered. The erase invalidates same_id, which is not used again.
    if (turns.size() >= max_turns) turns.erase(turns.begin());
    turns.push_back(turn{e.id, e.text, now, {}, std::nullopt});
    return {refusal::none, true};
  }

  if (same_id == turns.end()) return {refusal::not_found};
  // Must precede the pending check: an answered turn is not at the pending index, so its repeat
  // would be refused there.
  if (same_id->is_answered() && same_id->reply == e.text) return {};
  if (static_cast<std::size_t>(same_id - turns.begin()) != pending) return {refusal::not_pending};
  same_id->reply = e.text;
  same_id->answered = now;
  return {refusal::none, true};
}

}  // namespace orvi::room
