/*
 * Builds the framework's plug-ins: each factory fills a table that maps command names to a kind, a
 * parameter list and a handler, and returns it by value. A handler reads its arguments from the
 * Invocation, does its work through the App, the file system or a captured helper, and returns
 * JSON, with null where there is nothing to tell; refusals leave as CommandError. Scopes and
 * reserved names outlive the factory because handlers capture them through shared pointers. File
 * commands pass page paths through scoped() before touching the disk, and both opener commands end
 * in the App's external opener, which the plug-in's init step sets.
 */
#include "plugins.hpp"

#include "encoding.hpp"
#include "io.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fw {

namespace {

namespace stdfs = std::filesystem;

Command cmd(Kind kind, std::vector<Param> params, Handler fn) {
  Command c;
  c.kind = kind;
  c.params = std::move(params);
  c.fn = std::move(fn);
  return c;
}

// Joins action, path and system reason into the one line a page gets to see, for example "failed
// to remove /d/a: No such file or directory".
std::string sys_error(const std::string& what, const std::string& path, const std::error_code& ec) {
  return what + " " + path + ": " + ec.message();
}

}  // namespace

Plugin named_plugin(std::string name) {
  Plugin p;
  p.name = std::move(name);
  return p;
}

// The handlers capture nothing: they read the package data through the Invocation at the time of
// the call, so the factory itself needs no App.
Plugin app_plugin() {
  Plugin p = named_plugin("app");
  p.commands["version"] = cmd(Kind::Sync, {}, [](Invocation& inv) -> json {
    return inv.app().context().config.package.version;
  });
  p.commands["name"] = cmd(Kind::Sync, {}, [](Invocation& inv) -> json {
    return inv.app().context().config.package.product_name;
  });
  p.commands["identifier"] = cmd(Kind::Sync, {}, [](Invocation& inv) -> json {
    return inv.app().context().config.package.identifier;
  });
  p.commands["framework_version"] = cmd(Kind::Sync, {}, [](Invocation&) -> json { return "1.0.0"; });
  p.commands["bundle_type"] = cmd(Kind::Sync, {}, [](Invocation&) -> json { return nullptr; });
  p.commands["supports_multiple_windows"] = cmd(Kind::Sync, {}, [](Invocation&) -> json { return true; });
  // Application-level listeners have no events on this platform; registering one is harmless.
  p.commands["register_listener"] = cmd(Kind::Sync, {}, [](Invocation&) -> json { return nullptr; });
  p.commands["remove_listener"] = cmd(Kind::Sync, {}, [](Invocation&) -> json { return nullptr; });
  return p;
}

Plugin event_plugin(std::set<std::string> reserved) {
  Plugin p = named_plugin("event");
  // The set is moved behind a shared pointer so that both emit handlers, and every copy of them,
  // use one set that lives as long as they do.
  auto names = std::make_shared<std::set<std::string>>(std::move(reserved));
  // Both emit commands must run this before they deliver anything; otherwise a page could imitate
  // an event that other pages take as coming from the host. The match is exact, including upper
  // and lower case.
  auto check = [names](const std::string& ev) {
    if (ev.empty()) throw CommandError("event name must not be empty");
    if (names->count(ev)) throw CommandError("event " + ev + " is reserved for the host");
  };
  p.commands["emit"] = cmd(Kind::Sync, {{"event", ArgType::String}, {"payload", ArgType::Value, true}},
                           [check](Invocation& inv) -> json {
                             std::string ev = inv.str("event");
                             check(ev);
                             inv.app().emit_all(ev, inv.value("payload"));
                             return nullptr;
                           });
  p.commands["emit_to"] = cmd(Kind::Sync,
                              {{"target", ArgType::Value}, {"event", ArgType::String}, {"payload", ArgType::Value, true}},
                              [check](Invocation& inv) -> json {
                                std::string ev = inv.str("event");
                                check(ev);
                                // The target may be plain text such as "main" or an object such as
                                // {"label": "main"}. Any other shape is an error, so a wrong
                                // target is not silently dropped.
                                const json& t = inv.value("target");
                                std::string label;
                                if (t.is_string()) label = t.get<std::string>();
                                else if (t.is_object() && t.contains("label") && t["label"].is_string())
                                  label = t["label"].get<std::string>();
                                else throw CommandError("emit_to needs a window label as target");
                                inv.app().emit_to(label, ev, inv.value("payload"));
                                return nullptr;
                              });
  // Page listeners live in the page; the host delivers every event to the window it names.
  p.commands["listen"] = cmd(Kind::Sync, {}, [](Invocation&) -> json { return nullptr; });
  p.commands["unlisten"] = cmd(Kind::Sync, {}, [](Invocation&) -> json { return nullptr; });
  return p;
}

