#include "http/http2.hpp"

#include "http/listener.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <poll.h>

namespace orvi::http {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------
// The application: a few routes behind the security headers, as the TLS front serves them.

struct note {
  std::string text;
};
template <class F>
void describe(note& n, F&& field) {
  field("text", n.text);
}

// Streams its pieces, pausing before each so that the session has to wait for them.
class pieces final : public body_source {
 public:
  pieces(std::vector<std::string> p, bool fail_at_end) : pieces_(std::move(p)), fail_at_end_(fail_at_end) {}
  asio::awaitable<result<std::size_t>> read(std::span<char> buf) override {
    asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
    co_await pause.async_wait(use_tuple);
    if (next_ == pieces_.size()) {
      if (fail_at_end_) co_return error(make_error_code(boost::system::errc::io_error), "source");
      co_return std::size_t{0};
    }
    const std::string& p = pieces_[next_++];
    std::copy(p.begin(), p.end(), buf.begin());
    co_return p.size();
  }

 private:
  std::vector<std::string> pieces_;
  bool fail_at_end_;
  std::size_t next_ = 0;
};

// A large body whose byte at offset i is 'a' + i % 26, produced as fast as it is read; the bytes
// read so far are added to *pulled when it is given.
class pattern final : public body_source {
 public:
  explicit pattern(std::size_t size, std::atomic<std::size_t>* pulled = nullptr) : size_(size), pulled_(pulled) {}
  asio::awaitable<result<std::size_t>> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), size_ - at_);
    for (std::size_t i = 0; i < n; ++i) buf[i] = char('a' + (at_ + i) % 26);
    at_ += n;
    if (pulled_) *pulled_ += n;
    co_return n;
  }

 private:
  std::size_t size_;
  std::atomic<std::size_t>* pulled_;
  std::size_t at_ = 0;
};

std::string pattern_text(std::size_t size) {
  std::string s(size, ' ');
  for (std::size_t i = 0; i < size; ++i) s[i] = char('a' + i % 26);
  return s;
}

