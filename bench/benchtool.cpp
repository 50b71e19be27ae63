// Load and measurement helpers for bench/run.sh. Talks to 127.0.0.1 only; every loop is bounded in
// count and in time.
//
//   benchtool raw DIR BYTES SECONDS
//       The raw disk loop: write a new file of BYTES bytes, fsync it, rename it over DIR/room.json and
//       fsync DIR, as often as it can for SECONDS. Prints "changes=N seconds=S rate=R".
//   benchtool churn PORT GUEST_KEY OPERATOR_KEY CLIENTS SECONDS MAX_CYCLES TEXT_BYTES REPLY_BYTES [PACE]
//       Adds turns and answers them through the room API for SECONDS (or until MAX_CYCLES turns were
//       started). One client adds a turn, answers it, and again (at most PACE turns a second when PACE
//       is given and not 0). With CLIENTS > 1, that many guests add
//       turns at once (at most 8 waiting, so the room's queue never fills) while one operator answers
//       the pending turn as fast as it can. A change is an added turn or an answer; they are counted by
//       the room's revision before and after. Prints
//       "changes=N seconds=S rate=R cycles=C errors=E full=F reconnects=K revision=V", where K counts
//       kept-alive connections that the server closed under a request (the request is then sent again
//       on a fresh connection, which is harmless here: repeating an add or an answer changes nothing).
//   benchtool hold PORT COUNT MAX_SECONDS KEY TAG
//       Opens COUNT connections, sends one conditional poll of /v1/turns on each and reads its reply,
//       then holds them all idle. Prints "opened=N answered=M" and a line "ready", then sleeps until
//       killed or MAX_SECONDS have passed.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "benchtool: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

long parse_long(const char* s, const char* name) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0) {
    std::fprintf(stderr, "benchtool: bad %s: %s\n", name, s);
    std::exit(2);
  }
  return v;
}

// ---------------------------------------------------------------------------------------------------
// The raw disk loop.

int raw_loop(const std::string& dir, std::size_t bytes, double seconds) {
  std::string data(bytes, 'x');
  std::string target = dir + "/room.json";
  auto start = clock_type::now();
  long changes = 0;
  const long max_changes = 10'000'000;
  while (changes < max_changes && seconds_since(start) < seconds) {
    std::string tmp = dir + "/.raw-" + std::to_string(changes);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("create " + tmp);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("write");
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) die("fsync");
    if (::close(fd) != 0) die("close");
    if (::rename(tmp.c_str(), target.c_str()) != 0) die("rename");
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) die("sync " + dir);
    ::close(dfd);
    ++changes;
  }
  double took = seconds_since(start);
  std::printf("changes=%ld seconds=%.3f rate=%.1f\n", changes, took, changes / took);
  return 0;
}

// ---------------------------------------------------------------------------------------------------
// A minimal HTTP/1.1 client over one kept-alive connection.

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct reply {
  int status = 0;
  std::string etag;
  std::string body;
  bool close = false;
};

bool ieq_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// Kept-alive connections found closed by the server when a request was sent on them.
std::atomic<long> reconnects{0};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads one response from fd; pending holds bytes already read past the previous response.
bool read_reply(int fd, std::string& pending, reply& out) {
  out = reply{};
  char buf[65536];
  std::size_t end;
  for (int reads = 0; (end = pending.find("\r\n\r\n")) == std::string::npos; ++reads) {
    if (reads > 10000) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view head(pending.data(), end);
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return false;
  out.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t length = 0;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    if (ieq_prefix(line, "content-length:"))
      length = std::strtoul(std::string(trim(line.substr(15))).c_str(), nullptr, 10);
    if (ieq_prefix(line, "etag:")) out.etag = trim(line.substr(5));
    if (ieq_prefix(line, "connection:") && trim(line.substr(11)) == "close") out.close = true;
    pos = next;
  }
  std::size_t body_start = end + 4;
  for (int reads = 0; pending.size() < body_start + length; ++reads) {
    if (reads > 100000) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  out.body.assign(pending, body_start, length);
  pending.erase(0, body_start + length);
  return true;
}

class client {
 public:
  explicit client(int port) : port_(port) {}
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  ~client() { drop(); }

  // Sends req and reads the reply; one fresh connection is tried when the kept one fails.
  bool exchange(const std::string& req, reply& out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) {
        fd_ = connect_loopback(port_);
        if (fd_ < 0) continue;
      }
      if (send_all(fd_, req) && read_reply(fd_, pending_, out)) {
        if (out.close) drop();
        return true;
      }
      drop();
      if (attempt == 0) reconnects++;
    }
    return false;
  }

 private:
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }
  int port_;
  int fd_ = -1;
  std::string pending_;
};

