#include "desktop/config/permission_table.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quillmere::desktop::config {

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kMemorySettings = "memory-settings";
constexpr std::string_view kTrayPanel = "tray-panel";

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
    {"plugin:dialog|open", {kMain}},
    {"plugin:fs|read_file", {kMain}},
    {"plugin:fs|stat", {kMain}},
    {"plugin:opener|open_url", {kMain}, true},
    {"plugin:os|locale", {kMain}},
    {"plugin:process|restart", {kMain}},
    {"plugin:updater|check", {kMain}},
    {"plugin:updater|download", {kMain}},
    {"plugin:updater|download_and_install", {kMain}},
    {"plugin:updater|install", {kMain}},
    {"plugin:window|minimize", {kMain}},
    {"plugin:window|start_dragging", {kMain}},
    {"plugin:window|toggle_maximize", {kMain}},
    {"plugin:window|close", {kMain, kMemorySettings}},
    {"plugin:window|show", {kMain, kMemorySettings}},
    {"plugin:window|set_focus", {kMemorySettings}},
};

constexpr std::uint64_t kOpenUrlScope = 1;

CommandGrant grant_for(std::string_view window, bool url_scope) {
  CommandGrant grant;
  if (url_scope) grant.scope_id = kOpenUrlScope;
  grant.windows.emplace_back(window);
  grant.context = GrantContext::Local;
  return grant;
}

}  // namespace

PermissionTable build_permission_table() {
  PermissionTable table;
  for (auto key : kCommonCommands) {
    auto& grants = table.allowed_commands[std::string(key)];
    for (auto window : {kMain, kMemorySettings, kTrayPanel}) grants.push_back(grant_for(window, false));
  }
  for (const auto& limited : kLimitedGrants) {
    auto& grants = table.allowed_commands[std::string(limited.key)];
    for (auto window : limited.windows) grants.push_back(grant_for(window, limited.url_scope));
  }
  auto allow = nlohmann::json::array();
  for (auto pattern : {"https://*", "http://*", "mailto:*"}) allow.push_back({{"url", pattern}});
  table.command_scopes[kOpenUrlScope] = ScopeRules{std::make_shared<const nlohmann::json>(std::move(allow)),
                                                   std::make_shared<const nlohmann::json>(nlohmann::json::array())};
  table.app_commands_checked = false;
  return table;
}

std::vector<PermissionManifest> build_permission_manifests() {
  // The permissions are derived from the commands each group offers: "allow-<command>" and
  // "deny-<command>" with underscores written as hyphens.
  std::map<std::string, PermissionManifest> by_group;
  auto add = [&](std::string_view key, bool in_default) {
    auto bar = key.find('|');
    auto group = std::string(key.substr(7, bar - 7));
    auto command = std::string(key.substr(bar + 1));
    for (auto& c : command) c = c == '_' ? '-' : c;
    auto builtin = group == "app" || group == "event" || group == "image" || group == "menu" || group == "path" ||
                   group == "resources" || group == "tray" || group == "webview" || group == "window";
    auto name = builtin ? "core:" + group : group;
    auto& manifest = by_group[name];
    manifest.name = name;
    manifest.permissions.push_back("allow-" + command);
    manifest.permissions.push_back("deny-" + command);
    if (in_default) manifest.default_set.push_back("allow-" + command);
  };
  for (auto key : kCommonCommands) add(key, !key.starts_with("plugin:os|"));
  for (const auto& limited : kLimitedGrants) add(limited.key, limited.key.starts_with("plugin:updater|"));
  for (auto name : {"autostart", "process", "window-state"}) by_group[name].name = name;
  PermissionManifest core{"core", {}, {}};
  for (const auto& [name, manifest] : by_group) {
    if (name.starts_with("core:")) core.default_set.push_back(name + ":default");
  }
  by_group["core"] = std::move(core);
  std::vector<PermissionManifest> manifests;
  for (auto& [name, manifest] : by_group) manifests.push_back(std::move(manifest));
  return manifests;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

PermissionAuthority::PermissionAuthority(PermissionTable table) : table_(std::move(table)) {}

namespace {
bool grant_matches(const CommandGrant& grant, std::string_view window, std::string_view webview,
                   bridge::Origin origin) {
  // Remote grants would need the page's URL; our pages are all local, so a remote grant never
  // matches them and a remote page never matches a local grant.
  if (grant.context != GrantContext::Local || origin != bridge::Origin::Local) return false;
  for (const auto& pattern : grant.windows) {
    if (glob_match(pattern, window)) return true;
  }
  for (const auto& pattern : grant.webviews) {
    if (glob_match(pattern, webview)) return true;
  }
  return false;
}
}  // namespace

std::expected<std::vector<ScopeRules>, std::string> PermissionAuthority::check(std::string_view key,
                                                                               std::string_view window_label,
                                                                               std::string_view webview_label,
                                                                               bridge::Origin origin) const {
  if (auto denied = table_.denied_commands.find(std::string(key)); denied != table_.denied_commands.end()) {
    for (const auto& grant : denied->second) {
      if (grant_matches(grant, window_label, webview_label, origin)) return std::unexpected(not_allowed_text(key));
    }
  }
  auto allowed = table_.allowed_commands.find(std::string(key));
  if (allowed == table_.allowed_commands.end()) return std::unexpected(not_allowed_text(key));
  bool matched = false;
  std::vector<ScopeRules> scopes;
  for (const auto& grant : allowed->second) {
    if (!grant_matches(grant, window_label, webview_label, origin)) continue;
    matched = true;
    if (grant.scope_id) {
      if (auto scope = table_.command_scopes.find(*grant.scope_id); scope != table_.command_scopes.end()) {
        scopes.push_back(scope->second);
      }
    }
  }
  if (!matched) return std::unexpected(not_allowed_text(key));
  return scopes;
}

}  // namespace quillmere::desktop::config
