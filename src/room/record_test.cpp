/*
 * Pins the exact JSON text of the room's records and what the reader accepts back. The writing
 * tests compare whole strings, so member order, escapes and left-out members all count. The
 * reading tests use json::read in lenient or strict mode, where a returned error tests true and
 * success tests false.
 */
#include "room/record.hpp"

#include "json/reader.hpp"
#include "room/room_store.hpp"

#include <gtest/gtest.h>

namespace orvi::room {
namespace {

const std::string key_a(64, 'a'), key_b(64, 'b');

// Sets reply and answered together or not at all; the times are fixed so that expected strings can
// spell them out.
turn make_turn(std::string id, std::string text, bool answered) {
  turn t;
  t.id = std::move(id);
  t.text = std::move(text);
  t.at = *json::parse_time("2026-12-16T04:01:12.5Z");
  if (answered) {
    t.reply = "پاسخ";
    t.answered = *json::parse_time("2026-12-16T04:02:00Z");
  }
  return t;
}

TEST(Record, FreshRoomFile) {
  record r{key_a, key_b, 0, {}};
  EXPECT_EQ(encode_room_file(r),
            "{\"guest\":\"" + key_a + "\",\"operator\":\"" + key_b + "\",\"revision\":0,\"turns\":[]}\n");
}

TEST(Record, TurnMembers) {
  std::string out;
  write_json(out, make_turn("0123456789abcdef0123456789abcdef", "<b> & </b>", false));
  EXPECT_EQ(out, R"({"id":"0123456789abcdef0123456789abcdef","text":"\u003cb\u003e \u0026 \u003c/b\u003e",)"
                 R"("at":"2026-12-16T04:01:12.5Z"})");
  out.clear();
  write_json(out, make_turn("0123456789abcdef0123456789abcdef", "سلام", true));
  EXPECT_EQ(out, R"({"id":"0123456789abcdef0123456789abcdef","text":"سلام","at":"2026-12-16T04:01:12.5Z",)"
                 R"("reply":"پاسخ","answered":"2026-12-16T04:02:00Z"})");
}

TEST(Record, RoomFileRoundTrip) {
  // One answered and one open turn, so that optional members are read back both when present and
  // when left out.
  record r{key_a, key_b, 7, {make_turn(std::string(32, '1'), "a", true), make_turn(std::string(32, '2'), "b", false)}};
  record back;
  ASSERT_FALSE(json::read(encode_room_file(r), back, json::mode::lenient));
  EXPECT_EQ(back, r);
}

// Lenient reading ignores the case of member names, skips unknown members and takes a null or
// missing turns as an empty list; a missing revision leaves rev at 0.
TEST(Record, LenientRoomFile) {
  struct {
    const char* name;
    std::string in;
    std::uint64_t rev;
    std::size_t turns;
  } cases[] = {
      {"capital member names", R"({"Guest":"g","REVISION":3})", 3, 0},
      {"no turns member", R"({"revision":1})", 1, 0},
      {"null turns", R"({"turns":null})", 0, 0},
      {"extra members", R"({"x":1,"turns":[{"id":"a","at":"2026-01-01T00:00:00+03:30","y":2}]})", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record r;
    error e = json::read(c.in, r, json::mode::lenient);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(r.rev, c.rev);
    EXPECT_EQ(r.turns.size(), c.turns);
    std::string out;
    write_json(out, r);
    EXPECT_NE(out.find("\"turns\":["), std::string::npos);  // never null
  }
}

// Strict mode also accepts names in another case, but a member that entry lacks, here x, is an
// error.
TEST(Record, EntryStrict) {
  entry e;
  EXPECT_FALSE(json::read(R"({"ID":"x","TEXT":"y"})", e, json::mode::strict));
  EXPECT_EQ(e.id, "x");
  EXPECT_EQ(e.text, "y");
  EXPECT_TRUE(json::read(R"({"id":"x","text":"y","x":1})", e, json::mode::strict));
  std::string out;
  write_json(out, entry{"i", "t"});
  EXPECT_EQ(out, R"({"id":"i","text":"t"})");
}

// An empty list and a fully answered one both give their size, 0 and 1. With two open turns added
// the result stays 1, the older of them.
TEST(Record, FirstPending) {
  std::vector<turn> turns;
  EXPECT_EQ(first_pending(turns), 0u);
  turns.push_back(make_turn("1", "a", true));
  EXPECT_EQ(first_pending(turns), 1u);
  turns.push_back(make_turn("2", "b", false));
  turns.push_back(make_turn("3", "c", false));
  EXPECT_EQ(first_pending(turns), 1u);
}

}  // namespace
}  // namespace orvi::room
