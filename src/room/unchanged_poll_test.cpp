/*
 * Runs two loopback servers over one room, one with the prebuilt poll reply and one without, and
 * requires both to send the same bytes for the same input. Byte equality alone would also hold if
 * the shortcut never fired, so the provider is wrapped to count the requests it answers, and each
 * case states that count. One thread serves both ports while the test thread talks to them through
 * blocking sockets, either in one burst up to the close or in steps on a connection kept open.
 */
#include "room/unchanged_poll.hpp"

#include "core/secure_random.hpp"
#include "http/http1.hpp"
#include "http/reply.hpp"
#include "room/room_routes.hpp"
#include "room/room_store.hpp"
#include "room/room_testing.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <poll.h>

namespace orvi::room {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using http::tcp;

// The room server twice over one room: with the prebuilt poll reply registered and without it.
class UnchangedPoll : public ::testing::Test {
 protected:
  // The room is opened first because the provider and the routes are built on it. Both servers are
  // set up before the thread starts, so acceptors_ is filled while nothing else runs; the spawned
  // coroutines make no progress until ioc_.run().
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvi-poll-" + random_hex(6));
    auto opened = open_room(dir_ / "data", true);
    ASSERT_TRUE(opened.has_value());
    room_ = std::move(*opened);
    http::server_limits limits;
    // The wrapper passes the provider's result on unchanged and counts only non-null heads, so a
    // request left to the routes does not show in answered_.
    limits.prebuilt = [this, p = unchanged_poll(*room_)](const http::plain_request& req) {
      auto head = p(req);
      if (head) ++answered_;
      return head;
    };
    shortcut_port_ = start(std::move(limits));
    plain_port_ = start({});
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The serving thread must have ended before the directory is removed and the members it uses
    // are destroyed; destroying a thread that is still joinable would end the process.
    ioc_.stop();
    thread_.join();
    fs::remove_all(dir_);
  }

  std::uint16_t start(http::server_limits limits) {
    auto l = http::listen_loopback(ioc_, 0);
    EXPECT_TRUE(l.has_value());
    // Each acceptor is held by pointer because serve_http is given a reference to it: adding the
    // second one may move the vector's elements, but not the acceptors. Port 0 lets the system
    // choose a free port, read back below.
    acceptors_.push_back(std::make_unique<tcp::acceptor>(std::move(*l)));
    std::uint16_t port = acceptors_.back()->local_endpoint().port();
    auto h = http::secure(http::as_handler(routes(*room_)));
    asio::co_spawn(ioc_, http::serve_http(*acceptors_.back(), std::move(h), std::move(limits)), asio::detached);
    return port;
  }

  // Everything the server sends in reply to bytes, up to its close, the Date values masked.
  std::string exchange(std::uint16_t port, std::string_view bytes) {
    tcp::socket s(client_);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(s, asio::buffer(bytes));
    // Ending the sending side tells the server that no more requests follow. The loop below reads
    // until the server closes, which a kept-alive connection would otherwise have no reason to do
    // at once.
    s.shutdown(tcp::socket::shutdown_send);
    std::string got;
    char chunk[4096];
    for (int reads = 0; reads < 1000; ++reads) {
      pollfd p{s.native_handle(), POLLIN, 0};
      // A server silent for five seconds yields a marked partial result instead of hanging the
      // test.
      if (::poll(&p, 1, 5000) != 1) return got + "<no close>";
      error_code ec;
      std::size_t n = s.read_some(asio::buffer(chunk), ec);
      // Appended before the error is looked at; at the end of the stream n is 0, so nothing is
      // added.
      got.append(chunk, n);
      if (ec) break;
    }
    // The two servers are asked one after the other, so their Date values may differ by a second
    // without any fault in the reply.
    static const std::regex date("\r\nDate: [^\r]*\r\n");
    return std::regex_replace(got, date, "\r\nDate: *\r\n");
  }

