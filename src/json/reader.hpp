// Reading JSON into typed records. A text is first read into a flat list of tokens (Boost.JSON's
// SAX parser), then mapped onto the target by its field list:
//
//   template <class F> void describe(entry& e, F&& field) { field("id", e.id); field("text", e.text); }
//
// Members match fields by exact name first, then without regard to ASCII letter case; a member given
// twice takes its last value; null leaves a text, number or object as it is and empties a list or an
// optional time; a value of the wrong JSON type fails. Bytes that are not valid UTF-8 inside strings
// read as U+FFFD, and so do lone UTF-16 surrogates written as escapes.
#pragma once

#include "core/error.hpp"
#include "json/time_stamp.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::json {

enum class mode {
  lenient,  // members that match no field are ignored (the room file)
  strict,   // members that match no field are refused (request bodies)
};

struct token {
  enum kind_t : std::uint8_t {
    object_begin,
    object_end,
    array_begin,
    array_end,
    key,
    string,
    uint,
    number,
    boolean,
    null
  } kind;
  std::uint64_t u = 0;     // uint: a non-negative integer without fraction or exponent
  std::size_t offset = 0;  // key and string: where the decoded text starts in the list's text
  std::size_t length = 0;
};

// Reads exactly one JSON value, with nothing but white space around it, into tokens.
class token_list {
 public:
  static result<token_list> parse(std::string_view text);
  const std::vector<token>& tokens() const noexcept { return tokens_; }
  // The decoded text of a key or string token.
  std::string_view text(const token& t) const noexcept { return std::string_view(text_).substr(t.offset, t.length); }

 private:
  friend struct token_collector;
  std::vector<token> tokens_;
  std::string text_;  // the decoded keys and strings, one after the other
};

// Maps tokens onto C++ values; one per read.
class mapper {
 public:
  mapper(const token_list& list, mode m) : list_(list), tokens_(list.tokens()), mode_(m) {}

  const error& failure() const noexcept { return error_; }
  bool at_end() const noexcept { return pos_ == tokens_.size(); }

  bool read(std::string& v);
  bool read(std::uint64_t& v);
  bool read(time_stamp& v);
  bool read(std::optional<time_stamp>& v);

  template <class T>
  bool read(std::vector<T>& v) {
    const token& t = next();
    if (t.kind == token::null) {
      v.clear();
      return true;
    }
    if (t.kind != token::array_begin) return wrong_type();
    v.clear();
    while (peek().kind != token::array_end) {
      v.emplace_back();
      if (!read(v.back())) return false;
    }
    next();
    return true;
  }

  // Any type with a describe(T&, field) overload found by argument-dependent lookup.
  template <class T>
  bool read(T& v) requires requires {
    describe(v, [](std::string_view, auto&) {});
  }
  {
    const token& t = next();
    if (t.kind == token::null) return true;
    if (t.kind != token::object_begin) return wrong_type();
    while (peek().kind != token::object_end) {
      std::string_view name = list_.text(next());
      int found = 0;  // 0: no field, 1: read, -1: failed
      describe(v, [&](std::string_view field, auto& value) {
        if (found == 0 && field == name) found = read(value) ? 1 : -1;
      });
      if (found == 0)
        describe(v, [&](std::string_view field, auto& value) {
          if (found == 0 && equal_fold(field, name)) found = read(value) ? 1 : -1;
        });
      if (found < 0) return in_member(name);
      if (found == 0 && !unknown_member(name)) return false;
    }
    next();
    return true;
  }

 private:
  static bool equal_fold(std::string_view a, std::string_view b) noexcept;
  const token& peek() const noexcept { return tokens_[pos_]; }
  const token& next() noexcept { return tokens_[pos_++]; }
  void skip_value();
  bool wrong_type();
  bool unknown_member(std::string_view name);
  bool in_member(std::string_view name);  // names the member in a failure; returns false

  const token_list& list_;
  const std::vector<token>& tokens_;
  std::size_t pos_ = 0;
  mode mode_;
  error error_;
};

// Reads text into target. In strict mode members that match no field fail the read.
template <class T>
error read(std::string_view text, T& target, mode m) {
  auto tokens = token_list::parse(text);
  if (!tokens) return tokens.error();
  mapper r(*tokens, m);
  if (!r.read(target)) return r.failure();
  return {};
}

}  // namespace orvi::json
