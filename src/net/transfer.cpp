#include "net/transfer.hpp"

#include "core/text.hpp"
#include "net/engine.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

namespace orvi::net::detail {
namespace {

struct url_deleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

bool is_token(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alnum || extra.find(c) != extra.npos;
  });
}

bool is_field_value(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool has_header(const header_list& h, std::string_view name) { return find_header(h, name) != nullptr; }

// "Get", as in the error texts of other HTTP clients.
std::string operation(std::string_view method) {
  if (method.empty()) return {};
  return method.front() + ascii_lower(method.substr(1));
}

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

#if defined(_WIN32)
// On Windows curl adds the system store; OpenSSL's built-in folders are not used, since they name a
// path of the build machine that anybody could create on the user's. SSL_CERT_FILE and SSL_CERT_DIR
// still add roots when set.
CURLcode use_default_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  bool ok = true;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) ok = X509_STORE_load_file(store, file) == 1;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); ok && dir && *dir) ok = X509_STORE_load_path(store, dir) == 1;
  ERR_clear_error();
  return ok ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}
#else
// Loads the trusted roots as OpenSSL itself finds them, so SSL_CERT_FILE and SSL_CERT_DIR count.
CURLcode use_default_roots(CURL*, void* ssl_ctx, void*) {
  int ok = SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  ERR_clear_error();
  return ok == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}
#endif

// The parts of a URL that choose the route: scheme, host as written, port (or the scheme's default).
struct target {
  std::string scheme, host, port;
};

std::optional<target> parse_target(const std::string& text) {
  std::unique_ptr<CURLU, url_deleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  target t{url_part(url.get(), CURLUPART_SCHEME), url_part(url.get(), CURLUPART_HOST),
           url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if ((t.scheme != "http" && t.scheme != "https") || t.host.empty()) return std::nullopt;
  return t;
}

// Sets options on a handle and remembers whether curl refused any.
class easy_options {
 public:
  explicit easy_options(CURL* h) : h_(h) {}
  template <class T>
  easy_options& set(CURLoption o, T value) {
    ok_ = ok_ && curl_easy_setopt(h_, o, value) == CURLE_OK;
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  CURL* h_;
  bool ok_ = true;
};

// Sets the method, and the body for methods that carry one; body keeps its bytes for curl.
void set_method(easy_options& o, request& r, std::string& body) {
  bool sized = r.body || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") {
    o.set(CURLOPT_NOBODY, 1L);
  } else if (sized) {
    body = r.body ? std::move(*r.body) : std::string();
    o.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size())).set(CURLOPT_POSTFIELDS, body.data());
    if (r.method != "POST") o.set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET") {
    o.set(CURLOPT_HTTPGET, 1L);
  } else {
    o.set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
}

bool append(slist_ptr& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

}  // namespace

result<std::shared_ptr<transfer>> transfer::make(request r, const client_settings& s, const proxy_environment& proxies,
                                                 std::shared_ptr<engine> eng) {
  std::shared_ptr<transfer> t(new transfer());
  t->engine_ = std::move(eng);
  t->deadline_ = clock::now() + s.exchange_timeout;
  t->context_ = operation(r.method) + " \"" + r.url + "\"";
  t->buffer_limit_ = std::max<std::size_t>(s.body_buffer, 1);
  t->max_head_ = s.max_head;
  t->max_body_ = r.max_body;
  t->dial_timeout_ = s.dial_timeout;
  t->tls_timeout_ = s.tls_handshake_timeout;
  error invalid = t->failure(errc::invalid_request);

  std::optional<target> to = parse_target(r.url);
  if (!is_token(r.method) || !to || !t->set_headers(r.headers)) return invalid;
  std::string proxy = proxies.proxy_for(to->scheme, to->host, to->port);
  t->proxied_ = !proxy.empty();
  if (!t->proxied_ && to->port == "443" && to->host == s.public_host)
    t->fallback_route_ = s.public_host + ":443:" + s.fallback_address + ":443";
  t->easy_.reset(curl_easy_init());
  if (!t->easy_ || !t->configure(r, s, proxy)) return invalid;
  return t;
}

bool transfer::set_headers(const header_list& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || !is_field_value(value)) return false;
    bool blank = value.find_first_not_of(" \t") == std::string::npos;
    // curl drops a field written "Name:" with nothing after it; "Name;" sends it empty.
    if (!append(headers_, blank ? name + ";" : name + ": " + value)) return false;
  }
  // curl's own defaults that the caller did not ask for.
  for (const char* name : {"Accept", "Expect", "Content-Type"})
    if (!has_header(headers, name) && !append(headers_, std::string(name) + ":")) return false;
  decoded_ = !has_header(headers, "Accept-Encoding");
  return true;
}

