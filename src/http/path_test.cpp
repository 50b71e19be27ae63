/*
 * Checks decoding, cleaning and escaping against fixed inputs, with malformed escapes expected to
 * give no value.
 */
#include "http/path.hpp"

#include <gtest/gtest.h>

namespace orvi::http {
namespace {

TEST(CleanPath, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},         {"", "/"},          {"//", "/"},
      {"/a/b", "/a/b"},   {"/a/b/", "/a/b/"}, {"//v1/turns", "/v1/turns"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../a", "/a"},
      {"/a/..", "/"},     {"/a/.", "/a"},     {"/a//b//", "/a/b/"},
      {"/.", "/"},        {"a", "/a"},        {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_path(c.in), c.want);
    // The predicate must agree with the cleaner on each row: true where the input is already its
    // own clean form, false where cleaning changes it.
    EXPECT_EQ(is_clean_path(c.in), std::string_view(c.in) == c.want);
    EXPECT_TRUE(is_clean_path(c.want));
  }
}

TEST(UnescapePath, Table) {
  EXPECT_EQ(unescape_path("/a%20b"), "/a b");
  // Decoded dots stay in place, as decoding does not resolve segments; that is left to clean_path.
  EXPECT_EQ(unescape_path("/%2e%2E/x"), "/../x");
  EXPECT_EQ(unescape_path("/plain"), "/plain");
  EXPECT_FALSE(unescape_path("/%zz").has_value());
  EXPECT_FALSE(unescape_path("/%4").has_value());
  EXPECT_FALSE(unescape_path("/%").has_value());
}

TEST(EscapePath, KeepsPathCharacters) {
  EXPECT_EQ(escape_path("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  EXPECT_EQ(escape_path("/a b?#%"), "/a%20b%3F%23%25");
  EXPECT_EQ(escape_path("/\xd8\xb3"), "/%D8%B3");
}

}  // namespace
}  // namespace orvi::http