// These commands work on path text and do not look at the files named: lexically_normal folds "."
// and ".." without resolving symbolic links. A result from here grants no access, because the file
// commands check their own scope again.
Plugin path_plugin(std::function<std::optional<std::string>(const std::string&)> dirs) {
  Plugin p = named_plugin("path");
  p.commands["resolve_directory"] =
      cmd(Kind::Sync, {{"directory", ArgType::String}, {"path", ArgType::String, true}}, [dirs](Invocation& inv) -> json {
        auto base = dirs(inv.str("directory"));
        if (!base) throw CommandError("unknown or unavailable directory " + inv.str("directory"));
        // An empty path is treated like a missing one, since appending it would turn "/d" into
        // "/d/". With base "/d" and path "x/../y" the result is "/d/y".
        if (inv.has("path") && !inv.str("path").empty()) return (stdfs::path(*base) / inv.str("path")).lexically_normal().string();
        return *base;
      });
  p.commands["join"] = cmd(Kind::Sync, {{"paths", ArgType::StringList}}, [](Invocation& inv) -> json {
    // Segments are appended first and folded once at the end, so "a", "..", "b" gives "b". An
    // empty list gives empty text.
    stdfs::path out;
    for (const auto& s : inv.str_list("paths")) out /= s;
    return out.lexically_normal().string();
  });
  p.commands["normalize"] = cmd(Kind::Sync, {{"path", ArgType::String}}, [](Invocation& inv) -> json {
    std::string s = stdfs::path(inv.str("path")).lexically_normal().string();
    // lexically_normal keeps a trailing slash: "/a/b/../" becomes "/a/", which is cut to "/a"
    // here. The length test keeps the root "/" from becoming empty.
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  });
  p.commands["resolve"] = cmd(Kind::Sync, {{"paths", ArgType::StringList}}, [](Invocation& inv) -> json {
    // Starting from the working directory makes the result absolute even for relative segments. An
    // absolute segment discards what came before it, so "a", "/b", "c" gives "/b/c".
    stdfs::path out = stdfs::current_path();
    for (const auto& s : inv.str_list("paths")) out /= s;
    return out.lexically_normal().string();
  });
  p.commands["dirname"] = cmd(Kind::Sync, {{"path", ArgType::String}}, [](Invocation& inv) -> json {
    auto parent = stdfs::path(inv.str("path")).parent_path();
    // A bare name such as "song.txt" has no parent and is refused, while the root "/" is its own
    // parent and comes back as "/".
    if (parent.empty()) throw CommandError("path has no parent");
    return parent.string();
  });
  p.commands["basename"] = cmd(Kind::Sync, {{"path", ArgType::String}, {"ext", ArgType::String, true}},
                               [](Invocation& inv) -> json {
                                 std::string name = stdfs::path(inv.str("path")).filename().string();
                                 if (inv.has("ext")) {
                                   std::string ext = inv.str("ext");
                                   // The suffix is cut only when something remains: "song.txt"
                                   // with ".txt" gives "song", but a file named exactly ".txt"
                                   // keeps its name. The length test also keeps the subtraction
                                   // from wrapping below zero.
                                   if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
                                     name.resize(name.size() - ext.size());
                                 }
                                 return name;
                               });
  p.commands["extname"] = cmd(Kind::Sync, {{"path", ArgType::String}}, [](Invocation& inv) -> json {
    // Only the last suffix counts, so "a.tar.gz" gives "gz". A name whose only dot is the first
    // character, such as ".profile", has no extension and is refused.
    std::string ext = stdfs::path(inv.str("path")).extension().string();
    if (ext.empty()) throw CommandError("path has no extension");
    // extension() includes the dot, which is dropped here. A name that ends in a dot has the
    // extension "." and so gives empty text, not an error.
    return ext.substr(1);
  });
  p.commands["is_absolute"] = cmd(Kind::Sync, {{"path", ArgType::String}}, [](Invocation& inv) -> json {
    return stdfs::path(inv.str("path")).is_absolute();
  });
  return p;
}

