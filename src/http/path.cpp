/*
 * Turns request paths from their escaped form to plain text and back, and brings them to canonical
 * form. Decoding has to come before cleaning, since an escape such as %2e can hide a dot segment
 * until it is decoded. Cleaning keeps a stack of views into the input and joins them at the end,
 * while the predicate walks the segments in place and stops at the first bad one.
 */
#include "http/path.hpp"

#include <vector>

namespace orvi::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keep_in_path(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> unescape_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // An escape needs two more characters: for "/%4" the size is 3 and i is 1, so 1 + 2 >= 3
    // rejects it before raw[i + 2] is read.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty() || (path.size() > 0 && path.back() == '/')) out += '/';
  return out;
}

bool is_clean_path(std::string_view path) noexcept {
  if (path.empty() || path[0] != '/') return false;
  // Every segment between two slashes, or after the last one, must be neither empty (except the
  // final one, after a trailing slash), "." nor "..".
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != path.size()) return false;
    start = end + 1;
  }
  return true;
}

std::string escape_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Where char is signed, a byte such as 0xD8 is negative and would index outside hex; made
    // unsigned, it gives 0xD and 0x8, hence "%D8".
    auto c = static_cast<unsigned char>(ch);
    if (keep_in_path(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

}  // namespace orvi::http
