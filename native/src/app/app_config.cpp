#include "app_config.hpp"

#include "paths.hpp"
#include "registry.hpp"

#include <cstdlib>
#include <stdexcept>

#ifndef TAVRO_RELEASE_URL
#define TAVRO_RELEASE_URL ""
#endif
#ifndef TAVRO_RELEASE_PUBKEY
#define TAVRO_RELEASE_PUBKEY ""
#endif

namespace tavro {

fw::UpdaterSettings updater_settings(const fw::App& app) {
  fw::UpdaterSettings s;
  s.endpoint = TAVRO_RELEASE_URL;
  s.public_key = TAVRO_RELEASE_PUBKEY;
#ifdef TAVRO_TEST_HOOKS
  // Tests point the updater at their own release host and key.
  if (const char* e = std::getenv("TAVRO_RELEASE_URL")) s.endpoint = e;
  if (const char* e = std::getenv("TAVRO_RELEASE_PUBKEY")) s.public_key = e;
#endif
  s.current_version = package_version();
  s.install_path = app.program_path();
  if (auto dir = app_data_dir()) s.download_dir = *dir + "/updates";
  return s;
}

std::string content_security_policy() {
  const std::string asset = std::string(kAssetScheme) + ": " + kAssetScheme + "://localhost";
  const std::string ipc = std::string(kIpcScheme) + ": " + kIpcScheme + "://localhost";
  std::string registry = registry_origin(registry_settings().manifest_url);
  if (!registry.empty()) registry += " ";
  return "default-src 'self'; "
         "img-src 'self' data: blob: " + asset + "; "
         "media-src 'self' blob:; "
         "style-src 'self' 'unsafe-inline'; "
         // Downloaded modules run from the verified bytes in memory (blob:), never from a file.
         "script-src 'self' blob: " + asset + "; "
         "worker-src 'self' blob:; "
         // Models carry their pictures inside; three's loader hands them to createImageBitmap
         // through fetch() of a blob: address the page made itself.
         "connect-src 'self' blob: " + ipc + " " + registry + asset;
}

std::set<std::string> host_event_names() {
  return {"output-opened", "output-closed", "overlay-state", "request-blackout-toggle", "world-quarantined",
          "audio-lost", "remote-flags", "account-updated", "account-error", "midi-note", "deep-link://new-url", "page-crashed"};
}

fw::PathScope page_file_scope() {
  fw::PathScope s;
  if (auto dir = app_data_dir()) {
    s.add(*dir + "/tavro-ota");
    s.add(*dir + "/tavro-media");
  }
  return s;
}

fw::PathScope page_list_scope() {
  fw::PathScope s;
  if (auto dir = app_data_dir()) s.add(*dir + "/tavro-media");
  return s;
}

std::unique_ptr<fw::Context> generated_context() {
  auto ctx = std::make_unique<fw::Context>();
  fw::Config& c = ctx->config;
  c.package = {kProductName, package_version(), kDescription, kIdentifier};
  c.app_scheme = kAppScheme;
  c.csp = content_security_policy();

  fw::WindowConfig main;
  main.label = "main";
  main.title = "TAVRO Zive";
  main.url = "index.html";
  main.width = 1280;
  main.height = 800;
  main.visible = true;
  main.decorations = true;

  fw::WindowConfig output = main;
  output.label = "output";
  output.title = "TAVRO Zive — Output";
  output.width = 960;
  output.height = 540;
  output.visible = false;
  output.decorations = false;

  c.windows = {main, output};
  // The pages are dark; the pickers' menus are drawn by the toolkit and must be too.
  c.dark_theme = true;

  c.permissions = granted_commands();
  c.asset_scheme = kAssetScheme;
  c.asset_scope = page_file_scope();
  // No script is served from the data folder: the pages can write there, so a module runs
  // only from bytes the page has checked against the registry's signature, handed over in
  // memory. The script scope stays empty.
  if (auto dir = app_data_dir()) {
    c.webview_data_dir = *dir + "/webview";
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (cache && cache[0] == '/') c.webview_cache_dir = std::string(cache) + "/" + kIdentifier;
    else if (home && home[0] == '/') c.webview_cache_dir = std::string(home) + "/.cache/" + kIdentifier;
  }

  register_embedded_assets(ctx->assets);
  if (!ctx->assets.find("/index.html")) throw std::runtime_error("embedded front end has no /index.html");
  return ctx;
}

}  // namespace tavro
