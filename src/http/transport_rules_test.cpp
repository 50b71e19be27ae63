/*
 * Checks the shared transport rules with one table per function, each row giving an input and the
 * result expected for it. The loops name the current row with SCOPED_TRACE, so a failure shows
 * which case it belongs to. No state passes from one row to the next, because each builds its own
 * request or field set.
 */
#include "http/transport_rules.hpp"

#include <gtest/gtest.h>

namespace orvi::http {
namespace {

// A marker put into req.query before the call. It tells a query that was never assigned, as for
// "/a", from one assigned as empty, as for "/a?".
constexpr std::string_view unset_query = "(left alone)";

TEST(ReadTarget, Table) {
  constexpr auto origin = target_forms::origin;
  constexpr auto absolute = target_forms::origin_or_absolute;
  struct {
    const char* name;
    std::string_view target;
    verb method;
    target_forms forms;
    bool ok;
    std::string_view path;
    std::string_view query;
  } cases[] = {
      {"asterisk for OPTIONS", "*", verb::options, origin, true, "*", unset_query},
      {"asterisk for OPTIONS, absolute allowed", "*", verb::options, absolute, true, "*", unset_query},
      {"asterisk for GET", "*", verb::get, absolute, false, "", ""},
      {"origin form", "/v1/turns", verb::get, origin, true, "/v1/turns", unset_query},
      {"percent-escapes decoded", "/a%20b/%2e%2E", verb::get, origin, true, "/a b/..", unset_query},
      {"bad escape", "/a%zz", verb::get, origin, false, "", ""},
      {"cut escape", "/a%4", verb::get, absolute, false, "", ""},
      {"query kept raw", "/a?x=%20&y", verb::get, origin, true, "/a", "x=%20&y"},
      {"escape in query not checked", "/a?%zz", verb::get, origin, true, "/a", "%zz"},
      {"empty query", "/a?", verb::get, origin, true, "/a", ""},
      {"absolute form", "http://orvi.example/p%2Fq?z=1", verb::get, absolute, true, "/p/q", "z=1"},
      {"absolute form without a path", "http://orvi.example", verb::get, absolute, true, "/", unset_query},
      {"absolute form where only the origin form is taken", "http://orvi.example/p", verb::get, origin, false, "", ""},
      {"neither form", "orvi.example/p", verb::get, absolute, false, "", ""},
      {"empty target", "", verb::get, absolute, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request req;
    req.method = c.method;
    req.query = unset_query;
    // ASSERT ends the whole test at the first wrong result, since path and query mean nothing
    // then; the EXPECT lines let the later rows run.
    ASSERT_EQ(read_target(c.target, c.forms, req), c.ok);
    // For a refused target the path and query columns are not compared, so their empty strings are
    // only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
  }
}

TEST(StatusHasBody, Table) {
  struct {
    // 199 and 200 stand on either side of the lower bound; 204 and 304 are the exceptions above
    // it.
    unsigned status;
    bool body;
  } cases[] = {{100, false}, {101, false}, {199, false}, {200, true}, {204, false}, {304, false}, {404, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_has_body(c.status), c.body);
  }
}

TEST(DroppedField, Table) {
  struct {
    // The names are given as text, in mixed case too, so the rows also cover the lookup from text
    // to field. Names the library does not know, such as ":status" and "X-Unknown-To-Both", take
    // the branch for field::unknown.
    const char* name;
    bool http1;
    bool http2;
  } cases[] = {
      {"Date", true, true},
      {"content-LENGTH", true, true},
      {"Connection", true, true},
      {"Keep-Alive", false, true},
      {"Proxy-Connection", false, true},
      {"Transfer-Encoding", false, true},
      {"Upgrade", false, true},
      {"TE", false, true},
      {":status", false, true},
      {"Content-Type", false, false},
      {"ETag", false, false},
      {"X-Content-Type-Options", false, false},
      {"X-Unknown-To-Both", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fields h;
    h.insert(c.name, "v");
    // h holds just the one field inserted above, so begin() is that field, and both transports
    // judge the same one.
    EXPECT_EQ(dropped_field(transport::http1, *h.begin()), c.http1);
    EXPECT_EQ(dropped_field(transport::http2, *h.begin()), c.http2);
  }
}

TEST(Refusal, Table) {
  struct {
    // Naming the enumerators here ties each to its status, so a reordering of the enum or of the
    // table of replies fails this test.
    refusal kind;
    unsigned status;
    std::string_view text;
  } cases[] = {
      {refusal::bad_request, 400, "400 Bad Request"},
      {refusal::header_too_large, 431, "431 Request Header Fields Too Large"},
      {refusal::not_implemented, 501, "501 Not Implemented"},
      {refusal::version_not_supported, 505, "505 HTTP Version Not Supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal_status(c.kind), c.status);
    EXPECT_EQ(refusal_text(c.kind), c.text);
    // The expected reply is spelled out in full, so a change in the order of the fields or in a
    // line end shows up as well.
    std::string want = "HTTP/1.1 " + std::string(c.text) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(c.text);
    EXPECT_EQ(http1_refusal(c.kind), want);
  }
}

}  // namespace
}  // namespace orvi::http
