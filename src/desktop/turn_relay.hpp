// The bridge's relay of the page's turn requests to the upstream room server.
#pragma once

#include "http/message.hpp"
#include "net/chat_client.hpp"

#include <string>

namespace orvi::desktop {

// The most a relayed POST body may hold, and the most of an upstream body passed to the browser.
inline constexpr std::size_t relay_body_cap = 48000 * 6 + 256;
inline constexpr std::size_t relayed_response_cap = 96ull * (48000 + 96000) * 6 + 65536;

// Answers "GET /v1/turns" and "POST /v1/turns" by the same request to upstream (a base URL without a
// trailing slash): the key's form checked, a POST body decoded strictly and encoded again, exactly
// three headers sent, and the upstream's status, ETag and body passed back as they arrive.
http::handler turn_relay(net::chat_client& client, std::string upstream);

}  // namespace orvi::desktop
