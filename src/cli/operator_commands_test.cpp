/*
 * Drives run_operator against a room made in a temporary directory, with a fake sender instead of
 * a network. SetUp opens the room and copies its keys, from which the tests work out the expected
 * link and Authorization header. The helper run feeds the answer through a file and returns the
 * error, the output and the requests that the fake recorded, so a test can also show that nothing
 * was sent.
 */
#include "cli/operator_commands.hpp"

#include "build_config.hpp"
#include "core/secure_random.hpp"
#include "json/reader.hpp"
#include "room/record.hpp"
#include "room/room.hpp"
#include "room/room_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace orvi::cli {
namespace {

namespace fs = std::filesystem;

const std::string turn_id = "0123456789abcdef0123456789abcdef";

class OperatorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvi-cli-" + random_hex(6));
    auto r = room::open_room(dir_, true);
    ASSERT_TRUE(r.has_value());
    // Copied by value, because r is gone once SetUp returns and the commands open the directory
    // anew.
    keys_ = (*r)->state()->rec();
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct run_result {
    error err;
    std::string out;
    std::vector<room_request> sent;
  };

  // Runs a command with in as standard input and a fake room server answering reply.
  run_result run(std::vector<std::string> args, const std::string& in, result<room_reply> reply = room_reply{204, ""},
                 std::optional<fs::path> dir = std::nullopt) {
    run_result r;
    // Beside dir_ and not inside it, so the room directory gets no foreign file; TearDown would
    // miss it, so run removes it.
    fs::path in_path = dir_.string() + ".in";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before fopen; binary mode keeps "\r\n" as given.
    std::ofstream(in_path, std::ios::binary) << in;
    std::FILE* input = std::fopen(in_path.c_str(), "rb");
    std::FILE* output = std::tmpfile();
    room_sender fake = [&](const room_request& req) -> result<room_reply> {
      r.sent.push_back(req);
      return reply;
    };
    r.err = run_operator(dir.value_or(dir_), args, input, output, fake);
    // The position stands after what the command wrote, and a stream must be repositioned between
    // writing and reading.
    std::rewind(output);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, output)) > 0;) r.out.append(buf, n);
    std::fclose(input);
    std::fclose(output);
    fs::remove(in_path);
    return r;
  }

  fs::path dir_;
  room::record keys_;
};

TEST_F(OperatorCommands, Invite) {
  auto r = run({"invite", "extra"}, "");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out, "https://" + std::string(config::public_host) + "/#" + keys_.guest_key + "\n");
  EXPECT_TRUE(r.sent.empty());
}

TEST_F(OperatorCommands, PendingCopiesTheBody) {
  auto r = run({"pending", "extra"}, "", room_reply{200, "{\"pending\":null}\n"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "{\"pending\":null}\n");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].method, "GET");
  EXPECT_EQ(r.sent[0].url, "http://127.0.0.1:18742/ops/pending");
  EXPECT_FALSE(r.sent[0].body.has_value());
  ASSERT_EQ(r.sent[0].headers.size(), 1u);
  EXPECT_EQ(r.sent[0].headers[0].first, "Authorization");
  EXPECT_EQ(r.sent[0].headers[0].second, "Bearer " + keys_.operator_key);
}

