/*
 * Builds the JSON text of a list of turns from one string per turn, taking over strings of an
 * earlier list where the turns are equal. Each string starts with a comma, so it fits at any
 * position; the array functions skip that comma through a view for the first turn, leaving the
 * shared string untouched.
 */
#include "room/encoded_turns.hpp"

#include <algorithm>

namespace orvi::room {
namespace {

encoded_turns::piece encode(const turn& t) {
  auto out = std::make_shared<std::string>(",");
  out->reserve(128 + t.text.size() + t.reply.size());
  write_json(*out, t);
  return out;
}

std::string_view without_comma(const encoded_turns::piece& p) { return std::string_view(*p).substr(1); }

}  // namespace

encoded_turns::encoded_turns(std::span<const turn> turns) {
  pieces_.reserve(turns.size());
  for (const turn& t : turns) pieces_.push_back(encode(t));
}

encoded_turns::encoded_turns(std::span<const turn> turns, std::span<const turn> before_turns,
                             const encoded_turns& before) {
  pieces_.reserve(turns.size());
  std::size_t known = std::min(before_turns.size(), before.pieces_.size());
  std::size_t offset = 0;
  if (!turns.empty()) {
    // If the first turn's ID is not found, offset becomes known and the loop below encodes
    // everything. With a, b, c before and b, c, d now, offset is 1: b and c take pieces 1 and 2,
    // while d would need piece 3, which is not below 3, and is encoded.
    auto first = std::find_if(before_turns.begin(), before_turns.begin() + known,
                              [&](const turn& t) { return t.id == turns[0].id; });
    offset = static_cast<std::size_t>(first - before_turns.begin());
  }
  for (std::size_t i = 0; i < turns.size(); ++i) {
    std::size_t old = i + offset;
    // Whole turns are compared, since a reply changes the JSON under the same ID.
    bool same = old < known && before_turns[old] == turns[i];
    pieces_.push_back(same ? before.pieces_[old] : encode(turns[i]));
  }
}

void encoded_turns::append_array(std::vector<std::string_view>& parts) const {
  parts.push_back("[");
  for (std::size_t i = 0; i < pieces_.size(); ++i)
    parts.push_back(i == 0 ? without_comma(pieces_[i]) : std::string_view(*pieces_[i]));
  parts.push_back("]");
}

std::string encoded_turns::array_line() const {
  std::vector<std::string_view> parts;
  parts.reserve(pieces_.size() + 2);
  append_array(parts);
  // Starts at 1 for the line feed.
  std::size_t size = 1;
  for (std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (std::string_view p : parts) out += p;
  out += '\n';
  return out;
}

}  // namespace orvi::room
