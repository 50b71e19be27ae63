#include "room/encoded_turns.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvi::room {
namespace {

turn plain_turn(char id, std::string text) {
  return turn{std::string(32, id), std::move(text), json::time_stamp{}, {}, std::nullopt};
}

std::string list_of(const std::vector<turn>& turns) {
  std::string out;
  write_json(out, std::span<const turn>(turns));
  return out + "\n";
}

// Each state after the first keeps the pieces of the turns it holds unchanged and encodes the rest:
// what it writes is still the one JSON form of its turns.
TEST(EncodedTurns, KeepsThePiecesOfUnchangedTurnsOnly) {
  const std::vector<turn> first{plain_turn('a', "first"), plain_turn('b', "<second>"), plain_turn('c', "third")};
  encoded_turns before(first);
  EXPECT_EQ(before.array_line(), list_of(first));

  struct {
    const char* name;
    std::vector<turn> turns;
    std::vector<int> kept;  // for each turn, the position of the piece it keeps, or -1
  } cases[] = {
      {"unchanged", first, {0, 1, 2}},
      {"one added", {first[0], first[1], first[2], plain_turn('d', "fourth")}, {0, 1, 2, -1}},
      {"the oldest dropped, one added", {first[1], first[2], plain_turn('d', "fourth")}, {1, 2, -1}},
      {"one answered", {first[0], first[1], first[2]}, {0, -1, 2}},
      {"another text under the same ID", {first[0], plain_turn('b', "changed"), first[2]}, {0, -1, 2}},
      {"all new", {plain_turn('x', "x"), plain_turn('y', "y")}, {-1, -1}},
      {"empty", {}, {}},
  };
  cases[3].turns[1].reply = "answer";
  cases[3].turns[1].answered = json::time_stamp{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encoded_turns next(c.turns, first, before);
    ASSERT_EQ(next.pieces().size(), c.turns.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      bool shared = c.kept[i] >= 0 && next.pieces()[i] == before.pieces()[static_cast<std::size_t>(c.kept[i])];
      EXPECT_EQ(shared, c.kept[i] >= 0) << "turn " << i;
    }
    EXPECT_EQ(next.array_line(), list_of(c.turns));
  }
}

}  // namespace
}  // namespace orvi::room
