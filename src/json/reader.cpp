/*
 * Turns JSON text into a flat list of tokens and reads values from that list into C++ variables.
 * token_list::parse runs Boost.JSON's basic_parser over the text, and token_collector stores its
 * events as tokens, with the decoded strings in one buffer. A mapper then walks the tokens in
 * order, each read consuming the value it is called for. A failed read returns false and leaves
 * its reason in error_.
 */
#include "json/reader.hpp"

#include "core/text.hpp"
#include "json/utf8.hpp"

#include <boost/json/basic_parser_impl.hpp>

namespace orvi::json {
namespace {

// Returns -1 for anything but a hex digit, so that escape_at can tell a broken escape from a digit
// of value 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape \uXXXX at s[i], or -1.
int escape_at(std::string_view s, std::size_t i) {
  // The length test comes first and keeps the accesses after it within s, also when i lies past
  // the end, as it may when the caller looks for a second surrogate.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    // For "d83d" v goes 13, 216, 3459, 55357, which is 0xD83D; four digits reach 65535 at most.
    v = v * 16 + h;
  }
  return v;
}

// The parser refuses escapes of lone UTF-16 surrogates; they read as U+FFFD instead. Rewriting
// "\udXXX" to "\ufffd" keeps the length, so only texts that hold one are copied.
std::string_view replace_lone_surrogates(std::string_view in, std::string& copy) {
  // s views the input until the first replacement and copy from then on. Replacements keep the
  // length, so i and s stay valid.
  std::string_view s = in;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    int u = escape_at(s, i);
    if (u < 0) {
      ++i;  // skip the escaped character, which may itself be a backslash
      continue;
    }
    bool high = u >= 0xD800 && u <= 0xDBFF, low = u >= 0xDC00 && u <= 0xDFFF;
    if (high) {
      int next = escape_at(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (high || low) {
      if (copy.empty()) {
        copy.assign(in);
        s = copy;
      }
      copy.replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return s;
}

}  // namespace

// Collects the parser's events as tokens; texts go into one growing buffer.
struct token_collector {
  // -1 converts to the largest size_t, so these limits are out of reach.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  token_list& out;
  // Where the string or key now being collected begins in out.text_.
  std::size_t text_start = 0;
  std::string number;  // the literal of a number split across parts

  void add(token::kind_t k, std::uint64_t u = 0) { out.tokens_.push_back({k, u}); }

  bool end_text(token::kind_t k, std::string_view s) {
    std::string& buf = out.text_;
    buf.append(s.data(), s.size());
    // The whole text is checked rather than each part, because a character of several bytes may be
    // split between two parts.
    std::string_view piece(buf.data() + text_start, buf.size() - text_start);
    if (!valid_utf8(piece)) {
      // The repaired text is a string of its own, made before buf shrinks, since piece points into
      // buf.
      std::string fixed = repair_utf8(piece);
      buf.resize(text_start);
      buf += fixed;
    }
    // The token holds an offset and a length, as a view would dangle when buf grows.
    out.tokens_.push_back({k, 0, text_start, buf.size() - text_start});
    text_start = buf.size();
    return true;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return add(token::array_begin), true; }
  bool on_array_end(std::size_t, error_code&) { return add(token::array_end), true; }
  bool on_object_begin(error_code&) { return add(token::object_begin), true; }
  bool on_object_end(std::size_t, error_code&) { return add(token::object_end), true; }
  bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
    out.text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, error_code&) { return end_text(token::string, s); }
  bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
    out.text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, error_code&) { return end_text(token::key, s); }
  bool on_number_part(boost::json::string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, boost::json::string_view s, error_code&) {
    // Joining the last piece to the earlier parts makes number[0] the literal's first character
    // even when it was split. 42 becomes a uint token, -42 a number token without its value.
    number.append(s.data(), s.size());
    // "-0" is an int64 of zero, but a negative literal all the same.
    if (v >= 0 && number[0] != '-')
      add(token::uint, static_cast<std::uint64_t>(v));
    else
      add(token::number);
    number.clear();
    return true;
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, error_code&) {
    number.clear();
    return add(token::uint, v), true;
  }
  // Fractions, exponents and integers too large for 64 bits arrive here. The value is dropped, so
  // reading one into an integer fails with wrong_type.
  bool on_double(double, boost::json::string_view, error_code&) {
    number.clear();
    return add(token::number), true;
  }
  bool on_bool(bool b, error_code&) { return add(token::boolean, b), true; }
  bool on_null(error_code&) { return add(token::null), true; }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }
};

result<token_list> token_list::parse(std::string_view text) {
  std::string copy;
  text = replace_lone_surrogates(text, copy);

  token_list list;
  boost::json::parse_options opt;
  // Lets invalid bytes through to end_text, which repairs them; otherwise the parser would refuse
  // the text.
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 10000;
  boost::json::basic_parser<token_collector> p(opt, token_collector{list, 0, {}});
  error_code ec;
  // false says that no more input follows, so a text that breaks off midway is an error.
  std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value; anything left over makes the text invalid.
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) return error(errc::json_syntax, ec.message());
  return list;
}

bool mapper::equal_fold(std::string_view a, std::string_view b) noexcept { return ascii_iequals(a, b); }

// Consumes one value with all it contains. For [1,[2]] depth goes 1, 1, 2, 2, 1, 0; a scalar
// leaves it at 0 and ends the loop after one token.
void mapper::skip_value() {
  int depth = 0;
  do {
    auto k = next().kind;
    if (k == token::object_begin || k == token::array_begin) ++depth;
    if (k == token::object_end || k == token::array_end) --depth;
  } while (depth > 0);
}

bool mapper::wrong_type() {
  error_ = error(errc::json_type);
  return false;
}

bool mapper::unknown_member(std::string_view name) {
  if (mode_ == mode::strict) {
    error_ = error(errc::json_unknown_member, "\"" + std::string(name) + "\"");
    return false;
  }
  skip_value();
  return true;
}

bool mapper::in_member(std::string_view name) {
  // Only an empty context is filled, so while nested reads unwind the innermost member's name
  // stays.
  if (error_.context().empty()) error_ = error(error_.code(), "member \"" + std::string(name) + "\"");
  return false;
}

bool mapper::read(std::string& v) {
  const token& t = next();
  // null counts as success and leaves v unchanged, so a value set beforehand survives.
  if (t.kind == token::null) return true;
  if (t.kind != token::string) return wrong_type();
  v.assign(list_.text(t));
  return true;
}

bool mapper::read(std::uint64_t& v) {
  const token& t = next();
  if (t.kind == token::null) return true;
  if (t.kind != token::uint) return wrong_type();
  v = t.u;
  return true;
}

bool mapper::read(time_stamp& v) {
  const token& t = next();
  if (t.kind == token::null) return true;
  if (t.kind != token::string) return wrong_type();
  auto parsed = parse_time(list_.text(t));
  if (!parsed) {
    error_ = parsed.error();
    return false;
  }
  v = *parsed;
  return true;
}

bool mapper::read(std::optional<time_stamp>& v) {
  // null is handled before the plain read, which would accept it and leave v holding a time
  // instead of none.
  if (peek().kind == token::null) {
    next();
    v.reset();
    return true;
  }
  time_stamp t;
  if (!read(t)) return false;
  v = t;
  return true;
}

}  // namespace orvi::json
