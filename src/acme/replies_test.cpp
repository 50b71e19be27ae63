/*
 * Runs the reply parsers on literal JSON texts and header values and compares the resulting
 * records, error codes and one-line messages. Accepted replies are checked field by field, while
 * refused ones need only fail with bad_reply. Most cases sit in tables walked by one loop, where
 * SCOPED_TRACE adds the row's name or text to a failure message. A failed ASSERT leaves the whole
 * test function, so the rows after it do not run.
 */
#include "acme/replies.hpp"

#include "acme/error.hpp"

#include <gtest/gtest.h>

namespace orvi::acme {
namespace {

using namespace std::chrono_literals;

TEST(Replies, Directory) {
  // As an authority sends it: more members than we use, meta with a boolean.
  auto d = parse_directory(R"({
    "keyChange": "https://ca.test/rollover-account-key",
    "meta": {"externalAccountRequired": false, "termsOfService": "data:text/plain,Do%20what%20thou%20wilt"},
    "newAccount": "https://ca.test/sign-me-up",
    "newNonce": "https://ca.test/nonce-plz",
    "newOrder": "https://ca.test/order-plz",
    "revokeCert": "https://ca.test/revoke-cert"})");
  // This has to be an ASSERT, because the lines below dereference d. The streamed message is
  // evaluated only on failure, so d.error() is not called on a good result.
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->new_nonce, "https://ca.test/nonce-plz");
  EXPECT_EQ(d->new_account, "https://ca.test/sign-me-up");
  EXPECT_EQ(d->new_order, "https://ca.test/order-plz");

  // The first two texts are well-formed and trip the checks for a missing newNonce and a missing
  // newOrder. The others have the wrong shape: a number where a string belongs, or no JSON object
  // at all. Both kinds must end in the same error code.
  for (const char* bad : {R"({"newAccount":"a","newOrder":"o"})", R"({"newNonce":"n","newAccount":"a"})",
                          R"({"newNonce":5,"newAccount":"a","newOrder":"o"})", "<html>", R"(["newNonce"])", ""}) {
    SCOPED_TRACE(bad);
    auto r = parse_directory(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), errc::bad_reply);
  }
}

TEST(Replies, Order) {
  // In rows with ok false, the last two columns are fillers that are not compared. The row
  // "invalid with a problem" has neither finalize nor authorizations and still passes, since
  // parse_order waives both for that status; "without finalize" uses ready, where the waiver does
  // not apply.
  struct {
    const char* name;
    const char* text;
    bool ok;
    std::string status;
    std::size_t authorizations;
  } cases[] = {
      {"pending",
       R"({"status":"pending","expires":"2026-12-17T07:00:00Z","identifiers":[{"type":"dns","value":"orvi.example"}],
        "finalize":"https://ca.test/finalize/1","authorizations":["https://ca.test/authz/1"]})",
       true, "pending", 1},
      {"valid with its certificate",
       R"({"status":"valid","finalize":"https://ca.test/f","authorizations":["a"],"certificate":"https://ca.test/cert/1"})",
       true, "valid", 1},
      {"processing", R"({"status":"processing","finalize":"https://ca.test/f","authorizations":["a"]})", true,
       "processing", 1},
      {"invalid with a problem",
       R"({"status":"invalid","error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"}})", true,
       "invalid", 0},
      {"unknown status", R"({"status":"done","finalize":"f","authorizations":["a"]})", false, "", 0},
      {"no status", R"({"finalize":"f","authorizations":["a"]})", false, "", 0},
      {"pending without authorizations", R"({"status":"pending","finalize":"f","authorizations":[]})", false, "", 0},
      {"without finalize", R"({"status":"ready","authorizations":["a"]})", false, "", 0},
      {"valid without certificate", R"({"status":"valid","finalize":"f","authorizations":["a"]})", false, "", 0},
      {"authorizations not a list", R"({"status":"pending","finalize":"f","authorizations":"a"})", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = parse_order(c.text);
    // The outcome can differ from c.ok in either direction, so the message asks for an error only
    // when there is one.
    ASSERT_EQ(o.has_value(), c.ok) << (o ? "" : o.error().message());
    if (!o) {
      EXPECT_EQ(o.error().code(), errc::bad_reply);
      continue;
    }
    EXPECT_EQ(o->status, c.status);
    EXPECT_EQ(o->authorizations.size(), c.authorizations);
  }
  // The table has no column for the problem, so a separate parse shows that the nested error
  // object reaches order::error.
  auto invalid = parse_order(R"({"status":"invalid","error":{"type":"urn:x","detail":"no"}})");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->error.detail, "no");
}

