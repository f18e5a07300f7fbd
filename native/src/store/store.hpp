// The local database: settings (key with a JSON text value), per-world library flags and
// setlists, in one SQLite file behind one connection and one lock.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace fw {
class App;
}

namespace tavro {

inline constexpr const char* kStoreFile = "tavro.db";

/// A database failure; the message is the database layer's own text, without a prefix,
/// because the page shows it as it is.
struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A row of world_meta as the page receives it.
struct WorldMeta {
  std::string world_id;
  bool favorite = false;
  bool hidden = false;
};

struct Setlist {
  int64_t id = 0;
  std::string name;
  int64_t hold_sec = 0;
  std::vector<std::string> items;
};

/// Hold times outside this range make no sense on stage (a blink, or a world that never
/// leaves), so they are clamped.
inline constexpr int64_t kMinHoldSec = 5;
inline constexpr int64_t kMaxHoldSec = 3600;

/// Whole UNIX seconds of the time point; 0 for a clock before 1970.
int64_t unix_seconds(std::chrono::system_clock::time_point t);
/// The store's time stamp: unix_seconds of now.
int64_t unix_now();

/// The open store: one connection without SQLite's own mutex, so every use goes through
/// this object's lock, held for the whole of one operation (a transaction included).
/// Statements are prepared for each call and finalised after it. Every operation throws
/// StoreError with SQLite's message when the database refuses it.
class Store {
 public:
  explicit Store(sqlite3* db);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<std::string> setting(const std::string& key);
  void put_setting(const std::string& key, const std::string& value);
  /// The key's text when accept() takes it; otherwise make() is stored and returned. Read
  /// and write happen under one hold of the lock, so two callers never store two values.
  std::string setting_or_init(const std::string& key, const std::function<bool(const std::string&)>& accept,
                              const std::function<std::string()>& make);

  std::vector<WorldMeta> library_meta();
  /// An absent flag keeps the stored one (0 for a new row).
  void set_world_meta(const std::string& world_id, std::optional<bool> favorite, std::optional<bool> hidden);

  /// Ordered by creation, setlists of the same second by id, items in position order.
  std::vector<Setlist> setlists();
  int64_t create_setlist(const std::string& name);
  void rename_setlist(int64_t id, const std::string& name);
  void set_setlist_hold(int64_t id, int64_t hold_sec);
  void delete_setlist(int64_t id);
  /// Replaces the whole item list in one transaction; on failure the old list stays.
  void set_setlist_items(int64_t id, const std::vector<std::string>& items);

 private:
  std::mutex mu_;
  sqlite3* db_;
};

/// Either the open store or the failing step's error text.
struct OpenedStore {
  std::shared_ptr<Store> store;
  std::string error;
};

/// Opens (creating when needed) tavro.db in the application data folder and runs the
/// schema batch.
OpenedStore open_store();
/// The same in the given folder; nullopt stands for a folder that could not be resolved.
OpenedStore open_store_in(const std::optional<std::string>& dir);

/// Host-side read of a settings value; none when no store is registered, the key has no
/// row, or the read fails.
std::optional<std::string> get_setting(fw::App& app, const std::string& key);
/// Host-side upsert of a settings value. Answers the store's error, or none on success
/// (and when no store is registered yet); callers may ignore it.
std::optional<std::string> set_setting(fw::App& app, const std::string& key, const std::string& value);
/// Host-side read-or-create (Store::setting_or_init). Without a store, or when the store
/// fails, make() is answered and nothing is stored.
std::string get_or_init_setting(fw::App& app, const std::string& key,
                                const std::function<bool(const std::string&)>& accept,
                                const std::function<std::string()>& make);

}  // namespace tavro
