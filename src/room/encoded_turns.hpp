// The turns of one state of the room in JSON, each turn encoded once and shared, unchanged, by the
// states that follow: the room file and the list of turns are both written from these pieces.
#pragma once

#include "room/record.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::room {

class encoded_turns {
 public:
  using piece = std::shared_ptr<const std::string>;

  encoded_turns() = default;
  // Encodes every turn.
  explicit encoded_turns(std::span<const turn> turns);
  // Encodes turns, taking from before, the encoding of before_turns, the piece of every turn that is
  // still there unchanged. Turns leave at the front and arrive at the back, so such a turn is found
  // at one offset from its old place; a turn found nowhere else is encoded anew.
  encoded_turns(std::span<const turn> turns, std::span<const turn> before_turns, const encoded_turns& before);

  // One piece a turn, in order: a comma and the turn's JSON object.
  std::span<const piece> pieces() const noexcept { return pieces_; }

  // Appends the JSON array of the turns as views into the pieces, valid while this lives: "[", each
  // turn (the first without its comma), "]".
  void append_array(std::vector<std::string_view>& parts) const;
  // The same array in one string, followed by a line feed.
  std::string array_line() const;

 private:
  std::vector<piece> pieces_;
};

}  // namespace orvi::room
