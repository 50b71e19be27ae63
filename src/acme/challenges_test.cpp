/*
 * Checks the challenge answers without a network. Host matching and the HTTP-01 handler are driven
 * by tables, the handler's coroutine running on a local io_context, while the certificate lookups
 * are called directly on a board.
 */
#include "acme/challenges.hpp"

#include "acme/certificate.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace orvi::acme {
namespace {

namespace asio = boost::asio;

TEST(HostMatches, WithOrWithoutPort) {
  // Among the rejected rows are an empty port, a port with letters, one of six digits, a trailing
  // dot and a second colon.
  struct {
    const char* header;
    bool ok;
  } cases[] = {
      {"orvi.example", true},   {"orvi.example:18742", true},  {"ORVI.Example:80", true},
      {"orvi.example:", false}, {"orvi.example:http", false},  {"orvi.example:123456", false},
      {"other.example", false}, {"orvi.example.", false},      {"", false},
      {"xorvi.example", false}, {"orvi.example:80:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(host_matches(c.header, "orvi.example"), c.ok);
  }
}

TEST(Http01Handler, AnswersPendingTokensForTheHostOnly) {
  auto board = std::make_shared<challenge_board>();
  board->put_http01("tok-1", "tok-1.thumb");
  http::handler fallback = [](http::request&, http::response& res) -> asio::awaitable<void> {
    res.status = 299;  // marks the fallback
    co_return;
  };
  // The handler shares the board with the test, so the removal further down changes what this same
  // handler answers.
  http::handler h = http01_handler(board, "orvi.example", fallback);

  struct {
    const char* name;
    http::verb method;
    std::string path;
    std::string host;
    unsigned status;
    std::string body;
  } cases[] = {
      {"pending token", http::verb::get, "/.well-known/acme-challenge/tok-1", "orvi.example", 200, "tok-1.thumb"},
      {"the port of the validation", http::verb::get, "/.well-known/acme-challenge/tok-1", "orvi.example:18742", 200,
       "tok-1.thumb"},
      {"any method", http::verb::post, "/.well-known/acme-challenge/tok-1", "orvi.example", 200, "tok-1.thumb"},
      {"another host", http::verb::get, "/.well-known/acme-challenge/tok-1", "other.example", 403, "403 Forbidden\n"},
      {"no host", http::verb::get, "/.well-known/acme-challenge/tok-1", "", 403, "403 Forbidden\n"},
      {"unknown token", http::verb::get, "/.well-known/acme-challenge/tok-2", "orvi.example", 404,
       "404 page not found\n"},
      {"a token of a token", http::verb::get, "/.well-known/acme-challenge/tok-1/x", "orvi.example", 404,
       "404 page not found\n"},
      {"no token", http::verb::get, "/.well-known/acme-challenge/", "orvi.example", 404, "404 page not found\n"},
      {"outside the challenge path", http::verb::get, "/healthz", "orvi.example", 299, ""},
      {"outside, another host", http::verb::get, "/", "other.example", 299, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::request req;
    req.method = c.method;
    req.path = c.path;
    // An empty host in the table means that the request carries no Host header at all, which must
    // end in 403 as well.
    if (!c.host.empty()) req.headers.set(http::field::host, c.host);
    http::response res;
    // Each row gets its own context because one whose run() has returned needs a restart before it
    // can run again.
    asio::io_context ioc;
    // The detached token drops an exception from the handler, so a throw would show up only as a
    // wrong status or body below.
    asio::co_spawn(ioc, h(req, res), asio::detached);
    ioc.run();
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }

  board->remove_http01("tok-1");
  // Repeats the first row of the table, which got 200, now that its token is gone.
  http::request req;
  req.method = http::verb::get;
  req.path = "/.well-known/acme-challenge/tok-1";
  req.headers.set(http::field::host, "orvi.example");
  http::response res;
  asio::io_context ioc;
  asio::co_spawn(ioc, h(req, res), asio::detached);
  ioc.run();
  EXPECT_EQ(res.status, 404u) << "a token that is no longer pending";
}

TEST(ChallengeBoard, ValidationCertificatesByName) {
  challenge_board board;
  auto cert = make_validation_certificate("orvi.example", "t.k");
  // ASSERT leaves the test here on failure, before the result is dereferenced.
  ASSERT_TRUE(cert);
  board.put_tls_alpn01("orvi.example", *cert);
  // This compares pointers, so the board has to give back the very object that was put up, not an
  // equal one.
  EXPECT_EQ(board.tls_alpn01("orvi.example"), *cert);
  EXPECT_EQ(board.tls_alpn01("ORVI.example"), *cert) << "server names are compared without case";
  EXPECT_EQ(board.tls_alpn01("other.example"), nullptr);
  board.remove_tls_alpn01("orvi.example");
  EXPECT_EQ(board.tls_alpn01("orvi.example"), nullptr);
}

}  // namespace
}  // namespace orvi::acme
