/*
 * Checks the proxy chosen for a request, with the empty string standing for a direct connection.
 * Two tests pass proxy strings straight to the constructor and walk a table, building a new object
 * for each row. The last test goes through from_process instead, with scoped_env holding the
 * process variables in a known state while they are read.
 */
#include "net/proxy_environment.hpp"

#include "net/scoped_env.hpp"

#include <gtest/gtest.h>

namespace orvi::net {
namespace {

TEST(ProxyEnvironment, Choice) {
  struct row {
    const char* name;
    const char* no_proxy;
    const char* scheme;
    const char* host;
    const char* port;
    const char* expected;
  };
  // Both proxies are set in each row and differ in host, so the result shows which one was picked,
  // and an empty result can only come from the exceptions, not from a missing proxy.
  const char* h = "http://hp:3128";
  const char* s = "http://sp:3128";
  const std::vector<row> rows = {
      {"http uses HTTP_PROXY", "", "http", "example.org", "80", h},
      {"https uses HTTPS_PROXY", "", "https", "example.org", "443", s},
      {"localhost never", "", "http", "localhost", "80", ""},
      {"localhost in capitals never", "", "https", "LocalHost", "443", ""},
      {"127/8 never", "", "http", "127.0.0.1", "18742", ""},
      {"other loopback never", "", "http", "127.1.2.3", "80", ""},
      {"IPv6 loopback never", "", "http", "[::1]", "80", ""},
      {"a private address is not loopback", "", "http", "10.0.0.1", "80", h},
      {"star turns proxies off", "*", "https", "example.org", "443", ""},
      {"domain matches itself", "example.org", "https", "example.org", "443", ""},
      {"domain matches below", "example.org", "https", "a.b.example.org", "443", ""},
      {"domain does not match a longer name", "example.org", "https", "badexample.org", "443", s},
      {"leading dot matches below only", ".example.org", "https", "example.org", "443", s},
      {"leading dot below", ".example.org", "https", "a.example.org", "443", ""},
      {"star dot like leading dot", "*.example.org", "https", "example.org", "443", s},
      {"case and blanks ignored", " , EXAMPLE.org ,", "https", "Example.ORG", "443", ""},
      {"port must match", "example.org:8443", "https", "example.org", "443", s},
      {"port matches", "example.org:443", "https", "example.org", "443", ""},
      {"address", "192.0.2.1", "http", "192.0.2.1", "80", ""},
      {"address with another port", "192.0.2.1:81", "http", "192.0.2.1", "80", h},
      {"CIDR range", "192.0.2.0/24", "http", "192.0.2.77", "80", ""},
      {"outside the range", "192.0.2.0/24", "http", "192.0.3.1", "80", h},
      {"IPv6 range", "2001:db8::/32", "https", "[2001:db8::5]", "443", ""},
      {"a range never matches a name", "192.0.2.0/24", "http", "example.org", "80", h},
  };
  for (const row& r : rows) {
    // All rows share one expectation, so the trace is what tells a failing row from the others.
    SCOPED_TRACE(r.name);
    proxy_environment env(h, s, r.no_proxy);
    EXPECT_EQ(env.proxy_for(r.scheme, r.host, r.port), r.expected);
  }
}

TEST(ProxyEnvironment, ProxyAddressForms) {
  struct row {
    const char* given;
    const char* used;
  };
  const std::vector<row> rows = {
      {"", ""},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"https://p:443", "https://p:443"},
      {"socks5://p:1080", "socks5h://p:1080"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.given);
    proxy_environment env(r.given, "", "");
    EXPECT_EQ(env.proxy_for("http", "example.org", "80"), r.used);
  }
}

TEST(ProxyEnvironment, UpperCaseWins) {
  using testing::scoped_env;
  // The variables must be in place before from_process runs, since it reads them once. The two
  // values differ, so the result shows which spelling won.
  scoped_env a("HTTPS_PROXY", "http://upper:1"), b("https_proxy", "http://lower:1");
  // Removing the upper-case name keeps a value from the machine running the test from hiding the
  // lower-case one.
  scoped_env c("HTTP_PROXY", nullptr), d("http_proxy", "http://lower:2");
  scoped_env e("NO_PROXY", nullptr), f("no_proxy", "skip.example");
  proxy_environment env = proxy_environment::from_process();
  EXPECT_EQ(env.proxy_for("https", "example.org", "443"), "http://upper:1");
  EXPECT_EQ(env.proxy_for("http", "example.org", "80"), "http://lower:2");
  // An HTTP proxy is set here, so the empty result shows that the lower-case no_proxy was read.
  EXPECT_EQ(env.proxy_for("http", "skip.example", "80"), "");
}

}  // namespace
}  // namespace orvi::net
