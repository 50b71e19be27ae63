// The certificate manager against a local test authority (pebble), started by tests/acme/run.sh,
// which sets ACME_DIRECTORY_URL, ACME_ROOT_FILE, SSL_CERT_FILE and ORVI_ACME_ROUND. The authority
// validates on 127.0.0.1:18743 (TLS-ALPN-01) and 127.0.0.1:18742 (HTTP-01), which the tests serve.
#include "acme/manager.hpp"

#include "acme/cache.hpp"
#include "acme/error.hpp"
#include "acme/pem.hpp"
#include "acme/test_certs.hpp"
#include "http/http1.hpp"
#include "http/router.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace orvi::acme {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cert_ptr = std::shared_ptr<const tls::certified_key>;
using steady = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
// Makes an asynchronous operation return its error code as a value instead of throwing, so the
// loops can test it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* host = "orvi.example";
constexpr const char* dead_directory = "https://127.0.0.1:1/dir";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Permission bits including set-id and sticky. A file that cannot be examined gives 0, which fails
// the comparisons with 0600 and 0700.
unsigned mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Verifies the leaf for host against the authority's root, with the chain as the intermediates.
::testing::AssertionResult verifies_against_root(const tls::certified_key& c) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  if (X509_STORE_load_file(store.get(), env("ACME_ROOT_FILE").c_str()) != 1)
    return ::testing::AssertionFailure() << "cannot load " << env("ACME_ROOT_FILE");
  // The stack borrows the certificates from c, so its deleter frees the stack alone;
  // sk_X509_pop_free would release certificates that c still owns.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509) * s) { sk_X509_free(s); });
  for (const auto& x : c.chain) sk_X509_push(untrusted.get(), x.get());
  // Declared last and so freed first, before the store and the stack it points to.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), c.leaf.get(), untrusted.get());
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Without a host the verification would cover the chain but not the name. Length 0 means that
  // the string ends at its NUL.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, 0);
  if (X509_verify_cert(ctx.get()) == 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// The TLS side of TLS-ALPN-01 as the public front serves it: a handshake that names a server and
// offers "acme-tls/1" gets the manager's validation certificate for that name.
class alpn_responder {
 public:
  // OpenSSL is given this as a raw pointer, so the object must keep its address; the fixture holds
  // it through a unique_ptr. The context gets no certificate of its own: on_server_name supplies
  // one for each connection.
  alpn_responder(asio::io_context& ioc, const manager& m) : m_(m), ctx_(asio::ssl::context::tls_server) {
    SSL_CTX* native = ctx_.native_handle();
    SSL_CTX_set_tlsext_servername_callback(native, &alpn_responder::on_server_name);
    SSL_CTX_set_tlsext_servername_arg(native, this);
    SSL_CTX_set_alpn_select_cb(native, &alpn_responder::on_alpn, nullptr);
    auto a = http::listen_loopback(ioc, 18743);
    // A constructor cannot use ASSERT, so a port that is taken is reported by throwing.
    if (!a) throw std::runtime_error(a.error().message());
    acceptor_.emplace(std::move(*a));
    done_ = asio::co_spawn(ioc, accept(), asio::use_future);
  }

  // Stops accepting and waits for the accept loop to end.
  void close() {
    // Closing the acceptor completes the pending async_accept with an error, on which accept()
    // returns and done_ becomes ready. This needs threads that still run the io_context, so it has
    // to come before ioc_.stop().
    asio::post(acceptor_->get_executor(), [this] {
      error_code ignored;
      acceptor_->close(ignored);
    });
    // Bounded, so that a stuck loop cannot block TearDown. Handshakes already started are detached
    // and not waited for.
    done_.wait_for(5s);
  }

  // Distinct validation certificates served: one per authorization validated.
  std::size_t certificates() const {
    std::lock_guard lock(mutex_);
    return served_.size();
  }
  int handshakes() const { return handshakes_; }

 private:
  // Runs while the ClientHello is handled. A client that names no server, or one for which no
  // validation is under way, gets a fatal alert and no certificate.
  static int on_server_name(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<alpn_responder*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    cert_ptr c = name ? self->m_.validation_certificate(name) : nullptr;
    if (!c) {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // Sets the certificate on this connection and not on the shared context, so handshakes for
    // different validations do not disturb each other. OpenSSL takes its own references to both
    // objects.
    SSL_use_certificate(ssl, c->leaf.get());
    SSL_use_PrivateKey(ssl, c->key.get());
    // The io_context runs on two threads, so two handshakes may get here at once.
    std::lock_guard lock(self->mutex_);
    self->served_.insert(std::move(c));
    return SSL_TLSEXT_ERR_OK;
  }

  static int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned int inlen, void*) {
    // The offer is a list of names, each after a length byte. For "acme-tls/1" alone inlen is 11:
    // n is 10, the entry ends at 0 + 1 + 10 = 11, and out is set to the second byte of the list.
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      // An entry that claims to reach past the end stops the search, so the comparison below stays
      // inside the buffer.
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in) + i + 1, n) == "acme-tls/1") {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
    // Refuses a client that does not offer the protocol, so ordinary TLS clients cannot complete a
    // handshake here.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
      // close() ends the loop this way, and so would any other accept error.
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so a slow client does not hold up the next
      // accept.
      asio::co_spawn(acceptor_->get_executor(), handshake(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> handshake(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    // Failed handshakes are not counted. No application data follows, because the validation rests
    // on the certificate shown in the handshake.
    if (!ec) ++handshakes_;
    co_await stream.async_shutdown(use_tuple);
  }

  // The manager must outlive the responder, which is why TearDown clears responders_ before
  // managers_.
  const manager& m_;
  asio::ssl::context ctx_;
  std::optional<tcp::acceptor> acceptor_;
  std::future<void> done_;
  mutable std::mutex mutex_;
  // Compares pointers, not contents. Holding the certificates keeps their addresses from being
  // reused, so two different ones cannot be counted as one.
  std::set<cert_ptr> served_;  // guarded by mutex_
  std::atomic<int> handshakes_{0};
};

// Runs a real order against the test authority. Managers and responders belong to the fixture, so
// TearDown can stop them in a fixed order after the test body returns.
class Pebble : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves before root_ is set and the threads start. TearDown still runs, and
    // therefore checks root_ before it removes anything.
    if (env("ACME_DIRECTORY_URL").empty() || env("ACME_ROOT_FILE").empty())
      GTEST_SKIP() << "no test authority: run tests/acme/run.sh";
    std::string templ = (fs::temp_directory_path() / "orvi-acme-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(templ.data()));
    root_ = templ;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    // The accept loops end before the context stops: a coroutine destroyed while it waits in
    // serve_http trips a double destruction (GCC 12).
    for (auto& r : responders_) r->close();
    if (http_acceptor_) {
      // Closed on the io_context like the responders' acceptors; serve_http then ends and makes
      // http_done_ ready.
      asio::post(ioc_, [this] {
        error_code ignored;
        http_acceptor_->close(ignored);
      });
      http_done_.wait_for(5s);
    }
    // work_ still holds the context open here, so stop() is what makes run() return. After the
    // join no callback can be using the objects cleared below.
    ioc_.stop();
    for (auto& t : threads_) t.join();
    responders_.clear();
    managers_.clear();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // Each manager is allocated on its own, so references handed out earlier stay valid when the
  // vector grows.
  manager& make_manager(const settings& s) { return *managers_.emplace_back(std::make_unique<manager>(client_, s)); }
  manager& make_manager() { return make_manager(make_settings()); }
  alpn_responder& respond(const manager& m) {
    return *responders_.emplace_back(std::make_unique<alpn_responder>(ioc_, m));
  }

  settings make_settings() {
    settings s;
    s.directory_url = env("ACME_DIRECTORY_URL");
    s.host = host;
    s.cache_dir = root_ / "certs";
    // The first waits of the two backoff schedules, slow and quick. They differ from each other,
    // so the time in a "next try" message tells which schedule was used.
    s.backoff_first = 30s;
    s.retry_first = 5s;
    s.timing.poll_first = 200ms;
    s.timing.poll_max = 1s;
    // Half of the 60 s that get() waits, so a validation that gets stuck comes back as the order's
    // own error and not as the test's time-out.
    s.timing.settle = 30s;
    return s;
  }

  result<cert_ptr> get(manager& m, std::string name = host) {
    auto f = asio::co_spawn(ioc_, m.certificate(std::move(name)), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) return error(errc::timed_out, "test");
    return f.get();
  }

  // The HTTP side of HTTP-01 as the public front serves it: the challenge route on a router whose
  // other paths get the plain 404. Counts the challenge requests whose Host carries the port.
  void serve_http01(manager& m) {
    auto a = http::listen_loopback(ioc_, 18742);
    ASSERT_TRUE(a) << a.error().message();
    http_acceptor_.emplace(std::move(*a));
    http::router r;
    r.add("/.well-known/acme-challenge/",
          [this, h = m.http01_handler([](http::request&, http::response& res) -> asio::awaitable<void> {
            http::not_found(res);
            co_return;
          })](http::request& req, http::response& res) -> asio::awaitable<void> {
            // Just counts: the request goes on to the handler whatever its Host says.
            if (req.header(http::field::host) == std::string(host) + ":18742") ++http01_requests_;
            co_await h(req, res);
          });
    // serve_http works on the acceptor by reference, so http_acceptor_ must stay in place until
    // http_done_ is ready.
    http_done_ =
        asio::co_spawn(ioc_, http::serve_http(*http_acceptor_, http::as_handler(std::move(r))), asio::use_future);
  }

  fs::path root_;
  asio::io_context ioc_;
  // Held for the whole test: without it the threads would leave run() as soon as the context had
  // no work.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::optional<tcp::acceptor> http_acceptor_;
  std::future<error> http_done_;
  // Incremented on the io_context's threads and read by the test thread, hence atomic.
  std::atomic<int> http01_requests_{0};
  net::client client_;
  std::vector<std::unique_ptr<manager>> managers_;
  std::vector<std::unique_ptr<alpn_responder>> responders_;
  std::vector<std::thread> threads_;
};

TEST_F(Pebble, IssuesByTlsAlpn01AndServesFromTheCacheAfterARestart) {
  ::testing::internal::CaptureStderr();
  manager& m = make_manager();
  alpn_responder& tls = respond(m);
  auto first = get(m);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(verifies_against_root(**first));
  // The authority may connect more than once for one validation, so handshakes have a lower bound,
  // while the certificate shown must be a single one.
  EXPECT_GE(tls.handshakes(), 1);
  EXPECT_EQ(tls.certificates(), 1u);
  EXPECT_EQ(err, "") << "nothing failed, nothing to say";

  fs::path dir = root_ / "certs";
  EXPECT_EQ(mode(dir), 0700u);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files.insert(e.path().filename().string());
    EXPECT_EQ(mode(e.path()), 0600u) << e.path();
  }
  // An exact list: a successful order leaves no backoff record or temporary file behind.
  EXPECT_EQ(files, (std::set<std::string>{"account.key", "orvi.example.pem"}));

  // The next start finds it in the cache and never asks the authority, which is unreachable now.
  settings offline = make_settings();
  offline.directory_url = dead_directory;
  manager& again = make_manager(offline);
  auto start = steady::now();
  auto r = get(again);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(steady::now() - start, 1s);
  // The second manager read its certificate from disk, so contents are compared and not pointers.
  EXPECT_EQ(X509_cmp((*r)->leaf.get(), (*first)->leaf.get()), 0);
  EXPECT_TRUE(verifies_against_root(**r));
}

TEST_F(Pebble, Http01WhenTlsAlpn01CannotSucceed) {
  // Nothing answers on 18743, so the TLS-ALPN-01 validation fails and the next order uses HTTP-01.
  ::testing::internal::CaptureStderr();
  // No responder is started for this manager, which is what makes the first validation fail.
  manager& m = make_manager();
  serve_http01(m);
  auto r = get(m);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message() << "\n" << err;
  EXPECT_TRUE(verifies_against_root(**r));
  EXPECT_GE(http01_requests_, 1) << "the authority's requests name the port in Host";
  // The reason for the first failure is logged even though the call as a whole succeeds.
  EXPECT_EQ(count(err, "acme: validation of orvi.example failed: tls-alpn-01: "), 1u) << err;
  EXPECT_EQ(count(err, "; trying http-01\n"), 1u) << err;
  // Falling back to the other challenge does not count as a failed order, so it is not reported as
  // one.
  EXPECT_EQ(count(err, "order for orvi.example failed"), 0u) << err;
}

TEST_F(Pebble, DamagedCacheIsOrderedAgain) {
  // prepare() makes the directory that the damaged file is written into, before the manager
  // exists.
  ASSERT_FALSE(cache(root_ / "certs").prepare());
  std::string stale = to_pem(testing::make_chain(host));
  std::ofstream(root_ / "certs" / "orvi.example.pem") << stale.substr(0, stale.size() / 2);
  ::testing::internal::CaptureStderr();
  manager& m = make_manager();
  respond(m);
  auto r = get(m);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(verifies_against_root(**r));
  EXPECT_EQ(count(err, "acme: cached certificate for orvi.example not used: damaged PEM block"), 1u) << err;
  // The new certificate must have replaced the damaged file, or the next start would order once
  // more.
  auto stored = cache(root_ / "certs").load_certificate(host);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(X509_cmp(stored->leaf.get(), (*r)->leaf.get()), 0);
}

TEST_F(Pebble, ConcurrentCallsMakeOneOrder) {
  manager& m = make_manager();
  alpn_responder& tls = respond(m);
  std::vector<std::future<result<cert_ptr>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(asio::co_spawn(ioc_, m.certificate(host), asio::use_future));
  std::vector<cert_ptr> got;
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    got.push_back(*r);
  }
  // Pointer equality: the callers share one object and not just equal certificates.
  EXPECT_EQ(got[1], got[0]);
  EXPECT_EQ(got[2], got[0]);
  EXPECT_EQ(tls.certificates(), 1u) << "more than one authorization was validated";
}