// With max_answer at 96000, max_answer_read is 96004: 3 bytes of mark, 96000 of text and 1 more. A
// mark and 96001 bytes come to exactly that, so the surplus byte can still be seen and the answer
// refused instead of cut to fit. "\xEF\xBB" and "caf\xE9" are refused because each ends inside a
// multi-byte sequence.
TEST_F(OperatorCommands, ReplyInput) {
  const std::string bom = "\xEF\xBB\xBF";
  struct {
    const char* name;
    std::string in;
    std::optional<std::string> sent_text;  // nothing: refused without a request
  } cases[] = {
      {"plain", "answer", "answer"},
      {"line endings kept", "a\r\nb\n", "a\r\nb\n"},
      {"exactly 96000 bytes", std::string(96000, 'a'), std::string(96000, 'a')},
      {"96001 bytes", std::string(96001, 'a'), std::nullopt},
      {"mark and 96000 bytes", bom + std::string(96000, 'a'), std::string(96000, 'a')},
      {"mark and 96001 bytes", bom + std::string(96001, 'a'), std::nullopt},
      {"far more than the limit", std::string(200000, 'a'), std::nullopt},
      {"mark alone", bom, ""},
      {"empty", "", ""},
      {"two bytes of a mark are text", "\xEF\xBB", std::nullopt},
      {"mark only at the start", "a" + bom, "a" + bom},
      {"legacy code page", "caf\xE9", std::nullopt},
      {"persian", "سلام", "سلام"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"reply", turn_id}, c.in);
    if (!c.sent_text) {
      EXPECT_EQ(r.err.message(), "answer must be UTF-8 and <= 96000 bytes");
      EXPECT_TRUE(r.sent.empty());
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].method, "POST");
    EXPECT_EQ(r.sent[0].url, "http://127.0.0.1:18742/ops/reply");
    room::entry e;
    ASSERT_FALSE(json::read(*r.sent[0].body, e, json::mode::strict));
    EXPECT_EQ(e.id, turn_id);
    EXPECT_EQ(e.text, *c.sent_text);
    EXPECT_EQ(r.sent[0].body->rfind("{\"id\":", 0), 0u);  // id first, no line feed
    EXPECT_NE(r.sent[0].body->back(), '\n');
    EXPECT_EQ(r.out, "");
  }
}

// The answer is valid in each case, so the error can come only from the arguments: no ID, two IDs,
// capital hex digits, 33 digits, or a line feed after the ID.
TEST_F(OperatorCommands, ReplyUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"reply"},
      {"reply", turn_id, turn_id},
      {"reply", "0123456789ABCDEF0123456789ABCDEF"},
      {"reply", turn_id + "0"},
      {"reply", turn_id + "\n"},
  };
  for (const auto& args : cases) {
    auto r = run(args, "answer");
    EXPECT_EQ(r.err.message(), "usage: orvi reply <32-hex-id> < answer.txt");
    EXPECT_TRUE(r.sent.empty());
  }
}

// Of these statuses only 204 leaves the error empty; 302 is reported as a failure too, although it
// is below 400.
TEST_F(OperatorCommands, ReplyStatuses) {
  struct {
    unsigned status;
    const char* want;
  } cases[] = {{204, ""},
               {400, "operator request: 400 Bad Request"},
               {401, "operator request: 401 Unauthorized"},
               {404, "operator request: 404 Not Found"},
               {409, "operator request: 409 Conflict"},
               {500, "operator request: 500 Internal Server Error"},
               {302, "operator request: 302 Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string body = c.status == 204 ? "" : "{\"error\":\"...\"}\n";
    auto r = run({"reply", turn_id}, "x", room_reply{c.status, body});
    EXPECT_EQ(r.err ? r.err.message() : "", c.want);
    EXPECT_EQ(r.out, "");  // an error reply's message is not shown
  }
}

// The sender itself fails here, so there is no status to judge; its error code is arbitrary, as
// the test looks only for some error and no output.
TEST_F(OperatorCommands, NoReplyFromTheServer) {
  auto r = run({"pending"}, "", error(errc::json_syntax, "connection refused"));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.out, "");
}

// A bare reply is a usage error in an existing room, so the missing-file code shows that the room
// is opened before the arguments are checked.
TEST_F(OperatorCommands, MissingRoomComesFirst) {
  fs::path empty = dir_ / "nothing";
  for (std::vector<std::string> args : {std::vector<std::string>{"invite"}, {"pending"}, {"reply"}}) {
    auto r = run(args, "", room_reply{200, ""}, empty);
    EXPECT_EQ(r.err.code(), boost::system::errc::no_such_file_or_directory);
    EXPECT_TRUE(r.sent.empty());
    EXPECT_FALSE(fs::exists(empty));
  }
}

}  // namespace
}  // namespace orvi::cli
