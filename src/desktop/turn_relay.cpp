#include "desktop/turn_relay.hpp"

#include "core/blocking.hpp"
#include "desktop/messages.hpp"
#include "http/reply.hpp"
#include "http/transport_rules.hpp"
#include "room/messages.hpp"
#include "room/record.hpp"
#include "room/room_store.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace orvi::desktop {
namespace {

using http::field;
namespace asio = boost::asio;

// The upstream body, handed to the browser piece by piece as it arrives; an upstream failure (the cap
// passed among them) ends it with that error. Reading blocks, so each piece is waited for on the
// blocking pool.
class upstream_body final : public http::body_source {
 public:
  explicit upstream_body(net::exchange ex) : ex_(std::move(ex)) {}

  asio::awaitable<result<std::size_t>> read(std::span<char> buf) override {
    if (at_ == piece_.size()) {
      auto next = co_await run_blocking([this] { return ex_.read(); });
      if (!next) co_return next.error();
      piece_ = std::move(*next);
      at_ = 0;
      if (piece_.empty()) co_return std::size_t{0};
    }
    std::size_t n = std::min(buf.size(), piece_.size() - at_);
    std::memcpy(buf.data(), piece_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  net::exchange ex_;
  std::string piece_;
  std::size_t at_ = 0;
};

// The key of an Authorization value that is exactly "Bearer " and 64 lower-case hexadecimal digits.
std::optional<std::string_view> bearer_key(std::string_view value) {
  constexpr std::string_view scheme = "Bearer ";
  if (!value.starts_with(scheme)) return std::nullopt;
  std::string_view key = value.substr(scheme.size());
  if (!room::valid_key(key)) return std::nullopt;
  return key;
}

bool has_body(unsigned status, bool head) { return !head && http::status_has_body(status); }

}  // namespace

http::handler turn_relay(net::client& client, std::string upstream) {
  return [&client, url = std::move(upstream) + "/v1/turns"](http::request& req,
                                                            http::response& res) -> asio::awaitable<void> {
    auto key = bearer_key(req.header(field::authorization));
    if (!key) {
      http::write_error(res, 401, room::messages::bad_key);
      co_return;
    }
    net::request out;
    out.method = req.method_text;
    out.url = url;
    out.max_body = relayed_response_cap;
    if (req.method == http::verb::post) {
      room::entry e;
      if (!co_await http::decode(req, res, e, relay_body_cap)) co_return;
      out.body.emplace();
      room::write_json(*out.body, e);
    }
    out.headers.emplace_back("Authorization", "Bearer " + std::string(*key));
    out.headers.emplace_back("If-None-Match", std::string(req.header(field::if_none_match)));
    out.headers.emplace_back("Content-Type", "application/json");

    bool head = req.method == http::verb::head;
    std::stop_token gone = req.client_gone();
    auto started = co_await run_blocking([&] {
      auto ex = client.start(std::move(out), gone);
      // A reply without a body is read to its end here, so that its connection is kept for the next poll.
      if (ex && !has_body(ex->status(), head)) (void)ex->read();
      return ex;
    });
    if (!started) {
      bool unbuildable = started.error().code() == net::errc::invalid_request;
      http::write_error(res, unbuildable ? 500 : 502,
                        unbuildable ? messages::request_not_built : messages::upstream_unreachable);
      co_return;
    }
    res.status = started->status();
    res.headers.set(field::content_type, "application/json; charset=utf-8");
    const std::string* etag = net::find_header(started->headers(), "ETag");
    res.headers.set(field::etag, etag ? *etag : std::string());
    // A HEAD reply gets the stream too, unread, so that it announces no length of its own.
    if (has_body(res.status, false)) res.stream = std::make_shared<upstream_body>(std::move(*started));
  };
}

}  // namespace orvi::desktop