TEST_F(Pebble, OtherNamesFailAtOnce) {
  manager& m = make_manager();
  alpn_responder& tls = respond(m);
  auto start = steady::now();
  auto r = get(m, "other.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), errc::host_not_allowed);
  EXPECT_LT(steady::now() - start, 500ms);
  // Together with the missing account key this shows that no order was begun for the foreign name.
  EXPECT_EQ(tls.handshakes(), 0);
  EXPECT_FALSE(fs::exists(root_ / "certs" / "account.key")) << "the authority was contacted";
}

TEST_F(Pebble, FailedOrderBacksOffWithTheAuthoritysReason) {
  // Nothing answers on 18742 or 18743: both validations fail.
  ::testing::internal::CaptureStderr();
  manager& m = make_manager();
  // The first call goes through both challenge types before it fails; the second should then be
  // turned away without any network traffic.
  auto first = get(m);
  auto start = steady::now();
  auto second = get(m);
  auto second_took = steady::now() - start;
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), errc::validation_failed) << first.error().message();
  // The first type's failure is logged as a failed validation and the second's as the failed
  // order, so one attempt gives two messages but one backoff step.
  EXPECT_EQ(count(err, "acme: validation of orvi.example failed: tls-alpn-01: "), 1u) << err;
  EXPECT_EQ(count(err, "acme: order for orvi.example failed: http-01: "), 1u) << err;
  // 30 s is backoff_first. The authority was asked to validate, so the slow schedule applies and
  // not the quick one, which would begin with 5 s.
  EXPECT_EQ(count(err, "; next try in 30s\n"), 1u) << err;
  // The authority's own words, which name where it tried to connect.
  EXPECT_EQ(count(err, "127.0.0.1:18743"), 1u) << err;
  EXPECT_EQ(count(err, "orvi.example:18742/.well-known/acme-challenge/"), 1u) << err;

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), errc::backing_off);
  EXPECT_LT(second_took, 200ms);
  // Two failed validations in one order count as one failure, and the refused second call adds
  // none.
  EXPECT_EQ(cache(root_ / "certs").load_backoff(host).failures, 1u);
}

