/*
 * Drives the HTTP client over real sockets against servers that run inside the test process on
 * loopback, and checks both what the server received and what the caller got back. Helpers at the
 * top make short time-outs, a port that refuses connections, gzip bodies and readings of this
 * process's memory. Several tests walk a table of rows and share one client between them, so a row
 * may run on a connection that an earlier one left idle. Server handlers run on other threads and
 * capture locals by reference, so the data and promises they use are declared before the server
 * and outlive it.
 */
#include "net/client.hpp"

#include "net/scoped_env.hpp"
#include "net/test_server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvi::net {
namespace {

using namespace std::chrono_literals;
using testing::received;
using testing::reply;
using testing::scoped_env;
using testing::test_server;

// Starts req and expects it to fail with want: at the start, or, when head is true, after the
// response head while the body is read.
void expect_failure(net::client& client, request req, bool head, errc want) {
  // start() hands out an exchange once the head is there, so a failure before the head shows in ex
  // itself and a later one only in read().
  auto ex = client.start(std::move(req));
  if (!head) {
    // An ASSERT leaves only this helper, not the test that called it, so the remaining rows of a
    // table still run.
    ASSERT_FALSE(ex.has_value());
    EXPECT_EQ(ex.error().code(), want) << ex.error().message();
    return;
  }
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  // The empty string is only a seed that makes the result hold a value; i == 0 lets it past the
  // emptiness check. The loop then stops at an error, at an empty piece (the body's end) or after
  // ten reads. A body that ends normally therefore leaves a value in piece and fails the assertion
  // below.
  result<std::string> piece = std::string();
  for (int i = 0; i < 10 && piece && (i == 0 || !piece->empty()); ++i) piece = ex->read();
  ASSERT_FALSE(piece.has_value());
  EXPECT_EQ(piece.error().code(), want) << piece.error().message();
}

// Time-outs short enough for a test to wait them out.
client_settings quick() {
  // Fields not set here keep the program's defaults, such as the 64 KiB head cap that HeadCap
  // relies on. Tests that need another exchange or idle time-out change the returned copy.
  client_settings s;
  s.dial_timeout = 1500ms;
  s.tls_handshake_timeout = 1500ms;
  s.exchange_timeout = 10s;  // generous: a loaded machine running sanitized builds is slow
  return s;
}

// The braces fill request in declaration order and stop before max_body, which stays at its
// default of 1 MiB; a test that expects a longer body must raise it.
request get(std::string url) { return {"GET", std::move(url), {}, std::nullopt}; }

// A loopback port on which nothing listens (freed just before use).
std::uint16_t dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind() lets the kernel choose a free port. getsockname() then
  // writes the chosen port back into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both input and output for getsockname(): it must hold the size of the buffer before the call.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order, while the callers print it as a number in a URL.
  return ntohs(a.sin_port);
}

// Compresses in one call: the output is sized for the worst case first, then cut to what deflate
// wrote.
std::string gzip(std::string_view plain) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own, which is what Content-Encoding: gzip names.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflate() is called just once with Z_FINISH, so the whole result has to fit. deflateBound
  // gives the upper limit for this stream and must come after deflateInit2.
  std::string out(deflateBound(&z, plain.size()) + 64, '\0');
  // zlib's input pointer is not const by default, but deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = uInt(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Bytes that do not compress, so a gzip body is as long as the plain one.
std::string noise(std::size_t n) {
  std::string out(n, '\0');
  // The start must not be zero: shifts and xors of zero give zero for ever, and the output would
  // compress after all. Being fixed, it gives the same bytes in each run.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The top eight bits of the 64-bit state become the next byte.
    c = char(x >> 56);
  }
  return out;
}

