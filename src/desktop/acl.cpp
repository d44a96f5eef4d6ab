/*
 * Decides which built-in commands a window may call and which addresses may be opened. Commands
 * are checked against a fixed table, then against the calling window and the origin of its
 * content. The address check is separate: being granted "shell|open" says nothing about the
 * address, so a caller needs open_allowed for that.
 */
#include "desktop/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <regex>

namespace brindlex::desktop {
namespace {

// core:default resolved for the window "main", plus the opener's default set (open alone):
// "{plugin}|{command}".
constexpr std::string_view kGranted[] = {
    "app|bundle_type", "app|identifier", "app|name", "app|register_listener", "app|remove_listener",
    "app|supports_multiple_windows", "app|version", "app|shell_version", "event|emit", "event|emit_to",
    "event|listen", "event|unlisten", "image|from_bytes", "image|from_path", "image|new", "image|rgba",
    "image|size", "menu|append", "menu|create_default", "menu|get", "menu|insert", "menu|is_checked",
    "menu|is_enabled", "menu|items", "menu|new", "menu|popup", "menu|prepend", "menu|remove", "menu|remove_at",
    "menu|set_accelerator", "menu|set_as_app_menu", "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu", "menu|set_as_windows_menu_for_nsapp", "menu|set_checked", "menu|set_enabled",
    "menu|set_icon", "menu|set_text", "menu|text", "path|basename", "path|dirname", "path|extname",
    "path|is_absolute", "path|join", "path|normalize", "path|resolve", "path|resolve_directory",
    "resources|close", "shell|open", "tray|get_by_id", "tray|new", "tray|remove_by_id", "tray|set_icon",
    "tray|set_icon_as_template", "tray|set_icon_with_as_template", "tray|set_menu",
    "tray|set_show_menu_on_left_click", "tray|set_temp_dir_path", "tray|set_title", "tray|set_tooltip",
    "tray|set_visible", "webview|get_all_webviews", "webview|internal_toggle_devtools",
    "webview|webview_position", "webview|webview_size", "window|activity_name", "window|available_monitors",
    "window|current_monitor", "window|cursor_position", "window|get_all_windows", "window|inner_position",
    "window|inner_size", "window|internal_toggle_maximize", "window|is_always_on_top", "window|is_closable",
    "window|is_decorated", "window|is_enabled", "window|is_focused", "window|is_fullscreen",
    "window|is_maximizable", "window|is_maximized", "window|is_minimizable", "window|is_minimized",
    "window|is_resizable", "window|is_visible", "window|monitor_from_point", "window|outer_position",
    "window|outer_size", "window|primary_monitor", "window|scale_factor", "window|scene_identifier",
    "window|theme", "window|title",
};

}  // namespace

std::size_t permission_count() { return std::size(kGranted); }

// Refuses by default: success needs the "plugin:" prefix, an exact table entry, the window "main"
// and own_content together. A bare "app|version" is refused although the table lists it.
Result<void> authorise_builtin(std::string_view command, std::string_view window_label, bool own_content) {
  std::string_view rest = command;
  if (rest.starts_with("plugin:")) {
    // Drops the 7 characters of "plugin:", so "plugin:app|version" is looked up as "app|version".
    rest.remove_prefix(7);
    auto bar = rest.find('|');
    const bool known = bar != std::string_view::npos && bar > 0 &&
                       std::find(std::begin(kGranted), std::end(kGranted), rest) != std::end(kGranted);
    if (known && window_label == "main" && own_content) return {};
  }
  // Every refusal gives the same message, with the command as it was passed in, so the caller
  // cannot tell which condition failed.
  return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
}

bool open_allowed(std::string_view address) {
  static const std::regex scope(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  // The whole address must match, and the final .+ needs a character of its own. "tel:1" fails,
  // while "tel:12" passes because \w+ gives back the 2.
  return std::regex_match(address.begin(), address.end(), scope);
}

}  // namespace brindlex::desktop
