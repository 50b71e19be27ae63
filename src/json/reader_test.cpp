/*
 * Runs JSON texts through the free read function into a small record, then checks the record or
 * the error code. The record and its list element both have a describe overload, so the mapper
 * reaches nested fields by reading each item in turn. Lenient mode is used except where unknown
 * members are the point, so those refusals come from the text or its values alone.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

namespace orvi::json {
namespace {

struct item {
  std::string name;
  std::optional<time_stamp> when;
};

struct sample {
  std::string text;
  std::uint64_t count = 0;
  std::vector<item> items;
};

// The mapper finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their types. For a name that no field matches exactly, describe runs a second time
// with case folded.
template <class F>
void describe(item& i, F&& field) {
  field("name", i.name);
  field("when", i.when);
}

template <class F>
void describe(sample& s, F&& field) {
  field("text", s.text);
  field("count", s.count);
  field("items", s.items);
}

// The unknown member holds nested values that must be skipped whole before text can be found. The
// count 18446744073709551615 is 2^64-1, the largest that fits.
TEST(Reader, LenientMatching) {
  struct {
    const char* name;
    const char* in;
    std::string text;
    std::uint64_t count;
    std::size_t items;
  } cases[] = {
      {"exact names", R"({"text":"a","count":3})", "a", 3, 0},
      {"names in capitals", R"({"TEXT":"a","Count":3})", "a", 3, 0},
      {"unknown members ignored", R"({"x":{"y":[1,{"z":null}]},"text":"a"})", "a", 0, 0},
      {"last duplicate wins", R"({"text":"a","text":"b"})", "b", 0, 0},
      {"exact and folded are the same field, last wins", R"({"text":"a","TEXT":"b"})", "b", 0, 0},
      {"null leaves the field", R"({"text":"a","text":null,"count":null})", "a", 0, 0},
      {"missing list", R"({})", "", 0, 0},
      {"null list", R"({"items":null})", "", 0, 0},
      {"top-level null", "null", "", 0, 0},
      {"white space around", " \n\t{\"count\":18446744073709551615}\r\n ", "", 18446744073709551615ull, 0},
      {"list items", R"({"items":[{"name":"x"},{"NAME":"y","when":"2026-01-01T00:00:00Z"}]})", "", 0, 2},
      {"null list item is an empty item", R"({"items":[null]})", "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps the defaults visible, so a null count reads as 0.
    sample s;
    error e = read(c.in, s, mode::lenient);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(s.text, c.text);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.items.size(), c.items);
  }
}

// A count is judged by its spelling, not its value: 1e2 is refused although it equals 100, and -0
// although it equals 0.
TEST(Reader, Refused) {
  struct {
    const char* name;
    const char* in;
    errc want;
  } cases[] = {
      {"empty", "", errc::json_syntax},
      {"not json", "{text:1}", errc::json_syntax},
      {"second value", R"({"text":"a"} {})", errc::json_syntax},
      {"stray character", R"({"text":"a"}x)", errc::json_syntax},
      {"truncated", R"({"text":"a")", errc::json_syntax},
      {"count as a string", R"({"count":"3"})", errc::json_type},
      {"negative count", R"({"count":-1})", errc::json_type},
      {"negative zero count", R"({"count":-0})", errc::json_type},
      {"count with a fraction", R"({"count":1.5})", errc::json_type},
      {"count with an exponent", R"({"count":1e2})", errc::json_type},
      {"count above 2^64-1", R"({"count":18446744073709551616})", errc::json_type},
      {"text as a number", R"({"text":1})", errc::json_type},
      {"text as a boolean", R"({"text":true})", errc::json_type},
      {"items not an array", R"({"items":{}})", errc::json_type},
      {"top-level array", "[]", errc::json_type},
      {"top-level string", R"("x")", errc::json_type},
      {"bad time", R"({"items":[{"when":"yesterday"}]})", errc::bad_time},
      {"time as a number", R"({"items":[{"when":5}]})", errc::json_type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    error e = read(c.in, s, mode::lenient);
    EXPECT_EQ(e.code(), c.want) << e.message();
  }
}

// One mapper carries the mode through nested reads, so extra inside a list item is refused like x
// at the top. TEXT passes because folding works in strict mode too.
TEST(Reader, StrictRefusesUnknownMembersOnly) {
  sample s;
  EXPECT_FALSE(read(R"({"TEXT":"a","count":1})", s, mode::strict));
  error e = read(R"({"text":"a","x":1})", s, mode::strict);
  EXPECT_EQ(e.code(), errc::json_unknown_member);
  e = read(R"({"items":[{"name":"a","extra":1}]})", s, mode::strict);
  EXPECT_EQ(e.code(), errc::json_unknown_member);
}

TEST(Reader, RepairsText) {
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"invalid byte",
       "{\"text\":\"a\xff"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b"},
      {"invalid bytes in a key still match nothing", "{\"t\xff\":\"x\",\"text\":\"ok\"}", "ok"},
      {"lone high surrogate", R"({"text":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate", R"({"text":"\udc00"})", "\xEF\xBF\xBD"},
      {"high then high", R"({"text":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {"valid pair", R"({"text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"({"text":"\\ud800"})", "\\ud800"},
      {"escapes", R"({"text":"\u003c\n\u0633"})", "<\n\xD8\xB3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sample s;
    error e = read(c.in, s, mode::lenient);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(s.text, c.want);
  }
}

// The duplicate null clears the time set just before it, where a text field would keep its value.
TEST(Reader, OptionalTimeNullClears) {
  sample s;
  ASSERT_FALSE(read(R"({"items":[{"when":"2026-01-01T00:00:00Z","when":null}]})", s, mode::lenient));
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_FALSE(s.items[0].when.has_value());
}

}  // namespace
}  // namespace orvi::json