// A gzip body of plain zeros: decoded bytes of output from about a thousandth as many on the wire.
// Made a piece at a time, so the test never holds the decoded size.
std::string gzip_bomb(std::size_t decoded) {
  // One deflate stream is fed the same 1 MiB block of zeros again and again. For 128 MiB that is
  // 128 rounds, the last of them with Z_FINISH; a size of 0 still makes one round and gives a
  // valid empty gzip body.
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out, buf(1 << 16, '\0');
  for (std::size_t left = decoded;;) {
    std::size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = uInt(n);
    // Z_FINISH may come only with the last block, since it closes the stream and writes the
    // trailer.
    int flush = left ? Z_NO_FLUSH : Z_FINISH;
    // An output buffer filled to the end may mean that deflate has more to give, so it is called
    // again with a fresh buffer. Space left over means that this block's input has been taken in.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      // Only the part written in this call is appended; avail_out is what remained unused of the
      // 64 KiB.
      out.append(buf, 0, buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (!left) break;
  }
  deflateEnd(&z);
  return out;
}

// Decoded MiB of the gzip bomb: small by default; ORVI_GZIP_BOMB_MIB=1536 is the full attack (1.5 MB
// on the wire decoding to 1.5 GiB).
std::size_t bomb_mib() {
  const char* v = std::getenv("ORVI_GZIP_BOMB_MIB");
  // An unset variable, text that is not a number and 0 itself all give 0 here, which the next line
  // turns into the default of 128.
  std::size_t n = v ? std::strtoull(v, nullptr, 10) : 0;
  return n ? n : 128;
}

// The figure in KiB of a line of /proc/self/status ("VmRSS", "VmHWM").
long status_kib(std::string_view field) {
  // The field's name must be followed directly by a colon, so a longer name with the same
  // beginning does not match. strtol skips the blanks and stops at the unit: "VmRSS:   5120 kB"
  // gives 5120. The result is -1 when no line matches.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Lets VmHWM start again from the resident memory of now.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// AddressSanitizer keeps freed memory in quarantine: memory figures are not judged in such a build.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  // GCC announces AddressSanitizer with this macro, Clang through __has_feature below.
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The test for the feature stands in an #if of its own, because a compiler without __has_feature
  // could not parse the call even behind a defined() check on the same line.
  return true;
#endif
#endif
  // Still compiled when a return above is present, but then never reached.
  return false;
}

// Gives a copy of the field's value, or nullopt when find_header returns null. An absent field and
// one with an empty value thus stay apart, which the If-None-Match row needs.
std::optional<std::string> header_of(const header_list& h, std::string_view name) {
  const std::string* v = find_header(h, name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// One canned reply and what the caller must see of it. Only the fields listed in headers are
// compared, so others in the reply do not matter.
struct response_row {
  const char* name;
  const char* method;
  std::string wire;  // what the server sends
  unsigned status;
  const char* reason;
  std::vector<std::pair<const char*, const char*>> headers;
  const char* body;
};

std::vector<response_row> response_rows() {
  // The HEAD row announces nine body bytes that never come; a client that waited for them would
  // run into the exchange time-out. In the 103 row the first head must vanish along with its Link
  // field, and the status and ETag must come from the second.
  return {
      {"a redirect is handed back, not followed",
       "GET",
       reply(302, "Found", "moved", "Location: /elsewhere\r\n"),
       302,
       "Found",
       {{"Location", "/elsewhere"}},
       "moved"},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content", {}, ""},
      {"an error status is a response",
       "POST",
       reply(409, "Conflict", "{\"error\":\"x\"}"),
       409,
       "Conflict",
       {},
       "{\"error\":\"x\"}"},
      {"the reason phrase as received", "GET", reply(200, "Fine Thanks", "ok"), 200, "Fine Thanks", {}, "ok"},
      {"an informational head is skipped",
       "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + reply(200, "OK", "ok", "ETag: \"7\"\r\n"),
       200,
       "OK",
       {{"ETag", "\"7\""}},
       "ok"},
      {"HEAD does not wait for the body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", 200, "OK", {}, ""},
  };
}

// A test server that answers every request with the bytes last given to answer_with, as they are.
class wire_server {
 public:
  // keep(wire) tells whether the connection stays open once wire is written.
  explicit wire_server(std::function<bool(std::string_view wire)> keep = [](std::string_view) { return true; })
      : server_([this, keep = std::move(keep)](const received&, test_server::connection& c) {
          // The lock is held only while the bytes are copied, not during the write, so
          // answer_with() can set the next reply without waiting for a slow client.
          std::string wire = current();
          // keep is asked only after the write succeeded; a failed write gives false by itself,
          // and the connection is not kept.
          return c.write(wire) && keep(wire);
        }) {}

  // Call this between requests: the handler reads wire_ when it answers, so a change while a
  // request is under way could reach that request or miss it.
  void answer_with(std::string wire) {
    std::lock_guard lock(mu_);
    wire_ = std::move(wire);
  }
  test_server& server() { return server_; }

 private:
  // A copy: the server thread may still be inside its write when the client has the reply.
  std::string current() const {
    std::lock_guard lock(mu_);
    return wire_;
  }

  // Mutable because current() is const and still has to lock it.
  mutable std::mutex mu_;  // guards wire_
  std::string wire_;
  test_server server_;  // last, so that it stops before the wire it reads goes
};

TEST(Client, ResponsesArriveAsSent) {
  wire_server wire;
  test_server& server = wire.server();
  net::client client(quick());
  for (const response_row& r : response_rows()) {
    SCOPED_TRACE(r.name);
    wire.answer_with(r.wire);
    // The count is taken per row because the server's log grows over the whole table.
    std::size_t before = server.requests().size();
    auto res = client.send({r.method, server.url("/x"), {}, std::nullopt});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, r.status);
    EXPECT_EQ(res->reason, r.reason);
    EXPECT_EQ(res->body, r.body);
    // Fields are looked up by name, so their order in the reply plays no part.
    for (auto [name, value] : r.headers) EXPECT_EQ(header_of(res->headers, name), value) << name;
    // Exactly one more request: had the client followed the 302 to /elsewhere, the log would have
    // grown by two.
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

// A request as the caller gives it, then the method, body and fields the server must have received
// for it.
struct sent_row {
  const char* name;
  request req;
  const char* method;
  std::string body;
  // Header fields the server must see with these values, or (nullopt) must not see at all.
  std::vector<std::pair<const char*, std::optional<std::string>>> seen;
};

std::vector<sent_row> sent_rows(const test_server& server, const std::string& big) {
  // Several rows ask for the absence of fields that curl adds by default: Accept, a form
  // Content-Type on POST, and Expect before a large body. The Content-Length values are body sizes
  // in bytes: {"id":"a"} is 10 long, "x" is 1, and a PUT without a body sends 0, whereas GET and
  // DELETE without one send no such field.
  return {
      {"GET with the caller's fields only",
       {"GET", server.url("/v1/turns?x=1"), {{"Authorization", "Bearer k"}}, std::nullopt},
       "GET",
       "",
       {{"Authorization", "Bearer k"},
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"Accept-Encoding", "gzip"},
        {"User-Agent", std::nullopt},
        {"Accept", std::nullopt},
        {"Content-Length", std::nullopt},
        {"Content-Type", std::nullopt},
        {"Cookie", std::nullopt}}},
      {"POST without a Content-Type gets none",
       {"POST", server.url("/ops/reply"), {}, "{\"id\":\"a\"}"},
       "POST",
       "{\"id\":\"a\"}",
       {{"Content-Length", "10"}, {"Content-Type", std::nullopt}, {"Expect", std::nullopt}}},
      {"a large body goes without Expect",
       {"POST", server.url("/big"), {{"Content-Type", "application/json"}}, big},
       "POST",
       big,
       {{"Content-Type", "application/json"}, {"Expect", std::nullopt}}},
      {"an empty value is sent empty",
       {"GET", server.url("/v1/turns"), {{"If-None-Match", ""}}, std::nullopt},
       "GET",
       "",
       {{"If-None-Match", ""}}},
      {"the caller's Accept-Encoding replaces the offer",
       {"GET", server.url("/"), {{"Accept-Encoding", "identity"}}, std::nullopt},
       "GET",
       "",
       {{"Accept-Encoding", "identity"}}},
      {"PUT without a body sends an empty one",
       {"PUT", server.url("/p"), {}, std::nullopt},
       "PUT",
       "",
       {{"Content-Length", "0"}}},
      {"another method with a body", {"PATCH", server.url("/p"), {}, "x"}, "PATCH", "x", {{"Content-Length", "1"}}},
      {"DELETE without a body",
       {"DELETE", server.url("/p"), {}, std::nullopt},
       "DELETE",
       "",
       {{"Content-Length", std::nullopt}}},
  };
}

TEST(Client, SendsTheRequestAsGiven) {
  test_server server([](const received&, test_server::connection& c) { return c.write(reply(204, "No Content", "")); });
  // 2 MiB is enough for curl to send Expect: 100-continue if left to its defaults, so the row with
  // this body would show it.
  std::string big(2 << 20, 'b');
  net::client client(quick());
  for (const sent_row& r : sent_rows(server, big)) {
    SCOPED_TRACE(r.name);
    auto res = client.send(r.req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    // A copy rather than a reference, so it stays valid even if requests() returns a temporary
    // list. back() is this row's request because the sends run one after another.
    const received got = server.requests().back();
    EXPECT_EQ(got.method, r.method);
    // url("") is the part before the path, so cutting off its length leaves the path and query,
    // such as /v1/turns?x=1.
    EXPECT_EQ(got.target, r.req.url.substr(server.url("").size()));
    EXPECT_EQ(got.body, r.body);
    for (const auto& [name, value] : r.seen) EXPECT_EQ(header_of(got.headers, name), value) << name;
  }
}

TEST(Client, CookiesAreNeitherKeptNorSent) {
  test_server server([](const received&, test_server::connection& c) {
    return c.write(reply(200, "OK", "ok", "Set-Cookie: session=1; Path=/\r\n"));
  });
  net::client client(quick());
  // The first reply sets the cookie; the second request is the one that would carry it if the
  // client had kept it.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.send(get(server.url("/"))).has_value());
  for (const received& r : server.requests()) EXPECT_EQ(header_of(r.headers, "Cookie"), std::nullopt);
}

TEST(Client, GzipIsDecoded) {
  // 5012 bytes, nearly all of them spaces, so the coded body is much shorter and a body passed on
  // undecoded could not equal it.
  const std::string plain = "{\"turns\":[" + std::string(5000, ' ') + "]}";
  test_server server([&](const received&, test_server::connection& c) {
    return c.write(reply(200, "OK", gzip(plain), "Content-Encoding: gzip\r\nETag: \"3\"\r\n"));
  });
  net::client client(quick());
  auto res = client.send(get(server.url("/v1/turns")));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, plain);
  // The coding and the coded length no longer describe what the caller reads.
  EXPECT_EQ(header_of(res->headers, "Content-Encoding"), std::nullopt);
  EXPECT_EQ(header_of(res->headers, "Content-Length"), std::nullopt);
  // Removing the two fields that describe the coding must leave the rest of the head alone.
  EXPECT_EQ(header_of(res->headers, "ETag"), "\"3\"");
}

TEST(Client, ProxyFromTheEnvironment) {
  // The two servers answer with different bodies, so the body alone tells which way a request
  // went.
  test_server target([](const received&, test_server::connection& c) { return c.write(reply(200, "OK", "direct")); });
  test_server proxy([](const received&, test_server::connection& c) { return c.write(reply(200, "OK", "proxied")); });
  // Nothing listens here, so a loopback request wrongly sent to this proxy is refused and the row
  // fails instead of passing by chance.
  std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  std::string live = "http://127.0.0.1:" + std::to_string(proxy.port());
  // A NO_PROXY from the surrounding environment could exempt the test's hosts and change the
  // outcome.
  scoped_env no1("NO_PROXY", nullptr), no2("no_proxy", nullptr);
  struct row {
    const char* name;
    const char* variable;
    std::string proxy;
    std::string url;
    const char* body;
  };
  const std::vector<row> rows = {
      {"loopback address goes straight (upper case)", "HTTP_PROXY", dead, target.url("/a"), "direct"},
      {"loopback address goes straight (lower case)", "http_proxy", dead, target.url("/a"), "direct"},
      {"localhost goes straight", "HTTP_PROXY", dead, "http://localhost:" + std::to_string(target.port()) + "/a",
       "direct"},
      // The proxy resolves the name, so the test never looks it up.
      {"another host goes through HTTP_PROXY", "HTTP_PROXY", live, "http://orvi-proxy.test/b", "proxied"},
      {"another host goes through http_proxy", "http_proxy", live, "http://orvi-proxy.test/c", "proxied"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both spellings are cleared before one is set, so a row tests only the variable it names. The
    // guards are undone in reverse order at the end of the round.
    scoped_env upper("HTTP_PROXY", nullptr), lower("http_proxy", nullptr);
    scoped_env set(r.variable, r.proxy.c_str());
    // A new client for each row, made after the variables are set: it keeps its proxies in a
    // member, so one made before the loop would not follow the changes.
    net::client client(quick());
    auto res = client.send(get(r.url));
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, r.body);
  }
  // Only the two rows with the live proxy may appear here; the loopback rows never touch it.
  ASSERT_EQ(proxy.requests().size(), 2u);
  // A proxied request carries the whole URL as its target, where a direct one carries only the
  // path.
  EXPECT_EQ(proxy.requests()[0].target, "http://orvi-proxy.test/b");
}

TEST(Client, ConcurrentUse) {
  // Echoing the target makes a reply handed to the wrong thread visible, since no two requests
  // share a path.
  test_server server([](const received& r, test_server::connection& c) { return c.write(reply(200, "OK", r.target)); });
  net::client client(quick());
  constexpr int threads = 8, each = 25;
  // The threads only count their successes; the single check comes after the joins, on the test's
  // own thread.
  std::atomic<int> good{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // Thread 3's thirteenth request asks for /t3/12, for example.
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client.send(get(server.url(path)));
        if (res && res->status == 200 && res->body == path) ++good;
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(good, threads * each);
}

TEST(Client, ReusesAnIdleConnection) {
  test_server server([](const received&, test_server::connection& c) { return c.write(reply(200, "OK", "ok")); });
  net::client client(quick());
  // send() returns after the whole body has been read, so the connection is free again before the
  // next round needs one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(get(server.url("/"))).has_value());
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(Client, ClosesAConnectionIdleTooLong) {
  std::promise<bool> closed;
  test_server server([&](const received&, test_server::connection& c) {
    c.write(reply(200, "OK", "ok"));
    // Stays in the handler until the client closes the connection or 20 s pass, and reports which.
    // The promise can be set only once, which holds because the test sends a single request.
    closed.set_value(c.wait_closed(20s));
    return false;
  });
  client_settings s = quick();
  // Replaces the default of 90 s, far longer than the handler waits.
  s.idle_timeout = 1s;
  net::client client(s);
  // The client stays alive to the end of the test, so the close must come from the idle time-out
  // and not from its destructor.
  ASSERT_TRUE(client.send(get(server.url("/"))).has_value());
  auto f = closed.get_future();
  // Longer than the handler's 20 s, so the answer is there in either case and a missing close
  // shows as false below, not as a wait that ran out.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Client, StreamsALargeBodyWithBackPressure) {
  constexpr std::size_t size = 64 << 20;
  // Noise keeps the gzip form near 64 MiB too; a body that shrank could fit into the buffers, and
  // the server would never be held back.
  const std::string plain = noise(size);
  for (bool coded : {false, true}) {
    SCOPED_TRACE(coded ? "gzip" : "plain");
    const std::string wire = coded ? gzip(plain) : plain;
    std::promise<std::size_t> stalled;
    test_server server([&](const received&, test_server::connection& c) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(wire.size()) + "\r\n" +
                         (coded ? "Content-Encoding: gzip\r\n" : "") + "\r\n";
      if (!c.write(head)) return false;
      std::size_t sent = 0;
      bool told = false;
      // Sends at most 256 KiB at a time and gives up after 60 waits of one second in a row without
      // progress; any progress sets the count back to 0.
      for (int idle = 0; sent < wire.size() && idle < 60;) {
        std::size_t n = c.write_some(std::string_view(wire).substr(sent, 1 << 18), 1s);
        sent += n;
        idle = n ? 0 : idle + 1;
        // The first second in which the reader took nothing: what was sent until then is all that
        // the kernel buffers and the client together held.
        if (!n && !told) stalled.set_value(sent), told = true;
      }
      // The server was never held up, so the whole size is reported; at 64 MiB it fails the limit
      // the test sets below.
      if (!told) stalled.set_value(sent);
      return sent == wire.size();
    });
    client_settings s = quick();
    // The exchange time-out runs until the body has been read, so it has to cover the deliberate
    // pause as well as the transfer.
    s.exchange_timeout = 120s;
    net::client client(s);
    request req = get(server.url("/big"));
    // The default cap of 1 MiB would end the exchange early; a body of exactly the cap is allowed.
    req.max_body = size;
    auto ex = client.start(req);
    ASSERT_TRUE(ex.has_value()) << ex.error().message();
    // No read() is made until the server reports its stall. Reading earlier would drain the
    // buffers and hide how much they hold.
    auto f = stalled.get_future();
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    // The client holds about 1 MiB by default and the rest sits in socket buffers; half the body
    // leaves room for large ones while still proving that the sender was stopped.
    EXPECT_LT(f.get(), std::size_t{32} << 20);

    std::size_t got = 0, pieces = 0;
    bool same = true;
    // Pieces before the end hold at least one byte, so size rounds are enough for the whole body
    // and the loop cannot run for ever.
    for (; pieces < size; ++pieces) {
      auto piece = ex->read();
      ASSERT_TRUE(piece.has_value()) << piece.error().message();
      if (piece->empty()) break;
      // Compared piece by piece at its offset and kept as one flag, so a mismatch does not print
      // megabytes of noise.
      same = same && plain.compare(got, piece->size(), *piece) == 0;
      got += piece->size();
    }
    EXPECT_EQ(got, size);
    EXPECT_TRUE(same);
    EXPECT_GT(pieces, 1u);
  }
}

struct cancel_row {
  const char* name;
  bool head_first;  // the server sends the head and part of the body, then stalls
  bool stop_early;  // the stop is requested before start()
  bool drop;        // the exchange is dropped instead of stopped
};

// What the caller sees of an exchange stopped (or dropped) as r says.
void expect_canceled(result<exchange>& ex, const cancel_row& r) {
  // Without a head there is no exchange to read from: start() itself reports the cancellation.
  if (!r.head_first) {
    ASSERT_FALSE(ex.has_value());
    EXPECT_EQ(ex.error().code(), errc::canceled);
    return;
  }
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  // The ten bytes that came with the head are handed out first; the cancellation shows only in the
  // read after them.
  auto first = ex->read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "0123456789");
  if (r.drop) {
    // Moving into a local that dies at the closing brace destroys the exchange here, while the
    // caller's variable lives on as a moved-from shell.
    exchange gone = std::move(*ex);
  } else {
    auto next = ex->read();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().code(), errc::canceled);
  }
}

TEST(Client, CancelFromAnotherThread) {
  const std::vector<cancel_row> rows = {
      {"while waiting for the head", false, false, false},
      {"while reading the body", true, false, false},
      {"dropping the exchange mid-body", true, false, true},
      {"stopped before the start", false, true, false},
  };
  for (const cancel_row& r : rows) {
    SCOPED_TRACE(r.name);
    std::promise<void> arrived;
    std::promise<bool> closed;
    test_server server([&](const received&, test_server::connection& c) {
      // Ten of the promised 100 bytes, so the body stays unfinished and the next read has to wait.
      if (r.head_first) c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      arrived.set_value();
      closed.set_value(c.wait_closed(20s));
      return false;
    });
    net::client client(quick());
    std::stop_source stop;
    // The token is already triggered when start() receives it.
    if (r.stop_early) stop.request_stop();
    std::thread canceller([&] {
      if (r.stop_early || r.drop) return;
      // Bounded, so the thread ends and can be joined even if the request never reaches the
      // server.
      if (arrived.get_future().wait_for(10s) != std::future_status::ready) return;
      // Give the reader time to block; the outcome does not depend on it.
      std::this_thread::sleep_for(200ms);
      stop.request_stop();
    });
    auto ex = client.start(get(server.url("/slow")), stop.get_token());
    expect_canceled(ex, r);
    // A failed ASSERT in expect_canceled returns to this point, so the join still happens;
    // destroying a joinable std::thread would end the program.
    canceller.join();
    // No connection was made, so the handler never ran and closed is never set; waiting for it
    // below would only time out.
    if (r.stop_early) {
      EXPECT_EQ(server.accepted(), 0u);
      continue;
    }
    // The connection is really given up, not just the reader.
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

TEST(Client, TimeOuts) {
  // Reads the request and sends nothing, holding the connection until the client gives up.
  test_server silent([](const received&, test_server::connection& c) { return !c.wait_closed(20s); });
  test_server slow_body([](const received&, test_server::connection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    return !c.wait_closed(20s);
  });
  // Speaks no TLS: the handshake never ends.
  test_server mute([](const received&, test_server::connection&) { return false; });

  // A listener whose queue is full drops new connection attempts, so they neither connect nor fail.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept() on this socket, so the connections made below stay in its tiny
  // queue and keep it full.
  ASSERT_EQ(::listen(full, 0), 0);
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since connect() on a queue that is already full would hold up the test itself.
    // The sockets stay open until the rows are done, or the queue would empty.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::string full_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  struct row {
    const char* name;
    std::string url;
    bool head;  // the head arrives; the time-out strikes while the body is read
    errc expected;
  };
  const std::vector<row> rows = {
      {"no head within the exchange time-out", silent.url("/"), false, errc::timed_out},
      {"the body not ended within the exchange time-out", slow_body.url("/"), true, errc::timed_out},
      {"no connection within the dial time-out", full_url, false, errc::connect_timed_out},
      {"no TLS handshake within its time-out", "https://127.0.0.1:" + std::to_string(mute.port()) + "/", false,
       errc::tls_timed_out},
  };
  client_settings s = quick();
  // Twice the 1.5 s for dialling and for the handshake, so those strike first in their rows and
  // report their own codes instead of timed_out.
  s.exchange_timeout = 3s;
  net::client client(s);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_failure(client, get(r.url), r.head, r.expected);
  }
  for (int f : fillers) ::close(f);
  ::close(full);
}

TEST(Client, TransportFailures) {
  // Takes the request and closes without sending a byte.
  test_server hang_up([](const received&, test_server::connection&) { return false; });
  test_server cut_short([](const received&, test_server::connection& c) {
    // Closing after 10 of 100 bytes must count as a lost connection, not as the end of the body.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    return false;
  });
  test_server garbage([](const received&, test_server::connection& c) {
    c.write("HELLO THERE\r\n\r\n");
    return false;
  });
  std::string refused = "http://127.0.0.1:" + std::to_string(dead_port()) + "/ops/pending";
  struct row {
    const char* name;
    request req;
    bool head;  // the failure shows while the body is read
    errc expected;
  };
  // The last rows must fail before anything is sent. A line break inside a value would otherwise
  // put a second field, X-B, on the wire, and a blank inside the method would shift the parts of
  // the request line.
  const std::vector<row> rows = {
      {"nothing listens", get(refused), false, errc::connection_refused},
      {"closed without a reply", get(hang_up.url("/")), false, errc::connection_lost},
      {"body cut short", get(cut_short.url("/")), true, errc::connection_lost},
      {"not HTTP", get(garbage.url("/")), false, errc::bad_response},
      {"not a URL", get("no url"), false, errc::invalid_request},
      {"not HTTP's scheme", get("ftp://127.0.0.1/"), false, errc::invalid_request},
      {"a field value with a line break",
       {"GET", hang_up.url("/"), {{"X-A", "1\r\nX-B: 2"}}, std::nullopt},
       false,
       errc::invalid_request},
      {"a method that is not a token", {"GET /x", hang_up.url("/"), {}, std::nullopt}, false, errc::invalid_request},
  };
  net::client client(quick());
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_failure(client, r.req, r.head, r.expected);
  }
  // Only the hang-up row reached that server; the refused requests were never sent.
  EXPECT_EQ(hang_up.accepted(), 1u);

  auto res = client.send(get(refused));
  ASSERT_FALSE(res.has_value());
  // Pins the whole text, including the method written as Get although the request says GET.
  EXPECT_EQ(res.error().message(), "Get \"" + refused + "\": connection refused");
}

