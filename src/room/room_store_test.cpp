#include "room/room_store.hpp"

#include "core/secure_random.hpp"
#include "room/room.hpp"
#include "room/room_testing.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

namespace orvi::room {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class RoomStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvi-store-" + random_hex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_ / "data"))
      if (e.path().filename().string().starts_with(".orvi-")) found.push_back(e.path().filename());
    return found;
  }

  fs::path dir_;
};

TEST_F(RoomStore, CreatesThenReopens) {
  fs::path data = dir_ / "data";
  auto made = open_room(data, true);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "room.json"), 0600u);
  EXPECT_TRUE(temp_files().empty());
  const record& fresh = (*made)->state()->rec();
  EXPECT_TRUE(valid_key(fresh.guest_key));
  EXPECT_TRUE(valid_key(fresh.operator_key));
  EXPECT_NE(fresh.guest_key, fresh.operator_key);
  EXPECT_EQ(slurp(data / "room.json"), encode_room_file(fresh));

  auto again = open_room(data, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->state()->rec(), fresh);
}

TEST_F(RoomStore, CreatesMissingParents) {
  auto made = open_room(dir_ / "a" / "b" / "data", true);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
}

TEST_F(RoomStore, MissingFileWithoutCreate) {
  auto r = open_room(dir_ / "data", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), boost::system::errc::no_such_file_or_directory);
  EXPECT_NE(r.error().message().find("data/room.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(RoomStore, RefusesBadFilesAndLeavesThem) {
  const std::string good(64, 'a');
  struct {
    const char* name;
    std::string content;
    std::optional<errc> want;  // nothing: the decoder's own error
  } cases[] = {
      {"empty file", "", errc::json_syntax},
      {"revision as a string", R"({"guest":")" + good + R"(","operator":")" + good + R"(","revision":"3"})",
       errc::json_type},
      {"upper-case digit", R"({"guest":")" + std::string(63, 'a') + R"(A","operator":")" + good + "\"}",
       errc::invalid_room_file},
      {"63 digits", R"({"guest":")" + good + R"(","operator":")" + std::string(63, 'a') + "\"}",
       errc::invalid_room_file},
      {"65 digits", R"({"guest":")" + std::string(65, 'a') + R"(","operator":")" + good + "\"}",
       errc::invalid_room_file},
      {"top-level null", "null", errc::invalid_room_file},
      {"not an object", "[]", errc::json_type},
  };
  fs::create_directories(dir_ / "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir_ / "data" / "room.json", c.content);
    auto r = open_room(dir_ / "data", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), *c.want) << r.error().message();
    EXPECT_EQ(slurp(dir_ / "data" / "room.json"), c.content);
  }
  put(dir_ / "data" / "room.json", cases[2].content);
  auto r = open_room(dir_ / "data", true);
  EXPECT_EQ(r.error().message(), "invalid room file");
}

TEST_F(RoomStore, UnreadableRoomFile) {
  fs::create_directories(dir_ / "data" / "room.json");  // a directory by that name
  auto r = open_room(dir_ / "data", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), boost::system::errc::is_a_directory);
}

TEST_F(RoomStore, FailedSaveKeepsOldFileAndState) {
  auto made = open_room(dir_ / "data", true);
  ASSERT_TRUE(made.has_value());
  room& r = **made;
  std::string before = slurp(r.path());
  auto old_state = r.state();

  // The rename target is a directory: write and flush succeed, the rename fails.
  fs::path other = dir_ / "other";
  fs::create_directories(other / "room.json" / "x");
  room blocked(other / "room.json", old_state->rec());
  error e = change(blocked, [](record& rec) {
    rec.turns.emplace_back();
    return room::verdict::commit;
  });
  EXPECT_TRUE(e);
  EXPECT_EQ(blocked.state()->rec().rev, old_state->rec().rev);
  for (const auto& f : fs::directory_iterator(other)) EXPECT_FALSE(f.path().filename().string().starts_with(".orvi-"));

  // The data directory is gone: the temporary file cannot be created.
  fs::path moved = dir_ / "moved";
  fs::rename(dir_ / "data", moved);
  e = change(r, [](record& rec) {
    rec.turns.emplace_back();
    return room::verdict::commit;
  });
  EXPECT_TRUE(e);
  EXPECT_EQ(r.state(), old_state);
  fs::rename(moved, dir_ / "data");
  EXPECT_EQ(slurp(r.path()), before);
  EXPECT_TRUE(temp_files().empty());

  // Once the cause is gone the same change succeeds.
  e = change(r, [](record& rec) {
    rec.turns.emplace_back();
    return room::verdict::commit;
  });
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(r.state()->rec().rev, 1u);
  EXPECT_EQ(slurp(r.path()), encode_room_file(r.state()->rec()));
}

