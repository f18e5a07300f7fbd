/*
 * Keeps settings, world flags and setlists in one SQLite file. open_store_in prepares the folder,
 * opens the connection, runs the schema and hands the raw handle to a Store, which closes it at
 * the end. Each Store operation takes the lock, prepares its SQL through the Stmt wrapper, binds,
 * steps and reads, and Stmt turns SQLite's error codes into StoreError. The free functions at the
 * end serve host code that must go on without a store: they look it up in the app and turn a
 * missing one into an empty or freshly made value.
 */
#include "store.hpp"

#include "framework/app.hpp"
#include "framework/encoding.hpp"
#include "app/paths.hpp"

#include <sqlite3.h>

#include <filesystem>

namespace tavro {

namespace {

// Runs at every open: creates whatever is missing and leaves existing tables and rows as
// they are. Foreign keys are a per-connection switch, so they hold for the one connection.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "  key        TEXT PRIMARY KEY,\n"
    "  value      TEXT NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS world_meta (\n"
    "  world_id   TEXT PRIMARY KEY,\n"
    "  favorite   INTEGER NOT NULL DEFAULT 0,\n"
    "  hidden     INTEGER NOT NULL DEFAULT 0,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS setlists (\n"
    "  id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  name       TEXT NOT NULL,\n"
    "  hold_sec   INTEGER NOT NULL DEFAULT 45,\n"
    "  created_at INTEGER NOT NULL,\n"
    "  updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS setlist_items (\n"
    "  setlist_id INTEGER NOT NULL REFERENCES setlists(id) ON DELETE CASCADE,\n"
    "  position   INTEGER NOT NULL,\n"
    "  world_id   TEXT NOT NULL,\n"
    "  PRIMARY KEY (setlist_id, position)\n"
    ");\n";

constexpr const char* kSelectSetting = "SELECT value FROM settings WHERE key = ?1";
// The conflict branch updates the existing row in place, so one statement serves both a new key
// and a known one.
constexpr const char* kUpsertSetting =
    "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = ?3";

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

/// One prepared statement, finalised when it goes out of scope.
class Stmt {
 public:
  // A constructor that throws gets no destructor call, so the failure path finalises by itself;
  // finalising a null statement does nothing. The message is copied first because later calls on
  // the connection may replace it. Only the first statement in sql is compiled.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(db);
      sqlite3_finalize(st_);
      throw StoreError(msg);
    }
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters count from 1, while the columns read below count from 0. The length is passed
  // along, so a NUL inside the text doesn't cut it, and SQLITE_TRANSIENT makes SQLite take its own
  // copy, so s may end before the statement runs.
  Stmt& text(int i, const std::string& s) {
    check(sqlite3_bind_text64(st_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Stmt& i64(int i, int64_t v) {
    check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  // An absent flag is bound as NULL, which the COALESCE calls in set_world_meta depend on to tell
  // "not given" from false.
  Stmt& opt_flag(int i, std::optional<bool> v) {
    check(v ? sqlite3_bind_int64(st_, i, *v ? 1 : 0) : sqlite3_bind_null(st_, i));
    return *this;
  }

  /// true for a row, false when done.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError(sqlite3_errmsg(db_));
  }
  // Steps until done, because a statement has completed its work only then; rows it may yield are
  // dropped.
  void run() {
    while (step()) {
    }
  }

  std::string col_text(int i) const {
    // The type is checked before the text is fetched, since SQLite leaves the reported type
    // undefined after a conversion. The byte count is asked for after the text, so it describes
    // the same representation.
    expect(i, SQLITE_TEXT);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
  }
  int64_t col_i64(int i) const {
    expect(i, SQLITE_INTEGER);
    return sqlite3_column_int64(st_, i);
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
  }
  // A column of another storage class than the one read fails the read instead of being
  // converted silently (only a file changed by another tool holds such rows).
  void expect(int i, int type) const {
    // A blob in settings.value, for example, gives "Invalid column type Blob at index: 0, name:
    // value".
    int got = sqlite3_column_type(st_, i);
    if (got == type) return;
    const char* name = sqlite3_column_name(st_, i);
    throw StoreError(std::string("Invalid column type ") + storage_class_name(got) + " at index: " + std::to_string(i) +
                     ", name: " + (name ? name : ""));
  }

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// For single statements such as BEGIN and COMMIT; the schema batch holds several and therefore
// goes through sqlite3_exec.
void exec(sqlite3* db, const char* sql) { Stmt(db, sql).run(); }

std::optional<std::string> read_setting(sqlite3* db, const std::string& key) {
  Stmt s(db, kSelectSetting);
  s.text(1, key);
  if (!s.step()) return std::nullopt;
  return s.col_text(0);
}

void write_setting(sqlite3* db, const std::string& key, const std::string& value, int64_t t) {
  Stmt s(db, kUpsertSetting);
  s.text(1, key).text(2, value).i64(3, t);
  s.run();
}

}  // namespace

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction toward zero: 1.9 s gives 1, and -0.5 s gives 0 even before the
  // clamp.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

Store::Store(sqlite3* db) : db_(db) {}

// The Store owns the handle it was constructed with. No Stmt outlives the method that made it, so
// none is still open here.
Store::~Store() { sqlite3_close_v2(db_); }

std::optional<std::string> Store::setting(const std::string& key) {
  std::lock_guard lk(mu_);
  return read_setting(db_, key);
}

void Store::put_setting(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  write_setting(db_, key, value, unix_now());
}

// Both callbacks run while the lock is held, and the mutex is not recursive: neither accept nor
// make may call back into this Store.
std::string Store::setting_or_init(const std::string& key, const std::function<bool(const std::string&)>& accept,
                                   const std::function<std::string()>& make) {
  std::lock_guard lk(mu_);
  try {
    if (auto cur = read_setting(db_, key); cur && accept(*cur)) return *cur;
  } catch (const StoreError&) {
    // An unreadable value is replaced like a missing one.
  }
  // Reached when the key has no row, accept refused the text or the read failed. An exception from
  // make passes through before anything is written.
  std::string v = make();
  try {
    write_setting(db_, key, v, unix_now());
  } catch (const StoreError&) {
    // Not stored: the caller still uses the value it was given.
  }
  return v;
}

std::vector<WorldMeta> Store::library_meta() {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT world_id, favorite, hidden FROM world_meta");
  std::vector<WorldMeta> out;
  while (s.step()) out.push_back(WorldMeta{s.col_text(0), s.col_i64(1) != 0, s.col_i64(2) != 0});
  return out;
}

// The statement merges with what is stored. With a row of favorite 1 and hidden 0, a call giving
// only hidden = true binds NULL for ?2, so favorite stays 1 and hidden becomes 1. For a world
// without a row the same call inserts favorite 0 and hidden 1.
void Store::set_world_meta(const std::string& world_id, std::optional<bool> favorite, std::optional<bool> hidden) {
  std::lock_guard lk(mu_);
  const int64_t t = unix_now();
  Stmt s(db_,
         "INSERT INTO world_meta (world_id, favorite, hidden, updated_at)\n"
         "VALUES (?1, COALESCE(?2, 0), COALESCE(?3, 0), ?4)\n"
         "ON CONFLICT(world_id) DO UPDATE SET\n"
         "  favorite   = COALESCE(?2, favorite),\n"
         "  hidden     = COALESCE(?3, hidden),\n"
         "  updated_at = ?4");
  s.text(1, world_id).opt_flag(2, favorite).opt_flag(3, hidden).i64(4, t);
  s.run();
}

std::vector<Setlist> Store::setlists() {
  std::lock_guard lk(mu_);
  std::vector<Setlist> out;
  {
    // Creation times are whole seconds; the id breaks ties so that setlists made within
    // one second keep the order in which they were made.
    Stmt s(db_, "SELECT id, name, hold_sec FROM setlists ORDER BY created_at, id");
    while (s.step()) {
      Setlist l;
      l.id = s.col_i64(0);
      l.name = s.col_text(1);
      l.hold_sec = s.col_i64(2);
      out.push_back(std::move(l));
    }
  }
  // One query per setlist, run after the first statement is finalised. The lock spans both passes,
  // so no other call on this Store can change items in between. A setlist without items keeps an
  // empty list.
  for (Setlist& l : out) {
    Stmt s(db_, "SELECT world_id FROM setlist_items WHERE setlist_id = ?1 ORDER BY position");
    s.i64(1, l.id);
    while (s.step()) l.items.push_back(s.col_text(0));
  }
  return out;
}

int64_t Store::create_setlist(const std::string& name) {
  std::lock_guard lk(mu_);
  const int64_t t = unix_now();
  // hold_sec is not named here, so a new setlist starts with the schema's default of 45. ?2 is
  // used twice, which makes both time stamps equal.
  Stmt s(db_, "INSERT INTO setlists (name, created_at, updated_at) VALUES (?1, ?2, ?2)");
  s.text(1, name).i64(2, t);
  s.run();
  // The row id belongs to the connection's latest insert, so it must be read before the lock is
  // released; otherwise another create could replace it.
  return sqlite3_last_insert_rowid(db_);
}

void Store::rename_setlist(int64_t id, const std::string& name) {
  std::lock_guard lk(mu_);
  const int64_t t = unix_now();
  // An unknown id matches no row and is not an error; the same holds for the hold time and for
  // deletion.
  Stmt s(db_, "UPDATE setlists SET name = ?2, updated_at = ?3 WHERE id = ?1");
  s.i64(1, id).text(2, name).i64(3, t);
  s.run();
}

void Store::set_setlist_hold(int64_t id, int64_t hold_sec) {
  std::lock_guard lk(mu_);
  const int64_t t = unix_now();
  // Clamps into 5 to 3600 before writing: 2 becomes 5, 45 stays, 4000 becomes 3600.
  const int64_t h = hold_sec < kMinHoldSec ? kMinHoldSec : (hold_sec > kMaxHoldSec ? kMaxHoldSec : hold_sec);
  Stmt s(db_, "UPDATE setlists SET hold_sec = ?2, updated_at = ?3 WHERE id = ?1");
  s.i64(1, id).i64(2, h).i64(3, t);
  s.run();
}

void Store::delete_setlist(int64_t id) {
  std::lock_guard lk(mu_);
  // The setlist's items go with it through ON DELETE CASCADE, which works only because the schema
  // batch switched foreign keys on for this connection.
  Stmt s(db_, "DELETE FROM setlists WHERE id = ?1");
  s.i64(1, id);
  s.run();
}

void Store::set_setlist_items(int64_t id, const std::vector<std::string>& items) {
  std::lock_guard lk(mu_);
  const int64_t t = unix_now();
  exec(db_, "BEGIN DEFERRED");
  try {
    {
      // The old rows must go first: the new positions start at 0 again and would collide with them
      // on the primary key (setlist_id, position).
      Stmt del(db_, "DELETE FROM setlist_items WHERE setlist_id = ?1");
      del.i64(1, id);
      del.run();
    }
    // The index becomes the position, so the items a, b, a are stored at 0, 1 and 2, and a world
    // may appear more than once. For an id without a setlist the first insert breaks the foreign
    // key and the whole change is undone. An empty list just clears the setlist.
    for (std::size_t i = 0; i < items.size(); ++i) {
      Stmt ins(db_, "INSERT INTO setlist_items (setlist_id, position, world_id) VALUES (?1, ?2, ?3)");
      ins.i64(1, id).i64(2, static_cast<int64_t>(i)).text(3, items[i]);
      ins.run();
    }
    {
      Stmt up(db_, "UPDATE setlists SET updated_at = ?2 WHERE id = ?1");
      up.i64(1, id).i64(2, t);
      up.run();
    }
    // The commit stays inside the try, because it can fail as well and may then leave the
    // transaction open.
    exec(db_, "COMMIT");
  } catch (const StoreError&) {
    // Some failures end the transaction inside SQLite already; only an open one is rolled
    // back, and the first failure's text is what the caller gets.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

OpenedStore open_store() { return open_store_in(app_data_dir()); }

namespace {
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

OpenedStore open_store_in(const std::optional<std::string>& dir) {
  if (!dir) return {nullptr, "unknown path: the application data folder cannot be resolved (no absolute XDG_DATA_HOME or HOME)"};
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // The return value of create_directories is false for a folder that already exists, so only the
  // error code tells a failure.
  if (ec) return {nullptr, ec.message()};
  std::string path = (std::filesystem::path(*dir) / kStoreFile).string();
  // SQLite takes the path as a C string, which would end at the first NUL and name a different
  // file.
  if (path.find('\0') != std::string::npos) return {nullptr, "database path holds a NUL character: " + path};
  if (!fw::valid_utf8(path)) return {nullptr, "database path is not valid UTF-8: " + path};

  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking on the connection; the lock in Store takes its place, so
  // the handle must not be used around it.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that carries the message and has to be closed;
    // without one, the text comes from the result code.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return {nullptr, msg};
  }
  // Another connection to the file (a second instance starting, a backup tool) may hold
  // its lock for a moment: wait for it rather than fail the write.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    // The text in err is allocated by SQLite, so it is copied and then given back with
    // sqlite3_free. No Store exists yet, so the connection is closed by hand.
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    sqlite3_close_v2(db);
    return {nullptr, msg};
  }
  // From here the Store closes the connection. Success is a non-null store with an empty error.
  return {std::make_shared<Store>(db), {}};
}

std::optional<std::string> get_setting(fw::App& app, const std::string& key) {
  auto store = app.try_state<Store>();
  if (!store) return std::nullopt;
  try {
    return store->setting(key);
  } catch (const StoreError&) {
    // A read failure looks the same to the caller as a key without a row.
    return std::nullopt;
  }
}

std::optional<std::string> set_setting(fw::App& app, const std::string& key, const std::string& value) {
  auto store = app.try_state<Store>();
  if (!store) return std::nullopt;
  try {
    store->put_setting(key, value);
  } catch (const StoreError& e) {
    return e.what();
  }
  return std::nullopt;
}

std::string get_or_init_setting(fw::App& app, const std::string& key,
                                const std::function<bool(const std::string&)>& accept,
                                const std::function<std::string()>& make) {
  auto store = app.try_state<Store>();
  // Without a store nothing remembers the value, so each such call runs make again and may answer
  // differently.
  if (!store) return make();
  return store->setting_or_init(key, accept, make);
}

}  // namespace tavro