TEST(Client, BodyCapCountsDecodedBytes) {
  // A thousand equal bytes compress to far fewer than 999, so the coded row above the cap can fail
  // only if decoded bytes are counted.
  const std::string plain(1000, 'x');
  test_server server([&](const received& r, test_server::connection& c) {
    bool coded = r.target == "/coded";
    return c.write(reply(200, "OK", coded ? gzip(plain) : plain, coded ? "Content-Encoding: gzip\r\n" : ""));
  });
  struct row {
    const char* name;
    const char* path;
    std::size_t cap;
    bool fits;
  };
  const row rows[] = {
      {"a body of exactly the cap", "/plain", 1000, true},
      {"a body one byte over the cap", "/plain", 999, false},
      {"a coded body whose decoded form fits", "/coded", 1000, true},
      {"a short coded body decoding past the cap", "/coded", 999, false},
  };
  net::client client(quick());
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    request req = get(server.url(r.path));
    req.max_body = r.cap;
    auto res = client.send(req);
    if (r.fits) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body, plain);
      continue;
    }
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().code(), errc::response_too_large) << res.error().message();
  }
}

// A reply of a little gzip that decodes to far more than the caller takes ends as soon as it passes
// the cap, however it is read, and is never held whole.
TEST(Client, GzipBombEndsAtTheCap) {
  // From MiB to bytes: the default of 128 gives 134217728.
  const std::size_t decoded = bomb_mib() << 20;
  const std::string bomb = gzip_bomb(decoded);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\nContent-Encoding: gzip\r\n\r\n";
  test_server server([&](const received&, test_server::connection& c) { return c.write(head) && c.write(bomb); });
  struct row {
    const char* name;
    std::size_t cap;
    bool streamed;
    std::chrono::milliseconds stall;  // the reader takes nothing for this long first
  };
  const row rows[] = {
      {"whole, at an authority's reply cap", 256 << 10, false, 0ms},
      {"whole, at a cap of a few MiB", 5 << 20, false, 0ms},
      {"streamed to a reader that keeps up", 80 << 20, true, 0ms},
      {"streamed to a reader that stalls", 80 << 20, true, 1500ms},
  };
  client_settings s = quick();
  s.exchange_timeout = 120s;  // a failure is the cap's, not a time-out's
  net::client client(s);
  for (const row& r : rows) {
    // With the default of 128 MiB the four rows all run; a setting of 64 would leave out the two
    // with a cap of 80 MiB.
    if (r.cap >= decoded) continue;  // the bomb is too small for this cap at this size
    SCOPED_TRACE(r.name);
    request req = get(server.url("/directory"));
    req.max_body = r.cap;
    // Must come before the reading below, so that peak and resident memory start from the same
    // level and older peaks do not count.
    reset_peak_memory();
    const long before = status_kib("VmRSS");
    error failure;
    std::size_t got = 0;
    if (!r.streamed) {
      auto res = client.send(req);
      ASSERT_FALSE(res.has_value());
      failure = res.error();
    } else {
      auto ex = client.start(req);
      ASSERT_TRUE(ex.has_value()) << ex.error().message();
      // While nothing is read the client has to stop taking in data; if it went on decoding into
      // memory, the growth measured below would show it.
      std::this_thread::sleep_for(r.stall);
      // Pieces are never empty here, so this many rounds cover the whole decoded body; the loop
      // normally ends at the error.
      for (std::size_t i = 0; i < decoded; ++i) {
        auto piece = ex->read();
        if (!piece) {
          failure = piece.error();
          break;
        }
        ASSERT_FALSE(piece->empty()) << "the body ended after " << got << " bytes";
        got += piece->size();
      }
      // Pieces handed out before the failure must stay within the cap, even when the decoder had
      // already produced more.
      EXPECT_LE(got, r.cap);
    }
    // In KiB. The server runs in this process too, so its share is included.
    const long growth = status_kib("VmHWM") - before;
    std::fprintf(stderr, "gzip bomb of %zu bytes decoding to %zu MiB, cap %zu KiB, %s: peak growth %ld KiB%s\n",
                 bomb.size(), decoded >> 20, r.cap >> 10, r.name, growth,
                 sanitized() ? " (AddressSanitizer build, memory not judged)" : "");
    EXPECT_EQ(failure.code(), errc::response_too_large) << failure.message();
    if (!sanitized()) {
      // 64 MiB, less than the 80 MiB cap of the streamed rows, so a client that gathered the body
      // up to its cap would be caught.
      EXPECT_LE(growth, 64l << 10);
    }
  }
}