bool transfer::configure(request& r, const client_settings& s, const std::string& proxy) {
  const auto no_file = static_cast<char*>(nullptr);
  easy_options o(easy_.get());
  o.set(CURLOPT_URL, r.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_PATH_AS_IS, 1L)
      .set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS))
      .set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2))
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      // No roots of curl's own: the context callback loads OpenSSL's.
      .set(CURLOPT_CAINFO, no_file)
      .set(CURLOPT_CAPATH, no_file)
      .set(CURLOPT_PROXY_CAINFO, no_file)
      .set(CURLOPT_PROXY_CAPATH, no_file)
      .set(CURLOPT_CA_CACHE_TIMEOUT, 0L)
      .set(CURLOPT_SSL_CTX_FUNCTION, &use_default_roots)
      .set(CURLOPT_TCP_KEEPALIVE, 1L)
      .set(CURLOPT_TCP_KEEPIDLE, long(s.keep_alive.count()))
      .set(CURLOPT_TCP_KEEPINTVL, long(s.keep_alive.count()))
      .set(CURLOPT_MAXAGE_CONN, long(s.idle_timeout.count()))
      // The engine's clock ends each phase; curl's connect limit only backs it up.
      .set(CURLOPT_CONNECTTIMEOUT_MS, long((s.dial_timeout + s.tls_handshake_timeout).count() + 1000))
      // A resolver thread still running when a transfer is dropped is left to finish on its own
      // instead of holding up every other exchange until the lookup returns.
      .set(CURLOPT_QUICK_EXIT, 1L)
      // An empty proxy turns off curl's own reading of the environment.
      .set(CURLOPT_PROXY, proxy.c_str())
      .set(CURLOPT_NOPROXY, "")
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_HTTPHEADER, headers_.get())
      .set(CURLOPT_HEADERFUNCTION, &on_header)
      .set(CURLOPT_HEADERDATA, this)
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, this)
      .set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket)
      .set(CURLOPT_OPENSOCKETDATA, this)
      .set(CURLOPT_PREREQFUNCTION, &on_ready)
      .set(CURLOPT_PREREQDATA, this);
#if defined(_WIN32)
  // On Windows the trusted roots are the system's certificate store, beside any that OpenSSL finds.
  o.set(CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA)).set(CURLOPT_PROXY_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
  // curl inflates each read whole, and gzip inflates up to a thousandfold; what a paused reader has
  // not taken, curl holds. Small reads keep that to a few MiB rather than tens.
  if (decoded_) o.set(CURLOPT_ACCEPT_ENCODING, "gzip").set(CURLOPT_BUFFERSIZE, 4096L);

  set_method(o, r, body_);
  return o.ok();
}

error transfer::failure(errc why) const { return error(make_error_code(why), context_); }

error transfer::wait_head() {
  std::unique_lock lock(mu_);
  bool done = cv_.wait_until(lock, deadline_ + std::chrono::seconds(5), [&] { return head_ready_ || ended_; });
  if (!done) {
    lock.unlock();
    cancel(errc::timed_out);
    lock.lock();
  }
  if (head_ready_) return {};
  return outcome_ ? outcome_ : failure(errc::bad_response);
}

result<std::string> transfer::read() {
  std::unique_lock lock(mu_);
  bool woke = cv_.wait_until(lock, deadline_ + std::chrono::seconds(5), [&] { return !pieces_.empty() || ended_; });
  if (!woke) {
    lock.unlock();
    cancel(errc::timed_out);
    lock.lock();
  }
  if (pieces_.empty()) {
    if (outcome_) return outcome_;
    return std::string();
  }
  std::string piece = std::move(pieces_.front());
  pieces_.pop_front();
  buffered_ -= piece.size();
  bool resume = paused_ && buffered_ <= buffer_limit_ / 2;
  if (resume) paused_ = false;
  lock.unlock();
  if (resume) engine_->resume(shared_from_this());
  return piece;
}

void transfer::end(error e, bool discard) {
  std::lock_guard lock(mu_);
  end_locked(std::move(e), discard);
}

void transfer::end_locked(error e, bool discard) {
  if (ended_) return;
  ended_ = true;
  outcome_ = std::move(e);
  // A cancelled or timed-out exchange fails at once; a broken one still hands out what arrived.
  if (discard) {
    pieces_.clear();
    buffered_ = 0;
  }
  cv_.notify_all();
}

void transfer::cancel(errc why) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
  }
  end(failure(why), true);
  engine_->drop(shared_from_this());
}

void transfer::abort(errc why) { end(failure(why), true); }

bool transfer::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void transfer::begin_attempt(clock::time_point now) {
  attempt_start_ = now;
  sockets_.clear();
  connected_at_.reset();
  ready_ = false;
}

clock::time_point transfer::next_check() const {
  if (ready_) return deadline_;
  clock::time_point phase = connected_at_ ? *connected_at_ + tls_timeout_ : attempt_start_ + dial_timeout_;
  return std::min(deadline_, phase);
}

bool transfer::tcp_connected() const {
  // curl reports no moment between the TCP connection and the TLS handshake, so ask the socket.
  return std::ranges::any_of(sockets_, [](curl_socket_t s) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  });
}