namespace {

// Returns the path that the scope check handed back, and the commands must use that one rather
// than the page's text, so that the path that was checked is also the path that is opened.
std::string scoped(const PathScope& scope, const std::string& path) {
  auto r = scope.check(path);
  if (!r) throw CommandError("forbidden path: " + path);
  return *r;
}

std::vector<uint8_t> decode_base64(const std::string& in) {
  auto bytes = base64_decode(in);
  if (!bytes) throw CommandError("data is not Base64");
  return std::move(*bytes);
}

// The new name itself is kept across a power cut only once its folder is synced; a failure
// here leaves the rename done, which is what was asked.
void sync_parent(const std::string& path) {
  // fsync works on an open descriptor, and a folder can be opened for reading only. O_DIRECTORY
  // makes the open fail if the name is anything else.
  int fd = ::open(stdfs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_whole(const std::string& path, std::string_view data, bool append) {
  // write_file reports failure as text and success as empty text; this turns the former into the
  // exception that the command handlers use.
  std::string err = write_file(path, data, append);
  if (!err.empty()) throw CommandError(err);
}

}  // namespace

// Takes two scopes because listing has its own: read_dir alone uses list_scope, and the other
// commands use scope. A folder can therefore be listable although its files cannot be read, or the
// reverse.
Plugin fs_plugin(PathScope scope_in, PathScope list_scope_in) {
  Plugin p = named_plugin("fs");
  auto scope = std::make_shared<PathScope>(std::move(scope_in));
  auto list_scope = std::make_shared<PathScope>(std::move(list_scope_in));

  p.commands["exists"] = cmd(Kind::Task, {{"path", ArgType::String}}, [scope](Invocation& inv) -> json {
    std::string path = scoped(*scope, inv.str("path"));
    // With an error code the lookup does not throw: a path that cannot be examined counts as
    // absent. A path outside the scope still fails as forbidden, which the page can tell apart
    // from false.
    std::error_code ec;
    return stdfs::exists(path, ec);
  });
  p.commands["mkdir"] = cmd(Kind::Task, {{"path", ArgType::String}, {"recursive", ArgType::Boolean, true}},
                            [scope](Invocation& inv) -> json {
                              std::string path = scoped(*scope, inv.str("path"));
                              std::error_code ec;
                              // The two forms differ for a folder that already exists.
                              // create_directories accepts it, so the recursive form succeeds;
                              // create_directory returns false without setting an error, and the
                              // branch below turns that into "file exists".
                              if (inv.opt_bool("recursive").value_or(false)) {
                                stdfs::create_directories(path, ec);
                              } else if (!stdfs::create_directory(path, ec) && !ec) {
                                ec = std::make_error_code(std::errc::file_exists);
                              }
                              if (ec) throw CommandError(sys_error("failed to create directory", path, ec));
                              return nullptr;
                            });
  p.commands["read_dir"] = cmd(Kind::Task, {{"path", ArgType::String}}, [list_scope](Invocation& inv) -> json {
    std::string path = scoped(*list_scope, inv.str("path"));
    std::error_code ec;
    json out = json::array();
    // A folder that cannot be opened yields the end iterator with ec set, so the loop body does
    // not run and the check after it reports the reason. An error halfway through also ends the
    // loop, and the partial list is then discarded.
    for (stdfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      // Entries get their own error code so that one that vanishes or is a dangling link reports
      // false instead of ending the listing. The first two tests follow links and the third does
      // not: a link to a folder has both isDirectory and isSymlink true.
      std::error_code e2;
      out.push_back({{"name", it->path().filename().string()},
                     {"isDirectory", it->is_directory(e2)},
                     {"isFile", it->is_regular_file(e2)},
                     {"isSymlink", it->is_symlink(e2)}});
    }
    if (ec) throw CommandError(sys_error("failed to read directory", path, ec));
    return out;
  });
  p.commands["read_text_file"] = cmd(Kind::Task, {{"path", ArgType::String}}, [scope](Invocation& inv) -> json {
    std::string path = scoped(*scope, inv.str("path"));
    auto text = read_file(path);
    if (!text) throw CommandError("failed to open file " + path + ": " + std::strerror(errno));
    return *text;
  });
  p.commands["write_text_file"] =
      cmd(Kind::Task, {{"path", ArgType::String}, {"data", ArgType::String}, {"append", ArgType::Boolean, true}},
          [scope](Invocation& inv) -> json {
            write_whole(scoped(*scope, inv.str("path")), inv.str("data"), inv.opt_bool("append").value_or(false));
            return nullptr;
          });
  // Binary files travel as Base64 text: script messages carry no bytes.
  p.commands["write_file"] =
      cmd(Kind::Task, {{"path", ArgType::String}, {"data", ArgType::String}, {"append", ArgType::Boolean, true}},
          [scope](Invocation& inv) -> json {
            std::string path = scoped(*scope, inv.str("path"));
            // Decoding comes before the write, so data that is not Base64 is refused while the
            // file is still untouched.
            const std::vector<uint8_t> bytes = decode_base64(inv.str("data"));
            write_whole(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                        inv.opt_bool("append").value_or(false));
            return nullptr;
          });
  p.commands["remove"] = cmd(Kind::Task, {{"path", ArgType::String}, {"recursive", ArgType::Boolean, true}},
                             [scope](Invocation& inv) -> json {
                               std::string path = scoped(*scope, inv.str("path"));
                               std::error_code ec;
                               // A missing path is an error only in the plain form: remove returns
                               // false without setting an error, which is mapped to "no such file"
                               // below. remove_all counts zero removals as success. The plain form
                               // also refuses a folder that is not empty.
                               if (inv.opt_bool("recursive").value_or(false)) stdfs::remove_all(path, ec);
                               else if (!stdfs::remove(path, ec) && !ec)
                                 ec = std::make_error_code(std::errc::no_such_file_or_directory);
                               if (ec) throw CommandError(sys_error("failed to remove", path, ec));
                               return nullptr;
                             });
  p.commands["rename"] = cmd(Kind::Task, {{"oldPath", ArgType::String}, {"newPath", ArgType::String}},
                             [scope](Invocation& inv) -> json {
                               // Both ends go through the scope; checking only the source would
                               // let a page move a file out of it. An existing file at the new
                               // path is replaced, as rename does on POSIX systems.
                               std::string from = scoped(*scope, inv.str("oldPath"));
                               std::string to = scoped(*scope, inv.str("newPath"));
                               std::error_code ec;
                               stdfs::rename(from, to, ec);
                               if (ec) throw CommandError(sys_error("failed to rename", from, ec));
                               sync_parent(to);
                               return nullptr;
                             });
  return p;
}

Plugin process_plugin() {
  Plugin p = named_plugin("process");
  p.commands["exit"] = cmd(Kind::Sync, {{"code", ArgType::Integer, true}}, [](Invocation& inv) -> json {
    // A missing code means 0, the usual sign of success.
    inv.app().exit(static_cast<int>(inv.opt_i64("code").value_or(0)));
    return nullptr;
  });
  // The running show is ended as on a normal exit (senders withdrawn, queued writes done)
  // before the program starts again.
  p.commands["restart"] = cmd(Kind::Sync, {}, [](Invocation& inv) -> json {
    inv.app().restart();
    return nullptr;
  });
  return p;
}

bool opener_scheme_allowed(const std::string& url) {
  for (const char* s : {"http:", "https:", "mailto:", "tel:"}) {
    std::size_t n = std::strlen(s);
    if (url.size() > n && g_ascii_strncasecmp(url.c_str(), s, n) == 0) return true;
  }
  return false;
}

// Handles left clicks on links that would open elsewhere: target "_blank", or Ctrl or Shift held.
// Plain clicks stay with the normal navigation rules. Its list of schemes must match
// opener_scheme_allowed: for a scheme added only here, the script would cancel the click and
// swallow the refusal of open_url, leaving a dead link. The final true makes it listen in the
// capture phase, before handlers on the link itself.
const char* const kOpenerClickScript = R"JS((() => {
  const allowed = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((el) => el instanceof HTMLAnchorElement);
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch { return; }
    if (!allowed.includes(url.protocol)) return;
    e.preventDefault();
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavro;
    if (h) h.postMessage(JSON.stringify({ cmd: "plugin:opener|open_url", args: { url: url.href } })).catch(() => {});
  }, true);
})();)JS";