TEST(Client, HeadCap) {
  // 112 bytes: a name and separator of 10, 100 of filler and the line end.
  const std::string filler = "X-Filler: " + std::string(100, 'f') + "\r\n";
  std::string lines, interim;
  // 112000 bytes in total, already above the default head cap of 65536; the first row sends them
  // twice.
  for (int i = 0; i < 1000; ++i) lines += filler;
  // Each interim head is only 140 bytes, but a thousand make 140000. The row passes only if the
  // count runs on across heads instead of starting again with each one.
  for (int i = 0; i < 1000; ++i) interim += "HTTP/1.1 103 Early Hints\r\n" + filler + "\r\n";
  struct row {
    const char* name;
    std::string wire;
  };
  const std::vector<row> rows = {
      {"header lines without end", "HTTP/1.1 200 OK\r\n" + lines + lines},
      {"interim heads without end", interim},
  };
  // A whole reply keeps the connection; an endless head is cut off by the client.
  wire_server wire([](std::string_view sent) { return sent.starts_with("HTTP/1.1 200 OK\r\nContent-Length"); });
  test_server& server = wire.server();
  client_settings s = quick();
  // Long enough that a failure comes from the cap and not from the clock.
  s.exchange_timeout = 60s;
  net::client client(s);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    wire.answer_with(r.wire);
    expect_failure(client, get(server.url("/")), false, errc::response_too_large);
  }
  // A head just under the cap is read as usual.
  wire.answer_with(reply(200, "OK", "ok", lines.substr(0, filler.size() * 500)));
  // 500 lines of 112 bytes make 56000, which leaves room for the reply's own fields below 65536.
  // It also shows that the client still works after the two exchanges it cut off.
  auto res = client.send(get(server.url("/")));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "ok");
}

}  // namespace
}  // namespace orvi::net
