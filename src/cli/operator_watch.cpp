#include "cli/operator_watch.hpp"

#include "core/room_address.hpp"
#include "json/reader.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace orvi::cli {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The one member of the reply of GET /ops/pending that the commands look at.
struct pending_head {
  std::string id;
};
template <class F>
void describe(pending_head& p, F&& field) {
  field("id", p.id);
}
struct pending_reply {
  pending_head pending;
};
template <class F>
void describe(pending_reply& p, F&& field) {
  field("pending", p.pending);
}

// The pending turn's ID in a reply of GET /ops/pending; "" when "pending" is null.
result<std::string> pending_id(const std::string& body) {
  pending_reply r;
  if (error e = json::read(body, r, json::mode::lenient)) return e;
  return std::move(r.pending.id);
}

// A whole number of at most nine digits, and not 0 when positive is asked for.
std::optional<std::uint32_t> whole_number(std::string_view text, bool positive) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (positive && n == 0) return std::nullopt;
  return n;
}

// A positive whole number from the environment variable name, or fallback when it is unset or empty.
result<std::uint32_t> setting(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  auto n = whole_number(v, true);
  if (!n) return error(errc::bad_setting, name);
  return *n;
}

// Pauses a failed step, and doubles the next pause up to its cap; reset once a step succeeds.
class backoff {
 public:
  explicit backoff(milliseconds first) : first_(first), next_(first) {}
  // The pause to take now, at most limit.
  milliseconds take(milliseconds limit = milliseconds::max()) {
    milliseconds now = std::min(next_, limit);
    next_ = std::min(next_ * 2, first_ * max_backoff_factor);
    return now;
  }
  void reset() { next_ = first_; }

 private:
  milliseconds first_;
  milliseconds next_;
};

