#include "desktop/config/permission_table.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quillmere::desktop::config {

namespace {

// The framework's own command groups; their manifests are named "core:<group>".
bool is_framework_group(std::string_view group) {
  for (auto builtin : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    if (group == builtin) return true;
  }
  return false;
}

}  // namespace

PermissionTable build_permission_table(const PermissionRows& rows) {
  PermissionTable table;
  for (const auto& row : rows.rows) {
    auto& grants = table.allowed_commands[row.key];
    for (const auto& window : row.windows) {
      CommandGrant grant;
      grant.scope_id = row.scope_id;
      grant.windows.push_back(window);
      grant.context = GrantContext::Local;
      grants.push_back(std::move(grant));
    }
  }
  table.command_scopes = rows.scopes;
  table.app_commands_checked = false;
  return table;
}

std::vector<PermissionManifest> build_permission_manifests(const PermissionRows& rows) {
  std::map<std::string, PermissionManifest> by_group;
  for (const auto& row : rows.rows) {
    std::string_view key = row.key;
    constexpr std::string_view kPrefix = "plugin:";
    auto bar = key.find('|');
    if (!key.starts_with(kPrefix) || bar == std::string_view::npos) continue;
    auto group = std::string(key.substr(kPrefix.size(), bar - kPrefix.size()));
    auto command = std::string(key.substr(bar + 1));
    for (auto& c : command) c = c == '_' ? '-' : c;
    auto name = is_framework_group(group) ? "core:" + group : group;
    auto& manifest = by_group[name];
    manifest.name = name;
    manifest.permissions.push_back("allow-" + command);
    manifest.permissions.push_back("deny-" + command);
    if (row.in_default_set) manifest.default_set.push_back("allow-" + command);
  }
  for (const auto& name : rows.plugins_without_rows) by_group[name].name = name;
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