std::optional<errc> transfer::overdue(clock::time_point now) {
  if (now >= deadline_) return errc::timed_out;
  if (ready_) return std::nullopt;
  if (!connected_at_ && tcp_connected()) connected_at_ = now;
  if (connected_at_) {
    if (now >= *connected_at_ + tls_timeout_) return errc::tls_timed_out;
    return std::nullopt;
  }
  if (now < attempt_start_ + dial_timeout_) return std::nullopt;
  return sockets_.empty() ? errc::resolve_timed_out : errc::connect_timed_out;
}

bool transfer::fall_back(CURLcode code, std::optional<errc> timeout) {
  bool lookup_failed = timeout ? *timeout == errc::resolve_timed_out : code == CURLE_COULDNT_RESOLVE_HOST;
  if (!lookup_failed || fallback_route_.empty() || connect_to_) return false;
  if (!append(connect_to_, fallback_route_)) return false;
  return curl_easy_setopt(easy_.get(), CURLOPT_CONNECT_TO, connect_to_.get()) == CURLE_OK;
}

error transfer::describe(CURLcode code) {
  switch (code) {
    case CURLE_OK: return {};
    case CURLE_COULDNT_RESOLVE_HOST: return failure(errc::name_not_resolved);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return failure(errc::proxy_failed);
    case CURLE_COULDNT_CONNECT: {
      if (proxied_) return failure(errc::proxy_failed);
      long os_error = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_error);
      return failure(os_error == ECONNREFUSED ? errc::connection_refused : errc::connect_failed);
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (ready_) return failure(errc::timed_out);
      if (connected_at_ || tcp_connected()) return failure(errc::tls_timed_out);
      return failure(sockets_.empty() ? errc::resolve_timed_out : errc::connect_timed_out);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return failure(errc::certificate_rejected);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CRL_BADFILE: return failure(errc::tls_failed);
    case CURLE_RECV_ERROR:
      // Before the connection is ready a receive error with a proxy is the proxy's refusal of the tunnel.
      if (proxied_ && !ready_) return failure(errc::proxy_failed);
      return failure(errc::connection_lost);
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM: return failure(errc::connection_lost);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL: return failure(errc::bad_response);
    case CURLE_ABORTED_BY_CALLBACK: return failure(errc::canceled);
    default: return error(error_code(code, curl_category()), context_);
  }
}

void transfer::finish(CURLcode code) {
  error e = describe(code);
  if (!e && !parser_.complete()) {
    // A response without a final head cannot be handed out.
    e = failure(errc::bad_response);
  }
  end(std::move(e), false);
}

void transfer::publish_head() {
  response_head h = std::move(parser_.head());
  if (decoded_) {
    const std::string* coding = find_header(h.headers, "Content-Encoding");
    // The caller reads the decoded body, so the coding and the coded length no longer describe it.
    if (coding && !ascii_iequals(*coding, "identity"))
      std::erase_if(h.headers, [](const auto& f) {
        return ascii_iequals(f.first, "Content-Encoding") || ascii_iequals(f.first, "Content-Length");
      });
  }
  std::lock_guard lock(mu_);
  if (ended_) return;
  head_ = std::move(h);
  head_ready_ = true;
  cv_.notify_all();
}

std::size_t transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<transfer*>(self);
  std::size_t len = size * n;
  if (t->parser_.complete()) return len;  // trailers: not kept
  t->head_bytes_ += len;
  if (t->head_bytes_ > t->max_head_) {
    // A short count makes curl end the transfer at once.
    t->end(t->failure(errc::response_too_large), true);
    return 0;
  }
  if (t->parser_.feed(std::string_view(data, len))) t->publish_head();
  return len;
}

std::size_t transfer::on_body(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<transfer*>(self);
  std::size_t len = size * n;
  std::lock_guard lock(t->mu_);
  if (t->ended_) return len;  // the engine drops the handle shortly; nobody reads any more
  if (len > t->max_body_ - t->taken_) {
    // A short count makes curl end the transfer at once, before it decodes any more; the reader
    // still gets the pieces within the cap.
    t->end_locked(t->failure(errc::response_too_large), false);
    return 0;
  }
  if (t->buffered_ >= t->buffer_limit_) {
    // curl keeps this data and offers it again once the reader has caught up.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (len == 0) return 0;
  t->pieces_.emplace_back(data, len);
  t->buffered_ += len;
  t->taken_ += len;
  t->cv_.notify_all();
  return len;
}

curl_socket_t transfer::on_open_socket(void* self, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<transfer*>(self);
#if defined(_WIN32)
  // Windows sockets are not inherited by the child processes the bridge starts.
  curl_socket_t s = ::WSASocketW(a->family, a->socktype, a->protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  curl_socket_t s = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
#endif
  if (s != CURL_SOCKET_BAD) t->sockets_.push_back(s);
  return s;
}

int transfer::on_ready(void* self, char*, char*, int, int) {
  static_cast<transfer*>(self)->ready_ = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace orvi::net::detail
