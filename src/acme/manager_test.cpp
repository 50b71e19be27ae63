/*
 * Exercises the backoff arithmetic, the duration text and the directory setting, then a manager
 * whose authority either refuses connections or takes them and stays silent. The fixture runs one
 * io_context on two threads; a test spawns certificate() on it as a coroutine and blocks on the
 * future that comes back. What outlasts a manager, such as the stored chain, the account key and
 * the backoff record, is in a temporary directory, so a second manager over the same directory
 * acts as a restart. Stderr is captured and its messages counted to tell how many orders failed.
 */
#include "acme/manager.hpp"

#include "acme/cache.hpp"
#include "acme/error.hpp"
#include "acme/pem.hpp"
#include "acme/test_certs.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvi::acme {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cert_ptr = std::shared_ptr<const tls::certified_key>;
using steady = std::chrono::steady_clock;

// An authority that cannot be reached: nothing listens on port 1.
constexpr const char* dead_directory = "https://127.0.0.1:1/dir";

// The slow schedule doubles from 30 minutes and is cut at 24 hours: the sixth failure gives 30 min
// * 2^5 = 16 h, the seventh would give 32 h and gets 24 h. The quick one doubles from one minute
// and is cut at 30, which the sixth failure would pass with 32. Forty failures check that the
// doubling does not overflow.
TEST(Backoff, Delays) {
  settings s;
  struct {
    unsigned failures;
    bool quick;
    std::chrono::seconds want;
  } cases[] = {
      {1, false, 30min}, {2, false, 1h},  {3, false, 2h},   {6, false, 16h},  {7, false, 24h},   {40, false, 24h},
      {1, true, 1min},   {2, true, 2min}, {5, true, 16min}, {6, true, 30min}, {40, true, 30min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + (c.quick ? " quick" : ""));
    EXPECT_EQ(backoff_delay(s, c.failures, c.quick), c.want);
  }
}

TEST(Backoff, NeverMoreThanFourValidationsAnHour) {
  // Each order spends at most two failed validations; the authority's limit is five an hour.
  settings s;
  std::vector<std::chrono::seconds> starts{0s};
  // Orders are taken to fail instantly, the densest case: they start at 0, 30 min, 1 h 30 min, 3 h
  // 30 min and so on.
  for (unsigned f = 1; f < 12; ++f) starts.push_back(starts.back() + backoff_delay(s, f, false));
  for (auto from : starts) {
    // The window is half open, so an order exactly one hour after from belongs to the next one.
    // From 0 it holds the starts at 0 and 30 min, hence four validations, which is the limit
    // checked below.
    auto in_hour = std::count_if(starts.begin(), starts.end(), [&](auto t) { return t >= from && t < from + 1h; });
    EXPECT_LE(in_hour * 2, 4) << "orders in the hour from " << from.count() << "s";
  }
}

TEST(Backoff, DurationsAsText) {
  // Parts that are zero are left out, so 3601 s has no minutes, but a zero duration still gives
  // "0s". 1764 s is 29 * 60 + 24.
  struct {
    std::chrono::seconds d;
    const char* text;
  } cases[] = {{30min, "30m"}, {90min, "1h30m"}, {24h, "24h"},   {1764s, "29m24s"},
               {45s, "45s"},   {0s, "0s"},       {3601s, "1h1s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(Directory, FromTheEnvironment) {
  struct {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, std::string(default_directory)},
      {"", std::string(default_directory)},
      {"https://127.0.0.1:14000/dir", "https://127.0.0.1:14000/dir"},
  };
  const char* saved = std::getenv("ORVI_ACME_DIRECTORY");
  // Copied because setenv and unsetenv may invalidate what getenv returned. After the loop saved
  // serves just as a flag for whether the variable was set.
  std::string keep = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      ::setenv("ORVI_ACME_DIRECTORY", c.value, 1);
    else
      ::unsetenv("ORVI_ACME_DIRECTORY");
    EXPECT_EQ(directory_from_environment(), c.want);
  }
  // The environment belongs to the whole process, so later tests would otherwise see the last
  // case's value.
  if (saved)
    ::setenv("ORVI_ACME_DIRECTORY", keep.c_str(), 1);
  else
    ::unsetenv("ORVI_ACME_DIRECTORY");
}

