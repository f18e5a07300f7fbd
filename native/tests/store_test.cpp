// The store against a real database file in a temporary folder, through the real
// dispatcher and its strand.
#include "framework/app.hpp"
#include "app/startup.hpp"
#include "store/store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using fw::json;
using fw::Outcome;

namespace {

using tavro::testing::TempDir;

/// A second, plain connection to the file, for looking at what the store wrote.
struct RawDb {
  sqlite3* db = nullptr;
  // sqlite3_open creates a missing file, which lets a test lay out tables before the store first
  // opens it.
  explicit RawDb(const fs::path& file) { sqlite3_open(file.c_str(), &db); }
  ~RawDb() { sqlite3_close(db); }
  // Joins columns with commas and rows with semicolons, so the rows (1, 0, a) and (1, 1, b) read
  // "1,0,a;1,1,b". A statement that cannot be prepared answers its error text, which then shows up
  // in the failed comparison.
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "prepare: " + std::string(sqlite3_errmsg(db));
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += ";";
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) out += ",";
        const unsigned char* t = sqlite3_column_text(st, i);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  // ASSERT_EQ returns from this function alone; the calling test carries on after a failed
  // statement.
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db); }
};

/// The application's command table with the store registered, as after start-up.
struct StoreApp {
  // Declared first and so destroyed last: the folder outlives the application and the store that
  // work in it.
  TempDir dir;
  fw::App app;
  std::shared_ptr<tavro::Store> store;

  // Passing false leaves the database unopened, so a test can prepare the file before calling
  // open.
  explicit StoreApp(bool open_now = true) {
    if (open_now) open();
  }
  // Kept out of the constructor because ASSERT_TRUE needs a function returning void.
  void open() {
    tavro::OpenedStore o = tavro::open_store_in(dir.path.string());
    ASSERT_TRUE(o.store) << o.error;
    store = o.store;
    app.manage<tavro::Store>(store);
    tavro::register_commands(app.dispatcher());
  }
  fs::path file() const { return dir.path / "tavro.db"; }

  // The reply may arrive on another thread after this function has returned, so the callback
  // shares ownership of the promise instead of pointing at a local.
  std::future<Outcome> send(const std::string& cmd, json args) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    fw::Request r;
    r.cmd = cmd;
    r.args = std::move(args);
    r.label = "main";
    app.dispatcher().dispatch(std::move(r), [p](Outcome o) { p->set_value(std::move(o)); });
    return f;
  }
  // Blocks until the reply is in, so consecutive calls never overlap.
  Outcome call(const std::string& cmd, json args = json::object()) { return send(cmd, std::move(args)).get(); }
};

// Success and failure become different JSON shapes, so one comparison covers both: an empty
// success is {"ok": null}, a failure {"err": "text"}.
json ok(json v = nullptr) { return json{{"ok", std::move(v)}}; }
json err(const std::string& e) { return json{{"err", e}}; }

}  // namespace

