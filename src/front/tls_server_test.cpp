#include "front/tls_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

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
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, c->key.get());
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, c->key.get(), EVP_sha256());
  return c;
}

std::string common_name(X509* x) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = http::listen_loopback(ioc_, 0);
    ASSERT_TRUE(l.has_value());
    acceptor_.emplace(std::move(*l));
    port_ = acceptor_->local_endpoint().port();
    tls_server_settings s;
    s.certificate = [this](std::string name) -> asio::awaitable<result<certificate_ptr>> {
      if (name != "orvi.example")
        co_return error(errc::no_certificate, "host \"" + name + "\" is not served here");
      co_return site_;
    };
    s.validation_certificate = [this](std::string_view name) { return name == "orvi.example" ? validation_ : nullptr; };
    s.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    http::handler h = [](http::request& req, http::response& res) -> asio::awaitable<void> {
      res.status = 200;
      res.set_body("hello " + std::string(req.header(http::field::host)));
      co_return;
    };
    asio::co_spawn(ioc_, serve_tls(*acceptor_, h, std::move(s)), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    thread_.join();
  }

  struct client_options {
    const char* name = "orvi.example";
    std::string alpn = std::string("\x08http/1.1", 9);
    int max_version = 0;
  };

  // Connects and shakes hands; the stream when the handshake succeeded.
  std::unique_ptr<ssl::stream<http::tcp::socket>> handshake(const client_options& o) {
    auto s = std::make_unique<ssl::stream<http::tcp::socket>>(client_io_, client_ctx_);
    s->next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    SSL* native = s->native_handle();
    if (o.name) SSL_set_tlsext_host_name(native, o.name);
    if (!o.alpn.empty())
      SSL_set_alpn_protos(native, reinterpret_cast<const unsigned char*>(o.alpn.data()), static_cast<unsigned>(o.alpn.size()));
    if (o.max_version) SSL_set_max_proto_version(native, o.max_version);
    error_code ec;
    s->handshake(ssl::stream_base::client, ec);
    if (ec) return nullptr;
    return s;
  }

  static std::string alpn_of(ssl::stream<http::tcp::socket>& s) {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(s.native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  // The log lines noted so far, waiting briefly for the count to reach at least n.
  std::vector<std::string> log(std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (log_.size() >= n) return log_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    return log_;
  }

  certificate_ptr site_ = self_signed("orvi.example");
  certificate_ptr validation_ = self_signed("validation");
  asio::io_context ioc_;
  asio::io_context client_io_;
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
  std::string req = "GET / HTTP/1.1\r\nHost: orvi.example\r\nConnection: close\r\n\r\n";
  asio::write(*s, asio::buffer(req));
  std::string got;
  error_code ec;
  asio::read(*s, asio::dynamic_buffer(got), ec);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello orvi.example")) << got;

  for (auto [offer, chosen] : {std::pair{std::string("\x08http/1.1\x02h2", 12), "h2"},
                               {std::string("\x0a" "acme-tls/1\x08http/1.1", 20), "http/1.1"},
                               {std::string(), ""}}) {
    auto h = handshake({.alpn = offer});
    ASSERT_TRUE(h) << chosen;
    EXPECT_EQ(alpn_of(*h), chosen);
  }
}

TEST_F(TlsServer, ValidationHandshakeGetsTheValidationCertificate) {
  auto s = handshake({.alpn = std::string("\x0a" "acme-tls/1", 11)});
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
  EXPECT_TRUE(handshake({}));
}

TEST_F(TlsServer, PlainHttpGetsThePlainRefusal) {
  asio::io_context io;
  http::tcp::socket s(io);
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
  asio::write(s, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: orvi.example\r\n\r\n")));
  std::string got;
  error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

}  // namespace
}  // namespace orvi::front
