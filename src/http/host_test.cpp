/*
 * Runs is_host_port over a table of accepted and refused values, so a further syntax case needs
 * only another row.
 */
#include "http/host.hpp"

#include <gtest/gtest.h>

namespace orvi::http {
namespace {

TEST(IsHostPort, Table) {
  struct {
    std::string_view value;
    bool ok;
  } cases[] = {
      {"orvi.example", true},
      {"127.0.0.1:18742", true},
      {"localhost:", true},  // an empty port is allowed by RFC 3986
      {"x-y.example.", true},
      {"%41b.example", true},
      {"[::1]:8443", true},
      {"[fe80::1%25eth0]", true},
      {"", true},
      {"a/b", false},
      {"u@orvi.example", false},
      {"orvi.example:http", false},
      {"orvi.example:80:80", false},
      {"ex\xc3\xa4mple.com", false},
      {"orvi example", false},
      {"%4", false},
      {"%zz.example", false},
      {"[]", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:8x", false},
      {"[::<1>]", false},
  };
  for (const auto& c : cases) {
    // A failed expectation prints just the expression and two booleans; the trace adds the value,
    // which tells the rows apart, and the loop still goes on to the rest.
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(is_host_port(c.value), c.ok);
  }
}

}  // namespace
}  // namespace orvi::http
