// The operator's console commands: invite, pending and reply ID.
#pragma once

#include "core/error.hpp"
#include "room/turn_change.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvi::cli {

// The most bytes of a reply body the commands take from the room server: the largest reply of
// GET /ops/pending (a reply to POST /ops/reply is far shorter).
inline constexpr std::size_t max_reply = room::max_pending_reply;

// One request to the room server, and what came back.
struct room_request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::size_t reply_cap = max_reply;  // a longer reply body, decoded, is an error
};
struct room_reply {
  unsigned status = 0;
  std::string body;
};
// Sends a request; an error means no reply (the server is down, a time-out).
using room_sender = std::function<result<room_reply>(const room_request&)>;

inline constexpr std::size_t max_answer = room::operator_limits.text;  // bytes of UTF-8
inline constexpr std::size_t max_answer_read = max_answer + 4;         // a byte-order mark and one byte more

// The operator's answer from the bytes given for it: a leading byte-order mark dropped, then UTF-8 of
// at most max_answer bytes, or errc::bad_answer.
result<std::string> answer_text(std::string raw);

// The request that stores text as the answer to the turn id (without its Authorization).
room_request reply_to(const std::string& id, const std::string& text);

// Runs the command in args[0] ("invite", "pending", "reply", "next" or "watch") on the room in dir. The room is opened
// first, whatever the arguments. Output goes to out, the answer of reply is read from in; watch
// writes its lines to standard error.
error run_operator(const std::filesystem::path& dir, std::span<const std::string> args, std::FILE* in, std::FILE* out,
                   const room_sender& send);

}  // namespace orvi::cli
