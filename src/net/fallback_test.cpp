// The dial fallback of the outbound client, with real name resolution and real certificates. Runs
// only inside the private network namespace that tests/net_fallback.sh makes: there only the
// loopback interface exists, names outside do not resolve, and port 443 and /etc/hosts are ours.
#include "net/client.hpp"

#include "net/scoped_env.hpp"
#include "net/test_server.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvi::net {
namespace {

using namespace std::chrono_literals;
using testing::received;
using testing::reply;
using testing::scoped_env;
using testing::test_server;
namespace fs = std::filesystem;

// Also names the certificate and key files. The tests spell the name out in their URLs, so a
// change here has to be made there too.
constexpr const char* public_name = "orvi-fallback.test";

// True inside a network namespace whose only interface is the loopback one.
bool isolated() {
  // The array ends with an entry whose index is 0 and has to be given back with
  // if_freenameindex(). If the list cannot be read, the tests are skipped.
  struct if_nameindex* all = if_nameindex();
  if (!all) return false;
  bool only_lo = true;
  for (struct if_nameindex* i = all; i->if_index != 0; ++i) only_lo = only_lo && std::string_view(i->if_name) == "lo";
  if_freenameindex(all);
  // The certificate folder is part of the condition because SetUp() reads the same variable
  // straight after this check.
  return only_lo && std::getenv("ORVI_FALLBACK_CERTS");
}

struct ctx_deleter {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_deleter>;

// What clients offered by ALPN, one list per handshake.
struct alpn_log {
  // Taken by the ALPN callback and by the test that reads the offers, since handshakes may run on
  // another thread.
  std::mutex mu;
  std::vector<std::vector<std::string>> offers;
};

// Records the client's whole offer and then picks http/1.1 whatever was offered. arg is the
// alpn_log that tls_for() registered.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void* arg) {
  auto* log = static_cast<alpn_log*>(arg);
  std::vector<std::string> offer;
  // ALPN packs names as a length byte followed by the text. For the 12 bytes of 2 "h2" 8
  // "http/1.1", i is 0, then 3, then 12, which ends the loop with two names.
  for (unsigned i = 0; i < inlen; i += 1 + in[i]) offer.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
  std::lock_guard lock(log->mu);
  log->offers.push_back(offer);
  // Static because OpenSSL reads the chosen name through the pointer after this function has
  // returned. The length of 8 leaves out the terminating zero.
  static const unsigned char http11[] = "http/1.1";
  // The test server speaks HTTP/1.1 only.
  *out = http11;
  *outlen = 8;
  return SSL_TLSEXT_ERR_OK;
}

// An HTTP/2-only server (nghttpd) on 127.0.0.1:443 that serves the files of a folder; a client
// that does not agree on HTTP/2 by ALPN gets nothing from it. Ended by its PID.
class h2_server {
 public:
  // args owns the strings and argv only points into them, so args must not change once argv is
  // filled. nghttpd takes the key before the certificate.
  h2_server(const fs::path& docs, const fs::path& key, const fs::path& cert) {
    std::vector<std::string> args = {"nghttpd", "-a", "127.0.0.1", "-d", docs, "443", key, cert};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Sends the child's standard output and error to /dev/null, so that they do not mix with the
    // test's output.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid_ stays negative, which makes ready() return false and the destructor do
    // nothing.
    if (posix_spawnp(&pid_, "nghttpd", &quiet, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~h2_server() {
    // Needed before kill(): a PID of -1 would signal every process the test is allowed to signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same child a second time.
  h2_server(const h2_server&) = delete;
  h2_server& operator=(const h2_server&) = delete;

  // Waits (at most 10 s) until the server takes connections.
  bool ready() const {
    // 100 tries with a pause of 100 ms after each failed one make up the 10 s. Without a child the
    // loop is not entered.
    for (int i = 0; pid_ > 0 && i < 100; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(443);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

class Fallback : public ::testing::Test {
 protected:
  // A skip in SetUp() keeps the test body from running, so the bodies can rely on certs_ being
  // set.
  void SetUp() override {
    if (!isolated()) GTEST_SKIP() << "runs only through tests/net_fallback.sh, in a namespace of its own";
    certs_ = std::getenv("ORVI_FALLBACK_CERTS");
  }

  // The dial limit of 2 s lies below the 5 s for the whole exchange, which leaves time for a
  // second attempt after a lookup that timed out.
  static client_settings settings() {
    client_settings s;
    s.dial_timeout = 2s;
    s.tls_handshake_timeout = 2s;
    s.exchange_timeout = 5s;
    s.public_host = public_name;
    s.fallback_address = "127.0.0.1";
    return s;
  }

  // A TLS context that presents the certificate made for name.
  ctx_ptr tls_for(const std::string& name) {
    ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    EXPECT_TRUE(ctx);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in functions
    // returning void.
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), (certs_ / (name + ".pem")).c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), (certs_ / (name + ".key")).c_str(), SSL_FILETYPE_PEM), 1);
    // The context keeps a pointer to alpn_. The tests hold their contexts as locals, which are
    // gone before the fixture is destroyed.
    SSL_CTX_set_alpn_select_cb(ctx.get(), &select_alpn, &alpn_);
    return ctx;
  }

  static test_server::handler ok() {
    return [](const received&, test_server::connection& c) { return c.write(reply(200, "OK", "ok")); };
  }

  fs::path certs_;
  alpn_log alpn_;
};

TEST_F(Fallback, ReachesThePublicServerAtTheFallbackAddress) {
  // Declared before the server, which gets only the raw pointer, so that the context is freed
  // after the server has gone.
  ctx_ptr tls = tls_for(public_name);
  test_server server(ok(), 443, tls.get());
  net::client client(settings());
  // Two requests in a row, so that the checks below can tell a reused connection from a new one.
  for (int i = 0; i < 2; ++i) {
    auto res = client.send({"GET", "https://orvi-fallback.test/v1/turns", {}, std::nullopt});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, "ok");
  }
  // Only the TCP endpoint changes: the name still goes out in TLS and in Host, and the one TLS
  // connection serves both requests.
  for (const received& r : server.requests()) {
    EXPECT_EQ(r.server_name, public_name);
    EXPECT_EQ(*find_header(r.headers, "Host"), public_name);
  }
  EXPECT_EQ(server.accepted(), 1u);
  std::lock_guard lock(alpn_.mu);
  // One handshake for both requests. ASSERT, because the next line indexes the list.
  ASSERT_EQ(alpn_.offers.size(), 1u);
  // The client offers HTTP/2 first, although this server then settles on HTTP/1.1.
  EXPECT_EQ(alpn_.offers[0], (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(Fallback, Http2WhenTheServerAgrees) {
  fs::path docs = certs_ / "docs";
  fs::create_directories(docs);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server starts.
  std::ofstream(docs / "turns") << "{\"turns\":[]}";
  std::string big(8 << 20, '\0');
  // Varied bytes over 8 MiB, so that lost or swapped pieces show up in the comparison. Each byte
  // is bits 13 to 20 of the product: index 0 gives 0, index 1 gives 187, index 2 gives 119.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  std::ofstream(docs / "big", std::ios::binary) << big;
  h2_server server(docs, certs_ / (std::string(public_name) + ".key"), certs_ / (std::string(public_name) + ".pem"));
  ASSERT_TRUE(server.ready()) << "nghttpd did not start";
  net::client client(settings());

  auto small = client.send({"GET", "https://orvi-fallback.test/turns", {}, std::nullopt});
  ASSERT_TRUE(small.has_value()) << small.error().message();
  EXPECT_EQ(small->status, 200u);
  EXPECT_EQ(small->reason, "OK");  // HTTP/2 carries none: the standard phrase
  EXPECT_EQ(small->body, "{\"turns\":[]}");

  // A reader slower than the stream: HTTP/2 flow control holds the server back, nothing is lost.
  auto ex = client.start({"GET", "https://orvi-fallback.test/big", {}, std::nullopt, big.size()});
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  // Nothing is read for half a second, so the server gets well ahead of the reader.
  std::this_thread::sleep_for(500ms);
  std::string got;
  // An empty piece marks the end of the body. The bound turns a stream that never ends into a
  // failed comparison instead of a loop without end.
  for (int i = 0; i < 100000; ++i) {
    auto piece = ex->read();
    ASSERT_TRUE(piece.has_value()) << piece.error().message();
    if (piece->empty()) break;
    got += *piece;
  }
  // EXPECT_TRUE, since EXPECT_EQ would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(got == big);

  // Eight threads share one client at once. A failed request or another status is just not
  // counted, so the total shows how many went wrong.
  std::atomic<int> good{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&] {
      auto r = client.send({"GET", "https://orvi-fallback.test/turns", {}, std::nullopt});
      if (r && r->status == 200) ++good;
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(good, 8);
}

TEST_F(Fallback, CertificateForAnotherNameIsRefused) {
  ctx_ptr tls = tls_for("other.test");
  test_server server(ok(), 443, tls.get());
  net::client client(settings());
  auto res = client.send({"GET", "https://orvi-fallback.test/", {}, std::nullopt});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code(), errc::certificate_rejected) << res.error().message();
  // The one connection shows that the fallback address was reached and the refusal came from the
  // certificate check, with no second dial after it.
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(Fallback, TrustedRootsFollowOpenSsl) {
  struct row {
    const char* name;
    const char* file;  // SSL_CERT_FILE, under the certificate directory
    const char* dir;   // SSL_CERT_DIR, under the certificate directory; nullptr: unset
    bool trusted;
  };
  // The second and third rows point SSL_CERT_FILE at another file than the CA's, so there the
  // outcome hangs on the directory.
  const std::vector<row> rows = {
      {"the test CA in SSL_CERT_FILE", "ca.pem", nullptr, true},
      {"the test CA in SSL_CERT_DIR", "empty.pem", "cadir", true},
      {"neither holds the test CA", "empty.pem", "emptydir", false},
  };
  ctx_ptr tls = tls_for(public_name);
  test_server server(ok(), 443, tls.get());
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both variables are set before the client is made and, being declared earlier, outlive it
    // within each round.
    scoped_env file("SSL_CERT_FILE", (certs_ / r.file).c_str());
    scoped_env dir("SSL_CERT_DIR", r.dir ? (certs_ / r.dir).c_str() : nullptr);
    net::client client(settings());
    auto res = client.send({"GET", "https://orvi-fallback.test/", {}, std::nullopt});
    EXPECT_EQ(res.has_value(), r.trusted) << (res ? "" : res.error().message());
    if (!r.trusted && !res) {
      EXPECT_EQ(res.error().code(), errc::certificate_rejected);
    }
  }
}

// Each row changes one condition of the fallback and expects the plain error that follows without
// it. Even a difference in letter case is enough to lose the fallback.
TEST_F(Fallback, AppliesOnlyToThePublicNameOnPort443WithoutProxy) {
  ctx_ptr tls = tls_for(public_name);
  test_server server(ok(), 443, tls.get());
  struct row {
    const char* name;
    const char* url;
    const char* https_proxy;
    errc expected;
  };
  const std::vector<row> rows = {
      {"the public name on another port", "https://orvi-fallback.test:8443/", nullptr, errc::name_not_resolved},
      {"plain http on port 80", "http://orvi-fallback.test/", nullptr, errc::name_not_resolved},
      {"another name", "https://elsewhere.test/", nullptr, errc::name_not_resolved},
      {"the public name in other letter case", "https://ORVI-FALLBACK.TEST/", nullptr, errc::name_not_resolved},
      {"a proxy is configured", "https://orvi-fallback.test/", "http://127.0.0.1:9", errc::proxy_failed},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scoped_env proxy("HTTPS_PROXY", r.https_proxy);
    // Cleared so that an exemption inherited from the surrounding environment cannot take the
    // proxy out of the last row.
    scoped_env no_proxy("NO_PROXY", nullptr);
    net::client client(settings());
    auto res = client.send({"GET", r.url, {}, std::nullopt});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().code(), r.expected) << res.error().message();
  }
  // Not one row got through to the server at the fallback address.
  EXPECT_EQ(server.accepted(), 0u);
}

TEST_F(Fallback, LookupThatTimesOut) {
  // A bind mount needs an existing file to cover.
  if (!fs::exists("/etc/resolv.conf")) GTEST_SKIP() << "no /etc/resolv.conf to replace";
  ctx_ptr tls = tls_for(public_name);
  test_server server(ok(), 443, tls.get());
  // A name server that takes the queries and never answers, so each lookup outlasts the dial
  // time-out.
  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.3", &a.sin_addr), 1);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  fs::path resolv = certs_ / "resolv.silent";
  // The resolver would wait 5 s for its single attempt, so the client's dial time-out of 1 s, set
  // below, runs out first.
  std::ofstream(resolv) << "nameserver 127.0.0.3\noptions timeout:5 attempts:1\n";
  ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  client_settings s = settings();
  s.dial_timeout = 1s;
  net::client client(s);
  // Both requests run before any ASSERT, which would leave the test early with the silent resolver
  // still mounted for the tests after it.
  auto reached = client.send({"GET", "https://orvi-fallback.test/", {}, std::nullopt});
  auto other = client.send({"GET", "https://elsewhere.test/", {}, std::nullopt});
  ::umount2("/etc/resolv.conf", 0);
  ::close(dns);

  ASSERT_TRUE(reached.has_value()) << reached.error().message();
  EXPECT_EQ(reached->body, "ok");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code(), errc::resolve_timed_out) << other.error().message();
  // Only the public name was sent on to the fallback address; the other name failed with the
  // lookup's own time-out.
  EXPECT_EQ(server.accepted(), 1u);
}

// The counterpart of the lookup tests: once the name has an address, a refused connection is
// final, even though a working server waits at the fallback address.
TEST_F(Fallback, NameThatResolvesButRefusesGetsNoFallback) {
  ctx_ptr tls = tls_for(public_name);
  test_server server(ok(), 443, tls.get());
  // The loopback interface answers for all of 127/8; nothing listens on 127.0.0.2:443.
  fs::path hosts = certs_ / "hosts.resolving";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.2 " << public_name << "\n";
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  net::client client(settings());
  auto res = client.send({"GET", "https://orvi-fallback.test/", {}, std::nullopt});
  ::umount2("/etc/hosts", 0);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code(), errc::connection_refused) << res.error().message();
  EXPECT_EQ(server.accepted(), 0u);
}

}  // namespace
}  // namespace orvi::net
