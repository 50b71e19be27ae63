#include "room/room_routes.hpp"

#include "http/reply.hpp"
#include "json/writer.hpp"
#include "page/assets.hpp"
#include "room/messages.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace orvi::room {
namespace {

using http::field;
using http::request;
using http::response;
namespace asio = boost::asio;

asio::awaitable<void> health(request&, response& res) {
  static const auto body = std::make_shared<const std::string>("{\"service\":\"orvi\",\"status\":\"ok\"}\n");
  http::write_json(res, 200, body);
  co_return;
}

// Runs h only for requests whose Authorization bearer_matches the key.
http::handler auth(const std::string& key, http::handler h) {
  return [key, h = std::move(h)](request& req, response& res) -> asio::awaitable<void> {
    if (bearer_matches(req.header(field::authorization), key)) return h(req, res);
    http::write_error(res, 401, messages::bad_key);
    return http::answered();
  };
}

asio::awaitable<void> list(const room& r, request& req, response& res) {
  auto now = r.state();
  res.headers.set(field::etag, now->etag());
  if (req.header(field::if_none_match) == now->etag()) {
    res.status = 304;
    co_return;
  }
  http::write_json(res, 200, now->turns_json());
}

// The wait of GET /ops/pending: the value of its "wait" query parameter in seconds, 0 when there is
// none; nothing when a value is not one or two digits, is over max_pending_wait, or is given twice.
std::optional<std::chrono::seconds> pending_wait(std::string_view query) {
  std::optional<std::chrono::seconds> wait;
  while (!query.empty()) {
    std::string_view param = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), param.size() + 1));
    if (param != "wait" && !param.starts_with("wait=")) continue;
    std::string_view value = param.substr(std::min(param.size(), std::size_t{5}));
    if (wait || value.empty() || value.size() > 2) return std::nullopt;
    unsigned n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > max_pending_wait.count()) return std::nullopt;
    wait = std::chrono::seconds(n);
  }
  return wait.value_or(std::chrono::seconds(0));
}

bool has_pending(const snapshot& s) {
  std::span<const turn> turns = s.rec().turns;
  return first_pending(turns) != turns.size();
}

void write_pending(const snapshot& now, response& res) {
  std::span<const turn> turns = now.rec().turns;
  std::size_t i = first_pending(turns);
  std::string out;
  out.reserve(1024);
  {
    json::object_writer o(out);
    if (i == turns.size()) {
      o.member("pending") += "null";
    } else {
      std::size_t from = i < pending_history ? 0 : i - pending_history;
      write_json(o.member("history"), turns.subspan(from, i - from));
      write_json(o.member("pending"), turns[i]);
    }
  }
  http::write_json(res, 200, std::move(out));
}

// With a wait, a request that finds no pending turn is held until a change makes one pending, the
// wait runs out, or the client goes away; it is then answered as one without a wait. Past the cap of
// held requests it is answered at once.
asio::awaitable<void> pending(room& r, request& req, response& res) {
  auto wait = pending_wait(req.query);
  if (!wait) {
    http::write_error(res, 400, messages::bad_wait);
    co_return;
  }
  auto until = waiters::clock::now() + *wait;
  std::stop_token gone;
  if (*wait > std::chrono::seconds(0)) gone = req.client_gone();
  for (;;) {
    std::uint64_t seen = r.waiting().generation();
    auto now = r.state();
    if (*wait == std::chrono::seconds(0) || has_pending(*now)) break;
    waiters::woken why = co_await r.waiting().wait(seen, until, gone);
    if (why != waiters::woken::changed) break;
  }
  if (gone.stop_requested()) res.close = true;
  write_pending(*r.state(), res);
}

// Adds a guest turn or stores the operator's answer. The body is read and checked before the room is
// touched; the request then waits, holding no thread, while the room's committer applies and saves
// its change.
http::handler change(room& r, side s) {
  return [&r, s](request& req, response& res) -> asio::awaitable<void> {
    entry e;
    const side_limits& limits = s == side::guest ? guest_limits : operator_limits;
    if (!co_await http::decode(req, res, e, limits.body_cap)) co_return;
    if (!valid_entry(e, s)) {
      http::write_error(res, 400, messages::bad_entry);
      co_return;
    }
    change_outcome o;
    room::alter_fn alter = [&](record& rec) {
      o = apply_entry(rec, e, s, json::now_utc());
      return o.altered ? room::verdict::commit : room::verdict::keep;
    };
    error saved = co_await r.change(alter);
    if (saved) {
      http::write_error(res, 500, messages::save_failed);
      co_return;
    }
    if (o.refused != refusal::none) {
      refusal_reply refused = reply_to(o.refused);
      http::write_error(res, refused.status, refused.message);
      co_return;
    }
    res.status = 204;
  };
}

}  // namespace

refusal_reply reply_to(refusal why) noexcept {
  switch (why) {
    case refusal::duplicate_id: return {409, messages::duplicate_id};
    case refusal::queue_full: return {429, messages::queue_full};
    case refusal::not_found: return {404, messages::not_found};
    case refusal::not_pending: return {409, messages::not_pending};
    case refusal::none: break;
  }
  return {204, {}};
}

bool bearer_matches(std::string_view authorization_value, std::string_view key) noexcept {
  static constexpr std::string_view scheme = "Bearer ";
  if (authorization_value.size() != scheme.size() + key.size()) return false;
  // Both parts are always compared, so that a wrong scheme takes as long as a wrong key.
  int differs = CRYPTO_memcmp(authorization_value.data(), scheme.data(), scheme.size());
  differs |= CRYPTO_memcmp(authorization_value.data() + scheme.size(), key.data(), key.size());
  return differs == 0;
}

http::router routes(room& r) {
  const record& keys = r.state()->rec();
  http::router router = page::assets();
  router.add("GET /healthz", health);
  router.add("GET /v1/turns", auth(keys.guest_key, [&r](request& req, response& res) { return list(r, req, res); }));
  router.add("POST /v1/turns", auth(keys.guest_key, change(r, side::guest)));
  router.add("GET /ops/pending",
             auth(keys.operator_key, [&r](request& req, response& res) { return pending(r, req, res); }));
  router.add("POST /ops/reply", auth(keys.operator_key, change(r, side::operator_)));
  return router;
}

}  // namespace orvi::room
