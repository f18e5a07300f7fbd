// The framework's plug-ins: page-facing services with their own commands
// ("plugin:<name>|<cmd>"), reached only through the permission set.
#pragma once

#include "app.hpp"
#include "fs_scope.hpp"

#include <functional>
#include <set>
#include <string>

namespace fw {

/// Application facts: name, version, identifier, listeners.
Plugin app_plugin();

/// Page events: emit to every window or to one label. Names in `reserved` belong to the
/// host and cannot be emitted by a page.
Plugin event_plugin(std::set<std::string> reserved);

/// Path helpers; `dirs` maps a base-directory name ("AppData", "Home", ...) to a folder.
Plugin path_plugin(std::function<std::optional<std::string>(const std::string&)> dirs);

/// File access inside scopes: `scope` for every command, `read_dir_scope` for listing.
Plugin fs_plugin(PathScope scope, PathScope read_dir_scope);

/// Exit and restart of the process.
Plugin process_plugin();

/// Opens links and folders in the desktop's default handler, never through a shell.
/// With `click_script` on, a page script routes link clicks that leave the page here.
/// `launch` opens a URI in the default handler (GIO when empty); it runs on the main thread.
/// It also takes the http(s) links that leave our pages (see origin.hpp). Items are revealed
/// only inside `reveal_scope`, and only ever by opening their folder.
Plugin opener_plugin(bool click_script, App::ExternalOpener launch = {},
                     PathScope reveal_scope = {});

/// The folder that reveal_item_in_dir opens for `path`: the item's folder when it is in
/// scope (the path itself when it is the scope's root), nullopt when the path is out of
/// scope or that folder is not a folder.
std::optional<std::string> reveal_folder(const PathScope& scope, const std::string& path);

/// The page script of the opener: which clicks leave the page for the default handler.
extern const char* const kOpenerClickScript;

/// Whether the opener may open this URL (http, https, mailto, tel).
bool opener_scheme_allowed(const std::string& url);

/// Plain-named registration of a plug-in whose behaviour lives elsewhere.
Plugin named_plugin(std::string name);

}  // namespace fw
