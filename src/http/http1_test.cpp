#include "http/http1.hpp"

#include "http/context_pool.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <poll.h>

namespace orvi::http {
namespace {

namespace bhttp = beast::http;

struct note {
  std::string text;
};
template <class F>
void describe(note& n, F&& field) {
  field("text", n.text);
}

// Streams its pieces one read at a time.
class pieces final : public body_source {
 public:
  explicit pieces(std::vector<std::string> p) : pieces_(std::move(p)) {}
  asio::awaitable<result<std::size_t>> read(std::span<char> buf) override {
    if (next_ == pieces_.size()) co_return std::size_t{0};
    const std::string& p = pieces_[next_++];
    std::copy(p.begin(), p.end(), buf.begin());
    co_return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

// What the last "/watch" request saw: 1 when its client went away, 2 when it ran its course.
std::atomic<int> watch_outcome{0};

// Waits up to wait_ms for the client to go away.
asio::awaitable<void> watch_client(request& req, response& res) {
  std::stop_token gone = req.client_gone();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int wait_ms = req.query == "long" ? 3000 : 200;
  for (int waited = 0; waited < wait_ms && !gone.stop_requested(); waited += 10) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  watch_outcome = gone.stop_requested() ? 1 : 2;
  res.status = 204;
}

router test_router() {
  router r;
  r.add("GET /watch", watch_client);
  r.add("POST /note", [](request& req, response& res) -> asio::awaitable<void> {
    note n;
    if (!co_await decode(req, res, n, 32)) co_return;
    std::string out;
    {
      json::object_writer o(out);
      json::write_string(o.member("text"), n.text);
    }
    write_json(res, 200, out);
  });
  r.add("GET /stream", [](request&, response& res) -> asio::awaitable<void> {
    res.headers.set(field::content_type, "text/plain");
    res.stream = std::make_shared<pieces>(std::vector<std::string>{"ab", "cd", "ef"});
    co_return;
  });
  r.add("/empty", [](request&, response& res) -> asio::awaitable<void> {
    res.status = 204;
    co_return;
  });
  return r;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = listen_loopback(ioc_, 0);
    ASSERT_TRUE(l.has_value());
    acceptor_.emplace(std::move(*l));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ioc_, serve_http(*acceptor_, secure(as_handler(test_router()))), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    thread_.join();
  }

  tcp::socket connect() {
    tcp::socket s(client_);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    return s;
  }
  static void send(tcp::socket& s, std::string_view bytes) { asio::write(s, asio::buffer(bytes)); }
  // Reads one response; head tells the parser that no body follows.
  bhttp::response<bhttp::string_body> receive(tcp::socket& s, bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    bhttp::read(s, buf_, p);
    return p.release();
  }
  // True when the server closes the connection within wait_ms, with nothing more sent.
  static bool closed_by_server(tcp::socket& s, int wait_ms = 2000) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return false;
    char c;
    error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  asio::io_context ioc_;
  asio::io_context client_;
  std::optional<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  beast::flat_buffer buf_;
};

std::string post(std::string_view body) {
  return "POST /note HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST_F(Server, DecodeLimitsAndShape) {
  const std::string bad = std::string("{\"error\":\"") + std::string(bad_body_message) + "\"}\n";
  struct {
    const char* name;
    std::string body;
    unsigned status;
    bool closes;
  } cases[] = {
      {"exactly the limit", "{\"text\":\"" + std::string(21, 'x') + "\"}", 200, false},
      {"one byte over", "{\"text\":\"" + std::string(22, 'x') + "\"}", 400, true},
      {"white space counts", "{\"text\":\"" + std::string(21, 'x') + "\"} ", 400, true},
      {"trailing line feed", "{\"text\":\"x\"}\n  ", 200, false},
      {"second value", R"({"text":"x"}{})", 400, false},
      {"stray character", R"({"text":"x"}x)", 400, false},
      {"unknown member", R"({"text":"x","y":1})", 400, false},
      {"folded member", R"({"TEXT":"x"})", 200, false},
      {"empty body", "", 400, false},
      {"array", "[]", 400, false},
      {"null", "null", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect();
    send(s, post(c.body));
    auto res = receive(s);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[field::content_type], "application/json; charset=utf-8");
    if (c.status == 400) {
      EXPECT_EQ(res.body(), bad);
    }
    EXPECT_EQ(closed_by_server(s, c.closes ? 2000 : 150), c.closes);
  }
}

TEST_F(Server, ChunkedBodyOverLimitCloses) {
  auto s = connect();
  send(s,
       "POST /note HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "14\r\n{\"text\":\"0123456789\r\n14\r\n0123456789012345\"}\r\n0\r\n\r\n");
  auto res = receive(s);
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_TRUE(closed_by_server(s));
}

// Forms of Host that the layer lets through to the handler: a registered name, an address, an IP
// literal, a port, an escape, and the empty value.
TEST_F(Server, HostForms) {
  for (const char* host :
       {"t", "t:8080", "127.0.0.1:18742", "[::1]:443", "[fe80::1%25eth0]", "x-y.example.", "%74", "t:", ""}) {
    SCOPED_TRACE(host);
    auto s = connect();
    send(s, std::string("GET /empty HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    EXPECT_EQ(receive(s).result_int(), 204);
  }
}

// Chunk framing that the parser would wait on for the read limit: a line that never ends, a bare LF
// for a line end, a trailer section that never ends. Each is refused as soon as it is seen, with the
// connection still open on the client's side; with the handler's reply when it reads the body, with
// the layer's when the body is left to the drain. The lines just within their limits are served.
TEST_F(Server, ChunkFramingRefusedAtOnce) {
  const std::string head = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string entry = R"({"text":"k"})";
  const std::string sized = "c";  // entry.size() in hex
  struct {
    const char* name;
    std::string body;
    unsigned status;  // of the layer, on a request whose handler leaves the body
  } cases[] = {
      {"chunk line that never ends", "1;ext=" + std::string(8192, 'a'), 400},
      {"endless zeros", std::string(8192, '0'), 400},
      {"chunk line one over its limit", sized + ";" + std::string(4095, 'a') + "\r\n" + entry + "\r\n0\r\n\r\n", 400},
      {"bare LF line ends", sized + "\n" + entry + "\n0\n\n", 400},
      {"bare LF after the data", sized + "\r\n" + entry + "\n", 400},
      {"bare LF in the trailer section", sized + "\r\n" + entry + "\r\n0\r\nX-T: 1\n", 400},
      {"trailer that never ends", sized + "\r\n" + entry + "\r\n0\r\nX-T: " + std::string(20000, 'a'), 431},
      {"trailer section over the header limit",
       sized + "\r\n" + entry + "\r\n0\r\nX-T: " + std::string(16384, 'a') + "\r\n\r\n", 431},
      {"chunk line at its limit", sized + ";" + std::string(4094, 'a') + "\r\n" + entry + "\r\n0\r\n\r\n", 0},
      {"trailer section at the header limit",
       sized + "\r\n" + entry + "\r\n0\r\nX-T: " + std::string(16384 - 7, 'a') + "\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = connect();
      send(s, "POST /empty HTTP/1.1\r\nHost: t\r\n" + head + c.body);
      auto res = receive(s);
      EXPECT_EQ(res.result_int(), c.status ? c.status : 204);
      if (c.status) {
        EXPECT_EQ(res.count("Cache-Control"), 0u);  // the layer's reply, not the handler's
      }
      EXPECT_EQ(closed_by_server(s, c.status ? 2000 : 150), c.status != 0);
    }
    auto s = connect();
    send(s, "POST /note HTTP/1.1\r\nHost: t\r\n" + head + c.body);
    auto res = receive(s);
    EXPECT_EQ(res.result_int(), c.status ? 400 : 200);
    EXPECT_EQ(closed_by_server(s, c.status ? 2000 : 150), c.status != 0);
  }
}

TEST_F(Server, UnreadBodyIsDrainedAndTheConnectionKept) {
  auto s = connect();
  send(s,
       "POST /empty HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
       "GET /empty HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto res = receive(s);
    EXPECT_EQ(res.result_int(), 204);
    EXPECT_EQ(res.count(field::content_length), 0u);  // no length on a 204
    EXPECT_EQ(res.count(field::content_type), 0u);
    EXPECT_EQ(res["Cache-Control"], "no-store");
  }
}

TEST_F(Server, StreamedBody) {
  auto s = connect();
  send(s, "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  auto res = receive(s);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res.body(), "abcdef");
  EXPECT_EQ(res["Referrer-Policy"], "no-referrer");

  send(s, "HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = receive(s, true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head.body(), "");

  auto old = connect();
  send(old, "GET /stream HTTP/1.0\r\n\r\n");
  auto res10 = receive(old);
  EXPECT_FALSE(res10.chunked());
  EXPECT_EQ(res10.body(), "abcdef");
  EXPECT_TRUE(closed_by_server(old));
}

TEST_F(Server, RefusedByTheLayer) {
  struct {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"header too large", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(17000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"length and chunked",
       "POST /note HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths", "POST /note HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request\r\n"},
      // Framing that a proxy in front could read otherwise than the parser: refused whole.
      {"one length twice", "POST /note HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a list of lengths", "POST /note HTTP/1.1\r\nHost: t\r\nContent-Length: 3, 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a coding other than chunked", "POST /note HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"another coding before chunked", "POST /note HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked before another coding", "POST /note HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked with a parameter", "POST /note HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked;x=1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked in HTTP/1.0", "POST /note HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{}\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked twice",
       "POST /note HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a folded field", "POST /note HTTP/1.1\r\nHost: t\r\nX-Note: a\r\n Content-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a bare line feed", "GET / HTTP/1.1\nHost: t\n\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two hosts", "GET /empty HTTP/1.1\r\nHost: t\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a host with a path", "GET /empty HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a host outside ASCII", "GET /empty HTTP/1.1\r\nHost: ex\xc3\xa4mple.com\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a host with user info", "GET /empty HTTP/1.1\r\nHost: u@t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a port with a letter", "GET /empty HTTP/1.1\r\nHost: t:8o\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a bracket left open", "GET /empty HTTP/1.1\r\nHost: [::1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a broken escape in the host", "GET /empty HTTP/1.1\r\nHost: t%4\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/0.9", "GET /empty HTTP/0.9\r\nHost: t\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"HTTP/2.0", "GET /empty HTTP/2.0\r\nHost: t\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"HTTP/3.0", "GET /empty HTTP/3.0\r\nHost: t\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage", "\x01\x02\x03 / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect();
    send(s, c.request);
    std::string got;
    error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);  // until the server closes
    EXPECT_TRUE(got.starts_with(c.status_line)) << got.substr(0, 80);
    EXPECT_EQ(got.find("Cache-Control"), std::string::npos);
  }
}

// The limit counts the request line and the fields, however the header arrives: a header of exactly
// the limit is served, whole or with its blank line in a read of its own; one byte more is refused.
TEST_F(Server, HeaderLimitWhateverTheReads) {
  for (std::size_t total : {std::size_t{16384}, std::size_t{16385}}) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(testing::Message() << total << (split ? " bytes, then the blank line" : " bytes at once"));
      std::string head = "GET /empty HTTP/1.1\r\nHost: t\r\nX-Pad: ";
      head += std::string(total - head.size() - 2, 'a') + "\r\n";
      ASSERT_EQ(head.size(), total);
      auto s = connect();
      if (split) {
        send(s, head);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(s, "\r\n");
      } else {
        send(s, head + "\r\n");
      }
      EXPECT_EQ(receive(s).result_int(), total == 16384 ? 204 : 431);
    }
  }
}

TEST_F(Server, HandlerLearnsThatItsClientLeft) {
  {
    watch_outcome = 0;
    auto s = connect();
    send(s, "GET /watch?long HTTP/1.1\r\nHost: t\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.close();
    for (int i = 0; i < 200 && watch_outcome == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(watch_outcome, 1);
  }
  // A client that stays, even one that sends its next request early, is not taken for gone.
  watch_outcome = 0;
  auto s = connect();
  send(s, "GET /watch HTTP/1.1\r\nHost: t\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send(s, "GET /watch HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(receive(s).result_int(), 204);
    EXPECT_EQ(watch_outcome, 2);
  }
}

// A server with limits of its own, and a client connection that has had one response.
class ServerLimits : public ::testing::Test {
 protected:
  void start(const server_limits& limits) {
    auto l = listen_loopback(ioc_, 0);
    ASSERT_TRUE(l.has_value());
    acceptor_.emplace(std::move(*l));
    asio::co_spawn(ioc_, serve_http(*acceptor_, as_handler(test_router()), limits), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
    s_.connect({asio::ip::make_address_v4("127.0.0.1"), acceptor_->local_endpoint().port()});
    asio::write(s_, asio::buffer(std::string_view("GET /empty HTTP/1.1\r\nHost: t\r\n\r\n")));
    beast::flat_buffer buf;
    bhttp::response<bhttp::empty_body> res;
    bhttp::read(s_, buf, res);
    EXPECT_EQ(res.result_int(), 204);
  }
  void TearDown() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Waits up to 10 s for the server to close the connection: the failure of the read that finds it
  // closed, or timed_out.
  error_code closed_by_server() { return closed_by_server(s_); }
  error_code closed_by_server(tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return asio::error::timed_out;
    char c;
    error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec;
  }

  asio::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;
  asio::io_context client_;
  tcp::socket s_{client_};
};

// After an idle wait, the next request's header gets its own short limit, not what was left of the idle one.
TEST_F(ServerLimits, HeaderLimitHoldsAfterAnIdleWait) {
  server_limits limits;
  limits.read_header = std::chrono::seconds(1);
  limits.idle = std::chrono::seconds(30);
  start(limits);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));                           // idle, well within its limit
  asio::write(s_, asio::buffer(std::string_view("GET /empty HTTP/1.1\r\nHost: t\r\n")));  // never finished
  auto sent = std::chrono::steady_clock::now();
  error_code ec = closed_by_server();
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8));  // the idle limit was 30 s
}

// A new connection's first header has the header limit from its accept: first bytes that come late
// do not start it again.
TEST_F(ServerLimits, FirstHeaderLimitCountsFromTheAccept) {
  server_limits limits;
  limits.read_header = std::chrono::seconds(4);
  start(limits);
  tcp::socket late(client_);
  late.connect(acceptor_->local_endpoint());
  auto connected = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  asio::write(late, asio::buffer(std::string_view("GET /empty HTTP/1.1\r\nHost: t\r\n")));  // never finished
  error_code ec = closed_by_server(late);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // Counted from the first bytes, the limit would end 7.5 s after the connect at the earliest.
  EXPECT_LT(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(6800));
}

// An idle keep-alive connection is closed at the end of its idle time, with nothing more sent.
TEST_F(ServerLimits, IdleConnectionClosedAtItsDeadline) {
  server_limits limits;
  limits.idle = std::chrono::seconds(1);
  start(limits);
  error_code ec = closed_by_server();
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// run_http hands connections to the contexts of its pool in turn, each run on a thread of its own:
// every request is served, after an idle wait too, and by as many threads as the pool has contexts.
TEST(ContextPool, ConnectionsSpreadOverThreadsAreAllServed) {
  asio::io_context ioc;
  auto l = listen_loopback(ioc, 0);
  ASSERT_TRUE(l.has_value());
  std::mutex mu;
  std::set<std::thread::id> threads;
  handler h = [&](request&, response& res) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    res.status = 204;
    co_return;
  };
  std::promise<error> ended;
  std::thread server([&] { ended.set_value(run_http(ioc, *l, h)); });

  asio::io_context client;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 8; ++i) {
    error_code ec;  // the client never throws, so that the server is always stopped below
    sockets.emplace_back(client).connect({asio::ip::make_address_v4("127.0.0.1"), l->local_endpoint().port()}, ec);
  }
  int served = 0;
  for (int round = 0; round < 2; ++round) {
    for (auto& s : sockets) {
      error_code ec;
      asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n\r\n")), ec);
      pollfd p{s.native_handle(), POLLIN, 0};
      if (ec || ::poll(&p, 1, 5000) != 1) continue;  // not served: a context nobody runs
      beast::flat_buffer buf;
      bhttp::response<bhttp::empty_body> res;
      bhttp::read(s, buf, res, ec);
      if (!ec && res.result_int() == 204) ++served;
    }
  }
  EXPECT_EQ(served, 16);

  asio::post(ioc, [&] { l->close(); });
  if (ended.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "closing the listener did not end run_http";
    ioc.stop();
  }
  server.join();
  EXPECT_EQ(threads.size(), asio::use_service<context_pool>(ioc).size());
}

TEST_F(Server, KeepAliveAndHttp10) {
  auto s = connect();
  for (int i = 0; i < 3; ++i) {
    send(s, post(R"({"text":"k"})"));
    EXPECT_EQ(receive(s).body(), "{\"text\":\"k\"}\n");
  }
  auto old = connect();
  send(old, "GET /empty HTTP/1.0\r\n\r\n");
  EXPECT_EQ(receive(old).result_int(), 204);
  EXPECT_TRUE(closed_by_server(old));
}

}  // namespace
}  // namespace orvi::http