// What the handlers let the tests observe.
struct app_state {
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::atomic<int> slow_started{0};
  std::atomic<int> slow_active{0};
  std::atomic<int> slow_gone{0};  // slow handlers that learnt their client had gone
  std::atomic<int> stubborn_active{0};
  std::atomic<int> watch_started{0};  // /watch-late handlers waiting for their body
  std::atomic<int> watch_done{0};
  std::atomic<int> watch_gone{0};      // of those, the ones that asked for client_gone once the client had left
  std::atomic<std::size_t> pulled{0};  // bytes read from the sources of /counted
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

// Routes whose replies are whole bodies: fixed, echoed, decoded and failing.
void add_body_routes(router& r) {
  r.add("GET /hello", [](request&, response& res) -> asio::awaitable<void> {
    res.headers.set(field::content_type, "text/plain; charset=utf-8");
    res.headers.set("X-Thing", "y");
    // Connection-specific fields of HTTP/1.1 that HTTP/2 forbids.
    res.headers.set(field::connection, "close");
    res.headers.set(field::keep_alive, "timeout=5");
    res.headers.set(field::transfer_encoding, "chunked");
    res.headers.set(field::content_length, "999");
    res.set_static_body("hello");
    co_return;
  });
  r.add("GET /status", [](request& req, response& res) -> asio::awaitable<void> {
    res.status = static_cast<unsigned>(std::stoi(req.query));
    res.set_static_body("a body the status forbids");
    co_return;
  });
  r.add("/echo/", [](request& req, response& res) -> asio::awaitable<void> {
    std::string out = req.method_text + "|" + req.path + "|" + req.query + "|" + std::string(req.header(field::host)) +
                      "|" + std::string(req.header(field::cookie)) + "|" + std::string(req.header("x-probe"));
    res.set_body(std::move(out));
    co_return;
  });
  r.add("POST /note", [](request& req, response& res) -> asio::awaitable<void> {
    note n;
    if (!co_await decode(req, res, n, 32)) co_return;
    std::string out;
    {
      json::object_writer o(out);
      json::write_string(o.member("text"), n.text);
    }
    write_json(res, 200, out);
  });
  r.add("POST /size", [](request& req, response& res) -> asio::awaitable<void> {
    auto body = co_await req.body->read(4 << 20);
    if (!body) {
      res.status = 400;
      res.set_static_body("too large");
      co_return;
    }
    res.set_body(std::to_string(body->size()) + (*body == pattern_text(body->size()) ? " pattern" : " other"));
  });
  r.add("GET /throw", [](request&, response&) -> asio::awaitable<void> {
    throw std::runtime_error("handler bug");
    co_return;
  });
}

// Routes whose replies are streamed or shared bodies.
void add_stream_routes(router& r, app_state& state) {
  r.add("GET /stream", [](request& req, response& res) -> asio::awaitable<void> {
    res.headers.set(field::content_type, "text/plain");
    res.stream = std::make_shared<pieces>(std::vector<std::string>{"ab", "cd", "ef"}, req.query == "fail");
    co_return;
  });
  r.add("GET /bigstream", [](request&, response& res) -> asio::awaitable<void> {
    res.stream = std::make_shared<pattern>(3 << 20);
    co_return;
  });
  r.add("GET /counted", [&state](request&, response& res) -> asio::awaitable<void> {
    res.stream = std::make_shared<pattern>(1 << 20, &state.pulled);
    co_return;
  });
  r.add("GET /big", [](request& req, response& res) -> asio::awaitable<void> {
    static const auto all = std::make_shared<const std::string>(pattern_text(32 << 20));
    std::size_t size = req.query.empty() ? std::size_t{1} << 20 : std::stoul(req.query);
    size = std::min(size, all->size());
    res.body = std::string_view(*all).substr(0, size);
    res.owner = all;
    co_return;
  });
}

// Routes that take their time, counting how many run at once.
void add_slow_routes(router& r, app_state& state) {
  r.add("GET /slow", [&state](request& req, response& res) -> asio::awaitable<void> {
    ++state.slow_started;
    ++state.slow_active;
    std::stop_token gone = req.client_gone();
    for (int i = 0; i < 1000 && !gone.stop_requested(); ++i) co_await sleep_for(5ms);
    if (gone.stop_requested()) ++state.slow_gone;
    --state.slow_active;
    res.status = 204;
  });
  // Asks whether its client has gone only after the client has left: the answer must still be yes.
  r.add("POST /watch-late", [&state](request& req, response& res) -> asio::awaitable<void> {
    ++state.watch_started;
    auto body = co_await req.body->read(1 << 20);
    if (!body && req.client_gone().stop_requested()) ++state.watch_gone;
    ++state.watch_done;
    res.status = 204;
  });
  r.add("GET /stubborn", [&state](request&, response& res) -> asio::awaitable<void> {
    ++state.stubborn_active;
    co_await sleep_for(1500ms);
    --state.stubborn_active;
    res.status = 204;
  });
  r.add("GET /together", [&state](request& req, response& res) -> asio::awaitable<void> {
    int want = std::stoi(req.query);
    int now = ++state.in_flight;
    for (int seen = state.peak; seen < now && !state.peak.compare_exchange_weak(seen, now);) {}
    for (int i = 0; i < 1000 && state.peak < want; ++i) co_await sleep_for(5ms);
    --state.in_flight;
    res.set_body(std::to_string(state.peak.load()));
  });
}

handler app(app_state& state) {
  router r;
  add_body_routes(r);
  add_stream_routes(r, state);
  add_slow_routes(r, state);
  return secure(as_handler(std::move(r)));
}

// ---------------------------------------------------------------------------------------------
// The server: HTTP/2 with prior knowledge on a loopback listener, two threads, a strand per
// connection, as the TLS front runs it after the handshake. sndbuf > 0 fixes the send buffer of the
// connections, so that a peer that does not read stalls the server's writes at once.

class test_server {
 public:
  test_server(handler h, http2_limits limits, int sndbuf) : h_(std::move(h)), limits_(limits), sndbuf_(sndbuf) {
    auto l = listen_loopback(ioc_, 0);
    if (!l) throw std::runtime_error(l.error().message());
    acceptor_.emplace(std::move(*l));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~test_server() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  // Sessions whose serve_http2 has returned.
  int ended() const { return ended_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(asio::make_strand(ioc_), use_tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      if (sndbuf_ > 0) socket.set_option(asio::socket_base::send_buffer_size(sndbuf_));
      auto conn = std::make_shared<connection<tcp::socket>>(std::move(socket));
      asio::co_spawn(
          conn->stream().get_executor(),
          [this, conn]() -> asio::awaitable<void> {
            co_await serve_http2(*conn, h_, limits_);
            conn->close();
            ++ended_;
          },
          asio::detached);
    }
  }

  asio::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  handler h_;
  http2_limits limits_;
  int sndbuf_;
  std::uint16_t port_ = 0;
  std::atomic<int> ended_{0};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// The client: nghttp2's client session over a non-blocking socket, pumped by poll with a timeout.

// A connected loopback socket; rcvbuf > 0 shrinks its receive buffer first.
tcp::socket dial(asio::io_context& ioc, std::uint16_t port, int rcvbuf = 0) {
  tcp::socket s(ioc);
  s.open(tcp::v4());
  if (rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  s.set_option(tcp::no_delay(true));
  s.non_blocking(true);
  return s;
}

using header_list = std::vector<std::pair<std::string, std::string>>;

header_list request_headers(std::string method, std::string path) {
  return {
      {":method", std::move(method)}, {":scheme", "https"}, {":authority", "orvi.example"}, {":path", std::move(path)}};
}

struct reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  bool end_stream = false;    // the server ended the stream normally
  bool closed = false;        // the stream is closed, by either side
  std::uint32_t reset = 0;    // the code of a RST_STREAM from the server
  bool request_sent = false;  // the client sent END_STREAM

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct client_options {
  std::int32_t initial_window = 65535;
  bool manual_window = false;  // never give window back: the server stalls on this client
  bool pad = false;            // send request bodies 16 bytes a frame, each padded as far as it goes
};

class h2_client {
 public:
  h2_client(std::uint16_t port, client_options opt = {}) : socket_(dial(ioc_, port)), opt_(opt) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> owner(
        cbs, nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    if (opt.pad) nghttp2_session_callbacks_set_select_padding_callback(cbs, select_padding);
    nghttp2_option* o = nullptr;
    nghttp2_option_new(&o);
    std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> o_owner(o, nghttp2_option_del);
    if (opt.manual_window) nghttp2_option_set_no_auto_window_update(o, 1);
    nghttp2_session* s = nullptr;
    nghttp2_session_client_new2(&s, cbs, this, o);
    session_.reset(s);
    nghttp2_settings_entry iv{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(opt.initial_window)};
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, &iv, 1);
  }

  // Submits a request; a body is sent whole, or without its end when hold_open is set.
  std::int32_t request(const header_list& headers, std::optional<std::string> body = {}, bool hold_open = false) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : headers) {
      nva.push_back({(std::uint8_t*)n.data(), (std::uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto src = std::make_unique<upload>();
    nghttp2_data_provider prd{};
    if (body) {
      src->data = std::move(*body);
      src->hold_open = hold_open;
      prd.source.ptr = src.get();
      prd.read_callback = read_upload;
    }
    nghttp2_data_provider* provider = body ? &prd : nullptr;
    std::int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva.data(), nva.size(), provider, nullptr);
    if (id > 0) uploads_[id] = std::move(src);
    return id;
  }
  std::int32_t get(const std::string& path) { return request(request_headers("GET", path)); }

  // Sends a request's frames now, so that a RST_STREAM submitted next follows them on the wire.
  void flush() {
    fill();
    for (int i = 0; i < 1000 && !out_.empty(); ++i) pump(10ms);
  }
  void cancel(std::int32_t id) { nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Exchanges frames until done() holds or the time is up; returns done().
  bool run(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    auto until = clock::now() + timeout;
    for (;;) {
      fill();
      if (done()) return true;
      if ((eof_ && out_.empty()) || clock::now() >= until) return done();
      pump(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()));
    }
  }
  bool wait_closed(std::int32_t id, std::chrono::milliseconds timeout = 5000ms) {
    return run([&] { return replies_[id].closed; }, timeout);
  }
  // The connection ends: the server closed it (after a GOAWAY or not).
  bool wait_eof(std::chrono::milliseconds timeout = 5000ms) {
    return run([&] { return eof_; }, timeout);
  }

  reply& operator[](std::int32_t id) { return replies_[id]; }
  std::optional<std::uint32_t> goaway() const { return goaway_; }
  bool eof() const { return eof_; }

 private:
  struct upload {
    std::string data;
    std::size_t at = 0;
    bool hold_open = false;
  };

  void fill() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n <= 0) return;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // One round of poll: writes what the socket takes, reads what is there.
  void pump(std::chrono::milliseconds timeout) {
    pollfd p{socket_.native_handle(), short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 50))) <= 0) return;
    error_code ec;
    if (p.revents & POLLOUT) {
      std::size_t n = socket_.write_some(asio::buffer(out_), ec);
      if (!ec) out_.erase(0, n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      std::array<std::uint8_t, 65536> buf;
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) return;
      if (ec) {
        eof_ = true;
        out_.clear();
        return;
      }
      if (nghttp2_session_mem_recv(session_.get(), buf.data(), n) < 0) eof_ = true;
    }
  }