namespace {

// The address may carry what only its receiver should see (a sign-in's state, a device
// id): the error text never quotes it.
std::optional<std::string> launch_default(const std::string& uri) {
  // The result is inverted compared with GIO: nullopt means the launch worked, and a text is the
  // reason it did not. The message is copied into a string before the GError that owns it is
  // freed.
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return std::nullopt;
  std::string text = err && err->message && *err->message ? err->message : "the default handler could not be started";
  if (err) g_error_free(err);
  // The test for an empty uri is needed because an empty search text is found at every position,
  // and the loop would not end.
  for (std::size_t at = text.find(uri); !uri.empty() && at != std::string::npos; at = text.find(uri, at))
    text.replace(at, uri.size(), "the address");
  return text;
}

}  // namespace

// Both refusals, out of scope and not a folder, give the same nullopt, so the caller cannot tell a
// page which one it was. With the scope's root at "/d", "/d/a/b.png" gives "/d/a", while "/d"
// gives "/d" because its parent lies outside.
std::optional<std::string> reveal_folder(const PathScope& scope, const std::string& path) {
  auto resolved = scope.check(path);
  if (!resolved) return std::nullopt;
  // The folder that holds the item; the scope's own root is revealed as itself.
  std::string folder = stdfs::path(*resolved).parent_path().string();
  if (!scope.allows(folder)) folder = *resolved;
  // Only ever a folder: a page-written file named like a folder ("x.desktop/y") must not
  // reach the desktop's default handler.
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder;
}