// A loopback listener that takes connections into its backlog and never answers: an exchange with it
// hangs until a time-out or a stop.
class silent_listener {
 public:
  silent_listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel choose a free one at bind; getsockname then reads
    // it back, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Tests declare the listener before the manager, so it stays open until the manager's order has
  // ended.
  ~silent_listener() { ::close(fd_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }

 private:
  int fd_;
  std::uint16_t port_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so templ holds the real directory name afterwards.
    std::string templ = (fs::temp_directory_path() / "orvi-acme-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(templ.data()));
    root_ = templ;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    // Without the guard, run() returns as soon as the remaining work is done. Coroutines still
    // pending are allowed to finish, so one that hangs would hang the join too.
    work_.reset();
    for (auto& t : threads_) t.join();
    fs::remove_all(root_);
  }

  settings make_settings(std::string directory = dead_directory) {
    settings s;
    s.directory_url = std::move(directory);
    s.host = "orvi.example";
    // A subdirectory rather than root_ itself, so a test can check what the manager creates and
    // with which permissions.
    s.cache_dir = root_ / "certs";
    return s;
  }

  // certificate(name) on the test's threads, waited for here.
  result<cert_ptr> get(manager& m, std::string name) {
    auto f = asio::co_spawn(ioc_, m.certificate(std::move(name)), asio::use_future);
    // A call that hangs becomes a failed result instead of blocking the test run; the future from
    // use_future does not wait in its destructor.
    if (f.wait_for(30s) != std::future_status::ready) return error(errc::timed_out, "test");
    return f.get();
  }

  // With silent_listener the kernel completes the TCP connection from the backlog, so dialling
  // succeeds and the TLS handshake is what hangs. Its 1.5 s limit keeps an order in flight well
  // past the tests' 300 ms sleeps and ends it long before their 20 s waits.
  static net::client_settings quick_client() {
    net::client_settings c;
    c.dial_timeout = 1500ms;
    c.tls_handshake_timeout = 1500ms;
    c.exchange_timeout = 3s;
    return c;
  }

  // A failed ASSERT in here returns from this helper, not from the test that called it.
  void store(const std::string& name, const tls::certified_key& c) {
    cache k(root_ / "certs");
    ASSERT_FALSE(k.prepare());
    ASSERT_FALSE(k.store_certificate(name, c));
  }

  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  fs::path root_;
  asio::io_context ioc_;
  // Optional so that TearDown can drop the guard before it joins the threads; until then it keeps
  // run() from returning while there is nothing to do.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::vector<std::thread> threads_;
  net::client client_{quick_client()};
};

TEST_F(ManagerTest, OtherNamesFailAtOnceWithoutAnOrder) {
  manager m(client_, make_settings());
  // The name has to be the configured host itself: neither a trailing dot nor a subdomain matches.
  for (const char* name : {"other.example", "", "orvi.example.", "www.orvi.example"}) {
    SCOPED_TRACE(name);
    auto start = steady::now();
    auto r = get(m, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), errc::host_not_allowed);
    EXPECT_LT(steady::now() - start, 1s);
  }
  // An order writes the account key even when it cannot connect, as
  // UnusableCacheEntriesAreOrderedAgain shows, so a missing file means that no order began.
  EXPECT_FALSE(fs::exists(root_ / "certs" / "account.key")) << "an order was started";
  EXPECT_EQ(fs::status(root_ / "certs").permissions(), fs::perms::owner_all);
}

TEST_F(ManagerTest, CachedCertificateIsServedWithoutTheAuthority) {
  tls::certified_key cached = testing::make_chain("orvi.example");
  store("orvi.example", cached);
  manager m(client_, make_settings());
  // The second spelling checks that case does not matter. An order would fail at the dead
  // directory, so success can come from the cache alone.
  for (const char* name : {"orvi.example", "ORVI.Example"}) {
    SCOPED_TRACE(name);
    auto r = get(m, name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(X509_cmp((*r)->leaf.get(), cached.leaf.get()), 0);
    EXPECT_EQ(EVP_PKEY_eq((*r)->key.get(), cached.key.get()), 1);
    EXPECT_EQ((*r)->chain.size(), 1u);
  }
  EXPECT_FALSE(fs::exists(root_ / "certs" / "account.key")) << "the authority was contacted";
}

TEST_F(ManagerTest, UnusableCacheEntriesAreOrderedAgain) {
  auto now = wall_clock::now();
  std::string good = to_pem(testing::make_chain("orvi.example"));
  struct {
    const char* name;
    std::string pem;
  } cases[] = {
      {"expired", to_pem(testing::make_chain("orvi.example", now - 48h, now - 1h))},
      {"for another name", to_pem(testing::make_chain("other.example"))},
      {"truncated", good.substr(0, good.size() - 100)},
      {"garbage", "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears the backoff record left by the previous case, which would turn this case's error
    // into backing_off.
    fs::remove_all(root_ / "certs");
    ASSERT_FALSE(cache(root_ / "certs").prepare());
    // The temporary stream is flushed and closed at the end of this statement, before the manager
    // reads the file.
    std::ofstream(root_ / "certs" / "orvi.example.pem") << c.pem;
    ::testing::internal::CaptureStderr();
    result<cert_ptr> r = error();
    {
      // The manager is destroyed before the captured output is read, so all it writes is in err.
      manager m(client_, make_settings());
      r = get(m, "orvi.example");
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << "the damaged entry was served";
    // A refused connection shows that the entry was rejected and a new order was attempted.
    EXPECT_EQ(r.error().code(), net::errc::connection_refused) << r.error().message();
    EXPECT_EQ(count(err, "acme: cached certificate for orvi.example not used: "), 1u) << err;
    EXPECT_TRUE(fs::exists(root_ / "certs" / "account.key")) << "no order was started";
  }
}

TEST_F(ManagerTest, FailedOrderBacksOffAcrossRestarts) {
  ::testing::internal::CaptureStderr();
  result<cert_ptr> first = error(), second = error(), after_restart = error();
  steady::duration second_took{}, restart_took{};
  {
    manager m(client_, make_settings());
    first = get(m, "orvi.example");
    auto start = steady::now();
    second = get(m, "orvi.example");
    second_took = steady::now() - start;
  }
  {
    // This manager knows nothing but what the directory holds, so backing_off here proves that the
    // record was saved.
    manager m(client_, make_settings());
    auto start = steady::now();
    after_restart = get(m, "orvi.example");
    restart_took = steady::now() - start;
  }
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), net::errc::connection_refused);
  // The authority was never reached: the quick schedule.
  EXPECT_EQ(count(err, "acme: order for orvi.example failed: "), 1u) << err;
  // One minute is the first step of the quick schedule; the slow one would announce 30m.
  EXPECT_EQ(count(err, "connection refused; next try in 1m\n"), 1u) << err;
  for (const auto* r : {&second, &after_restart}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().code(), errc::backing_off) << r->error().message();
    EXPECT_NE(r->error().message().find("next try in "), std::string::npos) << r->error().message();
  }
  EXPECT_LT(second_took, 500ms);
  EXPECT_LT(restart_took, 500ms);
  // Still one: calls turned away during the backoff do not count as failures and so do not
  // lengthen it.
  EXPECT_EQ(cache(root_ / "certs").load_backoff("orvi.example").failures, 1u);
}

