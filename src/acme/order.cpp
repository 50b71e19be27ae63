/*
 * Takes one certificate order through in a single blocking pass: create it, get its authorizations
 * validated, finalize it with a CSR, then download and check the chain. An error at one step ends
 * the pass and is returned, and the new key is lost with it. Waiting on the authority goes through
 * poll, which sleeps in pause so that a stop request cuts the wait short. The challenge board is
 * shared with whatever answers the authority, and an answer stays on it just while its
 * authorization is being worked on.
 */
#include "acme/order.hpp"

#include "acme/certificate.hpp"
#include "acme/error.hpp"
#include "acme/jws.hpp"
#include "acme/pem.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace orvi::acme {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Looks at an object again and again until settled says it has settled, waiting between looks as
// order_timing says.
template <class T, class Get, class Settled>
result<T> poll(client& c, const order_timing& t, std::stop_token stop, std::string_view what, Get get,
               Settled settled) {
  auto deadline = steady::now() + t.settle;
  auto delay = t.poll_first;
  for (;;) {
    result<T> v = get();
    // A failed look ends the polling at once; it is not retried here.
    if (!v || settled(*v)) return v;
    std::chrono::milliseconds wait = delay;
    // A Retry-After sets this one wait and may exceed poll_max, while delay keeps doubling
    // underneath: 500 ms, 1, 2, 4, then 8 s with the defaults.
    if (auto asked = c.retry_after())
      wait = std::clamp<std::chrono::milliseconds>(*asked, t.poll_first, std::chrono::milliseconds(60s));
    delay = std::min(delay * 2, t.poll_max);
    // Gives up before a sleep that would end past the deadline, so a little early. With the
    // defaults and instant replies the looks come at 0, 0.5, 1.5, 3.5, 7.5, 15.5 s and then every
    // 8 s; the one at 175.5 s is the last.
    if (steady::now() + wait > deadline)
      return error(errc::timed_out,
                   std::string(what) + " still " + v->status + " after " + std::to_string(t.settle.count()) + "s");
    if (!pause(stop, wait)) return error(errc::shut_down);
  }
}

// Keeps an answer on the board for as long as it lives.
class posted {
 public:
  posted(challenge_board& board, std::string_view type, std::string key, std::string key_authorization,
         std::shared_ptr<const tls::certified_key> cert)
      : board_(board), http_(type == http_01), key_(std::move(key)) {
    if (http_)
      board_.put_http01(key_, std::move(key_authorization));
    else
      board_.put_tls_alpn01(key_, std::move(cert));
  }
  // A copy's destructor would take the answer down while the original still needs it.
  posted(const posted&) = delete;
  posted& operator=(const posted&) = delete;
  ~posted() {
    if (http_)
      board_.remove_http01(key_);
    else
      board_.remove_tls_alpn01(key_);
  }

 private:
  challenge_board& board_;
  bool http_;
  std::string key_;
};

std::string reason(const problem& p, std::string_view fallback) {
  if (p.detail.empty() && p.type.empty()) return std::string(fallback);
  return problem_text(p);
}

