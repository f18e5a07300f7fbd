/*
 * Fetches a configuration document, cuts out its flags object and passes the result on in turn to
 * the settings store, the log and the control window. start_remote_flags binds the real calls into
 * Deps and runs fetch_remote_flags on a detached thread; a failed download or an unusable document
 * returns before anything is stored.
 */
#include "flags.hpp"

#include "framework/app.hpp"
#include "app/diag.hpp"
#include "app/outside.hpp"
#include "store/store.hpp"

#include <thread>

namespace tavro::flags {

std::optional<std::string> flags_from_document(const std::string& body) {
  // nlohmann's json keeps object members sorted by key at every level.
  fw::json doc = fw::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("flags");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  // A body of {"flags":{"b":1,"a":2}} gives {"a":2,"b":1}; the replace handler keeps invalid UTF-8
  // from making dump throw.
  return it->dump(-1, ' ', false, fw::json::error_handler_t::replace);
}

void fetch_remote_flags(const Deps& deps) {
  // No platform service configured: no request at all.
  if (deps.base.empty()) return;
  auto body = deps.get(deps.base + "/v1/config");
  if (!body) return;
  auto text = flags_from_document(*body);
  if (!text) return;
  deps.store("remote.flags", *text);
  deps.out("[flags] remote flags: " + *text + "\n");
  // This parse may use the throwing form, because the text is dump's own output.
  deps.emit(fw::json::parse(*text));
}

std::optional<std::string> get_config_document(const std::string& url) {
  HttpAnswer a = http_call(url, std::nullopt, kFetchTimeoutMs, kMaxConfigBytes);
  if (!a.ok) return std::nullopt;
  return a.body;
}

void start_remote_flags(fw::App& app) {
  Deps d;
  d.base = platform_base();
  d.get = get_config_document;
  d.store = [&app](const std::string& key, const std::string& value) { set_setting(app, key, value); };
  d.out = [](const std::string& line) { write_stdout_line(line); };
  d.emit = [&app](const fw::json& flags) { app.emit_to("main", "remote-flags", flags); };
  std::thread([d = std::move(d)] { fetch_remote_flags(d); }).detach();
}

}  // namespace tavro::flags
