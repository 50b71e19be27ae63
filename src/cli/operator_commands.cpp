#include "cli/operator_commands.hpp"

#include "cli/operator_watch.hpp"

#include "build_config.hpp"
#include "core/room_address.hpp"
#include "json/utf8.hpp"
#include "room/record.hpp"
#include "room/room.hpp"
#include "room/room_store.hpp"
#include "room/turn_change.hpp"

#include <algorithm>
#include <cerrno>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvi::cli {
namespace {

// Reads at most limit bytes of in, straight from its descriptor so that nothing beyond is consumed.
result<std::string> read_at_most(std::FILE* in, std::size_t limit) {
  std::string data(limit, '\0');
  std::size_t got = 0;
#if defined(_WIN32)
  int fd = ::_fileno(in);
  while (got < limit) {
    int n = ::_read(fd, data.data() + got, static_cast<unsigned>(std::min<std::size_t>(limit - got, 1 << 20)));
#else
  int fd = ::fileno(in);
  while (got < limit) {
    ssize_t n = ::read(fd, data.data() + got, limit - got);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error(last_system_error(), "read standard input");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

result<room_request> reply_request(std::span<const std::string> args, std::FILE* in) {
  if (args.size() != 2 || !room::valid_turn_id(args[1])) return error(errc::reply_usage);
  auto answer = read_at_most(in, max_answer_read);
  if (!answer) return answer.error();
  auto text = answer_text(std::move(*answer));
  if (!text) return text.error();
  return reply_to(args[1], *text);
}

}  // namespace

// The message of errc::bad_answer states the limit in figures.
static_assert(max_answer == 96000);

result<std::string> answer_text(std::string raw) {
  if (raw.starts_with("\xEF\xBB\xBF")) raw.erase(0, 3);
  if (raw.size() > max_answer || !json::valid_utf8(raw)) return error(errc::bad_answer);
  return raw;
}

room_request reply_to(const std::string& id, const std::string& text) {
  room_request req{"POST", config::room_base() + "/ops/reply", {}, std::string()};
  room::write_json(*req.body, room::entry{id, text});
  return req;
}

error run_operator(const std::filesystem::path& dir, std::span<const std::string> args, std::FILE* in, std::FILE* out,
                   const room_sender& send) {
  auto opened = room::open_room(dir, false);
  if (!opened) return opened.error();
  const room::record& keys = (*opened)->state()->rec();

  if (args[0] == "invite") {
    std::fprintf(out, "https://%.*s/#%s\n", static_cast<int>(config::public_host.size()), config::public_host.data(),
                 keys.guest_key.c_str());
    std::fflush(out);
    return {};
  }
  if (args[0] == "next" || args[0] == "watch") {
    auto settings = wait_settings_from_environment();
    if (!settings) return settings.error();
    if (args[0] == "next") return run_next(keys.operator_key, args, out, send, *settings);
    return run_watch(keys.operator_key, args, stderr, send, *settings);
  }
  room_request req{"GET", config::room_base() + "/ops/pending", {}, std::nullopt};
  if (args[0] == "reply") {
    auto made = reply_request(args, in);
    if (!made) return made.error();
    req = std::move(*made);
  }
  req.headers.emplace_back("Authorization", "Bearer " + keys.operator_key);

  auto reply = send(req);
  if (!reply) return reply.error();
  if (reply->status < 200 || reply->status > 299) return error(status_error(reply->status), "operator request");
  if (std::fwrite(reply->body.data(), 1, reply->body.size(), out) != reply->body.size() || std::fflush(out) != 0)
    return error(last_system_error(), "write standard output");
  return {};
}

}  // namespace orvi::cli