// Brings one authorization to valid.
error authorize(client& c, challenge_board& board, const std::string& url, std::string_view type, const order_timing& t,
                std::stop_token stop, bool& validated) {
  auto a = c.get_authorization(url);
  if (!a) return a.error();
  // Already valid, so there is nothing to answer, and validated is left untouched.
  if (a->status == "valid") return {};
  if (a->status != "pending") return error(errc::order_failed, "authorization for " + a->id.value + " is " + a->status);
  const challenge* ch = find_challenge(*a, type);
  if (!ch) return error(errc::no_usable_challenge, std::string(type) + " not offered for " + a->id.value);
  if (ch->token.empty()) return error(errc::bad_reply, std::string(type) + " challenge without a token");

  std::string ka = key_authorization(ch->token, c.account_key());
  std::shared_ptr<const tls::certified_key> cert;
  if (type == tls_alpn_01) {
    auto made = make_validation_certificate(a->id.value, ka);
    if (!made) return made.error();
    cert = *made;
  }
  // Put up before respond(), since the authority may connect as soon as it is told. It stays
  // through the polling and comes down on whichever return is taken. HTTP-01 answers are looked up
  // by token, TLS-ALPN-01 answers by the name in the handshake.
  posted answer(board, type, type == http_01 ? ch->token : a->id.value, ka, cert);
  // A challenge that is past pending is not triggered again, but its outcome is still awaited with
  // the answer in place.
  if (ch->status == "pending") {
    // Set before the request, which may reach the authority even if its reply is lost. Nothing
    // here sets it back to false, so the caller must initialise it.
    validated = true;
    if (error e = c.respond(ch->url)) return e;
  }
  auto done = poll<authorization>(
      c, t, stop, "authorization", [&] { return c.get_authorization(url); },
      [](const authorization& x) { return x.status != "pending"; });
  if (!done) return done.error();
  if (done->status == "valid") return {};
  const challenge* settled = find_challenge(*done, type);
  // The cause is recorded on the challenge, not on the authorization. Without one, the context
  // reads for example "http-01: authorization invalid".
  problem p = settled ? settled->error : problem{};
  return error(errc::validation_failed, std::string(type) + ": " + reason(p, "authorization " + done->status));
}

error order_invalid(const order& o) { return error(errc::order_failed, reason(o.error, "order invalid")); }

}  // namespace

bool pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies cv and the predicate stays false, so just the time-out or the stop token ends
  // the wait, and a spurious wake-up does not.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

result<tls::certified_key> issue(client& c, challenge_board& board, const std::string& host, std::string_view type,
                                 const order_timing& timing, std::stop_token stop, bool& validated) {
  auto created = c.new_order(host);
  if (!created) return created.error();
  // Plain references, not a structured binding: clang 14 cannot capture one in the lambdas below.
  order& first = created->first;
  const std::string& url = created->second;
  if (first.status == "invalid") return order_invalid(first);
  // Authorizations are handled one after another, and the first that fails ends the order.
  for (const std::string& authz : first.authorizations)
    if (error e = authorize(c, board, authz, type, timing, stop, validated)) return e;

  // The order may still read pending for a moment after its last authorization became valid.
  auto ready = poll<order>(
      c, timing, stop, "order", [&] { return c.get_order(url); }, [](const order& o) { return o.status != "pending"; });
  if (!ready) return ready.error();
  if (ready->status == "invalid") return order_invalid(*ready);

  tls::pkey_ptr key = new_p256_key();
  order current = std::move(*ready);
  // Finalizing may lead to processing or straight to valid, so each step below tests current
  // afresh instead of assuming the one before it ran.
  if (current.status == "ready") {
    auto csr = make_csr(key.get(), host);
    if (!csr) return csr.error();
    auto finalized = c.finalize(current.finalize, *csr);
    if (!finalized) return finalized.error();
    current = std::move(*finalized);
  }
  if (current.status == "processing") {
    auto done = poll<order>(
        c, timing, stop, "order", [&] { return c.get_order(url); },
        [](const order& o) { return o.status != "processing"; });
    if (!done) return done.error();
    current = std::move(*done);
  }
  if (current.status == "invalid") return order_invalid(current);
  if (current.status != "valid") return error(errc::order_failed, "order " + current.status + " after finalize");

  auto pem = c.download(current.certificate);
  if (!pem) return pem.error();
  auto chain = read_chain(*pem);
  if (!chain) return chain.error();
  // The key is given away here, which is why the CSR had to be made from it earlier.
  auto cert = assemble(std::move(key), std::move(*chain));
  if (!cert) return cert.error();
  // A chain that does not fit the host or the present time is reported as an error instead of
  // being handed to the caller.
  if (error e = check_usable(*cert, host, wall_clock::now())) return e;
  return cert;
}

}  // namespace orvi::acme
