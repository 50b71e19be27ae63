#include "acme/cache.hpp"

#include "acme/error.hpp"
#include "acme/jws.hpp"
#include "acme/pem.hpp"
#include "acme/test_certs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace orvi::acme {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory of its own for each test, removed afterwards.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "orvi-acme-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(templ.data()));
    root_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  static unsigned mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "data" / "certs")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(CacheTest, DirectoryIsMadeOrNarrowedTo0700) {
  cache fresh(root_ / "data" / "certs");
  ASSERT_FALSE(fresh.prepare());
  EXPECT_EQ(mode(root_ / "data" / "certs"), 0700u);

  fs::create_directories(root_ / "open");
  fs::permissions(root_ / "open", fs::perms(0755));
  cache existing(root_ / "open");
  ASSERT_FALSE(existing.prepare());
  EXPECT_EQ(mode(root_ / "open"), 0700u);

  write(root_ / "file", "x");
  EXPECT_TRUE(cache(root_ / "file").prepare()) << "a file where the directory belongs";
}

TEST_F(CacheTest, AtomicWriteGivesMode0600AndLeavesNoTemporaryFile) {
  for (mode_t mask : {mode_t(0), mode_t(077), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    mode_t old = ::umask(mask);
    fs::path p = root_ / "entry";
    error first = write_file_atomic(p, "one");
    error second = write_file_atomic(p, "two");
    ::umask(old);
    ASSERT_FALSE(first) << first.message();
    ASSERT_FALSE(second) << second.message();
    EXPECT_EQ(read(p), "two");
    EXPECT_EQ(mode(p), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
    fs::remove(p);
  }
}

TEST_F(CacheTest, FailedWriteLeavesNoTemporaryFile) {
  // A directory where the file belongs makes the final rename fail, for root as well.
  fs::create_directories(root_ / "entry" / "inside");
  error e = write_file_atomic(root_ / "entry", "new");
  EXPECT_TRUE(e);
  EXPECT_NE(e.context().find("entry"), std::string::npos) << e.message();
  EXPECT_TRUE(fs::is_directory(root_ / "entry" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(CacheTest, AccountKeyIsCreatedOnceAndReplacedWhenUnreadable) {
  cache c(root_ / "data" / "certs");
  ASSERT_FALSE(c.prepare());
  auto first = c.account_key();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(mode(c.dir() / "account.key"), 0600u);
  auto again = c.account_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(jwk(again->get()), jwk(first->get()));

  write(c.dir() / "account.key", "-----BEGIN PRIVATE KEY-----\ngarbage\n-----END PRIVATE KEY-----\n");
  auto replaced = c.account_key();
  ASSERT_TRUE(replaced);
  EXPECT_NE(jwk(replaced->get()), jwk(first->get()));
  auto stored = read_private_key(read(c.dir() / "account.key"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(jwk(stored->get()), jwk(replaced->get()));
}

TEST_F(CacheTest, CertificateRoundTrip) {
  cache c(root_ / "data" / "certs");
  ASSERT_FALSE(c.prepare());
  tls::certified_key cert = testing::make_chain("orvi.example");
  ASSERT_FALSE(c.store_certificate("orvi.example", cert));
  EXPECT_EQ(mode(c.dir() / "orvi.example.pem"), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"orvi.example.pem"});

  auto back = c.load_certificate("orvi.example");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(X509_cmp(back->leaf.get(), cert.leaf.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(back->key.get(), cert.key.get()), 1);
  ASSERT_EQ(back->chain.size(), 1u);
  EXPECT_EQ(back->not_after, cert.not_after);

  auto missing = c.load_certificate("other.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), boost::system::errc::no_such_file_or_directory);
}

TEST_F(CacheTest, DamagedCertificateEntriesFail) {
  cache c(root_ / "data" / "certs");
  ASSERT_FALSE(c.prepare());
  tls::certified_key cert = testing::make_chain("orvi.example");
  tls::certified_key other = testing::make_chain("orvi.example");
  std::string whole = to_pem(cert);
  std::string swapped = to_pem(cert);
  swapped.replace(0, private_key_pem(cert.key.get()).size(), private_key_pem(other.key.get()));
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"the key of another certificate", swapped},
      {"garbage", "\x01\x02 not PEM at all"},
      {"empty", ""},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.name);
    write(c.dir() / "orvi.example.pem", e.text);
    auto r = c.load_certificate("orvi.example");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), errc::bad_certificate) << r.error().message();
  }
}

TEST_F(CacheTest, BackoffRoundTrip) {
  cache c(root_ / "data" / "certs");
  ASSERT_FALSE(c.prepare());
  EXPECT_EQ(c.load_backoff("orvi.example").failures, 0u);

  auto when = std::chrono::system_clock::from_time_t(1797404400);
  ASSERT_FALSE(c.store_backoff("orvi.example", {3, when}));
  EXPECT_EQ(mode(c.dir() / "orvi.example.retry"), 0600u);
  backoff_state back = c.load_backoff("orvi.example");
  EXPECT_EQ(back.failures, 3u);
  EXPECT_EQ(back.next_try, when);

  for (const char* damaged : {"", "3", "x 1797404400\n", "3 -5\n", "3 1797404400x"}) {
    SCOPED_TRACE(damaged);
    write(c.dir() / "orvi.example.retry", damaged);
    // A damaged entry is no back-off rather than a made-up one.
    EXPECT_EQ(c.load_backoff("orvi.example").failures, 0u);
  }

  ASSERT_FALSE(c.store_backoff("orvi.example", {}));
  EXPECT_FALSE(fs::exists(c.dir() / "orvi.example.retry"));
  EXPECT_FALSE(c.store_backoff("orvi.example", {})) << "removing a missing entry";
}

TEST(ValidHost, Names) {
  struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"orvi.example", true},      {"a-b.c1.example", true}, {"localhost", true},      {"", false},
      {"Orvi.example", false},     {"../etc", false},        {"a/b", false},           {".orvi.example", false},
      {"orvi.example.", false},    {"orvi..example", false}, {"-orvi.example", false}, {"*.orvi.example", false},
      {"orvi.example:443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(valid_host(c.host), c.ok);
  }
}

}  // namespace
}  // namespace orvi::acme