  // One connection's exchange in steps: each step's bytes are sent once the replies to the steps before
  // have all come (the connection has gone idle), and the step waits for its own replies.
  struct step {
    std::string bytes;
    int replies;
  };
  std::string converse(std::uint16_t port, const std::vector<step>& steps) {
    tcp::socket s(client_);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    std::string got;
    int expected = 0;
    char chunk[4096];
    for (const step& st : steps) {
      asio::write(s, asio::buffer(st.bytes));
      // The total runs over all steps, since got keeps every reply so far. Steps expecting 1, 0
      // and 1 wait for totals of 1, 1 and 2, so the middle step sends its bytes and goes on
      // without reading.
      expected += st.replies;
      auto replies = [&got] {
        int n = 0;
        for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
        return n;
      };
      for (int reads = 0; reads < 1000 && replies() < expected; ++reads) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return got + "<no reply>";
        error_code ec;
        got.append(chunk, s.read_some(asio::buffer(chunk), ec));
        if (ec) return got + "<closed>";
      }
    }
    static const std::regex date("\r\nDate: [^\r]*\r\n");
    return std::regex_replace(got, date, "\r\nDate: *\r\n");
  }

  // The same bytes to both servers: the replies must be the same; returns the one with the shortcut.
  std::string same_reply(std::string_view bytes) {
    // The server without the shortcut sets the standard. Both servers share room_, so one key and
    // one tag suit either.
    std::string plain = exchange(plain_port_, bytes);
    std::string fast = exchange(shortcut_port_, bytes);
    EXPECT_EQ(fast, plain);
    return fast;
  }

  std::string key() const { return room_->state()->rec().guest_key; }
  std::string tag() const { return room_->state()->etag(); }
  // Within the class this name hides the system's poll, which is why the reading loops call
  // ::poll.
  std::string poll(std::string_view tag) const {
    return "GET /v1/turns HTTP/1.1\r\nHost: 127.0.0.1:18742\r\nAuthorization: Bearer " + key() +
           "\r\nIf-None-Match: " + std::string(tag) + "\r\n\r\n";
  }

  fs::path dir_;
  // Declared before ioc_ and so destroyed after it: coroutines still suspended when the context
  // stops are destroyed with it, while the room they serve still exists.
  std::unique_ptr<room> room_;
  asio::io_context ioc_;
  asio::io_context client_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::uint16_t shortcut_port_ = 0;
  std::uint16_t plain_port_ = 0;
  std::thread thread_;
  // Atomic because the serving thread counts while the test thread resets and reads.
  std::atomic<int> answered_{0};
};

