/*
 * Runs bearer_matches over a table of header values and keys, each with its expected answer, so a
 * new case is one more row.
 */
#include "room/room_routes.hpp"

#include <gtest/gtest.h>

namespace orvi::room {
namespace {

// The key check both the routes and the prebuilt poll reply make: only the exact form passes.
TEST(BearerMatches, OnlyTheExactSchemeAndKey) {
  struct row {
    const char* name;
    std::string_view value;
    std::string_view key;
    bool matches;
  };
  // The length of a value decides how far its row gets. With the key k3y it must be 7 + 3 = 10
  // bytes: "Bearerk3y" has 9 and fails on size, while "Basic! k3y" has 10 and fails only when the
  // bytes are compared.
  const row rows[] = {
      {"exact", "Bearer k3y", "k3y", true},
      {"empty key, scheme alone", "Bearer ", "", true},
      {"empty key, empty value", "", "", false},
      {"empty value", "", "k3y", false},
      {"scheme alone", "Bearer ", "k3y", false},
      {"no space", "Bearerk3y", "k3y", false},
      {"lower-case scheme", "bearer k3y", "k3y", false},
      {"upper-case scheme", "BEARER k3y", "k3y", false},
      {"other scheme of the same length", "Basic! k3y", "k3y", false},
      {"tab for the space", "Bearer\tk3y", "k3y", false},
      {"two spaces", "Bearer  k3y", "k3y", false},
      {"leading space", " Bearer k3y", "k3y", false},
      {"trailing space", "Bearer k3y ", "k3y", false},
      {"key alone", "k3y", "k3y", false},
      {"key cut short", "Bearer k3", "k3y", false},
      {"key run on", "Bearer k3yy", "k3y", false},
      {"last byte differs", "Bearer k3z", "k3y", false},
      {"first byte differs", "Bearer j3y", "k3y", false},
      {"key in another case", "Bearer K3Y", "k3y", false},
  };
  for (const row& c : rows) {
    // All rows share one assertion, so this name tells which one failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bearer_matches(c.value, c.key), c.matches);
  }
}

}  // namespace
}  // namespace orvi::room
