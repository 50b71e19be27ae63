/*
 * Tests serve_tls over real loopback sockets: a fixture runs the server's io_context on a thread
 * of its own, and the test thread plays the client with blocking OpenSSL and asio calls. The
 * certificate callback hands out a self-signed certificate, held back by a gate when a test wants
 * handshakes to wait. Both threads share a few atomics (the gate, the count of waiting handshakes,
 * the clock offset) and a log kept under a mutex. Derived fixtures change the settings through
 * configure, which SetUp calls before the server starts. Tests check what the client sees on the
 * wire and what the server noted.
 */
#include "front/tls_server.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace orvi::front {
namespace {

namespace ssl = asio::ssl;

// A self-signed P-256 certificate for name, valid for a day.
certificate_ptr self_signed(const std::string& name) {
  auto c = std::make_shared<tls::certified_key>();
  c->key = tls::adopt(EVP_EC_gen("P-256"));
  X509* x = X509_new();
  c->leaf = tls::adopt(x);
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extension added
  // below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starting a minute in the past keeps the certificate valid at once, even if the clocks compared
  // differ slightly; 86400 seconds is the day it lasts.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  // The issuer equals the subject and the key signs itself, which is what makes the certificate
  // self-signed.
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, c->key.get());
  std::string san = "DNS:" + name;
  // A DNS entry needs no configuration or context, hence the two nulls. X509_add_ext stores a
  // copy, so ext is still owned here and must be freed.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(x, c->key.get(), EVP_sha256());
  return c;
}

