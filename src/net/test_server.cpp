/*
 * Accepts loopback connections on one thread and serves each on a thread of its own. accept_loop
 * hands a new socket to serve, which does the TLS handshake if there is one, then reads a request,
 * records it and calls the handler, over and over until one of them ends the connection. The loops
 * wait in short polls so that they soon notice stopping_ or a passed deadline. The request log,
 * the open sockets and the worker list are shared between threads under mu_.
 */
#include "net/test_server.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvi::net::testing {
namespace {

using clock = std::chrono::steady_clock;
// Longest single wait in the polling loops, and so roughly how long they take to notice stopping_.
constexpr auto tick = std::chrono::milliseconds(100);
// No single test exchange lasts this long; it bounds every loop of the server.
constexpr auto patience_limit = std::chrono::seconds(60);

// Also true when poll reports an error or hang-up, so the read or write that follows meets it. A
// timeout and a failed poll both give false.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, int(limit.count())) > 0;
}

struct ssl_deleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};

}  // namespace

std::string reply(unsigned status, std::string_view reason, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

long test_server::connection::read_some(char* buf, std::size_t len) {
  // OpenSSL may already hold decrypted bytes that poll cannot see on the socket; without
  // SSL_pending this would wait for data that is already here.
  if (ssl_ && SSL_pending(ssl_) == 0 && !wait_for(fd_, POLLIN, tick)) return 0;
  if (!ssl_ && !wait_for(fd_, POLLIN, tick)) return 0;
  if (!ssl_) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    return n > 0 ? long(n) : -1;
  }
  int n = SSL_read(ssl_, buf, int(len));
  if (n > 0) return n;
  int e = SSL_get_error(ssl_, n);
  // A TLS record that has arrived only in part yields no data yet, which must not be taken for a
  // closed connection.
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

// Takes one request off the front of pending_, which may hold more than one read delivered. One
// deadline covers head and body together.
bool test_server::connection::read_request(received& out) {
  char buf[16384];
  auto limit = clock::now() + patience_limit;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (stopping_ || clock::now() > limit) return false;
    long n = read_some(buf, sizeof buf);
    if (n < 0) return false;
    pending_.append(buf, std::size_t(n));
  }
  std::string_view head(pending_.data(), end);
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The target lies between the first and last space: "GET /a HTTP/1.1" gives "GET" and "/a". With
  // a single space both positions are equal and the request is refused.
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t length = 0;
  // eol is the line break before the next field. head stops short of the final blank line, so the
  // last field finds no further break and ends the loop.
  while (eol != std::string_view::npos) {
    std::size_t next = head.find("\r\n", eol + 2);
    std::string_view field = head.substr(eol + 2, next == std::string_view::npos ? head.npos : next - eol - 2);
    eol = next;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
  }
  if (const std::string* cl = find_header(out.headers, "Content-Length"))
    std::from_chars(cl->data(), cl->data() + cl->size(), length);
  pending_.erase(0, end + 4);
  while (pending_.size() < length) {
    if (stopping_ || clock::now() > limit) return false;
    long n = read_some(buf, sizeof buf);
    if (n < 0) return false;
    pending_.append(buf, std::size_t(n));
  }
  out.body = pending_.substr(0, length);
  // Bytes after the body stay for the next read_request on this connection.
  pending_.erase(0, length);
  return true;
}

// Makes one attempt only, so it can write less than data; 0 covers both a peer that takes nothing
// and a failed write.
std::size_t test_server::connection::write_some(std::string_view data, std::chrono::milliseconds patience) {
  if (data.empty() || !wait_for(fd_, POLLOUT, patience)) return 0;
  if (!ssl_) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? std::size_t(n) : 0;
  }
  std::size_t n = 0;
  return SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 ? n : 0;
}

bool test_server::connection::write(std::string_view data) {
  auto limit = clock::now() + patience_limit;
  while (!data.empty()) {
    if (stopping_ || clock::now() > limit) return false;
    if (!wait_for(fd_, POLLOUT, tick)) continue;
    if (!ssl_) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A full socket buffer or an interrupted call is temporary, so the loop goes back to poll.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) data.remove_prefix(std::size_t(n));
      continue;
    }
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) {
      data.remove_prefix(n);
      continue;
    }
    int e = SSL_get_error(ssl_, 0);
    // data is unchanged here, so the next round repeats the same write, as OpenSSL requires after
    // either of these results.
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
  }
  return true;
}

bool test_server::connection::wait_closed(std::chrono::milliseconds limit) {
  auto until = clock::now() + limit;
  char buf[16384];
  // Each read waits up to one tick, so the limit can be overrun by about that much.
  while (!stopping_ && clock::now() < until)
    if (read_some(buf, sizeof buf) < 0) return true;
  return false;
}

test_server::test_server(handler h, std::uint16_t port, SSL_CTX* tls) : handler_(std::move(h)), tls_(tls) {
  // OpenSSL writes to the socket without MSG_NOSIGNAL; a client that hung up must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("test server: socket");
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  // getsockname has replaced the requested port in a with the bound one, which matters when port
  // was 0.
  port_ = ntohs(a.sin_port);
  // Started last, because the thread uses listener_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

test_server::~test_server() {
  stopping_ = true;
  // With the acceptor gone, no socket or worker can be added behind the steps below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, since serve takes that lock on its way out and would otherwise deadlock
  // with this thread.
  for (auto& w : workers) w.join();
  ::close(listener_);
}

std::string test_server::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<received> test_server::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void test_server::accept_loop() {
  while (!stopping_) {
    if (!wait_for(listener_, POLLIN, tick)) continue;
    // Non-blocking, so that every wait goes through poll with a bound.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    std::size_t number = ++accepted_;
    // Held until the worker is stored, so even a connection that ends at once finds its socket in
    // open_ when it removes it.
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void test_server::serve(int fd, std::size_t number) {
  // SSL_set_fd leaves the socket to the caller, so freeing this does not close fd.
  std::unique_ptr<SSL, ssl_deleter> ssl;
  std::string server_name;
  bool ok = true;
  if (tls_) {
    ssl.reset(SSL_new(tls_));
    ok = ssl && SSL_set_fd(ssl.get(), fd) == 1;
    auto limit = clock::now() + std::chrono::seconds(10);
    while (ok) {
      int r = SSL_accept(ssl.get());
      if (r == 1) break;
      int e = SSL_get_error(ssl.get(), r);
      ok = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !stopping_ && clock::now() < limit;
      if (ok) wait_for(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, tick);
    }
    if (ok) {
      const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
      server_name = sni ? sni : "";
    }
  }
  connection c(fd, ssl.get(), stopping_);
  while (ok && !stopping_) {
    received r;
    if (!c.read_request(r)) break;
    r.connection = number;
    r.server_name = server_name;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler answers, so a test that has its reply also finds the request
      // in requests().
      requests_.push_back(r);
    }
    // Runs on this connection's thread without mu_; handlers of several connections can run at the
    // same time and must guard what they share.
    if (!handler_(r, c)) break;
  }
  if (ssl && ok) SSL_shutdown(ssl.get());
  // Removal and close happen under one lock, so the destructor cannot shut down a descriptor
  // number that has been closed and reused.
  std::lock_guard lock(mu_);
  std::erase(open_, fd);
  ::close(fd);
}

}  // namespace orvi::net::testing