TEST_F(RoomStore, KeepPublishesNothing) {
  auto made = open_room(dir_ / "data", true);
  ASSERT_TRUE(made.has_value());
  auto before = (*made)->state();
  EXPECT_FALSE(change(**made, [](record&) { return room::verdict::keep; }));
  EXPECT_EQ((*made)->state(), before);
}

// The room file and the list of turns are written from each turn's piece; they must hold the bytes
// of the record's one JSON form.
TEST_F(RoomStore, FileAndTurnsJsonFromPiecesMatchTheRecordsJson) {
  const json::time_stamp at = json::now_utc();
  const turn pending{std::string(32, 'a'), "<b>\"x\" & \\ \n\t\x01 \xe2\x80\xa8 \xff", at, {}, std::nullopt};
  const turn answered{std::string(32, 'b'), "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", at, "</script>", at};
  const turn answered_empty{std::string(32, 'c'), "t", at, {}, at};
  const std::string g(64, 'a'), o(64, 'b');
  struct {
    const char* name;
    record rec;
  } cases[] = {
      {"no turns", {g, o, 0, {}}},
      {"one pending turn with escapes", {g, o, 7, {pending}}},
      {"answered, with and without a reply", {g, o, 18446744073709551615u, {answered, answered_empty, pending}}},
  };
  fs::create_directories(dir_ / "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "data" / "room.json";
    ASSERT_FALSE(save(file, c.rec).err);
    EXPECT_EQ(slurp(file), encode_room_file(c.rec));
    std::string list;
    write_json(list, std::span<const turn>(c.rec.turns));
    EXPECT_EQ(*snapshot(c.rec).turns_json(), list + "\n");
  }
}

TEST(Snapshot, TagAndTurnsJson) {
  record rec{std::string(64, 'a'), std::string(64, 'b'), 42, {}};
  snapshot s(rec);
  EXPECT_EQ(s.etag(), "\"42\"");
  EXPECT_EQ(*s.turns_json(), "[]\n");
  EXPECT_EQ(s.turns_json().get(), s.turns_json().get());  // encoded once
}