  static h2_client& self(void* p) { return *static_cast<h2_client*>(p); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    reply& r = self(p).replies_[frame->hd.stream_id];
    if (n == ":status") r.status = std::stoi(v);
    r.headers.emplace(n, v);
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* p) {
    self(p).replies_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    auto& c = self(p);
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = frame->goaway.error_code;
    if (frame->hd.type == NGHTTP2_RST_STREAM) c.replies_[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c.replies_[frame->hd.stream_id].end_stream = true;
    }
    return 0;
  }
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      self(p).replies_[frame->hd.stream_id].request_sent = true;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
    self(p).replies_[id].closed = true;
    return 0;
  }
  static ssize_t select_padding(nghttp2_session*, const nghttp2_frame* frame, std::size_t max_payloadlen, void*) {
    return static_cast<ssize_t>(std::min(max_payloadlen, frame->hd.length + 256));  // 255 and the length byte
  }
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* p) {
    auto& u = *static_cast<upload*>(source->ptr);
    if (self(p).opt_.pad) length = std::min<std::size_t>(length, 16);
    std::size_t n = std::min(length, u.data.size() - u.at);
    std::memcpy(buf, u.data.data() + u.at, n);
    u.at += n;
    if (u.at < u.data.size()) return static_cast<ssize_t>(n);
    if (u.hold_open && n == 0) return NGHTTP2_ERR_DEFERRED;
    if (u.hold_open) return static_cast<ssize_t>(n);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  client_options opt_;
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> session_{nullptr, nghttp2_session_del};
  std::string out_;
  bool eof_ = false;
  std::optional<std::uint32_t> goaway_;
  std::map<std::int32_t, reply> replies_;
  std::map<std::int32_t, std::unique_ptr<upload>> uploads_;
};

// ---------------------------------------------------------------------------------------------
// Raw frames, for what no well-behaved client library sends.

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  std::size_t n = payload.size();
  f += char(n >> 16);
  f += char(n >> 8);
  f += char(n);
  f += char(type);
  f += char(flags);
  f += char(stream >> 24);
  f += char(stream >> 16);
  f += char(stream >> 8);
  f += char(stream);
  f += payload;
  return f;
}

std::string u32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// HPACK without the dynamic table: GET, http, the :path given, :authority "orvi.example".
std::string get_block(std::string_view path) {
  std::string b = "\x82\x86";
  b += '\x04';  // :path, literal without indexing
  b += char(path.size());
  b += path;
  b += "\x01\x0corvi.example";  // :authority, literal without indexing
  return b;
}

