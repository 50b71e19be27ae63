/*
 * Formats Go code by passing it to a gofmt child process and turns each way the process can end
 * into formatted text or a message. The route checks where the request came from, decodes it, runs
 * format_go on the blocking pool and answers with the code or the message. The program is looked
 * up again on each call, so a Go installation added to one of the usual folders is found without a
 * restart.
 */
#include "desktop/go_format.hpp"

#include "core/blocking.hpp"
#include "desktop/messages.hpp"
#include "http/reply.hpp"
#include "json/writer.hpp"
#include "platform/process.hpp"

#include <cstdlib>
#include <filesystem>

namespace orvi::desktop {
namespace {

using http::field;
namespace asio = boost::asio;

#if defined(_WIN32)
constexpr std::string_view gofmt_name = "gofmt.exe";
const char* const go_homes[] = {"C:\\Program Files\\Go", "C:\\Go"};
#else
constexpr std::string_view gofmt_name = "gofmt";
const char* const go_homes[] = {"/usr/lib/go", "/usr/local/go"};
#endif

constexpr std::string_view not_installed =
    "Go's formatter (gofmt) was not found. Install Go (on Debian or Ubuntu the package golang-go, "
    "elsewhere from go.dev) and make sure gofmt is on PATH.";

// The formatter names its input "<standard input>" before each position; the guest sees the
// position alone.
std::string error_text(std::string_view err) {
  // For example, "<standard input>:2:5: expected operand" becomes "2:5: expected operand".
  constexpr std::string_view prefix = "<standard input>:";
  std::string out;
  while (!err.empty()) {
    auto nl = err.find('\n');
    std::string_view line = err.substr(0, nl);
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    if (!line.empty()) {
      // The separator goes before each kept line but the first, so the message has no line feed at
      // its end.
      if (!out.empty()) out += '\n';
      out += line;
    }
    // Without a line feed, substr above has taken the whole rest. Going on would compute npos + 1,
    // which wraps to 0, remove nothing and loop forever.
    if (nl == std::string_view::npos) break;
    err.remove_prefix(nl + 1);
  }
  return out;
}

struct format_request {
  std::string code;
};

template <class F>
void describe(format_request& r, F&& field) {
  field("code", r.code);
}

}  // namespace

std::optional<std::string> find_gofmt() {
  if (auto p = platform::find_on_path(gofmt_name)) return p;
  namespace fs = std::filesystem;
  std::vector<fs::path> homes;
  // A relative GOROOT, like a relative PATH entry, would run a program from the working directory.
  if (const char* root = std::getenv("GOROOT"); root && fs::path(root).is_absolute()) homes.emplace_back(root);
  for (const char* h : go_homes) homes.emplace_back(h);
  for (const auto& home : homes) {
    // With an error code, a folder that is missing or cannot be read counts as no match instead of
    // throwing.
    std::error_code ec;
    fs::path candidate = home / "bin" / gofmt_name;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

format_outcome format_go(std::string_view code) {
  auto gofmt = find_gofmt();
  if (!gofmt) return {false, std::string(not_installed)};
  // Reading the code from standard input lets the formatter accept fragments as well as whole files.
  auto ran = platform::run_program(*gofmt, {}, code);
  if (!ran) return {false, "gofmt could not be started: " + ran.error().message()};
  using end = platform::run_result::end;
  // Only a normal exit goes on to the exit status; the other endings return their own message and
  // drop the output.
  switch (ran->how) {
    case end::killed_on_time: return {false, "gofmt took too long and was stopped."};
    case end::killed_on_output: return {false, "gofmt wrote more output than expected and was stopped."};
    case end::crashed: return {false, "gofmt stopped unexpectedly."};
    case end::exited: break;
  }
  if (ran->exit_status == 0) return {true, std::move(ran->out)};
  std::string message = error_text(ran->err);
  if (message.empty()) message = "gofmt failed with exit status " + std::to_string(ran->exit_status) + ".";
  return {false, std::move(message)};
}

http::handler format_route(std::string listen_address) {
  return [origin = "http://" + std::move(listen_address)](http::request& req,
                                                          http::response& res) -> asio::awaitable<void> {
    // Stricter than local_guard: a missing Origin is refused here. The custom header also makes a
    // browser ask permission first before sending such a request from another site.
    if (req.header(field::origin) != origin || req.header("X-Orvi-UI") != "1") {
      http::write_error(res, 403, messages::local_request_invalid);
      co_return;
    }
    format_request body;
    if (!co_await http::decode(req, res, body, format_body_cap)) co_return;
    // The body cap allows for escapes, so it is about six times this limit; long code with few
    // escapes passes it and is stopped here.
    if (body.code.size() > max_code_bytes) {
      http::write_error(res, 413, messages::code_too_long);
      co_return;
    }
    // The lambda may refer to body because the coroutine's frame keeps it while the co_await is
    // pending.
    format_outcome done = co_await run_blocking([&] { return format_go(body.code); });
    if (!done.ok) {
      // Syntax errors and a missing gofmt alike arrive here as 422, told apart by their text.
      http::write_error(res, 422, done.text);
      co_return;
    }
    // The inner block ends the writer's life before out is moved into the reply.
    std::string out;
    {
      json::object_writer o(out);
      json::write_string(o.member("code"), done.text);
    }
    http::write_json(res, 200, std::move(out));
  };
}

}  // namespace orvi::desktop
