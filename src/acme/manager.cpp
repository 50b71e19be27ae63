#include "acme/manager.hpp"

#include "acme/cache.hpp"
#include "acme/certificate.hpp"
#include "acme/challenges.hpp"
#include "acme/client.hpp"
#include "acme/error.hpp"
#include "acme/jws.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <vector>

// Back-off. The authority refuses a name for an hour after 5 failed validations of it within an
// hour, and one of our orders spends up to two (TLS-ALPN-01, then HTTP-01 at once). Waiting 30
// minutes after the first failure and doubling from there (30m, 1h, 2h, ... up to a day) puts at
// most two orders, so at most four failed validations, into any hour, however a misconfigured server
// is hit by handshakes. The back-off is kept in the cache, so restarting the server does not reset
// it. Failures that never reached a validation spend none of that budget and are retried sooner.

namespace orvi::acme {
namespace asio = boost::asio;
namespace {

using cert_ptr = std::shared_ptr<const tls::certified_key>;
using outcome = result<cert_ptr>;
using namespace std::chrono_literals;

// What the renewal loop sleeps at most before it looks again, so that a wall clock that jumps or a
// machine that sleeps cannot delay a renewal by long.
constexpr auto max_renewal_sleep = 1h;

// One line on standard error, with the local date and time in front as the server's other lines.
void note(std::string_view text) { log_line(text); }

// A caller waiting for the order in flight, with its context kept running until it is called.
struct waiter {
  asio::any_completion_handler<void(outcome)> handler;
  asio::any_io_executor work;
  std::uint64_t id = 0;                                              // what abandon finds it by
  std::unique_ptr<std::stop_callback<std::function<void()>>> leave;  // abandons it when its caller stops
};

void complete(waiter w, outcome out) {
  auto ex = std::move(w.work);
  asio::post(ex, [h = std::move(w.handler), out = std::move(out)]() mutable { std::move(h)(std::move(out)); });
}

bool transient(const error& e) {
  const auto& cat = e.code().category();
  return cat == net::net_category() || cat == net::curl_category() || e.code() == errc::unavailable;
}

}  // namespace

std::string directory_from_environment() {
  const char* v = std::getenv("ORVI_ACME_DIRECTORY");
  return v && *v ? std::string(v) : std::string(default_directory);
}

std::chrono::seconds backoff_delay(const settings& s, unsigned failures, bool quick) {
  std::chrono::seconds d = quick ? s.retry_first : s.backoff_first;
  std::chrono::seconds cap = quick ? s.backoff_first : s.backoff_max;
  for (unsigned i = 1; i < failures && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

std::string format_duration(std::chrono::seconds d) {
  auto total = std::max<std::int64_t>(d.count(), 0);
  auto h = total / 3600, m = total / 60 % 60, sec = total % 60;
  std::string out;
  if (h) out += std::to_string(h) + "h";
  if (m) out += std::to_string(m) + "m";
  if (sec || out.empty()) out += std::to_string(sec) + "s";
  return out;
}

struct manager::impl : std::enable_shared_from_this<impl> {
  net::client& http;
  const settings s;
  const cache store;
  const std::shared_ptr<challenge_board> board = std::make_shared<challenge_board>();
  std::stop_source stopper;

  std::mutex mutex;
  std::condition_variable idle;  // notified when the order in flight has ended
  // Guarded by mutex:
  cert_ptr current;
  bool busy = false;  // an order is in flight
  bool stopping = false;
  // Callers of the order in flight. A list: the move assignment of any_completion_handler in Boost
  // 1.81 wraps the handler instead of moving it, so an erase from a vector would nest handlers.
  std::list<waiter> waiters;
  std::atomic<std::uint64_t> last_waiter{0};  // the id of the newest waiter
  backoff_state backoff;
  std::string account_url;
  tls::pkey_ptr account_key;                          // once read or made
  wall_clock::time_point last_start{};                // of the last order
  std::shared_ptr<asio::steady_timer> renewal_timer;  // on a strand of its own

  impl(net::client& c, settings settings_in) : http(c), s(std::move(settings_in)), store(s.cache_dir) {}

  // The certificate or refusal that needs no order, or nullopt. Takes a renewal in hand on the way.
  std::optional<outcome> ready_locked(wall_clock::time_point now) {
    if (current && now < current->not_after) {
      if (renewal_due_locked(now)) start_locked(now);
      return outcome(current);
    }
    if (now < backoff.next_try) {
      auto left = std::chrono::ceil<std::chrono::seconds>(backoff.next_try - now);
      return outcome(error(errc::backing_off, failure_text(left)));
    }
    return std::nullopt;
  }

  // What a caller refused for a failed order is told. The reason is noted once, when the order fails,
  // rather than for each of the handshakes that may be refused for it.
  std::string failure_text(std::chrono::seconds next_try) const {
    return "acme: order for " + s.host + " failed; next try in " + format_duration(next_try);
  }

  bool renewal_due_locked(wall_clock::time_point now) const {
    return current && !busy && !stopping && now >= renewal_time(*current) && now >= backoff.next_try &&
           now >= last_start + s.backoff_first;
  }

  void start_locked(wall_clock::time_point now) {
    busy = true;
    last_start = now;
    asio::post(blocking_pool(), [self = shared_from_this()] { self->run(); });
  }

  // Registers a caller of the order in flight, starting one when none is; or answers it at once.
  // With renew set, an order starts even though a certificate could be served.
  struct wait_op {
    std::shared_ptr<impl> self;
    bool renew;
    std::stop_token stop;

    template <class Handler>
    void operator()(Handler&& h) const {
      asio::any_io_executor ex = asio::get_associated_executor(h);
      waiter w{std::forward<Handler>(h), asio::prefer(ex, asio::execution::outstanding_work.tracked),
               ++self->last_waiter, nullptr};
      if (stop.stop_possible()) {
        // Made before the lock is taken: a stop requested already calls abandon at once, which takes it.
        std::function<void()> leave = [weak = std::weak_ptr<impl>(self), id = w.id] {
          if (auto me = weak.lock()) me->abandon(id);
        };
        w.leave = std::make_unique<std::stop_callback<std::function<void()>>>(stop, std::move(leave));
      }
      std::unique_lock lock(self->mutex);
      auto now = wall_clock::now();
      if (self->stopping) {
        lock.unlock();
        return complete(std::move(w), error(errc::shut_down));
      }
      if (renew && !self->busy && !self->renewal_due_locked(now)) {
        // The schedule changed since the renewal loop looked (an order failed meanwhile): it looks again.
        lock.unlock();
        return complete(std::move(w), error(errc::backing_off));
      }
      if (!renew) {
        if (auto ready = self->ready_locked(now)) {
          lock.unlock();
          return complete(std::move(w), std::move(*ready));
        }
      }
      if (stop.stop_requested()) {  // a stop from now on finds the waiter through leave
        lock.unlock();
        return complete(std::move(w), error(asio::error::operation_aborted));
      }
      self->waiters.push_back(std::move(w));
      if (!self->busy) self->start_locked(now);
    }
  };

  // Ends the wait of a caller that stopped waiting (its handshake's client went away, for one), so
  // that what it holds is freed at once; the order goes on for the others.
  void abandon(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto it = std::find_if(waiters.begin(), waiters.end(), [id](const waiter& w) { return w.id == id; });
    if (it == waiters.end()) return;  // already answered
    waiter w = std::move(*it);
    waiters.erase(it);
    lock.unlock();
    complete(std::move(w), error(asio::error::operation_aborted));
  }

  asio::awaitable<outcome> wait(bool renew, std::stop_token stop = {}) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(outcome)>(
        wait_op{shared_from_this(), renew, std::move(stop)}, asio::use_awaitable);
  }

  struct attempt {
    result<tls::certified_key> cert;
    bool validated = false;
  };

  // The account key: kept in memory once read or made. A cache that cannot be written does not stop
  // an order: the key then serves this run only, and the next start makes another account.
  tls::pkey_ptr account() {
    {
      std::lock_guard lock(mutex);
      if (account_key) return account_key;
    }
    auto key = store.load_account_key();
    if (!key) {
      key = new_p256_key();
      if (error e = store.store_account_key(key->get()))
        note("acme: cannot store the account key: " + e.message() + "; it serves until the server stops");
    }
    std::lock_guard lock(mutex);
    account_key = std::move(*key);
    return account_key;
  }

  // One order, by TLS-ALPN-01 and, when that validation fails, at once by HTTP-01. Blocking.
  attempt obtain() {
    attempt a{error(errc::shut_down), false};
    // A cache directory removed while the server runs is made again.
    if (error e = store.prepare()) note("acme: cannot prepare the certificate cache: " + e.message());
    tls::pkey_ptr key = account();
    std::string kid;
    {
      std::lock_guard lock(mutex);
      kid = account_url;
    }
    client c(http, s.directory_url, key, kid, stopper.get_token());
    if (error e = c.open()) return {e, false};
    {
      std::lock_guard lock(mutex);
      account_url = c.account_url();
    }
    for (std::string_view type : {tls_alpn_01, http_01}) {
      bool validated = false;
      a.cert = issue(c, *board, s.host, type, s.timing, stopper.get_token(), validated);
      a.validated = a.validated || validated;
      if (a.cert || stopper.stop_requested()) break;
      const error& e = a.cert.error();
      if (type == http_01 || (e.code() != errc::validation_failed && e.code() != errc::no_usable_challenge)) break;
      if (e.code() == errc::validation_failed)
        note("acme: validation of " + s.host + " failed: " + reason_of(e) + "; trying http-01");
    }
    return a;
  }

  // The body of an order in flight, on the blocking pool.
  void run() {
    attempt a = obtain();
    auto now = wall_clock::now();
    cert_ptr fresh;
    backoff_state next;
    std::string reason;
    if (a.cert) {
      fresh = std::make_shared<const tls::certified_key>(std::move(*a.cert));
      // A certificate that cannot be stored is still served; the next start orders again.
      if (error e = store.store_certificate(s.host, *fresh))
        note("acme: cannot store the certificate for " + s.host + ": " + e.message());
    } else {
      reason = reason_of(a.cert.error());
      std::lock_guard lock(mutex);
      next.failures = backoff.failures + 1;
    }
    std::chrono::seconds delay{};
    if (!fresh) {
      delay = backoff_delay(s, next.failures, !a.validated && transient(a.cert.error()));
      next.next_try = now + delay;
      note("acme: order for " + s.host + " failed: " + reason + "; next try in " + format_duration(delay));
    }
    {
      // Published before the store below, so that handshakes see the result at once; the order
      // stays in flight until then, so no other order can write the same entry meanwhile.
      std::lock_guard lock(mutex);
      if (fresh) current = fresh;
      backoff = next;
    }
    if (error e = store.store_backoff(s.host, next)) note("acme: cannot store the back-off: " + e.message());

    std::list<waiter> done;
    std::shared_ptr<asio::steady_timer> timer;
    outcome out = fresh ? outcome(fresh) : outcome(error(a.cert.error().code(), failure_text(delay)));
    {
      std::lock_guard lock(mutex);
      busy = false;
      done.swap(waiters);
      timer = renewal_timer;
    }
    idle.notify_all();
    for (auto& w : done) complete(std::move(w), out);
    // The renewal loop looks again at its schedule.
    if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  // How long the renewal loop may sleep; zero when a renewal is due now.
  std::chrono::steady_clock::duration until_renewal() {
    std::lock_guard lock(mutex);
    auto now = wall_clock::now();
    if (!current || busy) return max_renewal_sleep;
    if (renewal_due_locked(now)) return {};
    auto due = std::max({renewal_time(*current), backoff.next_try, last_start + s.backoff_first});
    return std::clamp<std::chrono::steady_clock::duration>(due - now, 1s, max_renewal_sleep);
  }

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  static asio::awaitable<void> renew(std::shared_ptr<impl> self, std::shared_ptr<asio::steady_timer> timer) {
    while (!self->is_stopping()) {
      auto sleep = self->until_renewal();
      if (sleep > std::chrono::steady_clock::duration::zero()) {
        timer->expires_after(sleep);
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_await self->wait(true);
    }
  }

  void shut_down() {
    stopper.request_stop();
    std::unique_lock lock(mutex);
    stopping = true;
    if (auto timer = renewal_timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    idle.wait(lock, [&] { return !busy; });
  }
};

manager::manager(net::client& client, settings s) {
  s.host = ascii_lower(s.host);
  if (!valid_host(s.host)) throw std::invalid_argument("acme: \"" + s.host + "\" is not a DNS name");
  impl_ = std::make_shared<impl>(client, std::move(s));
  const cache& store = impl_->store;
  const std::string& host = impl_->s.host;
  if (error e = store.prepare()) throw std::runtime_error("acme: " + e.message());

  impl_->backoff = store.load_backoff(host);
  auto cached = store.load_certificate(host);
  error why = cached ? check_usable(*cached, host, wall_clock::now()) : cached.error();
  if (!why) {
    impl_->current = std::make_shared<const tls::certified_key>(std::move(*cached));
  } else if (why.code() != boost::system::errc::no_such_file_or_directory) {
    note("acme: cached certificate for " + host + " not used: " + reason_of(why) + "; a new one will be ordered");
  }
}

manager::~manager() { impl_->shut_down(); }

asio::awaitable<result<cert_ptr>> manager::certificate(std::string server_name, std::stop_token stop) {
  if (!ascii_iequals(server_name, impl_->s.host))
    co_return error(errc::host_not_allowed, "acme: \"" + server_name + "\": name not allowed by the host policy");
  {
    std::lock_guard lock(impl_->mutex);
    if (auto ready = impl_->ready_locked(wall_clock::now())) co_return std::move(*ready);
  }
  co_return co_await impl_->wait(false, std::move(stop));
}

cert_ptr manager::validation_certificate(std::string_view server_name) const {
  return impl_->board->tls_alpn01(server_name);
}

http::handler manager::http01_handler(http::handler fallback) {
  return acme::http01_handler(impl_->board, impl_->s.host, std::move(fallback));
}

void manager::start_renewal(asio::any_io_executor ex) {
  auto strand = asio::make_strand(ex);
  auto timer = std::make_shared<asio::steady_timer>(strand);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->renewal_timer || impl_->stopping) return;
    impl_->renewal_timer = timer;
  }
  asio::co_spawn(strand, impl::renew(impl_, timer), asio::detached);
}

}  // namespace orvi::acme