TEST(StoreOpen, FirstStartCreatesFolderAndSchemaAndASecondStartKeepsRows) {
  TempDir tmp;
  // None of these three levels exists yet, so opening has to create the parents too.
  fs::path dir = tmp.path / "a" / "b" / "app.tavro.zive";
  {
    // This owner ends with the block, so the opening further down stands for a second start.
    auto o = tavro::open_store_in(dir.string());
    ASSERT_TRUE(o.store) << o.error;
    o.store->put_setting("perf.v1", R"({"mode":"auto"})");
    EXPECT_EQ(o.store->create_setlist("Friday"), 1);
  }
  ASSERT_TRUE(fs::exists(dir / "tavro.db"));
  RawDb raw(dir / "tavro.db");
  // Names beginning with sqlite_ belong to SQLite itself, such as the table behind AUTOINCREMENT.
  // Row order gives the order of creation.
  EXPECT_EQ(raw.text("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            "settings;world_meta;setlists;setlist_items");
  // WAL mode is recorded in the database file, which is why a second connection can see it.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");

  auto again = tavro::open_store_in(dir.string());
  ASSERT_TRUE(again.store) << again.error;
  EXPECT_EQ(again.store->setting("perf.v1").value(), R"({"mode":"auto"})");
  ASSERT_EQ(again.store->setlists().size(), 1u);
  EXPECT_EQ(again.store->setlists()[0].name, "Friday");
}

TEST(StoreOpen, FailuresAnswerTheFailingStepsText) {
  TempDir tmp;
  // A regular file where a folder is needed makes creating the folder fail.
  std::ofstream(tmp.path / "plain-file") << "x";
  // A folder bearing the database's name lets folder creation succeed and makes the opening itself
  // fail.
  fs::create_directories(tmp.path / "db-is-a-folder" / "tavro.db");
  // The cases stop at different steps: no folder known, folder not creatable, database not
  // openable, and a path with the byte 0xff, which valid UTF-8 never contains.
  struct Case {
    std::optional<std::string> dir;
    std::string error;
  } cases[] = {
      {std::nullopt, "unknown path: the application data folder cannot be resolved (no absolute XDG_DATA_HOME or HOME)"},
      {(tmp.path / "plain-file" / "app").string(), "Not a directory"},
      {(tmp.path / "db-is-a-folder").string(), "unable to open database file"},
      {(tmp.path / "bad\xff").string(), "database path is not valid UTF-8: " + (tmp.path / "bad\xff" / "tavro.db").string()},
  };
  for (const auto& c : cases) {
    auto o = tavro::open_store_in(c.dir);
    EXPECT_FALSE(o.store);
    EXPECT_EQ(o.error, c.error) << c.dir.value_or("(none)");
  }
}

TEST(StoreOpen, ALockHeldBrieflyByAnotherConnectionDelaysAWriteButNeverFailsIt) {
  TempDir tmp;
  auto o = tavro::open_store_in(tmp.path.string());
  ASSERT_TRUE(o.store) << o.error;
  RawDb other(tmp.path / "tavro.db");
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until its first
  // statement.
  ASSERT_EQ(sqlite3_exec(other.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::promise<void> writing;
  std::thread holder([&] {
    writing.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the other side's brief lock
    sqlite3_exec(other.db, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Must come before the write: the holder starts its 300 ms after this signal, and a write placed
  // first would wait for a lock that nobody is going to release.
  writing.set_value();
  EXPECT_NO_THROW(o.store->put_setting("perf.v1", "1"));
  EXPECT_NO_THROW(o.store->set_world_meta("w1", true, std::nullopt));
  // Joined before the connection and the promise go out of scope, as the thread uses both;
  // destroying a joinable std::thread would also end the process.
  holder.join();
  EXPECT_EQ(o.store->setting("perf.v1").value_or(""), "1");
}

TEST(StoreOpen, ATableInAnOlderLayoutIsLeftAsItIs) {
  StoreApp s(false);
  {
    RawDb raw(s.file());
    // The layout lacks updated_at. Opening must neither fail on it nor alter it, so the gap
    // surfaces at the first write as SQLite's own text.
    raw.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  }
  s.open();
  EXPECT_EQ(s.call("store_set_setting", {{"key", "k"}, {"value", "1"}}).error,
            "table settings has no column named updated_at");
  // The host-side setter returns the error text itself; an empty optional means there is nothing
  // to report.
  EXPECT_EQ(tavro::set_setting(s.app, "k", "1").value(), "table settings has no column named updated_at");
}

// Covers the commands' answers, including the limits on the hold time: 2 is stored as 5, 10000 as
// 3600, and 45 stays. A setlist whose hold was never set, such as id 4, reads 45. Ids continue
// after a deletion: with 3 removed, the next setlist gets 4.
TEST(StoreCommands, Table) {
  StoreApp s;
  // Run in order against one store; each step's answer is compared whole.
  struct Step {
    const char* cmd;
    json args;
    json want;
  } steps[] = {
      {"store_get_setting", {{"key", "perf.v1"}}, ok(nullptr)},
      {"store_set_setting", {{"key", "perf.v1"}, {"value", R"({"mode":"manual"})"}}, ok()},
      {"store_get_setting", {{"key", "perf.v1"}}, ok(R"({"mode":"manual"})")},
      // Stored as given: the store does not parse values.
      {"store_set_setting", {{"key", "perf.v1"}, {"value", "not json {"}}, ok()},
      {"store_get_setting", {{"key", "perf.v1"}}, ok("not json {")},
      {"store_set_setting", {{"key", "remote.flags"}, {"value", "null"}}, ok()},
      {"store_get_setting", {{"key", "remote.flags"}}, ok("null")},

      // Flags: a new row takes 0 for an absent flag, an existing row keeps it.
      {"library_set_meta", {{"worldId", "dune"}, {"favorite", true}}, ok()},
      {"library_meta", json::object(), ok(json::array({{{"world_id", "dune"}, {"favorite", true}, {"hidden", false}}}))},
      {"library_set_meta", {{"worldId", "dune"}, {"hidden", true}, {"favorite", nullptr}}, ok()},
      {"library_meta", json::object(), ok(json::array({{{"world_id", "dune"}, {"favorite", true}, {"hidden", true}}}))},
      {"library_set_meta", {{"worldId", "dune"}, {"favorite", false}}, ok()},
      {"library_meta", json::object(), ok(json::array({{{"world_id", "dune"}, {"favorite", false}, {"hidden", true}}}))},

      {"setlists_all", json::object(), ok(json::array())},
      {"setlist_create", {{"name", "Friday"}}, ok(1)},
      {"setlist_create", {{"name", ""}}, ok(2)},
      {"setlist_create", {{"name", "Friday"}}, ok(3)},
      {"setlist_set_hold", {{"id", 1}, {"holdSec", 2}}, ok()},
      {"setlist_set_hold", {{"id", 2}, {"holdSec", 10000}}, ok()},
      {"setlist_set_hold", {{"id", 3}, {"holdSec", 45}}, ok()},
      {"setlist_set_items", {{"id", 1}, {"items", {"a", "b", "a"}}}, ok()},
      {"setlist_rename", {{"id", 2}, {"name", "Late"}}, ok()},
      {"setlists_all", json::object(),
       ok(json::array({{{"id", 1}, {"name", "Friday"}, {"hold_sec", 5}, {"items", {"a", "b", "a"}}},
                       {{"id", 2}, {"name", "Late"}, {"hold_sec", 3600}, {"items", json::array()}},
                       {{"id", 3}, {"name", "Friday"}, {"hold_sec", 45}, {"items", json::array()}}}))},

      // A failed replacement keeps the old items: the foreign key of an unknown setlist,
      // and a rolled-back list for a known one.
      {"setlist_set_items", {{"id", 99}, {"items", {"x"}}}, err("FOREIGN KEY constraint failed")},
      {"setlist_set_items", {{"id", 99}, {"items", json::array()}}, ok()},
      {"setlist_set_items", {{"id", 1}, {"items", {"c"}}}, ok()},
      {"setlist_set_items", {{"id", 1}, {"items", json::array()}}, ok()},
      {"setlist_set_items", {{"id", 1}, {"items", {"a", "b", "a"}}}, ok()},

      // Statements matching no row succeed.
      {"setlist_rename", {{"id", 42}, {"name", "x"}}, ok()},
      {"setlist_set_hold", {{"id", 42}, {"holdSec", 60}}, ok()},
      {"setlist_delete", {{"id", 42}}, ok()},

      // Deleting the highest id: its items go too, and the id is not given out again.
      {"setlist_set_items", {{"id", 3}, {"items", {"z"}}}, ok()},
      {"setlist_delete", {{"id", 3}}, ok()},
      {"setlist_create", {{"name", "Next"}}, ok(4)},
      {"setlist_delete", {{"id", 2}}, ok()},
      {"setlists_all", json::object(),
       ok(json::array({{{"id", 1}, {"name", "Friday"}, {"hold_sec", 5}, {"items", {"a", "b", "a"}}},
                       {{"id", 4}, {"name", "Next"}, {"hold_sec", 45}, {"items", json::array()}}}))},
  };
  int i = 0;
  for (const auto& st : steps) {
    // Waits for the reply before going on, because later steps rely on rows that earlier ones
    // wrote.
    Outcome o = s.call(st.cmd, st.args);
    json got = o.ok ? ok(o.value) : err(o.error);
    // A mismatch does not stop the run; the step number and arguments identify it, though later
    // steps may then fail as a consequence.
    EXPECT_EQ(got, st.want) << "step " << i << " " << st.cmd << " " << st.args.dump();
    ++i;
  }
  // Positions count from 0 and a world may appear twice in one setlist, as "a" does. The item "z"
  // of deleted setlist 3 must be gone.
  RawDb raw(s.file());
  EXPECT_EQ(raw.text("SELECT setlist_id, position, world_id FROM setlist_items ORDER BY setlist_id, position"),
            "1,0,a;1,1,b;1,2,a");
  // The transaction also touched the setlist.
  EXPECT_EQ(raw.text("SELECT updated_at >= created_at FROM setlists WHERE id = 1"), "1");
}

// Two replacements fail at different points. For setlist 99 the foreign key refuses the new item;
// for setlist 1 the list "c", "bad" fails at its second item, when "c" has already been accepted.
// In both cases the earlier rows have to be back afterwards, so removal and insertion must share
// one transaction.
TEST(StoreCommands, AFailedReplacementKeepsTheOldItems) {
  StoreApp s;
  ASSERT_EQ(s.call("setlist_create", {{"name", "Friday"}}).value, 1);
  ASSERT_TRUE(s.call("setlist_set_items", {{"id", 1}, {"items", {"a", "b", "a"}}}).ok);
  {
    // SQLite leaves foreign keys off by default on a new connection, so this one can insert an
    // item whose setlist does not exist.
    RawDb raw(s.file());
    // Items left behind by a setlist removed while foreign keys were off (another tool),
    // and a refusal in the middle of a list.
    raw.exec("INSERT INTO setlist_items VALUES (99, 0, 'orphan')");
    // A trigger is part of the database's schema, so it also applies to inserts made through the
    // store's own connection.
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON setlist_items WHEN NEW.world_id = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'world refused'); END");
  }
  EXPECT_EQ(s.call("setlist_set_items", {{"id", 99}, {"items", {"x"}}}).error, "FOREIGN KEY constraint failed");
  EXPECT_EQ(s.call("setlist_set_items", {{"id", 1}, {"items", {"c", "bad"}}}).error, "world refused");
  RawDb raw(s.file());
  EXPECT_EQ(raw.text("SELECT setlist_id, position, world_id FROM setlist_items ORDER BY setlist_id, position"),
            "1,0,a;1,1,b;1,2,a;99,0,orphan");
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(s.call("setlist_set_items", {{"id", 1}, {"items", {"c"}}}).ok);
  EXPECT_EQ(s.call("setlists_all").value[0]["items"], json::array({"c"}));
}

TEST(StoreCommands, WritesLandInTheOrderThePageSentThem) {
  StoreApp s;
  // The page never waits for one write before the next; with the pool's threads racing,
  // an older write could land last.
  constexpr int kWrites = 400;
  std::mutex mu;
  std::vector<int> done;
  std::vector<std::future<Outcome>> replies;
  // Even numbers write themselves to one setting; odd numbers send an empty item list for setlist
  // 1, which does not exist but is accepted. Mixing two commands shows that the order holds across
  // commands, not just within one.
  for (int i = 0; i < kWrites; ++i) {
    auto p = std::make_shared<std::promise<Outcome>>();
    replies.push_back(p->get_future());
    fw::Request r{i % 2 ? "setlist_set_items" : "store_set_setting",
                  i % 2 ? json{{"id", 1}, {"items", json::array()}} : json{{"key", "perf.v1"}, {"value", std::to_string(i)}},
                  "main", {}, false};
    s.app.dispatcher().dispatch(std::move(r), [p, i, &mu, &done](Outcome o) {
      {
        // The number is recorded before the promise is set. Once the replies have been collected
        // the list is complete, so the test can read it without the lock, and no callback still
        // needs these locals.
        std::lock_guard lk(mu);
        done.push_back(i);
      }
      p->set_value(std::move(o));
    });
  }
  // Sent last and not waited for, so it must queue behind the writes and see the final value.
  auto last = s.send("store_get_setting", {{"key", "perf.v1"}});
  for (auto& r : replies) EXPECT_TRUE(r.get().ok);
  // The last even number below 400 is 398, hence kWrites - 2.
  EXPECT_EQ(last.get().value, std::to_string(kWrites - 2));
  std::vector<int> sent(kWrites);
  for (int i = 0; i < kWrites; ++i) sent[i] = i;
  EXPECT_EQ(done, sent);
}

TEST(StoreCommands, SetlistsOfOneSecondKeepTheirCreationOrderAcrossRestarts) {
  StoreApp s;
  // Neither alphabetical nor reversed, so sorting by name in either direction cannot produce the
  // expected "cab".
  for (const char* n : {"c", "a", "b"}) s.call("setlist_create", {{"name", n}});
  // Gives the three rows the same creation time, so that column can no longer decide their order.
  RawDb(s.file()).exec("UPDATE setlists SET created_at = 1000");
  s.store.reset();
  s.open();
  json all = s.call("setlists_all").value;
  std::string names;
  for (const auto& l : all) names += l["name"].get<std::string>();
  EXPECT_EQ(names, "cab");
}

// SQLite column types are loose: a TEXT column accepts a blob, and 'yes' stays text in an integer
// column because it is not a number. The store must report such a row instead of converting it.
TEST(StoreCommands, ARowOfAnotherStorageClassFailsTheRead) {
  StoreApp s;
  {
    RawDb raw(s.file());
    raw.exec("INSERT INTO settings VALUES ('k', x'00ff', 1)");
    raw.exec("INSERT INTO world_meta VALUES ('w', 'yes', 0, 1)");
  }
  // The message names the column by its index in the query, counted from 0: the value is column 0
  // here, and favorite is column 1 in the next check.
  EXPECT_EQ(s.call("store_get_setting", {{"key", "k"}}).error, "Invalid column type Blob at index: 0, name: value");
  EXPECT_EQ(s.call("library_meta").error, "Invalid column type Text at index: 1, name: favorite");
  // The host-side getter turns a failed read into an empty optional, the same answer as for a
  // missing key.
  EXPECT_EQ(tavro::get_setting(s.app, "k"), std::nullopt);
}

TEST(StoreCommands, WithoutAStoreEveryCommandFails) {
  // The commands are registered but no store is managed, so the request reaches its command and
  // fails there with an error reply.
  fw::App app;
  tavro::register_commands(app.dispatcher());
  std::promise<Outcome> p;
  fw::Request r{"library_meta", json::object(), "main", {}, false};
  app.dispatcher().dispatch(r, [&](Outcome o) { p.set_value(o); });
  Outcome o = p.get_future().get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "state not managed for field `store` on command `library_meta`");
}

TEST(HostSettings, ReadAndWriteAndNothingWithoutAStore) {
  // Without a store the host helpers stay quiet: reading finds nothing, writing reports no error
  // though nothing is kept, and the get-or-init call hands back the freshly made value.
  fw::App bare;
  EXPECT_EQ(tavro::get_setting(bare, "analytics.enabled"), std::nullopt);
  EXPECT_EQ(tavro::set_setting(bare, "analytics.enabled", "false"), std::nullopt);
  EXPECT_EQ(tavro::get_or_init_setting(
                bare, "device.id", [](const std::string&) { return true; }, [] { return std::string("\"x\""); }),
            "\"x\"");

  StoreApp s;
  EXPECT_EQ(tavro::get_setting(s.app, "analytics.enabled"), std::nullopt);
  // An empty optional means success here, as the read that follows confirms.
  EXPECT_EQ(tavro::set_setting(s.app, "analytics.enabled", "false"), std::nullopt);
  EXPECT_EQ(tavro::get_setting(s.app, "analytics.enabled").value(), "false");
  // The page sees what the host wrote.
  EXPECT_EQ(s.call("store_get_setting", {{"key", "analytics.enabled"}}).value, "false");
}

TEST(HostSettings, ConcurrentFirstUsersOfTheDeviceIdAgreeOnOne) {
  StoreApp s;
  s.store->put_setting("device.id", "bare text");  // not a JSON string: replaced
  auto is_json_string = [](const std::string& t) {
    // The false argument turns parse exceptions off; malformed text yields a discarded value,
    // which is not a string and so fails the check.
    json j = json::parse(t, nullptr, false);
    return j.is_string() && !j.get<std::string>().empty();
  };
  std::atomic<int> made{0};
  // Numbers the ids so that two makers could not produce equal ones: a second call would give
  // "id-1" beside "id-0". dump adds the JSON quotes that the validity check requires.
  auto make = [&] { return json("id-" + std::to_string(made.fetch_add(1))).dump(); };
  std::vector<std::string> seen(16);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes its own slot, so
  // the results need no lock.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = tavro::get_or_init_setting(s.app, "device.id", is_json_string, make); });
  for (auto& t : threads) t.join();
  // Sixteen callers but one maker: checking the stored value and replacing it has to be one
  // indivisible step, or two threads could both find the bad text and make an id.
  EXPECT_EQ(made.load(), 1);
  // Equal answers collapse in the set, so a size of 1 means the threads agreed.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(tavro::get_setting(s.app, "device.id").value(), seen[0]);
}

TEST(StoreTime, WholeSecondsAndZeroBefore1970) {
  using namespace std::chrono;
  // The 999 ms are cut off, not rounded up.
  EXPECT_EQ(tavro::unix_seconds(system_clock::time_point(seconds(1700000000) + milliseconds(999))), 1700000000);
  // One day before the epoch would be -86400; times before 1970 answer 0 instead.
  EXPECT_EQ(tavro::unix_seconds(system_clock::time_point(seconds(-86400))), 0);
  auto now = tavro::unix_now();
  EXPECT_GT(now, 1700000000);
}

TEST(StoreDurability, AKilledWriterLeavesItsCommittedWritesIntact) {
  TempDir tmp;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // Forked before any database is opened, because an SQLite connection must not be carried across
  // a fork; parent and child open their own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto o = tavro::open_store_in(tmp.path.string());
    if (!o.store) _exit(2);
    // Finished before the byte goes into the pipe, so the parent knows this write was committed
    // when it kills the child.
    o.store->put_setting("first", "\"kept\"");
    char c = 1;
    (void)!write(ready[1], &c, 1);
    // Never ends by itself; the parent's signal stops it, possibly halfway through a write.
    for (long i = 0;; ++i) o.store->put_setting("second", std::to_string(i));
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // in the middle of later writes
  // SIGKILL cannot be caught, so the child neither closes its database nor runs any clean-up.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  // A child that could not open its store has exited with code 2 and fails here.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto o = tavro::open_store_in(tmp.path.string());
  ASSERT_TRUE(o.store) << o.error;
  EXPECT_EQ(o.store->setting("first").value(), "\"kept\"");
  RawDb raw(tmp.path / "tavro.db");
  // The check answers a single row "ok" for an undamaged file; anything else lists the damage.
  EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
}

TEST(StoreStartup, SetupRegistersTheStoreOrFailsWithItsMessage) {
  TempDir tmp;
  std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  // Remembers whether the variable existed, since the saved text is empty both for unset and for
  // empty.
  bool had = std::getenv("XDG_DATA_HOME") != nullptr;

  // Points the data folder at the temporary one, so setup_app does not touch the user's real data.
  setenv("XDG_DATA_HOME", tmp.path.c_str(), 1);
  {
    fs::create_directories(tmp.path / "app.tavro.zive" / "tavro.db");  // cannot be a database
    fw::App app;
    EXPECT_EQ(tavro::setup_app(app).value_or("(started)"), "unable to open database file");
    // A failed setup must not leave a store registered.
    EXPECT_EQ(app.try_state<tavro::Store>(), nullptr);
    // Removes the obstacle so the second half begins with no data folder and setup has to create
    // it.
    fs::remove_all(tmp.path / "app.tavro.zive");
  }
  {
    fw::App app;
    EXPECT_EQ(tavro::setup_app(app), std::nullopt);
    ASSERT_NE(app.try_state<tavro::Store>(), nullptr);
    EXPECT_TRUE(fs::exists(tmp.path / "app.tavro.zive" / "tavro.db"));
  }
  if (had) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}