result<room_reply> get_pending(const std::string& key, seconds wait, const room_sender& send) {
  std::string url = config::room_base() + "/ops/pending";
  if (wait.count() > 0) url += "?wait=" + std::to_string(wait.count());
  room_request req{"GET", std::move(url), {{"Authorization", "Bearer " + key}}, std::nullopt};
  return send(req);
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

// The held wait to ask for while left remains: at most held_request, and 0 once nothing remains.
seconds wait_for(clock::duration left) {
  if (left <= clock::duration::zero()) return seconds(0);
  auto whole = std::chrono::ceil<seconds>(left);
  return std::min(whole, held_request);
}

bool write_all(std::FILE* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

// SIGINT and SIGTERM are held back while an instance lives, so that a turn in hand is finished: the
// child runs to its end and a reply is never cut in the middle. At the end the held signal is raised
// again with the dispositions restored. Between turns the signals act at once.
class held_signals {
 public:
  held_signals() {
    caught_ = 0;
    old_int_ = std::signal(SIGINT, note);
    old_term_ = std::signal(SIGTERM, note);
  }
  ~held_signals() { act(); }
  held_signals(const held_signals&) = delete;
  held_signals& operator=(const held_signals&) = delete;

  bool caught() const noexcept { return caught_ != 0; }
  // Restores the dispositions and raises a signal that came meanwhile.
  void act() {
    if (done_) return;
    done_ = true;
    std::signal(SIGINT, old_int_);
    std::signal(SIGTERM, old_term_);
    if (caught_ != 0) std::raise(caught_);
  }

 private:
  static void note(int sig) { caught_ = sig; }
  static inline volatile std::sig_atomic_t caught_ = 0;
  void (*old_int_)(int) = SIG_DFL;
  void (*old_term_)(int) = SIG_DFL;
  bool done_ = false;
};

// The program named by cmd: itself when it holds a directory separator, else the first match on PATH.
result<std::string> program_path(const std::string& cmd) {
  if (cmd.find('/') != std::string::npos || cmd.find('\\') != std::string::npos) return cmd;
  auto found = platform::find_on_path(cmd);
  if (!found) return error(make_error_code(boost::system::errc::no_such_file_or_directory), cmd);
  return *found;
}

// The child inherits the process's environment; nothing else in this process reads it meanwhile.
void set_turn_id(const std::string& id) {
#if defined(_WIN32)
  ::_putenv_s("ORVI_TURN_ID", id.c_str());
#else
  ::setenv("ORVI_TURN_ID", id.c_str(), 1);
#endif
}

// What the child's run came to: the answer to send, or why there is none.
struct child_answer {
  std::string text;
  std::string failure;  // empty when text is the answer
};

child_answer answer_of(const platform::run_result& ran, const wait_settings& settings) {
  using end = platform::run_result::end;
  switch (ran.how) {
    case end::killed_on_time:
      return {{}, "CMD ran longer than " + std::to_string(settings.child_time.count()) + " s and was ended"};
    case end::killed_on_output: return {{}, "CMD printed more than " + std::to_string(max_answer) + " bytes"};
    case end::crashed: return {{}, "CMD ended abnormally"};
    case end::exited: break;
  }
  if (ran.exit_status != 0) return {{}, "CMD exited with status " + std::to_string(ran.exit_status)};
  auto text = answer_text(ran.out);
  if (!text) return {{}, "CMD printed more than " + std::to_string(max_answer) + " bytes or text that is not UTF-8"};
  if (text->empty()) return {{}, "CMD printed nothing"};
  return {std::move(*text), {}};
}

// Waits, without end, for a pending turn; returns the reply of GET /ops/pending that holds it.
result<room_reply> next_turn(const std::string& key, const room_sender& send, const wait_settings& settings,
                             std::FILE* log) {
  backoff pause(settings.backoff);
  for (;;) {
    auto got = get_pending(key, held_request, send);
    if (!got) {
      milliseconds p = pause.take();
      std::fprintf(log, "orvi watch: room server unreachable (%s); trying again in %.1f s\n",
                   got.error().message().c_str(), p.count() / 1000.0);
      std::fflush(log);
      std::this_thread::sleep_for(p);
      continue;
    }
    if (!success(got->status)) return error(status_error(got->status), "operator request");
    pause.reset();
    auto id = pending_id(got->body);
    if (!id) return id.error();
    if (!id->empty()) return got;
  }
}

// How sending one answer ended.
enum class sent { stored, taken, refused, interrupted };

// Sends the answer until the room has it or says it never will. A lost connection may have cut the
// exchange after the room stored it: sending the same text again gets 204 then, so trying again is safe.
result<sent> send_answer(const std::string& key, const std::string& id, const std::string& text,
                         const room_sender& send, const wait_settings& settings, const held_signals& held,
                         std::FILE* log) {
  room_request req = reply_to(id, text);
  req.headers.emplace_back("Authorization", "Bearer " + key);
  backoff pause(settings.backoff);
  for (;;) {
    auto got = send(req);
    if (got && got->status == 204) return sent::stored;
    if (got && (got->status == 409 || got->status == 404)) return sent::taken;
    if (got && got->status == 400) return sent::refused;
    if (got && got->status < 500) return error(status_error(got->status), "operator request");
    // Nothing is in flight between two tries, so a signal may end the command here.
    if (held.caught()) return sent::interrupted;
    milliseconds p = pause.take();
    std::string why = got ? status_error(got->status).message() : got.error().message();
    std::fprintf(log, "orvi watch: %s: the answer did not reach the room (%s); sending it again in %.1f s\n",
                 id.c_str(), why.c_str(), p.count() / 1000.0);
    std::fflush(log);
    std::this_thread::sleep_for(p);
  }
}

}  // namespace

result<wait_settings> wait_settings_from_environment() {
  wait_settings s;
  auto backoff_ms = setting("ORVI_WATCH_BACKOFF_MS", static_cast<std::uint32_t>(s.backoff.count()));
  if (!backoff_ms) return backoff_ms.error();
  auto child_time = setting("ORVI_WATCH_TIMEOUT", static_cast<std::uint32_t>(s.child_time.count()));
  if (!child_time) return child_time.error();
  s.backoff = milliseconds(*backoff_ms);
  s.child_time = seconds(*child_time);
  return s;
}

error run_next(const std::string& operator_key, std::span<const std::string> args, std::FILE* out,
               const room_sender& send, const wait_settings& settings) {
  if (args.size() > 2) return error(errc::next_usage);
  std::optional<clock::time_point> until;
  if (args.size() == 2) {
    auto n = whole_number(args[1], false);
    if (!n) return error(errc::next_usage);
    until = clock::now() + seconds(*n);
  }
  backoff pause(settings.backoff);
  for (;;) {
    clock::duration left = until ? *until - clock::now() : clock::duration(held_request) + seconds(1);
    auto got = get_pending(operator_key, wait_for(left), send);
    if (!got) {
      left = until ? *until - clock::now() : clock::duration::max();
      if (left <= clock::duration::zero()) return got.error();
      std::this_thread::sleep_for(pause.take(std::chrono::ceil<milliseconds>(left)));
      continue;
    }
    if (!success(got->status)) return error(status_error(got->status), "operator request");
    pause.reset();
    auto id = pending_id(got->body);
    if (!id) return id.error();
    bool over = until && clock::now() >= *until;
    if (!id->empty() || over) {
      if (!write_all(out, got->body)) return error(last_system_error(), "write standard output");
      return id->empty() ? error(errc::nothing_pending) : error();
    }
  }
}

error run_watch(const std::string& operator_key, std::span<const std::string> args, std::FILE* log,
                const room_sender& send, const wait_settings& settings) {
  if (args.size() < 2) return error(errc::watch_usage);
  auto program = program_path(args[1]);
  if (!program) return program.error();
  const std::vector<std::string> child_args(args.begin() + 2, args.end());
  const platform::run_limits limits{settings.child_time, max_answer_read};

  std::string failing;  // the turn whose last try failed
  backoff pause(settings.backoff);
  for (;;) {
    auto turn = next_turn(operator_key, send, settings, log);
    if (!turn) return turn.error();
    held_signals held;
    auto started = clock::now();
    std::string id = *pending_id(turn->body);
    if (id != failing) pause.reset();
    set_turn_id(id);
    auto ran = platform::run_program(*program, child_args, turn->body, limits);
    if (!ran) return ran.error();
    child_answer answer = answer_of(*ran, settings);
    auto outcome = answer.failure.empty() ? send_answer(operator_key, id, answer.text, send, settings, held, log)
                                          : result<sent>(sent::refused);
    if (!outcome) return outcome.error();
    if (*outcome == sent::refused && answer.failure.empty()) answer.failure = "the room refused CMD's answer";
    double took = std::chrono::duration<double>(clock::now() - started).count();
    if (*outcome == sent::stored) {
      std::fprintf(log, "orvi watch: answered %s: %zu bytes in %.1f s\n", id.c_str(), answer.text.size(), took);
      failing.clear();
    } else if (*outcome == sent::taken) {
      std::fprintf(log, "orvi watch: %s was answered meanwhile; going on\n", id.c_str());
      failing.clear();
    }
    milliseconds p{0};
    if (*outcome == sent::refused) {
      p = pause.take();
      failing = id;
      std::fprintf(log, "orvi watch: %s: %s; trying again in %.1f s\n", id.c_str(), answer.failure.c_str(),
                   p.count() / 1000.0);
    }
    std::fflush(log);
    held.act();
    std::this_thread::sleep_for(p);
  }
}

}  // namespace orvi::cli
