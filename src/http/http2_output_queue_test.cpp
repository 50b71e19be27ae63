#include "http/http2_output_queue.hpp"

#include <gtest/gtest.h>

namespace orvi::http {
namespace {

TEST(Http2OutputQueue, SharesAndTotalChangeTogether) {
  http2_output_queue q;
  http2_output_queue::share a, b;
  q.add(a, 100);
  q.add(b, 30);
  q.add(a, 5);
  EXPECT_EQ(a.size(), 105u);
  EXPECT_EQ(b.size(), 30u);
  EXPECT_EQ(q.size(), 135u);

  q.take(a, 40);
  EXPECT_EQ(a.size(), 65u);
  EXPECT_EQ(q.size(), 95u);

  // A closed stream gives back what it still held, once.
  q.drop(b);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(q.size(), 65u);
  q.drop(b);
  EXPECT_EQ(q.size(), 65u);

  q.take(a, 65);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace orvi::http