TEST(RandomHex, FormAndDifference) {
  std::string a = random_hex(32), b = random_hex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(valid_key(a));
  EXPECT_TRUE(valid_key(b));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvi::room

namespace orvi::room {
namespace {

std::function<room::verdict(record&)> add_turn(std::string id) {
  return [id](record& rec) {
    rec.turns.push_back(turn{id, "t", {}, {}, std::nullopt});
    return room::verdict::commit;
  };
}

TEST_F(RoomStore, ConcurrentChangesEachRaiseTheRevision) {
  auto made = open_room(dir_ / "data", true);
  ASSERT_TRUE(made.has_value());
  room& r = **made;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&r, i] { EXPECT_FALSE(change(r, add_turn(std::to_string(i)))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.state()->rec().rev, 8u);
  EXPECT_EQ(r.state()->rec().turns.size(), 8u);
  EXPECT_EQ(slurp(r.path()), encode_room_file(r.state()->rec()));
}

// Holds the room's batch under way with a change that waits to be released, so that the changes made
// meanwhile queue up and share the next batch.
class batch_holder {
 public:
  explicit batch_holder(room& r) : gate_(release_.get_future().share()) {
    auto entered = std::make_shared<std::promise<void>>();
    auto started = entered->get_future();
    thread_ = std::thread([&r, gate = gate_, entered] {
      change(r, [gate, entered](record&) {
        entered->set_value();
        gate.wait();
        return room::verdict::keep;
      });
    });
    started.wait_for(std::chrono::seconds(20));
  }
  ~batch_holder() { release(); }

  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> gate_;
  std::thread thread_;
};

// Makes two changes, which add the turns "a" and "b", share one batch, as changes from two clients
// at once do.
void share_a_batch(room& r) {
  batch_holder holder(r);
  asio::io_context ctx;
  int started = 0;
  for (const char* id : {"a", "b"}) {
    asio::co_spawn(
        ctx,
        [&r, &started, id]() -> asio::awaitable<void> {
          ++started;
          EXPECT_FALSE(co_await r.change(add_turn(id)));
        },
        asio::detached);
  }
  for (int i = 0; i < 100 && started < 2; ++i) ctx.poll();
  holder.release();
  ctx.run();
}

// After a batch the committer lingers for the next change: a change that comes at once is taken by
// it, one that comes later by a new committer. After a batch shared by several clients, a lone change
// waits a moment for company, finds none and is saved alone. A room destroyed right after its last
// change waits for the lingering committer (the sanitizer build sees any touch of the room after it
// is gone).
TEST_F(RoomStore, ChangesRightAfterAndLongAfterTheLastOneAndTheRoomGoneAtOnce) {
  for (bool shared_first : {false, true}) {
    for (auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(3)}) {
      SCOPED_TRACE(testing::Message() << "pause " << pause.count() << " ms, shared first " << shared_first);
      fs::remove_all(dir_ / "data");
      auto made = open_room(dir_ / "data", true);
      ASSERT_TRUE(made.has_value());
      if (shared_first) share_a_batch(**made);
      const std::uint64_t before = (*made)->state()->rec().rev;
      for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(change(**made, add_turn(std::to_string(i))));
        std::this_thread::sleep_for(pause);
      }
      EXPECT_EQ((*made)->state()->rec().rev, before + 6);
      EXPECT_EQ(slurp((*made)->path()), encode_room_file((*made)->state()->rec()));
      made->reset();
    }
  }
}

// Changes that arrive while a save is under way wait without a thread each, share the next batch in
// the order they came, and resume on the executor they were made from.
TEST_F(RoomStore, ChangesMadeDuringABatchShareTheNextAndResumeWhereTheyStarted) {
  auto made = open_room(dir_ / "data", true);
  ASSERT_TRUE(made.has_value());
  room& r = **made;
  int batches = 0;  // counted on the committer's thread, read once every change is answered
  r.set_fault_hook([&batches](room::batch_step s) { batches += s == room::batch_step::copy; });
  batch_holder holder(r);

  // More changes than the blocking pool has threads: none of them may hold one while it waits. They
  // start on a strand, as a connection's requests do.
  constexpr int n = 40;
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  int started = 0, resumed_here = 0;
  std::vector<error> results(n);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        strand,
        [&, i]() -> asio::awaitable<void> {
          ++started;
          results[i] = co_await r.change(add_turn(std::to_string(i)));
          resumed_here += strand.running_in_this_thread();
        },
        asio::detached);
  }
  for (int i = 0; i < 100 && started < n; ++i) ctx.poll();
  ASSERT_EQ(started, n);
  holder.release();
  ctx.run();

  EXPECT_EQ(resumed_here, n);
  for (const error& e : results) EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(batches, 2);
  const record& now = r.state()->rec();
  EXPECT_EQ(now.rev, std::uint64_t{n});
  ASSERT_EQ(now.turns.size(), std::size_t{n});
  for (int i = 0; i < n; ++i) EXPECT_EQ(now.turns[i].id, std::to_string(i));
  EXPECT_EQ(slurp(r.path()), encode_room_file(now));
}