TEST(Replies, AuthorizationWithChallengesInAnyOrder) {
  auto a = parse_authorization(R"({
    "status": "invalid",
    "identifier": {"type": "dns", "value": "orvi.example"},
    "challenges": [
      {"type": "dns-01", "url": "https://ca.test/chal/1", "token": "t1", "status": "pending"},
      {"type": "tls-alpn-01", "url": "https://ca.test/chal/2", "token": "t2", "status": "invalid",
       "validated": "2026-12-16T07:00:00Z",
       "error": {"type": "urn:ietf:params:acme:error:connection", "detail": "127.0.0.1: Connection refused", "status": 400}},
      {"type": "http-01", "url": "https://ca.test/chal/3", "token": "t3", "status": "pending"}
    ],
    "expires": "2026-12-17T07:00:00Z", "wildcard": false})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, "invalid");
  EXPECT_EQ(a->id.value, "orvi.example");
  // The entry sought is the last of the three, so the lookup has to go by type and not by
  // position. The pointer refers into *a, which lives until the end of the test.
  const challenge* http = find_challenge(*a, "http-01");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->token, "t3");
  EXPECT_EQ(http->url, "https://ca.test/chal/3");
  const challenge* alpn = find_challenge(*a, "tls-alpn-01");
  ASSERT_TRUE(alpn);
  EXPECT_EQ(alpn->error.detail, "127.0.0.1: Connection refused");
  // This is the numeric status inside the nested problem, not the challenge's own status string,
  // which is "invalid".
  EXPECT_EQ(alpn->error.status, 400u);
  EXPECT_EQ(find_challenge(*a, "tls-sni-01"), nullptr);

  // Each row has a single defect. The first has an empty challenge list, so only the
  // authorization's status can be at fault. "ready" is a valid status for an order but not for a
  // challenge, which shows that the sets are kept apart.
  struct {
    const char* name;
    const char* text;
  } refused[] = {
      {"unknown status", R"({"status":"maybe","challenges":[]})"},
      {"challenge without url",
       R"({"status":"pending","challenges":[{"type":"http-01","token":"t","status":"pending"}]})"},
      {"challenge with unknown status",
       R"({"status":"pending","challenges":[{"type":"http-01","url":"u","token":"t","status":"ready"}]})"},
      {"challenges not a list", R"({"status":"pending","challenges":{}})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = parse_authorization(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), errc::bad_reply);
  }
}

TEST(Replies, ProblemDocuments) {
  struct {
    const char* name;
    const char* text;
    unsigned http_status;
    std::string type;
    // What problem_text must return. The 429 row has a type but no detail, so the line falls back
    // to the type; the last two bodies give neither, so the line names the HTTP status.
    std::string line;
  } cases[] = {
      {"badNonce",
       R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce","status":400})",
       400, "urn:ietf:params:acme:error:badNonce", "JWS has an invalid anti-replay nonce"},
      {"with subproblems",
       R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"Error creating new order",
           "subproblems":[{"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"a.example is forbidden",
                           "identifier":{"type":"dns","value":"a.example"}}]})",
       400, "urn:ietf:params:acme:error:rejectedIdentifier", "Error creating new order; a.example is forbidden"},
      {"type without detail", R"({"type":"urn:ietf:params:acme:error:rateLimited"})", 429,
       "urn:ietf:params:acme:error:rateLimited", "urn:ietf:params:acme:error:rateLimited"},
      {"no problem document", "<html>Bad Gateway</html>", 502, "", "HTTP status 502"},
      {"empty body", "", 503, "", "HTTP status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    problem p = parse_problem(c.text, c.http_status);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(problem_text(p), c.line);
    // Several bodies carry no status of their own, so a nonzero value there shows that
    // parse_problem filled it in from http_status.
    EXPECT_NE(p.status, 0u);
  }
}

TEST(Replies, RetryAfter) {
  // 2026-12-16T07:00:00Z
  auto now = std::chrono::system_clock::from_time_t(1797404400);
  // With now fixed at 07:00:00, a date of 07:00:30 gives exactly 30s and one an hour earlier gives
  // 0s. "-5" and "1.5" fail the digits-only test and are then refused as dates too. The last row
  // shows that a good date followed by other text is refused as a whole.
  struct {
    const char* value;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {"0", 0s},
      {"120", 120s},
      {"Wed, 16 Dec 2026 07:00:30 GMT", 30s},
      {"Wed, 16 Dec 2026 06:00:00 GMT", 0s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 16 Dec 2026 07:00:30 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Comparing the optionals themselves keeps 0s, a valid wait of no length, apart from nullopt,
    // a value that could not be used.
    EXPECT_EQ(parse_retry_after(c.value, now), c.want);
  }
}

}  // namespace
}  // namespace orvi::acme
