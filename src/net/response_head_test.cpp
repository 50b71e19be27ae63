/*
 * Feeds header lines to head_parser one at a time, as curl would, and compares the resulting head
 * with a table. Each row gives the lines and the expected state after the last one, including
 * heads that never complete. A separate test covers find_header.
 */
#include "net/response_head.hpp"

#include <gtest/gtest.h>

namespace orvi::net {
namespace {

struct head_row {
  const char* name;
  std::vector<const char*> lines;
  bool complete;
  // Also checked for an unfinished head, where it is what has been read so far, or 0 when the
  // status line was rejected.
  unsigned status;
  const char* reason;
  header_list headers;
};

std::vector<head_row> head_rows() {
  return {
      {"HTTP/1.1 with fields",
       {"HTTP/1.1 409 Conflict\r\n", "ETag: \"4\"\r\n", "X-Empty:\r\n", "\r\n"},
       true,
       409,
       "Conflict",
       {{"ETag", "\"4\""}, {"X-Empty", ""}}},
      {"reason phrase kept as sent", {"HTTP/1.1 200 All Good Here\r\n", "\r\n"}, true, 200, "All Good Here", {}},
      {"no reason phrase", {"HTTP/1.1 200\r\n", "\r\n"}, true, 200, "", {}},
      {"HTTP/2 gets the standard phrase",
       {"HTTP/2 404 \r\n", "content-type: text/plain\r\n", "\r\n"},
       true,
       404,
       "Not Found",
       {{"content-type", "text/plain"}}},
      {"HTTP/2 with an unknown status", {"HTTP/2 299 \r\n", "\r\n"}, true, 299, "", {}},
      {"informational heads dropped",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </x>\r\n", "\r\n",
        "HTTP/1.1 201 Created\r\n", "Location: /t/1\r\n", "\r\n"},
       true,
       201,
       "Created",
       {{"Location", "/t/1"}}},
      {"101 is final", {"HTTP/1.1 101 Switching Protocols\r\n", "\r\n"}, true, 101, "Switching Protocols", {}},
      {"folded value joined",
       {"HTTP/1.1 200 OK\r\n", "X-Long: a\r\n", "\t b\r\n", "\r\n"},
       true,
       200,
       "OK",
       {{"X-Long", "a b"}}},
      {"value trimmed, name as sent",
       {"HTTP/1.1 200 OK\r\n", "x-CASE:   v \t\r\n", "\r\n"},
       true,
       200,
       "OK",
       {{"x-CASE", "v"}}},
      {"trailers after the head ignored",
       {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Trailer: 1\r\n", "\r\n"},
       true,
       200,
       "OK",
       {}},
      {"unfinished head", {"HTTP/1.1 200 OK\r\n", "A: b\r\n"}, false, 200, "OK", {{"A", "b"}}},
      {"bad status code never completes", {"HTTP/1.1 2x0 OK\r\n", "\r\n"}, false, 0, "", {}},
  };
}

TEST(HeadParser, Table) {
  for (const head_row& r : head_rows()) {
    SCOPED_TRACE(r.name);
    head_parser p;
    bool ended = false;
    // feed stands on the left of || so that it still runs after the head has ended; the other way
    // round, the trailer lines would never reach the parser.
    for (const char* line : r.lines) ended = p.feed(line) || ended;
    EXPECT_EQ(p.complete(), r.complete);
    // The true returned by feed and the state kept by complete() must agree.
    EXPECT_EQ(ended, r.complete);
    EXPECT_EQ(p.head().status, r.status);
    EXPECT_EQ(p.head().reason, r.reason);
    // Compares order, spelling and values exactly, so a changed letter case in a name fails the
    // row.
    EXPECT_EQ(p.head().headers, r.headers);
  }
}

TEST(FindHeader, FirstValueAnyCase) {
  // Both names match "ETAG" when case is ignored, so only their order decides which value is
  // found.
  header_list h = {{"ETag", "\"1\""}, {"etag", "\"2\""}};
  // ASSERT ends the test on nullptr, before the next line dereferences the result.
  ASSERT_NE(find_header(h, "ETAG"), nullptr);
  EXPECT_EQ(*find_header(h, "ETAG"), "\"1\"");
  EXPECT_EQ(find_header(h, "Location"), nullptr);
}

}  // namespace
}  // namespace orvi::net
