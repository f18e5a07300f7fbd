/*
 * Maps the page's store commands onto the Store managed by the app. Each handler pulls typed
 * arguments from the invocation, calls one Store method and turns the result into JSON, with null
 * as the answer of the writing commands that return no value. The handlers hold no state of their
 * own and catch nothing, so a StoreError from the database leaves the handler as it was thrown.
 */
#include "commands.hpp"

#include "framework/app.hpp"
#include "store.hpp"

namespace tavro {

namespace {

using fw::ArgType;
using fw::json;
using fw::Kind;

// Looks the store up on each call, so commands can be registered before a Store is managed; until
// then they fail with this text. The local s is released on return, so the reference relies on the
// app keeping its Store for the rest of the command.
Store& store_of(fw::Invocation& inv) {
  auto s = inv.app().try_state<Store>();
  if (!s) throw fw::CommandError("state not managed for field `store` on command `" + inv.cmd() + "`");
  return *s;
}

json meta_json(const WorldMeta& m) { return {{"world_id", m.world_id}, {"favorite", m.favorite}, {"hidden", m.hidden}}; }

json setlist_json(const Setlist& l) {
  return {{"id", l.id}, {"name", l.name}, {"hold_sec", l.hold_sec}, {"items", l.items}};
}

}  // namespace

void register_store_commands(fw::Dispatcher& d, std::shared_ptr<fw::Executor> strand) {
  auto add = [&](std::string name, std::vector<fw::Param> params, fw::Handler fn) {
    d.add(fw::Command{std::move(name), Kind::Task, std::move(params), std::move(fn), strand});
  };

  add("store_get_setting", {{"key", ArgType::String}}, [](fw::Invocation& inv) -> json {
    auto v = store_of(inv).setting(inv.str("key"));
    return v ? json(*v) : json(nullptr);
  });
  add("store_set_setting", {{"key", ArgType::String}, {"value", ArgType::String}}, [](fw::Invocation& inv) -> json {
    store_of(inv).put_setting(inv.str("key"), inv.str("value"));
    return nullptr;
  });
  add("library_meta", {}, [](fw::Invocation& inv) -> json {
    // Starting from an explicit array makes an empty table answer [] rather than null.
    json out = json::array();
    for (const WorldMeta& m : store_of(inv).library_meta()) out.push_back(meta_json(m));
    return out;
  });
  add("library_set_meta",
      {{"worldId", ArgType::String}, {"favorite", ArgType::Boolean, true}, {"hidden", ArgType::Boolean, true}},
      [](fw::Invocation& inv) -> json {
        // An absent flag travels on as an empty optional and leaves the stored one alone, so the
        // page can change favorite without knowing hidden.
        store_of(inv).set_world_meta(inv.str("worldId"), inv.opt_bool("favorite"), inv.opt_bool("hidden"));
        return nullptr;
      });
  add("setlists_all", {}, [](fw::Invocation& inv) -> json {
    json out = json::array();
    for (const Setlist& l : store_of(inv).setlists()) out.push_back(setlist_json(l));
    return out;
  });
  add("setlist_create", {{"name", ArgType::String}},
      [](fw::Invocation& inv) -> json { return store_of(inv).create_setlist(inv.str("name")); });
  add("setlist_rename", {{"id", ArgType::Integer}, {"name", ArgType::String}}, [](fw::Invocation& inv) -> json {
    store_of(inv).rename_setlist(inv.i64("id"), inv.str("name"));
    return nullptr;
  });
  add("setlist_set_hold", {{"id", ArgType::Integer}, {"holdSec", ArgType::Integer}}, [](fw::Invocation& inv) -> json {
    // The store clamps the value, so 2 is kept as 5; the null answer doesn't tell, and the page
    // sees the stored number with the next setlists_all.
    store_of(inv).set_setlist_hold(inv.i64("id"), inv.i64("holdSec"));
    return nullptr;
  });
  add("setlist_delete", {{"id", ArgType::Integer}}, [](fw::Invocation& inv) -> json {
    store_of(inv).delete_setlist(inv.i64("id"));
    return nullptr;
  });
  add("setlist_set_items", {{"id", ArgType::Integer}, {"items", ArgType::StringList}}, [](fw::Invocation& inv) -> json {
    store_of(inv).set_setlist_items(inv.i64("id"), inv.str_list("items"));
    return nullptr;
  });
}

}  // namespace tavro