// Replaces each "{key}" and "{tag}" in text.
std::string fill(std::string text, const std::string& key, const std::string& tag) {
  // The search resumes after the inserted text, so a value that held its own placeholder could not
  // make the loop endless.
  for (auto [from, to] : {std::pair<std::string, std::string>{"{key}", key}, {"{tag}", tag}})
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

TEST_F(UnchangedPoll, SameBytesWithOrWithoutTheShortcut) {
  const std::string host = "Host: 127.0.0.1:18742\r\n";
  const std::string auth = "Authorization: Bearer {key}\r\n";
  const std::string cond = "If-None-Match: {tag}\r\n";
  const std::string get = "GET /v1/turns HTTP/1.1\r\n";
  const std::string poll = get + host + auth + cond + "\r\n";
  struct row {
    const char* name;
    std::string bytes;
    int answered;  // requests the shortcut answers
  };
  // A count of 0 means the routes gave the whole reply. Rows with several requests show that
  // falling back lasts for one request only: with a wrong key between two polls the count is 2,
  // and after a request with Transfer-Encoding or Content-Length the poll behind it still counts
  // 1.
  const row rows[] = {
      {"plain poll", poll, 1},
      {"extra harmless headers, other case and blanks",
       get + "User-Agent: t/1\r\nAccept: */*\r\nhost:127.0.0.1\r\nauthorization:\tBearer {key} \r\n" +
           "IF-NONE-MATCH:   {tag}\t\r\nCookie: a=b\r\n\r\n",
       1},
      {"empty Host", get + "Host:\r\n" + auth + cond + "\r\n", 1},
      {"pipelined polls", poll + poll + poll, 3},
      {"pipelined with a wrong key between", poll + get + host + "Authorization: Bearer x\r\n" + cond + "\r\n" + poll,
       2},
      {"wrong key", get + host + "Authorization: Bearer 00\r\n" + cond + "\r\n", 0},
      {"no key", get + host + cond + "\r\n", 0},
      {"stale tag", get + host + auth + "If-None-Match: \"999\"\r\n\r\n", 0},
      {"weak tag", get + host + auth + "If-None-Match: W/{tag}\r\n\r\n", 0},
      {"no tag", get + host + auth + "\r\n", 0},
      {"HEAD", "HEAD /v1/turns HTTP/1.1\r\n" + host + auth + cond + "\r\n", 0},
      {"lower-case method", "get /v1/turns HTTP/1.1\r\n" + host + auth + cond + "\r\n", 0},
      {"query", "GET /v1/turns?a=1 HTTP/1.1\r\n" + host + auth + cond + "\r\n", 0},
      {"absolute form", "GET http://127.0.0.1/v1/turns HTTP/1.1\r\n" + host + auth + cond + "\r\n", 0},
      {"other path", "GET /v1/turns/ HTTP/1.1\r\n" + host + auth + cond + "\r\n", 0},
      {"Connection: close", get + host + auth + cond + "Connection: close\r\n\r\n", 0},
      {"Connection: keep-alive", get + host + auth + cond + "Connection: keep-alive\r\n\r\n", 0},
      {"HTTP/1.0", "GET /v1/turns HTTP/1.0\r\n" + host + auth + cond + "\r\n", 0},
      {"HTTP/1.0 kept alive", "GET /v1/turns HTTP/1.0\r\n" + host + auth + cond + "Connection: keep-alive\r\n\r\n", 0},
      {"duplicate Host", get + host + host + auth + cond + "\r\n", 0},
      {"bad Host", get + "Host: a@b\r\n" + auth + cond + "\r\n", 0},
      {"no Host", get + auth + cond + "\r\n", 0},
      {"duplicate key", get + host + auth + "Authorization: Bearer 00\r\n" + cond + "\r\n", 0},
      {"duplicate tag", get + host + auth + cond + "If-None-Match: \"999\"\r\n\r\n", 0},
      {"Transfer-Encoding", get + host + auth + cond + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + poll, 1},
      {"Content-Length", get + host + auth + cond + "Content-Length: 0\r\n\r\n" + poll, 1},
      {"Expect", get + host + auth + cond + "Expect: 100-continue\r\n\r\n", 0},
      {"Upgrade", get + host + auth + cond + "Connection: upgrade\r\nUpgrade: h2c\r\n\r\n", 0},
      {"bare line feeds", "GET /v1/turns HTTP/1.1\nHost: a\nAuthorization: Bearer {key}\nIf-None-Match: {tag}\n\n", 0},
      {"blank before the colon", get + host + "Authorization : Bearer {key}\r\n" + cond + "\r\n", 0},
      {"byte outside ASCII", get + host + auth + cond + "X-Name: \xc3\xa9\r\n\r\n", 0},
      {"folded line", get + host + auth + cond + "X-Name: a\r\n b\r\n\r\n", 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    answered_ = 0;
    std::string reply = same_reply(fill(c.bytes, key(), tag()));
    // Two empty replies would also compare equal.
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(answered_, c.answered);
  }
}

// A head cached for one revision must not answer for the next.
TEST_F(UnchangedPoll, ANewRevisionGetsItsOwnHead) {
  std::string old_tag = tag();
  // Puts the old revision's head in the cache; without this poll the checks below could not catch
  // a stale one.
  same_reply(poll(old_tag));
  // Committing without an edit is enough to move the tag on, as the next check confirms. The false
  // value is an empty error, that is, success.
  ASSERT_FALSE(change(*room_, [](record&) { return room::verdict::commit; }));
  ASSERT_NE(tag(), old_tag);
  answered_ = 0;
  // The old tag no longer matches the room's state, so the provider must decline and the routes
  // send the list in full.
  EXPECT_TRUE(same_reply(poll(old_tag)).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(answered_, 0);
  std::string fresh = same_reply(poll(tag()));
  EXPECT_NE(fresh.find("\r\nETag: " + tag() + "\r\n"), std::string::npos);
  EXPECT_EQ(answered_, 1);
}

// A kept-alive connection that has gone idle is answered from the prebuilt head when its next request
// comes whole and alone, and as usual otherwise: either way with the bytes the routes send.
TEST_F(UnchangedPoll, SameBytesAfterAnIdleWait) {
  // Built once for all rows, which holds because nothing in this test changes the room and so its
  // tag.
  const std::string p = poll(tag());
  const std::string wrong_key =
      "GET /v1/turns HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer 00\r\nIf-None-Match: " + tag() + "\r\n\r\n";
  struct row {
    const char* name;
    std::vector<step> steps;
    int answered;
  };
  // Splitting or joining requests must not cost the shortcut: the poll sent as 20 bytes and then
  // the rest is still counted, giving 2 for two polls, and the row that ends one write inside the
  // next request gives 3 for three. Only the wrong key lowers the count, to 2 of 3.
  const row rows[] = {
      {"a poll after a poll", {{p, 1}, {p, 1}, {p, 1}}, 3},
      {"a poll in two writes", {{p, 1}, {p.substr(0, 20), 0}, {p.substr(20), 1}}, 2},
      {"two pipelined polls", {{p, 1}, {p + p, 2}}, 3},
      {"a poll and the start of the next", {{p, 1}, {p + p.substr(0, 20), 1}, {p.substr(20), 1}}, 3},
      {"a poll with a wrong key", {{p, 1}, {wrong_key, 1}, {p, 1}}, 2},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    std::string plain = converse(plain_port_, c.steps);
    answered_ = 0;
    std::string fast = converse(shortcut_port_, c.steps);
    EXPECT_EQ(fast, plain);
    // The count is complete by now: the head is fetched from the provider before it can be sent,
    // and converse has waited for the last reply.
    EXPECT_EQ(answered_, c.answered);
  }
}

}  // namespace
}  // namespace orvi::room