TEST_F(Pebble, SurvivesRejectedNonces) {
  if (env("ORVI_ACME_ROUND") != "nonces") GTEST_SKIP() << "needs the authority to reject half of all nonces";
  manager& m = make_manager();
  respond(m);
  // One order takes several signed requests, so with half the nonces rejected it can hardly
  // succeed unless rejected requests are sent again with a new nonce.
  auto r = get(m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(verifies_against_root(**r));
}

TEST_F(Pebble, RenewsBeforeExpiry) {
  if (env("ORVI_ACME_ROUND") != "renewal") GTEST_SKIP() << "needs certificates that last 12 seconds";
  settings s = make_settings();
  // Short enough for a failed renewal to be tried again within the 12 s lifetime; the fixture's 30
  // s would outlast the certificate.
  s.backoff_first = 2s;
  manager& m = make_manager(s);
  respond(m);
  m.start_renewal(ioc_.get_executor());
  auto first = get(m);
  ASSERT_TRUE(first) << first.error().message();
  // Keeps the old certificate alive, so its address cannot be reused and the pointer comparison in
  // the loop reliably detects a new one.
  const cert_ptr old = *first;
  ASSERT_LT(old->not_after - old->not_before, 60s) << "the authority ignored the short validity";
  auto due = renewal_time(*old);

  // The old certificate is served until the new one is there, and is never served expired.
  cert_ptr renewed;
  // At most 100 rounds of 200 ms, about 20 s, which is longer than the certificate lasts: without
  // a renewal the expiry check below would fail.
  for (int i = 0; i < 100 && !renewed; ++i) {
    auto now = wall_clock::now();
    auto r = get(m);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_LT(now, (*r)->not_after);
    if (*r != old) {
      renewed = *r;
      // now is read before get(), so a renewal that lands between the two may seem slightly early;
      // the second of slack absorbs that.
      EXPECT_GE(now, due - 1s) << "renewed before its time";
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(renewed) << "no renewal within 20 s";
  EXPECT_GT(renewed->not_after, old->not_after);
  EXPECT_TRUE(verifies_against_root(*renewed));
  // The renewed certificate must be in the cache too, so that a restart does not load the expiring
  // one.
  auto stored = cache(root_ / "certs").load_certificate(host);
  ASSERT_TRUE(stored);
  EXPECT_EQ(X509_cmp(stored->leaf.get(), renewed->leaf.get()), 0);
}

}  // namespace
}  // namespace orvi::acme
