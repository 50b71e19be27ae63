/*
 * Exercises the entry checks, the outcomes of applying entries and the reply size caps without a
 * server or a file. room_with builds records whose IDs and texts follow from each turn's index, so
 * a table row can name a stored turn by number. Outcomes are also passed through reply_to, which
 * ties each refusal to the HTTP status and message a client gets.
 */
#include "room/turn_change.hpp"

#include "room/messages.hpp"
#include "room/room_routes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvi::room {
namespace {

// Zero-padded to the 32 lower-case digits valid_turn_id demands, with one byte more for the
// terminator: 99 becomes 30 zeros and "63".
std::string id_of(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// Stored turns carry t0 and most entries are applied at t1, so a time written by the call differs
// from one already there.
const json::time_stamp t0 = *json::parse_time("2026-12-16T04:00:00Z");
const json::time_stamp t1 = *json::parse_time("2026-12-16T05:00:00Z");

// A room with `answered` answered turns followed by `waiting` unanswered ones, IDs 0, 1, 2...
record room_with(int answered, int waiting) {
  record r;
  for (int i = 0; i < answered + waiting; ++i) {
    turn t{id_of(i), "text " + std::to_string(i), t0, {}, std::nullopt};
    // Answered turns come first, so the pending turn's ID equals `answered`: room_with(1, 2) has
    // turn 0 answered, 1 pending and 2 behind it.
    if (i < answered) {
      t.reply = "reply " + std::to_string(i);
      t.answered = t0;
    }
    r.turns.push_back(t);
  }
  return r;
}

TEST(Validation, Entries) {
  struct {
    const char* name;
    entry e;
    side s;
    bool ok;
  } cases[] = {
      {"plain", {id_of(1), "hi"}, side::guest, true},
      {"guest text at the limit", {id_of(1), std::string(48000, 'a')}, side::guest, true},
      {"guest text one byte over", {id_of(1), std::string(48001, 'a')}, side::guest, false},
      {"persian letters count in bytes",
       {id_of(1),
        [] {
          // Two bytes a letter: 24000 letters make exactly the guest limit of 48000 bytes.
          std::string s;
          for (int i = 0; i < 24000; ++i) s += "\xD8\xB3";
          return s;
        }()},
       side::guest,
       true},
      {"operator text at the limit", {id_of(1), std::string(96000, 'a')}, side::operator_, true},
      {"operator text one byte over", {id_of(1), std::string(96001, 'a')}, side::operator_, false},
      {"empty text", {id_of(1), ""}, side::guest, false},
      {"ascii white space", {id_of(1), " \t\r\n\v\f"}, side::guest, false},
      {"ideographic space", {id_of(1), "\xE3\x80\x80"}, side::guest, false},
      {"no-break and narrow spaces", {id_of(1), "\xC2\xA0\xE2\x80\xAF\xC2\x85"}, side::operator_, false},
      {"zero width non-joiner is text", {id_of(1), "\xE2\x80\x8C"}, side::guest, true},
      {"zero width space is text", {id_of(1), "\xE2\x80\x8B"}, side::guest, true},
      {"byte order mark is text", {id_of(1), "\xEF\xBB\xBF"}, side::guest, true},
      {"upper-case ID", {"0123456789ABCDEF0123456789abcdef", "hi"}, side::guest, false},
      {"31 digits", {std::string(31, 'a'), "hi"}, side::guest, false},
      {"33 digits", {std::string(33, 'a'), "hi"}, side::guest, false},
      {"ID with a line feed", {std::string(32, 'a') + "\n", "hi"}, side::guest, false},
      {"empty ID", {"", "hi"}, side::guest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_entry(c.e, c.s), c.ok);
  }
}

struct outcome_case {
  const char* name;
  record before;
  entry e;
  side s;
  // What reply_to must make of the refusal. Success is 204 with an empty message, both for a
  // change and for a repeat; only `altered` tells them apart.
  unsigned status;
  std::string_view message;
  bool altered;
};

std::vector<outcome_case> outcome_cases() {
  // The queue rows sit on either side of the limit of 12: with (2, 11), 13 - 2 = 11 wait and the
  // entry is taken; with (2, 12), 14 - 2 = 12 wait and it is refused. The rows with a known ID
  // show that the ID is looked up before the queue is measured.
  return {
      {"new guest turn", room_with(0, 0), {id_of(7), "new"}, side::guest, 204, {}, true},
      {"guest repeat", room_with(1, 1), {id_of(1), "text 1"}, side::guest, 204, {}, false},
      {"guest repeat of an answered turn", room_with(1, 1), {id_of(0), "text 0"}, side::guest, 204, {}, false},
      {"guest ID reused with another text",
       room_with(1, 1),
       {id_of(0), "other"},
       side::guest,
       409,
       messages::duplicate_id,
       false},
      {"eleven waiting: accepted", room_with(2, 11), {id_of(99), "new"}, side::guest, 204, {}, true},
      {"twelve waiting: queue full",
       room_with(2, 12),
       {id_of(99), "new"},
       side::guest,
       429,
       messages::queue_full,
       false},
      {"queue full, repeat still succeeds", room_with(0, 12), {id_of(5), "text 5"}, side::guest, 204, {}, false},
      {"queue full, reused ID still conflicts",
       room_with(0, 12),
       {id_of(5), "x"},
       side::guest,
       409,
       messages::duplicate_id,
       false},
      {"answer the pending turn", room_with(1, 2), {id_of(1), "answer"}, side::operator_, 204, {}, true},
      {"answer a later turn",
       room_with(1, 2),
       {id_of(2), "answer"},
       side::operator_,
       409,
       messages::not_pending,
       false},
      {"answer again, same text", room_with(1, 2), {id_of(0), "reply 0"}, side::operator_, 204, {}, false},
      {"answer again, another text",
       room_with(1, 2),
       {id_of(0), "other"},
       side::operator_,
       409,
       messages::not_pending,
       false},
      {"unknown turn", room_with(1, 2), {id_of(50), "answer"}, side::operator_, 404, messages::not_found, false},
      {"empty room", room_with(0, 0), {id_of(0), "answer"}, side::operator_, 404, messages::not_found, false},
  };
}

TEST(ApplyEntry, Outcomes) {
  for (auto& c : outcome_cases()) {
    SCOPED_TRACE(c.name);
    // Applied to a copy, so that the untouched original can show that a refusal or repeat left
    // every field alone.
    record rec = c.before;
    auto o = apply_entry(rec, c.e, c.s, t1);
    refusal_reply reply = reply_to(o.refused);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(o.altered, c.altered);
    if (!c.altered) {
      EXPECT_EQ(rec, c.before);
    }
  }
}

TEST(ApplyEntry, NewTurnAndAnswerFields) {
  record rec = room_with(0, 0);
  apply_entry(rec, {id_of(1), "hello"}, side::guest, t0);
  ASSERT_EQ(rec.turns.size(), 1u);
  EXPECT_EQ(rec.turns[0], (turn{id_of(1), "hello", t0, {}, std::nullopt}));
  // The answer must fill only the reply and its time; the turn's own time stays t0.
  apply_entry(rec, {id_of(1), "answer"}, side::operator_, t1);
  EXPECT_EQ(rec.turns[0], (turn{id_of(1), "hello", t0, "answer", t1}));
  EXPECT_EQ(rec.rev, 0u);  // the revision belongs to the save
}

TEST(ApplyEntry, ListCapDropsTheOldestAnsweredTurn) {
  // 90 + 6 is the cap of 96 with only 6 waiting, so the entry is accepted and turn 0 makes room
  // for it. The size stays 96 and turn 1 becomes the front.
  record rec = room_with(90, 6);
  auto o = apply_entry(rec, {id_of(500), "new"}, side::guest, t1);
  EXPECT_TRUE(o.altered);
  ASSERT_EQ(rec.turns.size(), 96u);
  EXPECT_EQ(rec.turns.front().id, id_of(1));
  EXPECT_EQ(rec.turns.back().id, id_of(500));

  record over = room_with(100, 0);  // a file written by hand may hold more: exactly one goes
  apply_entry(over, {id_of(500), "new"}, side::guest, t1);
  EXPECT_EQ(over.turns.size(), 100u);
}

// The clients that read the turn list and the pending turn take no more than these caps: a full room
// whose texts are escaped at their longest must still fit.
TEST(ReplyCaps, TheLargestRepliesFit) {
  turn worst{id_of(0), std::string(guest_limits.text, '\x01'), t0, std::string(operator_limits.text, '\x01'), t1};
  std::vector<turn> full(max_turns, worst);
  std::string list;
  write_json(list, std::span<const turn>(full));
  EXPECT_LE(list.size() + 1, max_turns_reply);  // and its line feed

  // The envelope is put together by hand around the four history turns and the pending one, five
  // turns at 864000 bytes each; the other 4096 bytes of the cap must hold everything else.
  std::string pending = R"({"history":)";
  write_json(pending, std::span<const turn>(full).first(pending_history));
  pending += R"(,"pending":)";
  write_json(pending, worst);
  pending += "}\n";
  EXPECT_LE(pending.size(), max_pending_reply);
}

}  // namespace
}  // namespace orvi::room
