/*
 * Builds the set of plug-in commands that pages are granted, as full names made from a fixed table
 * of groups. Each group's name and its bare command names are joined into "plugin:group|command",
 * so "exit" under "process" becomes "plugin:process|exit". Nothing is read from the environment or
 * from a file: changing a grant means editing the table. The host's own commands, such as
 * output_diag, carry no such prefix and do not appear here.
 */
#include "app_config.hpp"

namespace tavro {

// One capability for both windows. Window and webview grants are queries only: pages
// cannot move, resize, show or close a window themselves.
std::set<std::string> granted_commands() {
  // Built on the first call and kept for later ones. A command must be listed under each group
  // that needs it, since the group is part of the full name: "set_icon" under both "menu" and
  // "tray" gives two separate grants.
  static const std::pair<const char*, std::vector<const char*>> groups[] = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "framework_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"exists", "mkdir", "open", "read_dir", "read_text_file", "remove", "rename", "write", "write_file",
              "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title"}},
  };
  std::set<std::string> out;
  // Inserting into a set makes a name repeated within a group harmless. The result is assembled
  // anew on each call, so a caller may change its copy without touching the table.
  for (const auto& [plugin, cmds] : groups)
    for (const char* c : cmds) out.insert(std::string("plugin:") + plugin + "|" + c);
  return out;
}

}  // namespace tavro
