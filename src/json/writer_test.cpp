/*
 * Compares the writer's output byte for byte with the expected JSON text, for single strings and
 * for a whole object.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace orvi::json {
namespace {

TEST(WriteString, Escapes) {
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain ascii", "hello", R"("hello")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls lower-case hex", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"html-sensitive", "<b> & </b>", R"("\u003cb\u003e \u0026 \u003c/b\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"persian stays raw", "سلام", "\"سلام\""},
      {"delete is not a control", "\x7f", "\"\x7f\""},
      {"invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"each byte of a truncated sequence", "\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"encoded surrogate is invalid", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"four-byte emoji stays raw", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The inner scope matters: the destructor writes the closing brace, so the writer must be gone
// before the text is compared. Member b stays ahead of a, which shows that names are not sorted.
TEST(ObjectWriter, MembersInOrderWithoutWhiteSpace) {
  std::string out;
  {
    object_writer o(out);
    write_string(o.member("b"), "x");
    write_uint(o.member("a"), 18446744073709551615ull);
  }
  EXPECT_EQ(out, R"({"b":"x","a":18446744073709551615})");
}

}  // namespace
}  // namespace orvi::json