struct raw_frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

class raw_peer {
 public:
  explicit raw_peer(std::uint16_t port, int rcvbuf = 0) : socket_(dial(ioc_, port, rcvbuf)) {}

  void send(std::string_view bytes) {
    for (int i = 0; i < 2000 && !bytes.empty(); ++i) {
      error_code ec;
      std::size_t n = socket_.write_some(asio::buffer(bytes), ec);
      if (ec && ec != asio::error::would_block) return;
      bytes.remove_prefix(n);
      if (!bytes.empty()) {
        pollfd p{socket_.native_handle(), POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
  }

  // Waits until the server's bytes waiting in this peer's receive buffer stop growing for steady:
  // the server's writes have stalled on the full socket. False if that does not happen in time.
  bool wait_stalled(std::chrono::milliseconds steady, std::chrono::milliseconds timeout) {
    auto until = clock::now() + timeout;
    std::size_t seen = 0;
    auto since = clock::now();
    while (clock::now() < until) {
      error_code ec;
      std::size_t now = socket_.available(ec);
      if (ec) return false;
      if (now != seen) {
        seen = now;
        since = clock::now();
      } else if (seen > 0 && clock::now() - since >= steady) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The next frame from the server, or nothing at the end of the connection or of the time.
  std::optional<raw_frame> next(std::chrono::milliseconds timeout = 3000ms) {
    auto until = clock::now() + timeout;
    while (buf_.size() < 9 || buf_.size() < 9 + length()) {
      if (!fetch(until)) return std::nullopt;
    }
    raw_frame f;
    f.type = std::uint8_t(buf_[3]);
    f.flags = std::uint8_t(buf_[4]);
    f.stream = (std::uint32_t(std::uint8_t(buf_[5])) << 24 | std::uint32_t(std::uint8_t(buf_[6])) << 16 |
                std::uint32_t(std::uint8_t(buf_[7])) << 8 | std::uint8_t(buf_[8])) &
               0x7fffffff;
    f.payload = buf_.substr(9, length());
    buf_.erase(0, 9 + length());
    return f;
  }

  // Reads frames until one of the type on the stream arrives; nothing at the end.
  std::optional<raw_frame> find(std::uint8_t type, std::uint32_t stream, std::chrono::milliseconds timeout = 3000ms) {
    auto until = clock::now() + timeout;
    while (clock::now() < until) {
      auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()));
      if (!f) return std::nullopt;
      if (f->type == type && f->stream == stream) return f;
    }
    return std::nullopt;
  }

  // Reads and drops everything until the server closes; false if it does not within the time.
  bool closes_within(std::chrono::milliseconds timeout, std::size_t* total = nullptr) {
    auto until = clock::now() + timeout;
    while (!eof_) {
      if (!fetch(until) && !eof_) return false;
      if (total) *total += buf_.size();
      buf_.clear();
    }
    return true;
  }

  // Reads and drops what arrives until done() holds; false if it does not within the time.
  bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto until = clock::now() + timeout;
    while (!done() && clock::now() < until) {
      fetch(std::min(until, clock::now() + 20ms));
      buf_.clear();
    }
    return done();
  }

  bool eof() const { return eof_; }

 private:
  std::size_t length() const {
    return std::size_t(std::uint8_t(buf_[0])) << 16 | std::size_t(std::uint8_t(buf_[1])) << 8 | std::uint8_t(buf_[2]);
  }
  bool fetch(clock::time_point until) {
    while (!eof_ && clock::now() < until) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char tmp[65536];
      error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(tmp), ec);
      if (ec == asio::error::would_block) continue;
      if (ec) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, n);
      return true;
    }
    return false;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  std::string buf_;
  bool eof_ = false;
};

std::uint32_t goaway_code(const raw_frame& f) {
  return std::uint32_t(std::uint8_t(f.payload[4])) << 24 | std::uint32_t(std::uint8_t(f.payload[5])) << 16 |
         std::uint32_t(std::uint8_t(f.payload[6])) << 8 | std::uint8_t(f.payload[7]);
}

// ---------------------------------------------------------------------------------------------

class Http2 : public ::testing::Test {
 protected:
  void serve(http2_limits limits = {}, int sndbuf = 0) { server_.emplace(app(state_), limits, sndbuf); }
  std::uint16_t port() const { return server_->port(); }

  app_state state_;
  std::optional<test_server> server_;
};

TEST_F(Http2, StatusHeadersAndBodies) {
  serve();
  struct {
    const char* name;
    std::string method, path;
    int status;
    const char* length;  // nullptr: no content-length
    std::string body;
  } cases[] = {
      {"GET", "GET", "/hello", 200, "5", "hello"},
      {"HEAD keeps the length, sends no body", "HEAD", "/hello", 200, "5", ""},
      {"304 has neither", "GET", "/status?304", 304, nullptr, ""},
      {"204 has neither", "GET", "/status?204", 204, nullptr, ""},
      {"router's 404", "GET", "/nowhere", 404, "19", "404 page not found\n"},
  };
  h2_client c(port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto id = c.request(request_headers(k.method, k.path));
    ASSERT_TRUE(c.wait_closed(id));
    const reply& r = c[id];
    EXPECT_EQ(r.status, k.status);
    EXPECT_TRUE(r.end_stream);
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.headers.count("content-length"), k.length ? 1u : 0u);
    if (k.length) {
      EXPECT_EQ(r.header("content-length"), k.length);
    }
    EXPECT_EQ(r.headers.count("date"), 1u);
    EXPECT_TRUE(r.header("date").ends_with(" GMT")) << r.header("date");
    EXPECT_EQ(r.header("cache-control"), "no-store");  // the security headers, in lower case
  }
  auto id = c.get("/hello");
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c[id].header("x-thing"), "y");
  EXPECT_EQ(c[id].header("content-type"), "text/plain; charset=utf-8");
  for (const char* banned : {"connection", "keep-alive", "transfer-encoding"}) {
    EXPECT_EQ(c[id].headers.count(banned), 0u) << banned;
  }
  EXPECT_FALSE(c.goaway());
}

