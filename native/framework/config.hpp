// The framework's view of the built-in configuration and the embedded front end.
#pragma once

#include <cstddef>
#include <cstdint>
#include "fs_scope.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace fw {

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string description;
  std::string identifier;  // names the per-user application data folder
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // path inside the app scheme, e.g. "index.html"
  int width = 800;
  int height = 600;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool center = false;
};

/// One file of the embedded front end, brotli-compressed.
struct EmbeddedFile {
  const uint8_t* data = nullptr;
  std::size_t size = 0;      // compressed size
  std::size_t raw_size = 0;  // size once decompressed
  std::string mime;
};

class AssetSet {
 public:
  void add(std::string path, EmbeddedFile f) { files_[std::move(path)] = std::move(f); }
  /// Looks a request path up ("/index.html"; a bare "index.html" is taken as absolute).
  const EmbeddedFile* find(const std::string& path) const;
  /// Decompresses one file; an empty result with ok=false when the data is damaged.
  static bool decompress(const EmbeddedFile& f, std::vector<uint8_t>& out);
  std::size_t size() const { return files_.size(); }
  std::vector<std::string> paths() const;

 private:
  std::map<std::string, EmbeddedFile> files_;
};

struct Config {
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string app_scheme = "tavro";  // pages load from <scheme>://localhost/
  std::string csp;                   // sent with every page and script of the app scheme
  std::vector<std::string> user_scripts;  // extra document-start scripts of plug-ins
  bool expose_test_api = false;           // publishes the page API to test scenarios
  /// The toolkit's own widgets drawn over the pages (a picker's opened menu) take the
  /// toolkit's dark variant, so they match a dark page: the page's colour scheme does not
  /// reach them.
  bool dark_theme = false;
  /// Granted framework and plug-in commands, as "plugin:<name>|<cmd>"; every other one is
  /// refused.
  std::set<std::string> permissions;
  /// The asset protocol: files under these folders are served to the pages.
  std::string asset_scheme = "asset";
  /// Where the web views keep their storage (local storage, caches); the library's
  /// defaults when empty.
  std::string webview_data_dir;
  std::string webview_cache_dir;
  PathScope asset_scope;
  /// Folders whose scripts the asset protocol serves; other files of the scope are served
  /// as data only, so a page-written file never becomes importable code.
  PathScope asset_script_scope;
  /// Largest file the asset protocol serves.
  std::size_t asset_max_bytes = 64u << 20;
  /// One more origin whose pages may load in the windows (test builds only); its pages
  /// still cannot reach the host.
  std::string test_navigable_origin;
};

/// The built context: configuration plus the embedded front end.
struct Context {
  Config config;
  AssetSet assets;
};

/// MIME type from a file name's extension.
std::string mime_for_path(const std::string& path);

}  // namespace fw
