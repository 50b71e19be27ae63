// The authority's replies (RFC 8555 section 7.1) read into plain records. Pure functions of the reply
// text: nothing here touches the network.
#pragma once

#include "core/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::acme {

// A problem document (RFC 7807, RFC 8555 section 6.7).
struct problem {
  std::string type;  // "urn:ietf:params:acme:error:badNonce", ...
  std::string detail;
  std::uint64_t status = 0;
  std::vector<problem> subproblems;
};

struct directory {
  std::string new_nonce, new_account, new_order;
};

struct identifier {
  std::string type, value;
};

struct challenge {
  std::string type;  // "http-01", "tls-alpn-01", ...
  std::string url;
  std::string token;
  std::string status;  // pending, processing, valid, invalid
  problem error;       // empty unless the authority set one
};

struct authorization {
  identifier id;
  std::string status;  // pending, valid, invalid, deactivated, expired, revoked
  std::vector<challenge> challenges;
};

struct order {
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // once valid
  problem error;            // empty unless the authority set one
};

inline constexpr std::string_view bad_nonce_type = "urn:ietf:params:acme:error:badNonce";

// Each fails with errc::bad_reply (the reason as context) when the text is no JSON object of the
// shape, a required member is missing or empty, or a status is not one RFC 8555 defines.
result<directory> parse_directory(std::string_view text);
result<order> parse_order(std::string_view text);
result<authorization> parse_authorization(std::string_view text);

// The problem document of an error reply. A body that is none still gives a problem, whose detail
// names the HTTP status.
problem parse_problem(std::string_view text, unsigned http_status);

// The problem as one line: its detail (or type, or status), then the subproblems' details.
std::string problem_text(const problem& p);

// The challenge of the given type, or nullptr.
const challenge* find_challenge(const authorization& a, std::string_view type);

// The wait that a Retry-After value asks for: delay-seconds or an HTTP date (RFC 9110 section
// 10.2.3), measured from now; a date in the past is no wait. nullopt for anything else.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

}  // namespace orvi::acme
