// The rules by which guests add turns and the operator answers them, as pure functions of the record.
#pragma once

#include "room/record.hpp"

#include <string_view>

namespace orvi::room {

enum class side { guest, operator_ };

struct side_limits {
  std::size_t text;      // bytes of UTF-8 text after decoding
  std::size_t body_cap;  // bytes of request body: every text byte escaped in six, and 256 for the rest

  static constexpr side_limits for_text(std::size_t text) noexcept { return {text, 6 * text + 256}; }
};
inline constexpr side_limits guest_limits = side_limits::for_text(48000);
inline constexpr side_limits operator_limits = side_limits::for_text(96000);

inline constexpr std::size_t max_turns = 96;       // the list cap
inline constexpr std::size_t max_waiting = 12;     // unanswered turns at most
inline constexpr std::size_t pending_history = 4;  // answered turns shown before the pending one

// The most bytes the two texts of one turn take in JSON: every byte escaped in six. The replies built
// of turns are bounded by it, and so are the caps of the clients that read them.
inline constexpr std::size_t max_texts_json = 6 * (guest_limits.text + operator_limits.text);
// GET /v1/turns: every turn at its largest, and 64 KiB for the IDs, times, member names and punctuation.
inline constexpr std::size_t max_turns_reply = max_turns * max_texts_json + 65536;
// GET /ops/pending: the pending turn and the answered ones shown before it, and 4 KiB besides.
inline constexpr std::size_t max_pending_reply = (pending_history + 1) * max_texts_json + 4096;

// True when id is exactly 32 lower-case hexadecimal digits.
bool valid_turn_id(std::string_view id) noexcept;

// True when nothing but Unicode White_Space remains of text once trimmed (U+200B, U+200C, U+200D and
// U+FEFF are not white space).
bool blank(std::string_view text) noexcept;

// True when e may be applied at all: a valid ID and a text that is not blank and within the limit.
bool valid_entry(const entry& e, side s) noexcept;

// Why a valid entry was not applied.
enum class refusal {
  none,
  duplicate_id,  // a guest turn with this ID and another text exists
  queue_full,    // max_waiting turns wait for an answer
  not_found,     // no turn with this ID to answer
  not_pending,   // the turn was answered with another text, or is not the pending one
};

// What applying an entry came to: the refusal, if any, and whether the record was altered (and so must
// be saved). Repeats are neither refused nor alter anything.
struct change_outcome {
  refusal refused = refusal::none;
  bool altered = false;
};

// Applies a valid entry to rec, taking now as the time of a new turn or answer. Repeats of what is
// already stored succeed without altering rec. Does not touch the revision.
change_outcome apply_entry(record& rec, const entry& e, side s, const json::time_stamp& now);

}  // namespace orvi::room
