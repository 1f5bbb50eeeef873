#include "app/product/permission_rows.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "app/product/windows.h"

namespace quillmere::app::product {

namespace {

// Every window may call these.
constexpr std::string_view kCommonCommands[] = {
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    //
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    //
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    //
    "plugin:log|log",
    //
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    //
    "plugin:os|platform",
    //
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    //
    "plugin:resources|close",
    //
    "plugin:store|clear",
    "plugin:store|delete",
    "plugin:store|entries",
    "plugin:store|get",
    "plugin:store|get_store",
    "plugin:store|has",
    "plugin:store|keys",
    "plugin:store|length",
    "plugin:store|load",
    "plugin:store|merge",
    "plugin:store|reload",
    "plugin:store|reset",
    "plugin:store|save",
    "plugin:store|set",
    "plugin:store|values",
    //
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    //
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    //
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

struct LimitedGrant {
  std::string_view key;
  std::initializer_list<std::string_view> windows;
  bool url_scope = false;
};

const LimitedGrant kLimitedGrants[] = {
    {"plugin:dialog|open", {kMainWindow}},
    {"plugin:fs|read_file", {kMainWindow}},
    {"plugin:fs|stat", {kMainWindow}},
    {"plugin:opener|open_url", {kMainWindow}, true},
    {"plugin:os|locale", {kMainWindow}},
    // The assistant tells the official service which system it runs on; only the main window asks.
    {"plugin:os|version", {kMainWindow}},
    {"plugin:process|restart", {kMainWindow}},
    {"plugin:updater|check", {kMainWindow}},
    {"plugin:updater|download", {kMainWindow}},
    {"plugin:updater|download_and_install", {kMainWindow}},
    {"plugin:updater|install", {kMainWindow}},
    {"plugin:window|minimize", {kMainWindow}},
    {"plugin:window|start_dragging", {kMainWindow}},
    {"plugin:window|toggle_maximize", {kMainWindow}},
    {"plugin:window|close", {kMainWindow, kMemorySettingsWindow}},
    {"plugin:window|show", {kMainWindow, kMemorySettingsWindow}},
    {"plugin:window|set_focus", {kMemorySettingsWindow}},
};

}  // namespace

desktop::config::PermissionRows permission_rows() {
  desktop::config::PermissionRows permissions;
  for (auto key : kCommonCommands) {
    desktop::config::PermissionRow row;
    row.key = std::string(key);
    row.windows = {std::string(kMainWindow), std::string(kMemorySettingsWindow), std::string(kTrayPanelWindow)};
    // The platform query is granted to every window but stays out of its group's default set.
    row.in_default_set = !key.starts_with("plugin:os|");
    permissions.rows.push_back(std::move(row));
  }
  for (const auto& limited : kLimitedGrants) {
    desktop::config::PermissionRow row;
    row.key = std::string(limited.key);
    for (auto window : limited.windows) row.windows.emplace_back(window);
    if (limited.url_scope) row.scope_id = kOpenUrlScope;
    row.in_default_set = limited.key.starts_with("plugin:updater|");
    permissions.rows.push_back(std::move(row));
  }
  auto allow = nlohmann::json::array();
  for (auto pattern : {"https://*", "http://*", "mailto:*"}) allow.push_back({{"url", pattern}});
  permissions.scopes[kOpenUrlScope] =
      desktop::config::ScopeRules{std::make_shared<const nlohmann::json>(std::move(allow)),
                                  std::make_shared<const nlohmann::json>(nlohmann::json::array())};
  permissions.plugins_without_rows = {"autostart", "process", "window-state"};
  return permissions;
}

}  // namespace quillmere::app::product