TEST_F(Http2, RequestLineAndFieldsAsHttp1SeesThem) {
  serve();
  struct {
    const char* name;
    header_list headers;
    std::string want;  // method|path|query|host|cookie|x-probe
  } cases[] = {
      {"path decoded, query raw", request_headers("GET", "/echo/a%20b?x=1&y=%41"),
       "GET|/echo/a b|x=1&y=%41|orvi.example||"},
      {"authority becomes Host",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "orvi.example:443"}, {":path", "/echo/"}},
       "GET|/echo/||orvi.example:443||"},
      {"host that repeats the authority",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a.example:443"},
        {":path", "/echo/"},
        {"host", "A.example:443"}},
       "GET|/echo/||a.example:443||"},
      {"IP literal",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "[::1]:8443"}, {":path", "/echo/"}},
       "GET|/echo/||[::1]:8443||"},
      {"host alone",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/echo/"}, {"host", "c.example"}},
       "GET|/echo/||c.example||"},
      {"cookie crumbs joined",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "h"},
        {":path", "/echo/"},
        {"cookie", "a=1"},
        {"cookie", "b=2"}},
       "GET|/echo/||h|a=1; b=2|"},
      {"method without a verb, fields kept",
       {{":method", "PROPFIND"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/echo/x"}, {"x-probe", "p"}},
       "PROPFIND|/echo/x||h||p"},
  };
  h2_client c(port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto id = c.request(k.headers);
    ASSERT_TRUE(c.wait_closed(id));
    EXPECT_EQ(c[id].status, 200);
    EXPECT_EQ(c[id].body, k.want);
  }
}

struct malformed_case {
  const char* name;
  header_list headers;
  int status;  // 0: reset instead
  std::uint32_t reset;
};

