/*
 * Runs the token bucket through a table of spends at computed instants, so that refills over many
 * seconds are checked without sleeping.
 */
#include "http/http2_reset_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvi::http {
namespace {

using namespace std::chrono_literals;
using clock = http2_reset_budget::clock;

// Spends at the given offsets from the start, in milliseconds, and records which were paid.
std::vector<bool> spend_at(http2_reset_budget& b, clock::time_point start, const std::vector<int>& at_ms) {
  std::vector<bool> paid;
  // Offsets must not decrease: the bucket keeps its last refill time between calls, and a step
  // back would take tokens away.
  for (int ms : at_ms) paid.push_back(b.spend(start + std::chrono::milliseconds(ms)));
  return paid;
}

TEST(Http2ResetBudget, BucketRefillsEvenlyOverItsWindow) {
  struct test_case {
    std::string name;
    std::uint32_t budget;
    std::chrono::seconds window;
    std::vector<int> at_ms;
    std::vector<bool> paid;
  };
  // In the second case a token takes one second: the refused spend at 500 ms leaves 0.5 in the
  // bucket, and the next 500 ms complete it.
  const std::vector<test_case> cases = {
      {"a full bucket pays its budget at once", 3, 10s, {0, 0, 0, 0}, {true, true, true, false}},
      {"an empty bucket refuses until a token is back", 2, 2s, {0, 0, 0, 500, 1000}, {true, true, false, false, true}},
      {"refill stops at the budget", 2, 2s, {0, 0, 60000, 60000, 60000}, {true, true, true, true, false}},
      {"a zero window refills within a second", 1, 0s, {0, 0, 1000}, {true, false, true}},
      {"no budget pays nothing", 0, 10s, {0, 100000}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = clock::now();
    // Built at the instant the offsets count from, so a spend at offset 0 finds exactly the
    // budget.
    http2_reset_budget b(c.budget, c.window, start);
    EXPECT_EQ(spend_at(b, start, c.at_ms), c.paid);
  }
}

}  // namespace
}  // namespace orvi::http
