/*
 * Talks to the certificate authority over the blocking HTTP client. open() must succeed first,
 * since it loads the directory URLs that the later calls rely on and settles the account URL in
 * kid_. Account, order, challenge and download requests then go through post(), which takes a
 * nonce, signs the payload and sends it. send() hands every reply it receives to keep(), so the
 * nonce from one reply serves the next request and retry_after_ describes the latest reply.
 */
#include "acme/client.hpp"

#include "acme/error.hpp"
#include "acme/jws.hpp"
#include "json/writer.hpp"

namespace orvi::acme {
namespace {

// The authority's own error reply: its problem document as the context.
error refusal(std::string_view what, const net::response& r) {
  // A 503 becomes unavailable and a 403 refused; a 3xx that gets this far also counts as refused.
  problem p = parse_problem(r.body, r.status);
  return error(r.status >= 500 ? errc::unavailable : errc::refused, std::string(what) + ": " + problem_text(p));
}

bool ok_status(unsigned s) { return s >= 200 && s < 300; }

std::string header(const net::header_list& h, std::string_view name) {
  const std::string* v = net::find_header(h, name);
  return v ? *v : std::string();
}

}  // namespace

client::client(net::client& http, std::string directory_url, tls::pkey_ptr account_key, std::string account_url,
               std::stop_token stop)
    : http_(http),
      directory_url_(std::move(directory_url)),
      key_(std::move(account_key)),
      kid_(std::move(account_url)),
      stop_(std::move(stop)) {}

result<net::response> client::send(net::request r) {
  // RFC 8555 section 6.1 asks every client to name itself.
  r.headers.emplace_back("User-Agent", "orvi");
  r.max_body = max_reply;
  auto res = http_.send(std::move(r), stop_);
  // Error replies are kept too: the retry in post() depends on the nonce that a rejection brings.
  if (res) keep(*res);
  return res;
}

void client::keep(const net::response& r) {
  // A reply without a nonce leaves the stored one in place, whereas the wait below is reset by
  // every reply.
  if (std::string n = header(r.headers, "Replay-Nonce"); !n.empty()) nonce_ = std::move(n);
  std::string after = header(r.headers, "Retry-After");
  retry_after_ = after.empty() ? std::nullopt : parse_retry_after(after, std::chrono::system_clock::now());
}

result<std::string> client::fresh_nonce() {
  // The exchange empties nonce_, so that no nonce is signed into two requests.
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  auto r = send({"HEAD", dir_.new_nonce, {}, std::nullopt});
  if (!r) return r.error();
  if (!ok_status(r->status)) return refusal("newNonce", *r);
  // The reply's nonce arrives through keep() inside send(), which is why the field is checked here
  // and not the reply.
  if (nonce_.empty()) return error(errc::bad_reply, "newNonce without Replay-Nonce");
  return std::exchange(nonce_, {});
}

error client::open() {
  auto r = send({"GET", directory_url_, {}, std::nullopt});
  if (!r) return r.error();
  if (!ok_status(r->status)) return refusal("directory", *r);
  auto d = parse_directory(r->body);
  if (!d) return d.error();
  dir_ = std::move(*d);
  if (!kid_.empty()) return {};

  // The directory has to be stored before this call, because post() compares its URL with
  // dir_.new_account to decide how the key is named.
  auto acct = post(dir_.new_account, R"({"termsOfServiceAgreed":true})");
  if (!acct) return acct.error();
  kid_ = header(acct->headers, "Location");
  if (kid_.empty()) return error(errc::bad_reply, "newAccount without Location");
  return {};
}

result<client::reply> client::post(const std::string& url, std::string_view payload, std::string_view accept) {
  // Attempts 0 to 15 may go round again and attempt 16 is the last, so one call sends the request
  // at most 17 times.
  for (int attempt = 0;; ++attempt) {
    // The nonce is part of the signed header, so each attempt needs a new signature and not just a
    // resend.
    auto nonce = fresh_nonce();
    if (!nonce) return nonce.error();
    // newAccount names the key itself; every later request names the account.
    bool by_jwk = url == dir_.new_account;
    auto body = sign_request(key_.get(), by_jwk ? std::string_view() : std::string_view(kid_), *nonce, url, payload);
    if (!body) return body.error();
    net::request req{"POST", url, {{"Content-Type", "application/jose+json"}}, std::move(*body)};
    if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
    auto r = send(std::move(req));
    if (!r) return r.error();
    if (ok_status(r->status)) return reply{r->status, std::move(r->headers), std::move(r->body)};
    if (r->status == 400 && attempt < max_nonce_retries && parse_problem(r->body, r->status).type == bad_nonce_type)
      continue;
    return refusal(url, *r);
  }
}

result<std::pair<order, std::string>> client::new_order(std::string_view host) {
  std::string payload;
  {
    json::object_writer o(payload);
    // The array brackets are written by hand around one object. For orvi.example the payload is
    // {"identifiers":[{"type":"dns","value":"orvi.example"}]}.
    std::string& ids = o.member("identifiers");
    ids += '[';
    {
      json::object_writer id(ids);
      json::write_string(id.member("type"), "dns");
      json::write_string(id.member("value"), host);
    }
    ids += ']';
  }
  auto r = post(dir_.new_order, payload);
  if (!r) return r.error();
  // The order's URL comes in this header and not from the parsed body; without it the order could
  // not be polled.
  std::string url = header(r->headers, "Location");
  if (url.empty()) return error(errc::bad_reply, "newOrder without Location");
  auto o = parse_order(r->body);
  if (!o) return o.error();
  return std::pair(std::move(*o), std::move(url));
}

result<authorization> client::get_authorization(const std::string& url) {
  auto r = post(url, "");
  if (!r) return r.error();
  return parse_authorization(r->body);
}

result<order> client::get_order(const std::string& url) {
  auto r = post(url, "");
  if (!r) return r.error();
  return parse_order(r->body);
}

error client::respond(const std::string& url) {
  // The empty object matters: an empty payload would only read the challenge and not start its
  // validation.
  auto r = post(url, "{}");
  return r ? error() : r.error();
}

result<order> client::finalize(const std::string& url, std::string_view csr_der) {
  std::string payload;
  {
    json::object_writer o(payload);
    json::write_string(o.member("csr"), base64url(csr_der));
  }
  auto r = post(url, payload);
  if (!r) return r.error();
  return parse_order(r->body);
}

result<std::string> client::download(const std::string& url) {
  auto r = post(url, "", "application/pem-certificate-chain");
  if (!r) return r.error();
  return std::move(r->body);
}

}  // namespace orvi::acme