std::vector<malformed_case> malformed_cases() {
  return {
      {"no :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}}, 0, NGHTTP2_PROTOCOL_ERROR},
      {"path not rooted",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "echo"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {"neither authority nor host",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/echo/"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {"connection-specific field",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/echo/"}, {"connection", "close"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {"two :authority",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":authority", "h"}, {":path", "/echo/"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {"host differs from :authority",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "a.example"},
        {":path", "/echo/"},
        {"host", "b.example"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {"two hosts",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/echo/"}, {"host", "h"}, {"host", "h"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {":authority not host[:port]",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a/b"}, {":path", "/echo/"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {":authority with user information",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "u@h"}, {":path", "/echo/"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {":authority outside ASCII",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "ex\xc3\xa4mple.com"}, {":path", "/echo/"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {"port not a number",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h:44x"}, {":path", "/echo/"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {"host alone not host[:port]",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/echo/"}, {"host", "a/b"}},
       0,
       NGHTTP2_PROTOCOL_ERROR},
      {"bad escape", request_headers("GET", "/echo/%zz"), 400, 0},
      {"CONNECT", {{":method", "CONNECT"}, {":authority", "orvi.example:443"}}, 400, 0},
  };
}

TEST_F(Http2, MalformedRequestsAreRefusedAndTheConnectionGoesOn) {
  serve();
  h2_client c(port());
  for (const auto& k : malformed_cases()) {
    SCOPED_TRACE(k.name);
    auto id = c.request(k.headers);
    ASSERT_TRUE(c.wait_closed(id));
    EXPECT_EQ(c[id].status, k.status);
    EXPECT_EQ(c[id].reset, k.reset);
    if (k.status == 400) {
      EXPECT_EQ(c[id].body, "400 Bad Request");
    }
  }
  auto id = c.get("/hello");
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c[id].status, 200);
  EXPECT_FALSE(c.goaway());
}

TEST_F(Http2, RequestBodies) {
  serve();
  const std::string bad = std::string("{\"error\":\"") + std::string(bad_body_message) + "\"}\n";
  const std::string big = pattern_text(3 << 20);
  struct {
    const char* name;
    std::string path, body;
    bool pad;
    int status;
    std::string want;
  } cases[] = {
      {"decoded", "/note", R"({"text":"hi"})", false, 200, "{\"text\":\"hi\"}\n"},
      {"over decode's limit", "/note", R"({"text":"0123456789012345678901234567"})", false, 400, bad},
      // Larger than the stream and the initial windows: the server must give window back as it reads.
      {"many windows", "/size", big, false, 200, "3145728 pattern"},
      // Padding counts against the windows too: 8192 frames carry 2 MiB of it, twice the stream's.
      {"padded frames", "/size", pattern_text(128 << 10), true, 200, "131072 pattern"},
      {"over the reader's limit", "/size", std::string(5 << 20, 'x'), false, 400, "too large"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h2_client c(port(), {.pad = k.pad});
    auto id = c.request(request_headers("POST", k.path), k.body);
    ASSERT_TRUE(c.wait_closed(id, 10000ms));
    EXPECT_EQ(c[id].status, k.status);
    EXPECT_EQ(c[id].body, k.want);
    // The connection stays usable, its window included.
    auto next = c.request(request_headers("POST", "/size"), std::string(100000, 'y'));
    ASSERT_TRUE(c.wait_closed(next));
    EXPECT_EQ(c[next].body, "100000 other");
  }
}

TEST_F(Http2, BodyOverLimitEndsTheStreamAfterTheResponse) {
  serve();
  h2_client c(port());
  // A body the client never finishes: the reply comes, then the stream is reset, not left open.
  auto id = c.request(request_headers("POST", "/note"), std::string(100, 'x'), true);
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c[id].status, 400);
  EXPECT_TRUE(c[id].end_stream);
  EXPECT_FALSE(c[id].request_sent);
  auto next = c.get("/hello");
  ASSERT_TRUE(c.wait_closed(next));
  EXPECT_EQ(c[next].status, 200);
}

TEST_F(Http2, StreamedBodies) {
  serve();
  h2_client c(port());
  auto ok = c.get("/stream");
  auto large = c.get("/bigstream");  // beyond the client's windows: the pump must wait and resume
  auto head = c.request(request_headers("HEAD", "/stream"));
  auto broken = c.get("/stream?fail");
  ASSERT_TRUE(c.run([&] { return c[ok].closed && c[large].closed && c[head].closed && c[broken].closed; }, 10000ms));

  EXPECT_EQ(c[ok].status, 200);
  EXPECT_EQ(c[ok].body, "abcdef");
  EXPECT_TRUE(c[ok].end_stream);
  EXPECT_EQ(c[ok].headers.count("content-length"), 0u);

  EXPECT_TRUE(c[large].end_stream);
  EXPECT_TRUE(c[large].body == pattern_text(3 << 20)) << c[large].body.size();

  EXPECT_EQ(c[head].status, 200);
  EXPECT_EQ(c[head].body, "");
  EXPECT_TRUE(c[head].end_stream);

  // A source that fails resets the stream: the client must not take the cut body for complete.
  EXPECT_EQ(c[broken].status, 200);
  EXPECT_FALSE(c[broken].end_stream);
  EXPECT_EQ(c[broken].reset, std::uint32_t(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(c[broken].body, "abcdef");
  EXPECT_FALSE(c.goaway());
}

TEST_F(Http2, StreamsRunConcurrently) {
  serve();
  h2_client c(port());
  // Each handler waits until it has seen all 100 under way at once; served one by one, they would
  // time out with a smaller peak.
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(c.get("/together?100"));
  auto all_closed = [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return c[id].closed; }); };
  ASSERT_TRUE(c.run(all_closed, 10000ms));
  for (auto id : ids) {
    EXPECT_EQ(c[id].status, 200);
    EXPECT_EQ(c[id].body, "100");
  }
}

TEST_F(Http2, HandlerThatThrowsResetsItsStreamOnly) {
  serve();
  h2_client c(port());
  auto bad = c.get("/throw");
  auto good = c.get("/hello");
  ASSERT_TRUE(c.run([&] { return c[bad].closed && c[good].closed; }));
  EXPECT_EQ(c[bad].reset, std::uint32_t(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(c[bad].status, 0);
  EXPECT_EQ(c[good].status, 200);
  auto again = c.get("/hello");
  ASSERT_TRUE(c.wait_closed(again));
  EXPECT_EQ(c[again].status, 200);
}

TEST_F(Http2, HeaderListLimit) {
  http2_limits limits;
  limits.max_header_list = 16384;
  serve(limits);
  auto with_fields = [](int count) {
    auto h = request_headers("GET", "/hello");
    for (int i = 0; i < count; ++i) h.emplace_back("x-f" + std::to_string(i), std::string(1000, 'v'));
    return h;
  };
  h2_client c(port());
  // Each field counts 1000 + its name + 32; 15 of them fit in 16384 with the pseudo-header fields.
  auto fits = c.request(with_fields(15));
  auto over = c.request(with_fields(17));  // more than one frame: HEADERS and CONTINUATION
  ASSERT_TRUE(c.run([&] { return c[fits].closed && c[over].closed; }));
  EXPECT_EQ(c[fits].status, 200);
  EXPECT_EQ(c[over].status, 431);
  EXPECT_EQ(c[over].body, "431 Request Header Fields Too Large");
  auto next = c.get("/hello");
  ASSERT_TRUE(c.wait_closed(next));
  EXPECT_EQ(c[next].status, 200);
}

// Requests whose handlers run hold their header fields; past the connection's budget a request is
// refused, and a handler that returns gives its share back.
TEST_F(Http2, HeaderFieldsHeldByAConnection) {
  http2_limits limits;
  limits.max_held_headers = 16384;
  serve(limits);
  auto with_fields = [](std::string path) {
    auto h = request_headers("GET", std::move(path));
    for (int i = 0; i < 5; ++i) h.emplace_back("x-f" + std::to_string(i), std::string(1000, 'v'));
    return h;
  };
  h2_client c(port());
  std::vector<std::int32_t> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(c.request(with_fields("/stubborn")));
    c.flush();
  }
  ASSERT_TRUE(c.run([&] { return state_.stubborn_active == 3; }));
  // Three running handlers hold 16098 bytes; a fourth request would take it past 16384.
  auto refused = c.request(with_fields("/hello"));
  ASSERT_TRUE(c.wait_closed(refused));
  EXPECT_EQ(c[refused].reset, std::uint32_t(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(c[refused].status, 0);
  auto small = c.get("/hello");  // within what is left
  ASSERT_TRUE(c.wait_closed(small));
  EXPECT_EQ(c[small].status, 200);
  auto all_closed = [&] { return std::all_of(held.begin(), held.end(), [&](auto id) { return c[id].closed; }); };
  ASSERT_TRUE(c.run(all_closed, 5000ms));
  for (auto id : held) EXPECT_EQ(c[id].status, 204);
  // Handlers that have returned hold nothing, though their responses wait for a window.
  h2_client shut(port(), {.initial_window = 0, .manual_window = true});
  std::vector<std::int32_t> waiting;
  for (int i = 0; i < 12; ++i) {
    auto id = shut.request(with_fields("/hello"));
    ASSERT_TRUE(shut.run([&] { return shut[id].status != 0 || shut[id].closed; }));
    EXPECT_EQ(shut[id].status, 200);
    waiting.push_back(id);
  }
  for (auto id : waiting) EXPECT_FALSE(shut[id].closed);
  EXPECT_FALSE(shut.goaway());
}

// A streamed body is read from its source as the client's windows take it: a shut window leaves
// it unread, a small one pulls no more than it takes.
TEST_F(Http2, StreamedBodyWaitsForTheWindow) {
  serve();
  struct {
    const char* name;
    std::int32_t window;
    int streams;
  } cases[] = {
      {"shut", 0, 20},
      {"1 KiB", 1024, 20},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    state_.pulled = 0;
    h2_client c(port(), {.initial_window = k.window, .manual_window = true});
    std::vector<std::int32_t> ids;
    for (int i = 0; i < k.streams; ++i) ids.push_back(c.get("/counted"));
    auto all_started = [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return c[id].status != 0; }); };
    ASSERT_TRUE(c.run(all_started));
    auto bodies = [&] {
      std::size_t n = 0;
      for (auto id : ids) n += c[id].body.size();
      return n;
    };
    std::size_t want = std::size_t(k.window) * k.streams;
    c.run([&] { return bodies() == want; }, 500ms);
    c.run([] { return false; }, 200ms);  // the server has time to pull more, if it would
    EXPECT_EQ(bodies(), want);
    EXPECT_EQ(state_.pulled, want);
  }
}

TEST_F(Http2, ContinuationFrames) {
  serve();
  struct {
    const char* name;
    int continuations;
    bool ended;  // the last one carries END_HEADERS
    bool served;
  } cases[] = {
      {"64 continuations", 64, true, true},
      {"65 continuations", 65, true, false},
      {"a flood without end", 10000, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    raw_peer p(port());
    std::string out(preface);
    out += frame(NGHTTP2_SETTINGS, 0, 0, "");
    out += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, get_block("/hello"));
    for (int i = 1; i <= k.continuations; ++i) {
      bool last = k.ended && i == k.continuations;
      out += frame(NGHTTP2_CONTINUATION, last ? std::uint8_t(NGHTTP2_FLAG_END_HEADERS) : std::uint8_t(0), 1, "");
    }
    p.send(out);
    if (k.served) {
      auto data = p.find(NGHTTP2_DATA, 1);
      ASSERT_TRUE(data);
      EXPECT_EQ(data->payload, "hello");
      continue;
    }
    auto away = p.find(NGHTTP2_GOAWAY, 0);
    ASSERT_TRUE(away);
    EXPECT_EQ(goaway_code(*away), std::uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_TRUE(p.closes_within(3000ms));
  }
}

TEST_F(Http2, RapidResetClosesTheAttackerOnly) {
  serve();
  h2_client attacker(port());
  for (int i = 0; i < 300; ++i) {
    auto id = attacker.get("/slow");
    attacker.flush();
    attacker.cancel(id);
  }
  ASSERT_TRUE(attacker.wait_eof());
  ASSERT_TRUE(attacker.goaway());
  EXPECT_EQ(*attacker.goaway(), std::uint32_t(NGHTTP2_ENHANCE_YOUR_CALM));

  h2_client other(port());
  auto id = other.get("/hello");
  ASSERT_TRUE(other.wait_closed(id));
  EXPECT_EQ(other[id].status, 200);

  // The handlers that had started learnt that their client was gone and ended early; the
  // attacker's session has wound down.
  auto until = clock::now() + 3s;
  while ((state_.slow_active > 0 || server_->ended() < 1) && clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state_.slow_active, 0);
  EXPECT_EQ(server_->ended(), 1);
}

TEST_F(Http2, CancellingWithinTheBudgetKeepsTheConnection) {
  serve();
  h2_client c(port());
  for (int i = 0; i < 150; ++i) {
    auto id = c.get("/slow");
    c.flush();
    c.cancel(id);
  }
  auto id = c.get("/hello");
  ASSERT_TRUE(c.wait_closed(id));
  EXPECT_EQ(c[id].status, 200);
  EXPECT_FALSE(c.goaway());
  // Cancelled handlers hear of it through client_gone.
  auto until = clock::now() + 3s;
  while (state_.slow_active > 0 && clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state_.slow_active, 0);
}

TEST_F(Http2, ClientGoneHoldsForAHandlerThatAsksAfterTheReset) {
  serve();
  h2_client c(port());
  auto id = c.request(request_headers("POST", "/watch-late"), "abc", true);
  c.flush();
  auto until = clock::now() + 3s;
  while (state_.watch_started == 0 && clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state_.watch_started, 1);
  c.cancel(id);
  c.flush();
  until = clock::now() + 3s;
  while (state_.watch_done == 0 && clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state_.watch_gone, 1);
}

TEST_F(Http2, HandlersOfResetStreamsStillCount) {
  http2_limits limits;
  limits.max_concurrent_streams = 4;
  serve(limits);
  h2_client c(port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(c.get("/stubborn"));
  c.flush();
  ASSERT_TRUE(c.run([&] { return state_.stubborn_active == 4; }));
  for (auto id : ids) c.cancel(id);
  c.flush();
  // Their streams are closed, but their handlers run on: a fifth request is refused, not queued.
  auto refused = c.get("/hello");
  ASSERT_TRUE(c.wait_closed(refused));
  EXPECT_EQ(c[refused].reset, std::uint32_t(NGHTTP2_REFUSED_STREAM));
  ASSERT_TRUE(c.run([&] { return state_.stubborn_active == 0; }, 5000ms));
  auto later = c.get("/hello");
  ASSERT_TRUE(c.wait_closed(later));
  EXPECT_EQ(c[later].status, 200);
}

// The opening of a connection that takes a response far larger than its socket buffers and reads
// none of it.
std::string greedy_request(std::string_view path) {
  std::string settings = std::string("\x00\x04", 2) + u32(0x7fffffff);  // SETTINGS_INITIAL_WINDOW_SIZE
  return std::string(preface) + frame(NGHTTP2_SETTINGS, 0, 0, settings) +
         frame(NGHTTP2_WINDOW_UPDATE, 0, 0, u32(0x7fffffff - 65535)) +
         frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, get_block(path));
}

std::string slow_request(std::uint32_t stream) {
  return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream, get_block("/slow"));
}

TEST_F(Http2, PeerThatDoesNotReadIsNotRead) {
  serve({}, 4096);
  raw_peer p(port(), 4096);
  p.send(greedy_request("/big?33554432"));
  ASSERT_TRUE(p.wait_stalled(300ms, 10s));  // the server's write stalls on the full socket
  // Each request would be read at once, were the server reading. It reads once for each write
  // the peer lets complete: the read under way when the output piled up, and another when the
  // kernel lets a little through, which it does now and then.
  for (std::uint32_t stream : {3, 5, 7, 9, 11, 13}) {
    p.send(slow_request(stream));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(state_.slow_started, 3);
  // Once the peer takes its response, the server reads the rest.
  EXPECT_TRUE(p.drain_until([&] { return state_.slow_started == 6; }, 5000ms));
}

// Time limits, shortened to a second each.
class Http2Limits : public Http2 {
 protected:
  void SetUp() override {
    http2_limits limits;
    limits.read_header = limits.read = limits.write = limits.idle = 1s;
    serve(limits, 65536);
  }
};

TEST_F(Http2Limits, IdleConnectionGetsGoawayAndCloses) {
  h2_client c(port());
  auto id = c.get("/hello");
  ASSERT_TRUE(c.wait_closed(id));
  auto start = clock::now();
  ASSERT_TRUE(c.wait_eof(4000ms));
  EXPECT_GE(clock::now() - start, 800ms);
  ASSERT_TRUE(c.goaway());
  EXPECT_EQ(*c.goaway(), std::uint32_t(NGHTTP2_NO_ERROR));
}

TEST_F(Http2Limits, StalledHeaderBlockClosesTheConnection) {
  raw_peer p(port());
  p.send(std::string(preface) + frame(NGHTTP2_SETTINGS, 0, 0, "") + frame(NGHTTP2_HEADERS, 0, 1, get_block("/hello")));
  auto start = clock::now();
  EXPECT_TRUE(p.closes_within(4000ms));
  EXPECT_GE(clock::now() - start, 800ms);
}

TEST_F(Http2Limits, StalledRequestAndResponseAreReset) {
  h2_client c(port(), {.initial_window = 1024, .manual_window = true});
  // A body that never ends, and a response the client never makes room for.
  auto upload = c.request(request_headers("POST", "/size"), "abc", true);
  auto download = c.get("/big");
  ASSERT_TRUE(c.run([&] { return c[upload].closed && c[download].closed; }, 4000ms));
  EXPECT_EQ(c[upload].reset, std::uint32_t(NGHTTP2_CANCEL));
  EXPECT_EQ(c[download].reset, std::uint32_t(NGHTTP2_CANCEL));
  EXPECT_EQ(c[download].body.size(), 1024u);
  EXPECT_FALSE(c.eof());
}

TEST_F(Http2Limits, PeerThatDoesNotReadIsCut) {
  raw_peer p(port(), 16384);
  p.send(greedy_request("/big?33554432"));
  std::this_thread::sleep_for(3s);  // reads nothing while the server writes
  std::size_t total = 0;
  EXPECT_TRUE(p.closes_within(5000ms, &total));
  EXPECT_LT(total, std::size_t{32} << 20);
}

}  // namespace
}  // namespace orvi::http
