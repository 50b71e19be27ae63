#include "room/unchanged_poll.hpp"

#include "http/reply.hpp"
#include "room/room_routes.hpp"

#include <atomic>

namespace orvi::room {
namespace {

// The 304 head of one revision.
struct unchanged_head {
  std::string etag;
  http::prebuilt_head head;
};

std::shared_ptr<const unchanged_head> build_head(const std::string& etag) {
  http::response res;
  http::set_security_headers(res.headers);  // as http::secure sets them before the routes run
  res.headers.set(http::field::etag, etag);
  res.status = 304;
  return std::make_shared<const unchanged_head>(unchanged_head{etag, http::prebuild_head(res)});
}

class unchanged_poll_reply {
 public:
  explicit unchanged_poll_reply(const room& r) : room_(r), key_(r.state()->rec().guest_key) {}

  std::shared_ptr<const http::prebuilt_head> operator()(const http::plain_request& req) const {
    if (req.target != "/v1/turns" || !bearer_matches(req.authorization, key_)) return nullptr;
    auto now = room_.state();
    if (req.if_none_match != now->etag()) return nullptr;
    auto built = cache_->load(std::memory_order_acquire);
    if (!built || built->etag != now->etag()) {
      // Threads that meet a new revision at once may each build it; any of their heads is right.
      built = build_head(now->etag());
      cache_->store(built, std::memory_order_release);
    }
    return {built, &built->head};
  }

 private:
  const room& room_;
  std::string key_;
  // Shared, since the provider is copied into each session.
  std::shared_ptr<std::atomic<std::shared_ptr<const unchanged_head>>> cache_ =
      std::make_shared<std::atomic<std::shared_ptr<const unchanged_head>>>();
};

}  // namespace

http::prebuilt_provider unchanged_poll(const room& r) { return unchanged_poll_reply(r); }

}  // namespace orvi::room