std::string get_request(int port, std::string_view path, std::string_view key, std::string_view tag = {}) {
  std::string r = "GET ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer ";
  r += key;
  r += "\r\n";
  if (!tag.empty()) {
    r += "If-None-Match: ";
    r += tag;
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

std::string post_request(int port, std::string_view path, std::string_view key, std::string_view id,
                         std::string_view text) {
  std::string body = "{\"id\":\"";
  body += id;
  body += "\",\"text\":\"";
  body += text;  // the texts made here need no escapes
  body += "\"}";
  std::string r = "POST ";
  r += path;
  r += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer ";
  r += key;
  r += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Turns through the room API.

// A message of at most `bytes` bytes of UTF-8, Persian and Latin mixed, starting with the number n.
std::string make_text(std::size_t bytes, long n) {
  static const char* const phrase =
      "سلام، این پیام آزمایشی برای سنجش سرعت اتاق گفت‌وگو است. Hello from the benchmark, line ";
  std::string out = std::to_string(n) + " ";
  std::string_view p(phrase);
  for (std::size_t i = 0; out.size() < bytes;) {
    auto c = static_cast<unsigned char>(p[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (out.size() + len > bytes) break;
    out.append(p.substr(i, len));
    i = (i + len) % p.size();
  }
  return out;
}

std::string hex(std::uint64_t v, int digits) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = d[v & 0xF];
  return s;
}

// The id of the pending turn in a /ops/pending body, or "" when none is pending.
std::string pending_id(const std::string& body) {
  std::size_t at = body.rfind("\"pending\":");
  if (at == std::string::npos) return {};
  at += 10;
  if (body.compare(at, 4, "null") == 0) return {};
  std::size_t id = body.find("\"id\":\"", at);
  if (id == std::string::npos) return {};
  return body.substr(id + 6, 32);
}

struct churn_config {
  int port;
  std::string guest, op;
  int clients;
  double seconds;
  long max_cycles;
  std::size_t text_bytes, reply_bytes;
  long pace = 0;  // turns a second at most, one client only; 0: as fast as possible
};

struct churn_shared {
  std::mutex mu;
  std::condition_variable changed;
  long outstanding = 0;  // turns added and not yet answered, as this process knows
  bool posters_done = false;
  std::atomic<long> cycles{0}, errors{0}, full{0};
  std::uint64_t prefix = 0;
};

// Turns a poster may have waiting at once, below the room's own limit so the queue never fills.
constexpr long max_outstanding = 8;

long revision(int port, const std::string& key) {
  client c(port);
  reply r;
  if (!c.exchange(get_request(port, "/v1/turns", key), r) || r.status != 200 || r.etag.size() < 3) return -1;
  return std::strtol(r.etag.c_str() + 1, nullptr, 10);
}

// Adds a turn; false when the cycle must end.
bool add_turn(churn_shared& s, client& guest, const std::string& post, clock_type::time_point hard_stop) {
  reply r;
  for (int tries = 0;; ++tries) {
    if (tries > 100000 || clock_type::now() >= hard_stop) return false;
    if (!guest.exchange(post, r)) {
      s.errors++;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (r.status == 204) return true;
    if (r.status == 429) {
      s.full++;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      continue;
    }
    s.errors++;
    return false;
  }
}

std::string turn_id(const churn_shared& s, int index, long n) {
  return hex(s.prefix, 16) + hex(static_cast<std::uint64_t>(index), 4) + hex(static_cast<std::uint64_t>(n), 12);
}

// One client alone: adds a turn, then answers it (it is the oldest unanswered one), again and again.
void solo_client(const churn_config& cfg, churn_shared& s, clock_type::time_point deadline) {
  client guest(cfg.port), op(cfg.port);
  const std::string answer = make_text(cfg.reply_bytes, 0);
  const auto hard_stop = deadline + std::chrono::seconds(30);
  reply r;
  const auto start = clock_type::now();
  for (long n = 0; clock_type::now() < deadline && s.cycles.fetch_add(1) < cfg.max_cycles; ++n) {
    if (cfg.pace > 0) {
      auto due =
          start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(double(n) / cfg.pace));
      if (due >= deadline) return;
      std::this_thread::sleep_until(due);
    }
    std::string id = turn_id(s, 0, n);
    if (!add_turn(s, guest, post_request(cfg.port, "/v1/turns", cfg.guest, id, make_text(cfg.text_bytes, n)),
                  hard_stop))
      return;
    if (!op.exchange(post_request(cfg.port, "/ops/reply", cfg.op, id, answer), r) || r.status != 204) s.errors++;
  }
}

// A guest among several: adds turns while fewer than max_outstanding wait for an answer.
void poster(int index, const churn_config& cfg, churn_shared& s, clock_type::time_point deadline) {
  client guest(cfg.port);
  const auto hard_stop = deadline + std::chrono::seconds(30);
  for (long n = 0; clock_type::now() < deadline; ++n) {
    {
      std::unique_lock lock(s.mu);
      if (!s.changed.wait_until(lock, deadline, [&] { return s.outstanding < max_outstanding; })) return;
      ++s.outstanding;
    }
    if (s.cycles.fetch_add(1) >= cfg.max_cycles ||
        !add_turn(s, guest,
                  post_request(cfg.port, "/v1/turns", cfg.guest, turn_id(s, index, n), make_text(cfg.text_bytes, n)),
                  hard_stop)) {
      std::lock_guard lock(s.mu);
      --s.outstanding;
      s.changed.notify_all();
      return;
    }
  }
}

// The operator among several guests: answers the pending turn until the guests stop and none is left.
void answerer(const churn_config& cfg, churn_shared& s, clock_type::time_point deadline) {
  client op(cfg.port);
  const std::string answer = make_text(cfg.reply_bytes, 0);
  const auto hard_stop = deadline + std::chrono::seconds(30);
  reply r;
  for (long tries = 0; tries < 10'000'000 && clock_type::now() < hard_stop; ++tries) {
    if (!op.exchange(get_request(cfg.port, "/ops/pending", cfg.op), r) || r.status != 200) {
      s.errors++;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::string id = pending_id(r.body);
    if (id.empty()) {
      std::unique_lock lock(s.mu);
      if (s.posters_done && s.outstanding == 0) return;
      // Woken by a guest's new turn, or soon in any case (a turn may be on its way).
      s.changed.wait_for(lock, std::chrono::milliseconds(1));
      continue;
    }
    if (!op.exchange(post_request(cfg.port, "/ops/reply", cfg.op, id, answer), r) || r.status != 204) {
      s.errors++;
      continue;
    }
    std::lock_guard lock(s.mu);
    --s.outstanding;
    s.changed.notify_all();
  }
}

int churn(const churn_config& cfg) {
  churn_shared s;
  std::random_device rd;
  s.prefix = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  long before = revision(cfg.port, cfg.guest);
  if (before < 0) {
    std::fprintf(stderr, "benchtool: cannot read the room's revision\n");
    return 1;
  }
  auto start = clock_type::now();
  auto deadline = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(cfg.seconds));
  if (cfg.clients == 1) {
    solo_client(cfg, s, deadline);
  } else {
    std::thread op(answerer, std::cref(cfg), std::ref(s), deadline);
    std::vector<std::thread> guests;
    for (int i = 0; i < cfg.clients; ++i) guests.emplace_back(poster, i, std::cref(cfg), std::ref(s), deadline);
    for (auto& t : guests) t.join();
    {
      std::lock_guard lock(s.mu);
      s.posters_done = true;
    }
    op.join();
  }
  double took = seconds_since(start);
  long after = revision(cfg.port, cfg.guest);
  long changes = after - before;
  std::printf("changes=%ld seconds=%.3f rate=%.1f cycles=%ld errors=%ld full=%ld reconnects=%ld revision=%ld\n",
              changes, took, changes / took, std::min(s.cycles.load(), cfg.max_cycles), s.errors.load(), s.full.load(),
              reconnects.load(), after);
  return s.errors.load() == 0 && after >= 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------------
// Idle connections.

int hold(int port, long count, long max_seconds, const std::string& key, const std::string& tag) {
  auto start = clock_type::now();
  std::string req = get_request(port, "/v1/turns", key, tag);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  long answered = 0;
  std::string pending;
  reply r;
  for (long i = 0; i < count && seconds_since(start) < max_seconds; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) {
      std::fprintf(stderr, "benchtool: connection %ld: %s\n", i, std::strerror(errno));
      break;
    }
    fds.push_back(fd);
    pending.clear();
    if (send_all(fd, req) && read_reply(fd, pending, r) && (r.status == 304 || r.status == 200)) ++answered;
  }
  std::printf("opened=%zu answered=%ld seconds=%.3f\nready\n", fds.size(), answered, seconds_since(start));
  std::fflush(stdout);
  while (seconds_since(start) < max_seconds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "raw" && argc == 5) {
    return raw_loop(argv[2], static_cast<std::size_t>(parse_long(argv[3], "size")),
                    static_cast<double>(parse_long(argv[4], "seconds")));
  }
  if (mode == "churn" && (argc == 10 || argc == 11)) {
    churn_config cfg{static_cast<int>(parse_long(argv[2], "port")),
                     argv[3],
                     argv[4],
                     static_cast<int>(parse_long(argv[5], "clients")),
                     static_cast<double>(parse_long(argv[6], "seconds")),
                     parse_long(argv[7], "cycles"),
                     static_cast<std::size_t>(parse_long(argv[8], "text size")),
                     static_cast<std::size_t>(parse_long(argv[9], "reply size"))};
    if (argc == 11) cfg.pace = parse_long(argv[10], "pace");
    if (cfg.clients < 1 || cfg.clients > 64 || (cfg.pace > 0 && cfg.clients != 1)) return 2;
    return churn(cfg);
  }
  if (mode == "hold" && argc == 7) {
    return hold(static_cast<int>(parse_long(argv[2], "port")), parse_long(argv[3], "count"),
                parse_long(argv[4], "seconds"), argv[5], argv[6]);
  }
  std::fprintf(
      stderr,
      "usage: benchtool raw DIR BYTES SECONDS\n"
      "       benchtool churn PORT GUEST_KEY OPERATOR_KEY CLIENTS SECONDS MAX_CYCLES TEXT_BYTES REPLY_BYTES [PACE]\n"
      "       benchtool hold PORT COUNT MAX_SECONDS KEY TAG\n");
  return 2;
}
