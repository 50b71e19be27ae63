/*
 * Checks the ClientHello parser against hellos that OpenSSL itself writes, so the expected names
 * and protocols come from what the client was told to send. hello_bytes runs a client over memory
 * buffers, without a network or a server. The tests then cut those bytes short, divide them into
 * two records or alter single bytes, and compare the verdicts.
 */
#include "tls/client_hello.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace orvi::tls {
namespace {

using verdict = client_hello::verdict;

// The first flight of a real OpenSSL client with the given name and protocols.
std::vector<unsigned char> hello_bytes(const char* name, std::vector<std::string> alpn, int max_version = 0) {
  // A max_version of 0 leaves the library's own limit in place.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (max_version) SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (name) SSL_set_tlsext_host_name(ssl.get(), name);
  std::string wire;
  // Each protocol is preceded by its length in one byte: h2 and http/1.1 become 3 + 9 = 12 bytes.
  for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
  if (!wire.empty())
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The connection takes ownership of both buffers, so they are not freed here.
  SSL_set_bio(ssl.get(), in, out);
  SSL_connect(ssl.get());  // wants to read the server's answer: the hello is written by then
  char* data = nullptr;
  // data points into the buffer that ssl owns, so the bytes are copied out before ssl is freed on
  // return.
  long n = BIO_get_mem_data(out, &data);
  return std::vector<unsigned char>(data, data + n);
}

TEST(ClientHello, ReadsNameAndProtocolsOfRealHellos) {
  struct {
    const char* name;
    std::vector<std::string> alpn;
    int max_version;
  } cases[] = {
      {"orvi.example", {"h2", "http/1.1"}, 0},
      {"orvi.example", {"acme-tls/1"}, 0},
      {nullptr, {"http/1.1"}, 0},
      {"a.example", {}, TLS1_2_VERSION},
      {"old.example", {"http/1.1"}, TLS1_1_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "no name");
    auto bytes = hello_bytes(c.name, c.alpn, c.max_version);
    ASSERT_GT(bytes.size(), 50u);
    auto got = read_client_hello(bytes);
    EXPECT_EQ(got.state, verdict::complete);
    EXPECT_EQ(got.server_name, c.name ? c.name : "");
    EXPECT_EQ(got.alpn, c.alpn);
    // Every shorter prefix asks for more.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{9},
                            bytes.size() / 2, bytes.size() - 1}) {
      // The cuts fall on the parser's own limits: 4 is one byte short of a record header, 5 is the
      // header alone, and 9 adds the handshake header, so the size is known but the body is
      // missing.
      auto part = read_client_hello(std::span(bytes.data(), cut));
      EXPECT_EQ(part.state, verdict::need_more) << cut;
    }
  }
}

TEST(ClientHello, HelloSplitOverRecords) {
  auto bytes = hello_bytes("orvi.example", {"h2"});
  // Re-frame the one handshake message as two records.
  std::vector<unsigned char> msg(bytes.begin() + 5, bytes.end());
  std::size_t half = msg.size() / 2;
  std::vector<unsigned char> split;
  for (auto [from, len] : {std::pair{std::size_t{0}, half}, {half, msg.size() - half}}) {
    // Type, version and a big-endian length: a 200-byte message gives two fragments of 100, each
    // behind 22, 3, 1, 0, 100.
    split.insert(split.end(), {22, 3, 1, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)});
    split.insert(split.end(), msg.begin() + static_cast<long>(from), msg.begin() + static_cast<long>(from + len));
  }
  auto got = read_client_hello(split);
  EXPECT_EQ(got.state, verdict::complete);
  EXPECT_EQ(got.server_name, "orvi.example");
  // This is exactly the first record, complete in itself but holding only half the message.
  EXPECT_EQ(read_client_hello(std::span(split.data(), half + 5)).state, verdict::need_more);
}

TEST(ClientHello, RefusesWhatIsNoHello) {
  auto good = hello_bytes("orvi.example", {"h2"});
  // Works on a copy, so each case differs from the good hello in one byte.
  auto with = [&](std::size_t at, unsigned char v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  std::string http = "GET / HTTP/1.1\r\nHost: orvi.example\r\n\r\n";
  // Offset 5 is the handshake type, just after the record header. The session id's length lies
  // after that header, the 4-byte handshake header, the 2-byte version and the 32 random bytes, at
  // 43. The oversized length 0x4801 is 18433, one above the parser's limit of 18432, and is
  // refused without any body present.
  struct {
    const char* name;
    std::vector<unsigned char> bytes;
    verdict expected;
  } cases[] = {
      {"plain HTTP", {http.begin(), http.end()}, verdict::not_tls},
      {"alert record", {21, 3, 3, 0, 2, 2, 40}, verdict::not_tls},
      {"empty record", {22, 3, 1, 0, 0}, verdict::malformed},
      {"oversized record", {22, 3, 1, 0x48, 0x01}, verdict::malformed},
      {"server hello", with(5, 2), verdict::malformed},
      {"session id longer than the message", with(5 + 4 + 2 + 32, 0xff), verdict::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_client_hello(c.bytes);
    EXPECT_EQ(got.state, c.expected);
    EXPECT_TRUE(got.server_name.empty());
  }
}

}  // namespace
}  // namespace orvi::tls
