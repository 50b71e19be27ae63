/*
 * Tests routing at two levels: first the bare decision for a table of requests, then which handler
 * really runs when several patterns overlap. The first needs no event loop, as a decision is a
 * plain value; the second drives the serving awaitable on an io_context.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace orvi::http {
namespace {

// Only fills the target slot: the decision table looks at the kind, location and allow list and
// does not call it.
asio::awaitable<void> noop(request&, response&) { co_return; }

TEST(Router, Decisions) {
  router r;
  // With "GET /" instead, the not_found rows below would be served by a subtree at the root.
  r.add("GET /{$}", noop);
  r.add("GET /app.js", noop);
  r.add("GET /v1/turns", noop);
  r.add("POST /v1/turns", noop);
  r.add("POST /ops/reply", noop);
  r.add("/.well-known/acme-challenge/", noop);
  r.add("GET /files/", noop);
  // Both this route and "GET /files/" match the path, so a POST to it collects GET and HEAD twice
  // and the expected "GET, HEAD" also proves that duplicates are removed.
  r.add("GET /files/special", noop);

  using d = router::decision;
  struct {
    const char* name;
    const char* method;
    const char* path;
    const char* query;
    d::kind_t kind;
    const char* extra;  // location or allow
  } cases[] = {
      {"root", "GET", "/", "", d::serve, ""},
      {"root answers HEAD", "HEAD", "/", "", d::serve, ""},
      {"nothing below root", "GET", "/index.html", "", d::not_found, ""},
      {"root with another method", "POST", "/", "", d::method_not_allowed, "GET, HEAD"},
      {"exact path", "GET", "/app.js", "", d::serve, ""},
      {"exact path with a slash", "GET", "/app.js/", "", d::not_found, ""},
      {"unclean path", "GET", "//app.js", "", d::redirect, "/app.js"},
      {"unclean path keeps the query", "GET", "/./v1/turns", "a=1&b", d::redirect, "/v1/turns?a=1&b"},
      {"dot-dot", "GET", "/x/../healthz", "", d::redirect, "/healthz"},
      {"allow sorted with HEAD", "DELETE", "/v1/turns", "", d::method_not_allowed, "GET, HEAD, POST"},
      {"post only", "GET", "/ops/reply", "", d::method_not_allowed, "POST"},
      {"method is case-sensitive", "get", "/app.js", "", d::method_not_allowed, "GET, HEAD"},
      {"path is case-sensitive", "GET", "/App.js", "", d::not_found, ""},
      {"subtree, any method", "DELETE", "/.well-known/acme-challenge/tok", "", d::serve, ""},
      {"subtree root itself", "PUT", "/.well-known/acme-challenge/", "", d::serve, ""},
      {"subtree without its slash", "GET", "/.well-known/acme-challenge", "q=1", d::redirect,
       "/.well-known/acme-challenge/?q=1"},
      {"exact beats subtree", "POST", "/files/special", "", d::method_not_allowed, "GET, HEAD"},
      {"subtree by method", "GET", "/files/other", "", d::serve, ""},
      {"unknown", "GET", "/nothing", "", d::not_found, ""},
      {"unclean path escaped in location", "GET", "//a b", "", d::redirect, "/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.route(c.method, c.path, c.query);
    EXPECT_EQ(got.kind, c.kind);
    // The extra column means something only for redirects and 405 replies, so it is compared only
    // there.
    if (c.kind == d::redirect) {
      EXPECT_EQ(got.location, c.extra);
    }
    if (c.kind == d::method_not_allowed) {
      EXPECT_EQ(got.allow, c.extra);
    }
  }
}

TEST(Router, MostSpecificHandlerRuns) {
  int hit = 0;
  auto mark = [&hit](int n) -> handler {
    // The coroutine reads hit and n through the closure, which r keeps alive until the run below
    // has finished.
    return [&hit, n](request&, response&) -> asio::awaitable<void> {
      hit = n;
      co_return;
    };
  };
  router r;
  r.add("/a/", mark(1));
  r.add("/a/b/", mark(2));
  // Differs from the next route only by its method, so GET must prefer this one while POST can
  // match only the other.
  r.add("GET /a/b/c", mark(3));
  r.add("/a/b/c", mark(4));
  struct {
    const char* method;
    const char* path;
    int want;
  } cases[] = {{"GET", "/a/z", 1}, {"GET", "/a/b/x", 2}, {"GET", "/a/b/c", 3}, {"POST", "/a/b/c", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    request req;
    req.method_text = c.method;
    req.path = c.path;
    response res;
    asio::io_context ioc;
    // Calling serve does not run the handler's body yet; ioc.run() drives it and returns once no
    // work is left, so hit is settled before the check.
    asio::co_spawn(ioc, r.serve(req, res), asio::detached);
    ioc.run();
    // hit is not reset between rows, but each row expects a different number, so a value left from
    // the row before would fail.
    EXPECT_EQ(hit, c.want);
  }
}

}  // namespace
}  // namespace orvi::http