TEST_F(ManagerTest, ConcurrentCallersShareTheOrderInFlight) {
  silent_listener authority;
  ::testing::internal::CaptureStderr();
  std::vector<result<cert_ptr>> results;
  {
    manager m(client_, make_settings(authority.url()));
    std::vector<std::future<result<cert_ptr>>> calls;
    // The order lasts until the 1.5 s handshake time-out, which leaves time for all four calls to
    // join it.
    for (int i = 0; i < 4; ++i) calls.push_back(asio::co_spawn(ioc_, m.certificate("orvi.example"), asio::use_future));
    for (auto& f : calls) {
      ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
      results.push_back(f.get());
    }
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "acme: order for orvi.example failed: "), 1u) << err;
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), results[0].error().message());
    EXPECT_NE(r.error().code(), errc::backing_off) << "a caller came after the order instead of waiting for it";
  }
}

TEST_F(ManagerTest, CallerThatLeavesStopsWaitingWhileTheOrderGoesOn) {
  silent_listener authority;
  ::testing::internal::CaptureStderr();
  result<cert_ptr> left = error(), stayed = error();
  {
    manager m(client_, make_settings(authority.url()));
    std::stop_source leave;
    auto leaving = asio::co_spawn(ioc_, m.certificate("orvi.example", leave.get_token()), asio::use_future);
    auto staying = asio::co_spawn(ioc_, m.certificate("orvi.example"), asio::use_future);
    // Long enough for both calls to join the order, and well short of the time-out that ends it.
    std::this_thread::sleep_for(300ms);
    leave.request_stop();
    ASSERT_EQ(leaving.wait_for(2s), std::future_status::ready) << "a caller that left still waits";
    left = leaving.get();
    // The zero wait only looks: the order still has most of its 1.5 s left, so the other caller
    // must be pending.
    EXPECT_EQ(staying.wait_for(0s), std::future_status::timeout) << "the order ended with the cancelled caller";
    ASSERT_EQ(staying.wait_for(20s), std::future_status::ready);
    stayed = staying.get();
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().code(), asio::error::operation_aborted);
  ASSERT_FALSE(stayed);
  EXPECT_NE(stayed.error().code(), asio::error::operation_aborted);
  // The reason is noted once; each caller is told that the order failed and when the next starts.
  EXPECT_EQ(count(err, "acme: order for orvi.example failed: "), 1u) << err;
  EXPECT_EQ(stayed.error().context(), "acme: order for orvi.example failed; next try in 1m");
}

TEST_F(ManagerTest, DestroyingStopsTheOrderInFlight) {
  silent_listener authority;
  net::client patient;  // time-outs far longer than the test waits
  std::future<result<cert_ptr>> call;
  ::testing::internal::CaptureStderr();
  auto m = std::make_unique<manager>(patient, make_settings(authority.url()));
  call = asio::co_spawn(ioc_, m->certificate("orvi.example"), asio::use_future);
  std::this_thread::sleep_for(300ms);
  auto start = steady::now();
  // With the patient client the order would hang on the silent authority, so a quick return shows
  // that the destructor interrupts it.
  m.reset();
  auto took = steady::now() - start;
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 3s);
  // The caller has to be released as well: TearDown joins threads that run until this coroutine
  // ends.
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(call.get());
}

}  // namespace
}  // namespace orvi::acme
