/*
 * Runs one thread that owns a curl multi handle and moves transfers through it. Callers' threads
 * only queue commands and wake the poll; the thread swaps the queue out, applies it, lets curl
 * work, then retires finished and overdue transfers and sleeps until the next deadline. The mutex
 * covers the queue, the stop flag and the replacement of the multi handle, while the map of active
 * transfers belongs to the thread alone. Stopping joins the thread, which first aborts what is
 * left.
 */
#include "net/engine.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvi::net::detail {

// curl's global set-up comes first because the multi handle relies on it. After a throw ~engine()
// does not run, so the second failure path undoes the global set-up itself.
engine::engine(const client_settings& s) : max_idle_(s.max_idle_connections), idle_timeout_(s.idle_timeout) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl: global set-up failed");
  multi_ = make_multi();
  if (!multi_) {
    curl_global_cleanup();
    throw std::runtime_error("curl: cannot create the transfer engine");
  }
  quiet_since_ = clock::now();
  thread_ = std::thread([this] { run(); });
}

engine::~engine() {
  stop();
  curl_global_cleanup();
}

engine::multi_ptr engine::make_multi() const {
  multi_ptr m(curl_multi_init());
  if (m && curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, max_idle_) != CURLM_OK) m.reset();
  return m;
}

void engine::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Woken under mu_ because close_idle_connections() may replace and free the handle.
    curl_multi_wakeup(multi_.get());
  }
  // Joined without holding mu_, which run() has to take to see stopping_.
  thread_.join();
}

void engine::post(command c) {
  std::unique_lock lock(mu_);
  if (!stopping_) {
    queue_.push_back(std::move(c));
    curl_multi_wakeup(multi_.get());
    return;
  }
  // A late add is aborted outside the lock, so that nothing abort() leads to can block on mu_;
  // late drops and resumes are ignored.
  lock.unlock();
  if (c.what == op::add) c.t->abort(errc::client_closed);
}

void engine::hand_over(std::shared_ptr<transfer> t) { post({op::add, std::move(t)}); }
void engine::drop(std::shared_ptr<transfer> t) { post({op::drop, std::move(t)}); }
void engine::resume(std::shared_ptr<transfer> t) { post({op::resume, std::move(t)}); }

void engine::add(std::shared_ptr<transfer> t, clock::time_point now) {
  t->begin_attempt(now);
  CURL* h = t->handle();
  if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) {
    t->abort(errc::client_closed);
    return;
  }
  // From here active_ keeps the transfer alive while curl works on h.
  active_.emplace(h, std::move(t));
  connections_open_ = true;
}

// Gives the caller the engine's reference, or null when h is not active, as when a drop arrives
// after the transfer has ended.
std::shared_ptr<transfer> engine::retire(CURL* h) {
  auto it = active_.find(h);
  if (it == active_.end()) return nullptr;
  std::shared_ptr<transfer> t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_.get(), h);
  if (active_.empty()) quiet_since_ = clock::now();
  return t;
}

void engine::apply(command& c, clock::time_point now) {
  CURL* h = c.t->handle();
  switch (c.what) {
    case op::add:
      if (!c.t->ended()) add(std::move(c.t), now);
      return;
    case op::drop: retire(h); return;
    case op::resume:
      // Unpausing may deliver the held-back data at once, through the body callback.
      if (active_.contains(h)) curl_easy_pause(h, CURLPAUSE_CONT);
      return;
  }
}

void engine::collect_finished(clock::time_point now) {
  // Results are copied out first: retire() calls curl_multi_remove_handle(), after which the
  // message curl returned for that handle may no longer be read.
  std::vector<std::pair<CURL*, CURLcode>> done;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left))
    if (m->msg == CURLMSG_DONE) done.emplace_back(m->easy_handle, m->data.result);
  for (auto [h, code] : done) {
    std::shared_ptr<transfer> t = retire(h);
    if (!t) continue;
    // A lookup that failed sent nothing, so the request can go out again to the fallback address.
    if (t->fall_back(code, std::nullopt)) {
      add(std::move(t), now);
      continue;
    }
    t->finish(code);
  }
}

void engine::enforce_time_outs(clock::time_point now) {
  // Gathered first, since retire() and add() change active_, which must not happen while looping
  // over it.
  std::vector<std::pair<CURL*, errc>> late;
  for (auto& [h, t] : active_)
    if (auto why = t->overdue(now)) late.emplace_back(h, *why);
  for (auto [h, why] : late) {
    std::shared_ptr<transfer> t = retire(h);
    if (t->fall_back(CURLE_OK, why)) {
      add(std::move(t), now);
      continue;
    }
    t->abort(why);
  }
}

void engine::close_idle_connections(clock::time_point now) {
  // curl closes a connection idle for too long only when a later transfer looks at the cache, so
  // once nothing has run for the idle time-out every cached connection is that old: close them all.
  if (!active_.empty() || !connections_open_ || now - quiet_since_ < idle_timeout_) return;
  multi_ptr fresh = make_multi();
  if (!fresh) return;
  // Declared outside the locked block, so the old connections are closed on return, without
  // holding up post().
  multi_ptr old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(multi_, std::move(fresh));
  }
  connections_open_ = false;
}

int engine::wait_ms(clock::time_point now) const {
  // With nothing to watch the thread sleeps until a wakeup; the bound only keeps every wait finite.
  clock::time_point next = now + (active_.empty() ? std::chrono::seconds(60) : std::chrono::seconds(1));
  for (const auto& [h, t] : active_) next = std::min(next, t->next_check());
  if (active_.empty() && connections_open_) next = std::min(next, quiet_since_ + idle_timeout_);
  // Rounded up: 0.4 ms left gives 1, where 0 would make run() spin until the moment came. A moment
  // already past gives 0.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return int(std::max<long long>(ms, 0));
}

void engine::run() {
  for (;;) {
    std::vector<command> commands;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      commands.swap(queue_);
    }
    clock::time_point now = clock::now();
    for (command& c : commands) apply(c, now);
    commands.clear();
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    now = clock::now();
    collect_finished(now);
    enforce_time_outs(now);
    close_idle_connections(now);
    curl_multi_poll(multi_.get(), nullptr, 0, wait_ms(clock::now()), nullptr);
  }
  shut_down();
}

// Runs with stopping_ set, so post() no longer queues or touches multi_, and the last line can
// free it without the lock. Handles leave the multi before their transfers are aborted.
void engine::shut_down() {
  std::vector<std::shared_ptr<transfer>> left;
  for (auto& [h, t] : active_) {
    curl_multi_remove_handle(multi_.get(), h);
    left.push_back(std::move(t));
  }
  active_.clear();
  std::vector<command> queued;
  {
    std::lock_guard lock(mu_);
    queued.swap(queue_);
  }
  for (command& c : queued)
    if (c.what == op::add) left.push_back(std::move(c.t));
  for (auto& t : left) t->abort(errc::client_closed);
  multi_.reset();
}

}  // namespace orvi::net::detail