std::string common_name(X509* x) {
  // The zeroed buffer makes a certificate without a common name give an empty string. A name over
  // 255 characters would be cut.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

// Starts one server per test on a port the system picks. Everything the server thread touches
// while a test runs is either atomic, guarded by mu_, or set before the thread starts.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = http::listen_loopback(ioc_, 0);
    ASSERT_TRUE(l.has_value());
    acceptor_.emplace(std::move(*l));
    port_ = acceptor_->local_endpoint().port();
    tls_server_settings s;
    s.certificate = [this](std::string name, std::stop_token leave) -> asio::awaitable<result<certificate_ptr>> {
      // Refused before the gate, so a name not served never shows in waiting_. The message is what
      // the tests look for at the end of the log line.
      if (name != "orvi.example") co_return error(errc::no_certificate, "host \"" + name + "\" is not served here");
      // Behind the gate, as behind an order in flight, until it opens or the wait is cancelled.
      ++waiting_;
      // Lowers the count on every way out: the certificate, a cancelled wait, or the coroutine
      // being destroyed while suspended.
      struct gone {
        std::atomic<int>& n;
        ~gone() { --n; }
      } left{waiting_};
      asio::steady_timer poll(co_await asio::this_coro::executor);
      // Polling lets the test thread open the gate by setting an atomic, without waking the
      // server's executor. An opened gate or a stop request is seen within about 10 ms.
      while (!gate_open_) {
        if (leave.stop_requested()) co_return error(errc::no_certificate, "left");
        poll.expires_after(std::chrono::milliseconds(10));
        auto [ec] = co_await poll.async_wait(http::use_tuple);
        if (ec) co_return error(errc::no_certificate, "cancelled");
      }
      co_return site_;
    };
    s.ticket_rotation = std::chrono::hours(1);
    // Real time plus an offset in whole hours. With a rotation of one hour, raising clock_hours_
    // by 1 passes exactly one rotation without waiting.
    s.ticket_clock = [this] { return std::chrono::steady_clock::now() + std::chrono::hours(clock_hours_.load()); };
    s.validation_certificate = [this](std::string_view name) { return name == "orvi.example" ? validation_ : nullptr; };
    // Called on the server's thread while tests read log_ from theirs, hence the lock.
    s.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    http::handler h = [](http::request& req, http::response& res) -> asio::awaitable<void> {
      res.status = 200;
      // Echoing the Host header lets a test see that its own request reached the handler.
      res.set_body("hello " + std::string(req.header(http::field::host)));
      co_return;
    };
    // Must come before s is moved into serve_tls. Calling it from SetUp rather than a constructor
    // lets the override of a derived fixture run.
    configure(s);
    // Spawned before the thread starts, so that run() finds work and does not return at once.
    asio::co_spawn(ioc_, serve_tls(*acceptor_, h, std::move(s)), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The accept loop keeps run() busy, so without stop the join would never return.
    ioc_.stop();
    thread_.join();
  }

  // Changes the server's settings before it starts.
  virtual void configure(tls_server_settings&) {}

  struct client_options {
    // Null sends no server name at all.
    const char* name = "orvi.example";
    // ALPN wire form: a length byte before each name, here 8 and then eight characters, 9 bytes in
    // all. An empty string leaves the extension out.
    std::string alpn = std::string("\x08http/1.1", 9);
    // Zero keeps the library's own maximum.
    int max_version = 0;
    const char* groups = nullptr;   // key exchange groups offered, when not the library's
    const char* ciphers = nullptr;  // TLS 1.2 cipher suites offered, when not the library's
    const char* suites = nullptr;   // TLS 1.3 cipher suites offered, when not the library's
    SSL_SESSION* resume = nullptr;  // a session to resume
  };

  // Connects and shakes hands; the stream when the handshake succeeded.
  std::unique_ptr<ssl::stream<http::tcp::socket>> handshake(const client_options& o) {
    // The stream refers to client_io_ and client_ctx_, so it must not outlive the fixture.
    auto s = std::make_unique<ssl::stream<http::tcp::socket>>(client_io_, client_ctx_);
    s->next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    SSL* native = s->native_handle();
    // These options shape the ClientHello, so they must all be set before the handshake call.
    if (o.name) SSL_set_tlsext_host_name(native, o.name);
    if (!o.alpn.empty())
      SSL_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(o.alpn.data()),
                          static_cast<unsigned>(o.alpn.size()));
    if (o.max_version) SSL_set_max_proto_version(native, o.max_version);
    if (o.groups) SSL_set1_groups_list(native, o.groups);
    if (o.ciphers) SSL_set_cipher_list(native, o.ciphers);
    if (o.suites) SSL_set_ciphersuites(native, o.suites);
    if (o.resume) SSL_set_session(native, o.resume);
    error_code ec;
    s->handshake(ssl::stream_base::client, ec);
    // The cause is dropped here; tests of refusals read it from the server's log instead.
    if (ec) return nullptr;
    return s;
  }

  static std::string alpn_of(ssl::stream<http::tcp::socket>& s) {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(s.native_handle(), &p, &n);
    // With no protocol selected n is 0, which gives an empty string.
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  // The log lines noted so far, waiting briefly for the count to reach at least n.
  std::vector<std::string> log(std::size_t n) {
    // Up to 200 rounds of 10 ms, about two seconds. The lock is released before each sleep so that
    // the server can add lines meanwhile.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (log_.size() >= n) return log_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On timeout the lines so far are returned, fewer than n, so callers must check the size.
    std::lock_guard lock(mu_);
    return log_;
  }

  // A TCP connection to the server that has sent the ClientHello of a client naming name.
  std::unique_ptr<http::tcp::socket> send_hello(const char* name = "orvi.example") {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    BIO* out = BIO_new(BIO_s_mem());
    // The connection takes ownership of both memory BIOs. The input one stays empty and the output
    // one collects what the client would send.
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
    SSL_set_tlsext_host_name(ssl.get(), name);
    SSL_set_connect_state(ssl.get());
    // Writes the ClientHello and then stops for want of an answer, so its failure is expected and
    // ignored.
    SSL_do_handshake(ssl.get());
    char* data = nullptr;
    // data points into the BIO that ssl owns, so it must be written out before this function
    // returns.
    long n = BIO_get_mem_data(out, &data);
    auto s = std::make_unique<http::tcp::socket>(client_io_);
    s->connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    asio::write(*s, asio::buffer(data, static_cast<std::size_t>(n)));
    return s;
  }

  // Waits up to five seconds for the count of handshakes behind the gate to be n.
  bool waiting(int n) {
    for (int i = 0; i < 500 && waiting_ != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return waiting_ == n;
  }

  // True when a log line so far ends with cause.
  bool noted(const std::string& cause) {
    // Waits about three seconds for the line, as the server may note it after the client has seen
    // the close. Matching from ": " keeps a longer cause with the same ending from passing by
    // chance.
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu_);
        for (const auto& line : log_)
          if (line.ends_with(": " + cause)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::atomic<bool> gate_open_{true};
  // Declared before ioc_, and so destroyed after it: a coroutine still suspended when ioc_ goes
  // lowers this count from its destructor.
  std::atomic<int> waiting_{0};
  std::atomic<int> clock_hours_{0};
  certificate_ptr site_ = self_signed("orvi.example");
  certificate_ptr validation_ = self_signed("validation");
  asio::io_context ioc_;
  asio::io_context client_io_;
  // No verify mode is set and OpenSSL clients do not verify by default, so the self-signed
  // certificates are accepted.
  ssl::context client_ctx_{ssl::context::tls_client};
  std::optional<http::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(TlsServer, ServesHttp11AndPrefersH2) {
  auto s = handshake({});
  ASSERT_TRUE(s);
  EXPECT_EQ(alpn_of(*s), "http/1.1");
  std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(s->native_handle()), X509_free);
  EXPECT_EQ(common_name(peer.get()), "orvi.example");
  // Connection: close makes the server end the connection after the response, which is what ends
  // the read below.
  std::string req = "GET / HTTP/1.1\r\nHost: orvi.example\r\nConnection: close\r\n\r\n";
  asio::write(*s, asio::buffer(req));
  std::string got;
  error_code ec;
  asio::read(*s, asio::dynamic_buffer(got), ec);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello orvi.example")) << got;

  // The first offer lists http/1.1 before h2 and still expects h2, so the server's order decides.
  // The second offers acme-tls/1 next to another protocol, which must not count as a validation
  // handshake. With no offer nothing is selected.
  for (auto [offer, chosen] : {std::pair{std::string("\x08http/1.1\x02h2", 12), "h2"},
                               {std::string("\x0a"
                                            "acme-tls/1\x08http/1.1",
                                            20),
                                "http/1.1"},
                               {std::string(), ""}}) {
    auto h = handshake({.alpn = offer});
    ASSERT_TRUE(h) << chosen;
    EXPECT_EQ(alpn_of(*h), chosen);
  }
}

TEST_F(TlsServer, ValidationHandshakeGetsTheValidationCertificate) {
  // The length byte \x0a stands in a literal of its own because the following "a" and "c" are hex
  // digits and would be read as part of the escape.
  auto s = handshake({.alpn = std::string("\x0a"
                                          "acme-tls/1",
                                          11)});
  ASSERT_TRUE(s);
  EXPECT_EQ(alpn_of(*s), "acme-tls/1");
  std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(s->native_handle()), X509_free);
  EXPECT_EQ(common_name(peer.get()), "validation");
}

TEST_F(TlsServer, RefusedHandshakesAreNotedAndTheServerGoesOn) {
  struct {
    const char* what;
    client_options options;
    const char* cause;
  } cases[] = {
      {"no server name", {.name = nullptr}, "missing server name"},
      {"another name", {.name = "other.example"}, "host \"other.example\" is not served here"},
      {"TLS 1.1", {.max_version = TLS1_1_VERSION}, ""},
      {"no protocol of ours", {.alpn = std::string("\x06spdy/3", 7)}, ""},
  };
  std::size_t n = 0;
  // Each refusal must add exactly one line, so after the nth case the log holds n. An empty cause
  // means that only the form of the line is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(handshake(c.options));
    auto lines = log(++n);
    ASSERT_EQ(lines.size(), n);
    const std::regex form(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: .+$)");
    EXPECT_TRUE(std::regex_match(lines.back(), form)) << lines.back();
    if (*c.cause) {
      EXPECT_TRUE(lines.back().ends_with(std::string(": ") + c.cause)) << lines.back();
    }
  }
  // A good handshake after all the refusals shows that the server still accepts.
  EXPECT_TRUE(handshake({}));
}

