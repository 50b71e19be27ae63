// The bridge's relay of the page's turn requests to the upstream room server.
#pragma once

#include "http/message.hpp"
#include "net/client.hpp"
#include "room/turn_change.hpp"

#include <string>

namespace orvi::desktop {

// The most a relayed POST body may hold: what the room takes from a guest. And the most of an
// upstream body, decoded, that the relay takes: the room's largest turn list. The upstream answering
// with more is cut off, and so is the reply to the browser, without its end.
inline constexpr std::size_t relay_body_cap = room::guest_limits.body_cap;
inline constexpr std::size_t relayed_response_cap = room::max_turns_reply;

// Answers "GET /v1/turns" and "POST /v1/turns" by the same request to upstream (a base URL without a
// trailing slash): the key's form checked, a POST body decoded strictly and encoded again, exactly
// three headers sent, and the upstream's status, ETag and body passed back as they arrive.
http::handler turn_relay(net::client& client, std::string upstream);

}  // namespace orvi::desktop