Plugin opener_plugin(bool click_script, App::ExternalOpener launch, PathScope reveal_scope_in) {
  // An empty launch selects the GIO opener. This must happen before the init lambda copies the
  // value, or the App would be handed an empty function.
  if (!launch) launch = launch_default;
  Plugin p = named_plugin("opener");
  // The commands do not capture launch; they go through the App, so links that leave a page by
  // navigation and links sent by command can share one opener.
  p.init = [launch](App& app) { app.set_external_opener(launch); };
  auto reveal_scope = std::make_shared<PathScope>(std::move(reveal_scope_in));
  if (click_script) p.page_scripts.push_back(kOpenerClickScript);
  p.commands["open_url"] = cmd(Kind::Sync, {{"url", ArgType::String}, {"with", ArgType::String, true}},
                               [](Invocation& inv) -> json {
                                 std::string url = inv.str("url");
                                 if (!opener_scheme_allowed(url)) throw CommandError("scheme of " + url + " is not allowed");
                                 if (auto err = inv.app().open_externally(url)) throw CommandError(*err);
                                 return nullptr;
                               });
  p.commands["reveal_item_in_dir"] =
      cmd(Kind::Sync, {{"path", ArgType::String}}, [reveal_scope](Invocation& inv) -> json {
        std::string path = inv.str("path");
        auto folder = reveal_folder(*reveal_scope, path);
        if (!folder) throw CommandError("forbidden path: " + path);
        GFile* f = g_file_new_for_path(folder->c_str());
        char* raw = g_file_get_uri(f);
        std::string uri = raw;
        g_free(raw);
        g_object_unref(f);
        // A file URI would not pass opener_scheme_allowed, so pages cannot send one through
        // open_url. This call skips that test because reveal_folder has already limited the target
        // to a folder in scope.
        if (auto err = inv.app().open_externally(uri)) throw CommandError(*err);
        return nullptr;
      });
  return p;
}

}  // namespace fw