TEST_F(TlsServer, ServerNamesAreNotedOnOneBoundedLine) {
  std::string name = "x\ny" + std::string(250, 'z');  // the longest a client library sends
  EXPECT_FALSE(handshake({.name = name.c_str()}));
  auto lines = log(1);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // The newline must appear as the four characters \x0a, not raw, or a client could split the log
  // line.
  EXPECT_NE(line.find(": host \"x\\x0ay" + std::string(200, 'z')), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("z...")) << line;
  // Two characters for ": ", at most 256 of the cause, three for the dots. Uncut, the cause would
  // be 282: 6 for the opening, 256 for the escaped name, 20 for the closing quote and the rest.
  EXPECT_LE(line.size() - line.find(": host"), 2 + 256 + 3u) << line;
}

TEST_F(TlsServer, PlainHttpGetsThePlainRefusal) {
  asio::io_context io;
  http::tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
  asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: orvi.example\r\n\r\n")));
  std::string got;
  error_code ec;
  // Reads until the server closes, so the comparison covers everything it sent.
  asio::read(s, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

TEST_F(TlsServer, KeyExchangeAndCiphers) {
  // what the client offers; whether the handshake succeeds; the cipher chosen (empty: any AEAD one)
  struct {
    const char* what;
    client_options options;
    bool served;
    const char* cipher;
  } cases[] = {
      {"TLS 1.3, finite-field groups only", {.groups = "ffdhe2048:ffdhe8192"}, false, ""},
      {"TLS 1.2, finite-field groups only", {.max_version = TLS1_2_VERSION, .groups = "ffdhe2048"}, false, ""},
      {"TLS 1.2, CBC suites only",
       {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"},
       false,
       ""},
      {"TLS 1.2, the library's defaults", {.max_version = TLS1_2_VERSION}, true, ""},
      {"TLS 1.3, the library's defaults", {}, true, ""},
      {"TLS 1.3 over P-384", {.groups = "P-384"}, true, ""},
      {"TLS 1.2, ChaCha20 first",
       {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"},
       true,
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"TLS 1.2, AES-256 first",
       {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305"},
       true,
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS 1.3, ChaCha20 first",
       {.suites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
       true,
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  // Where a cipher is named, it is the first the client offered, so these cases also check that
  // the choice follows the client's order among AEAD ciphers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = handshake(c.options);
    ASSERT_EQ(s != nullptr, c.served);
    // A case that expects a refusal has no connection whose cipher could be checked.
    if (!s) continue;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(s->native_handle());
    EXPECT_EQ(SSL_CIPHER_is_aead(cipher), 1) << SSL_CIPHER_get_name(cipher);
    if (*c.cipher) {
      EXPECT_STREQ(SSL_CIPHER_get_name(cipher), c.cipher);
    }
  }
}

// The name of the key that sealed a session's ticket: its first 16 bytes.
std::string ticket_key_name(SSL_SESSION* session) {
  const unsigned char* ticket = nullptr;
  std::size_t len = 0;
  // The ticket stays owned by the session. One shorter than 16 bytes gives an empty name.
  SSL_SESSION_get0_ticket(session, &ticket, &len);
  return len < 16 ? std::string() : std::string(reinterpret_cast<const char*>(ticket), 16);
}

TEST_F(TlsServer, TicketKeysRotate) {
  using session_ptr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;
  // A TLS 1.2 handshake, resuming from when given; its session and whether it was resumed.
  auto connect = [this](SSL_SESSION* from) {
    // TLS 1.2 delivers the ticket within the handshake, so the session is complete when it
    // returns. In TLS 1.3 tickets arrive afterwards and would need a further read.
    auto s = handshake({.max_version = TLS1_2_VERSION, .resume = from});
    EXPECT_TRUE(s);
    if (!s) return std::pair(session_ptr(nullptr, SSL_SESSION_free), false);
    // Takes a reference of its own, so the session outlives the stream it came from.
    auto out = std::pair(session_ptr(SSL_get1_session(s->native_handle()), SSL_SESSION_free),
                         SSL_session_reused(s->native_handle()) == 1);
    error_code ec;
    s->shutdown(ec);  // a session that ends without close_notify cannot be resumed
    return out;
  };
  auto [first, first_resumed] = connect(nullptr);
  ASSERT_TRUE(first);
  std::string first_key = ticket_key_name(first.get());
  // Rules out an empty name, with which the comparisons below would prove nothing.
  ASSERT_EQ(first_key.size(), 16u);
  auto [again, resumed] = connect(first.get());
  EXPECT_TRUE(resumed);

  clock_hours_ = 1;  // one rotation: a new key seals, the old one still opens and the ticket is renewed
  auto [fresh, fresh_resumed] = connect(nullptr);
  std::string second_key = ticket_key_name(fresh.get());
  EXPECT_NE(second_key, first_key);
  auto [renewed, renewed_resumed] = connect(first.get());
  EXPECT_TRUE(renewed_resumed) << "a ticket of the previous key was not taken";
  EXPECT_EQ(ticket_key_name(renewed.get()), second_key) << "the ticket was not renewed under the new key";

  clock_hours_ = 2;  // two rotations: the first key is forgotten
  // Offers the ticket from hour 0 at hour 2, when only the keys of hours 1 and 2 count. The
  // handshake must fall back to a full one and bring a ticket under a third key.
  auto [full, full_resumed] = connect(first.get());
  EXPECT_FALSE(full_resumed) << "a ticket two keys old was taken";
  EXPECT_NE(ticket_key_name(full.get()), second_key);
}

// Reads until the server ends the connection: eof when it sent close_notify first, stream_truncated
// for a bare TCP close.
error_code read_to_end(ssl::stream<http::tcp::socket>& s, std::string& got) {
  error_code ec;
  // The buffer grows as needed, so the read ends only with an error, and that error tells how the
  // connection ended. Bytes are appended to got.
  asio::read(s, asio::dynamic_buffer(got), ec);
  return ec;
}

TEST_F(TlsServer, ClosesWithCloseNotify) {
  auto s = handshake({});
  ASSERT_TRUE(s);
  asio::write(*s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: orvi.example\r\nConnection: close\r\n\r\n")));
  std::string got;
  EXPECT_EQ(read_to_end(*s, got), asio::error::eof) << "after Connection: close";
  EXPECT_TRUE(got.ends_with("hello orvi.example")) << got;

  // HTTP/2: the client's preface, its settings and a GOAWAY; the server's session ends.
  auto h2 = handshake({.alpn = std::string("\x02h2", 3)});
  ASSERT_TRUE(h2);
  std::string frames = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A nine-byte frame header: three bytes of length (0), type 4, flags, four bytes of stream. The
  // explicit size is needed because the literal contains zero bytes.
  frames += std::string("\0\0\0\x04\0\0\0\0\0", 9);  // SETTINGS
  // Length 8, type 7, stream 0, then a last stream of 0 and error code 0: 9 + 8 = 17 bytes.
  frames += std::string(
      "\0\0\x08\x07\0\0\0\0\0"
      "\0\0\0\0"
      "\0\0\0\0",
      17);  // GOAWAY
  asio::write(*h2, asio::buffer(frames));
  got.clear();
  EXPECT_EQ(read_to_end(*h2, got), asio::error::eof) << "at the end of an HTTP/2 connection";
}

// Time limits of a second.
class ShortLimits : public TlsServer {
 protected:
  void configure(tls_server_settings& s) override {
    // Both limits are shortened, so the connection ends within about a second whichever applies to
    // a client that sends no request.
    s.limits.read_header = std::chrono::seconds(1);
    s.limits.idle = std::chrono::seconds(1);
  }
};

TEST_F(ShortLimits, ClosesWithCloseNotifyAtATimeLimit) {
  auto s = handshake({});
  ASSERT_TRUE(s);
  std::string got;
  // The client stays silent after the handshake; the time limit must still end in a close_notify,
  // with no response bytes before it.
  EXPECT_EQ(read_to_end(*s, got), asio::error::eof);
  EXPECT_EQ(got, "");
}

// The certificate comes only once the gate opens, as when an order is in flight.
class WaitingHandshakes : public TlsServer {
 protected:
  void configure(tls_server_settings& s) override {
    // Closed before the server starts, so no handshake can slip past the gate.
    gate_open_ = false;
    s.max_waiting = 2;
    // Shorter than the five seconds waiting() allows, so a test can see the deadline empty the
    // count.
    s.limits.read_header = std::chrono::seconds(2);
  }
};

TEST_F(WaitingHandshakes, WaitEndsWhenTheClientGoes) {
  auto s = send_hello();
  // Closing before the server has reached the callback would test an early disconnect instead.
  ASSERT_TRUE(waiting(1));
  s->close();
  // The two-second deadline would also bring the count to 0, so the cause checked next is what
  // tells the two endings apart.
  EXPECT_TRUE(waiting(0)) << "the wait for the certificate outlived its client";
  EXPECT_TRUE(noted("client gone while waiting for the certificate"));
  // Asking for two lines waits the full two seconds, giving a wrongly repeated note time to
  // appear.
  EXPECT_EQ(log(2).size(), 1u);
}

TEST_F(WaitingHandshakes, WaitEndsAtTheDeadline) {
  auto s = send_hello();
  ASSERT_TRUE(waiting(1));
  std::string got;
  error_code ec;
  asio::read(*s, asio::dynamic_buffer(got), ec);  // until the server closes
  EXPECT_EQ(got, "");
  EXPECT_TRUE(waiting(0));
  EXPECT_TRUE(noted("timed out waiting for the certificate"));
}

TEST_F(WaitingHandshakes, HandshakesPastTheCapAreRefusedAtOnce) {
  // These two fill max_waiting, and their sockets must stay open to keep the places taken.
  auto a = send_hello(), b = send_hello();
  ASSERT_TRUE(waiting(2));
  auto c = send_hello();
  std::string got;
  error_code ec;
  asio::read(*c, asio::dynamic_buffer(got), ec);
  ASSERT_FALSE(got.empty());
  // 0x15 is the record type of a TLS alert, so the client is told of the refusal rather than just
  // cut off.
  EXPECT_EQ(got[0], '\x15') << "no alert";
  EXPECT_TRUE(noted("too many handshakes waiting for a certificate"));
  // Refusing the third must not disturb the two already waiting.
  EXPECT_EQ(waiting_, 2);
}

TEST_F(WaitingHandshakes, WaitingHandshakeGoesOnOnceTheCertificateComes) {
  std::unique_ptr<ssl::stream<http::tcp::socket>> s;
  // The handshake blocks until the gate opens, so it needs its own thread. s is read only after
  // join.
  std::thread client([&] { s = handshake({}); });
  // Not an ASSERT: returning here would destroy a thread not yet joined and end the process.
  EXPECT_TRUE(waiting(1));
  gate_open_ = true;
  client.join();
  ASSERT_TRUE(s);
  EXPECT_EQ(alpn_of(*s), "http/1.1");
}

}  // namespace
}  // namespace orvi::front