// A change that kept nothing but was decided on another change's unsaved turn must not report success
// when that turn's save fails.
TEST_F(RoomStore, KeepAfterAnUnsavedChangeFailsWithItsSave) {
  auto made = open_room(dir_ / "data", true);
  ASSERT_TRUE(made.has_value());
  room& r = **made;
  batch_holder holder(r);
  error added, kept;
  bool saw_unsaved = false;
  std::thread adder([&] { added = change(r, add_turn("x")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread keeper([&] {
    kept = change(r, [&](record& rec) {
      saw_unsaved = !rec.turns.empty();
      return room::verdict::keep;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fs::rename(dir_ / "data", dir_ / "moved");
  holder.release();
  adder.join();
  keeper.join();
  fs::rename(dir_ / "moved", dir_ / "data");
  EXPECT_TRUE(added);
  ASSERT_TRUE(saw_unsaved);  // the two shared one batch
  EXPECT_TRUE(kept);
  EXPECT_EQ(r.state()->rec().rev, 0u);
}

// Runs a change on a thread of its own and waits for it at most limit. nullopt: the change never
// returned (the room is stuck), and the thread is left behind with the room it uses.
std::optional<error> change_within(room& r, std::function<room::verdict(record&)> alter,
                                   std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto done = std::make_shared<std::promise<error>>();
  auto got = done->get_future();
  std::thread t([&r, alter = std::move(alter), done] { done->set_value(change(r, alter)); });
  if (got.wait_for(limit) != std::future_status::ready) {
    t.detach();
    return std::nullopt;
  }
  t.join();
  return got.get();
}

// A batch that throws (memory running out at any step) must answer its change with an error, leave
// the room and its file as they were, and let the next change through instead of blocking it forever.
TEST_F(RoomStore, AThrowingBatchFailsAndTheNextChangeGoesThrough) {
  using step = room::batch_step;
  struct row {
    const char* name;
    step at;
    bool out_of_memory;  // else something other than std::bad_alloc is thrown
  };
  const row rows[] = {
      {"copying the record", step::copy, true},
      {"applying a change", step::apply, true},
      {"making the new snapshot", step::snapshot, true},
      {"saving", step::save, true},
      {"something other than std::bad_alloc", step::apply, false},
  };
  auto made = open_room(dir_ / "data", true);
  ASSERT_TRUE(made.has_value());
  room& r = **made;
  int added = 0;
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const record before = r.state()->rec();
    const std::string file = slurp(r.path());
    r.set_fault_hook([&c](step s) {
      if (s != c.at) return;
      if (c.out_of_memory) throw std::bad_alloc();
      throw std::runtime_error("alter failed");
    });
    auto failed = change_within(r, add_turn("lost"));
    if (!failed) {
      (void)made->release();  // still in use by the stuck thread
      FAIL() << "the change never returned";
    }
    ASSERT_TRUE(*failed);
    auto want = c.out_of_memory ? boost::system::errc::not_enough_memory : boost::system::errc::operation_canceled;
    EXPECT_EQ(failed->code(), want);
    EXPECT_EQ(r.state()->rec(), before);
    EXPECT_EQ(slurp(r.path()), file);
    EXPECT_TRUE(temp_files().empty());

    r.set_fault_hook({});
    auto next = change_within(r, add_turn(std::to_string(++added)));
    if (!next) {
      (void)made->release();
      FAIL() << "the room is stuck after a failed batch";
    }
    EXPECT_FALSE(*next) << next->message();
    EXPECT_EQ(r.state()->rec().rev, before.rev + 1);
    EXPECT_EQ(slurp(r.path()), encode_room_file(r.state()->rec()));
  }
}

// Every change of a batch that fails gets the failure, not only the one that committed it.
TEST_F(RoomStore, EveryChangeOfAFailedBatchFails) {
  auto made = open_room(dir_ / "data", true);
  ASSERT_TRUE(made.has_value());
  room& r = **made;
  r.set_fault_hook([](room::batch_step s) {
    if (s == room::batch_step::save) throw std::bad_alloc();
  });
  batch_holder holder(r);
  error first, second;
  std::thread a([&] { first = change(r, add_turn("a")); });
  std::thread b([&] { second = change(r, add_turn("b")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.release();
  a.join();
  b.join();
  EXPECT_EQ(first.code(), boost::system::errc::not_enough_memory);
  EXPECT_EQ(second.code(), boost::system::errc::not_enough_memory);
  EXPECT_EQ(r.state()->rec().rev, 0u);

  r.set_fault_hook({});
  auto next = change_within(r, add_turn("c"));
  ASSERT_TRUE(next.has_value()) << "the room is stuck after a failed batch";
  EXPECT_FALSE(*next);
  ASSERT_EQ(r.state()->rec().turns.size(), 1u);
  EXPECT_EQ(r.state()->rec().turns[0].id, "c");
}

}  // namespace
}  // namespace orvi::room
