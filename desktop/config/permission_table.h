#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/invoke.h"

namespace quillmere::desktop::config {

// Scope values handed to a plugin command; what their keys mean is the plugin's matter.
struct ScopeRules {
  std::shared_ptr<const nlohmann::json> allow;  // JSON array
  std::shared_ptr<const nlohmann::json> deny;   // JSON array
};

enum class GrantContext { Local, Remote };

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of webview labels
  GrantContext context = GrantContext::Local;
  std::string remote_url{};  // the URL pattern of a remote grant
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, ScopeRules> command_scopes;
  std::map<std::string, ScopeRules> global_scopes;
  bool app_commands_checked = false;
};

// One permission manifest of a framework command group or plugin: its permission identifiers
// and the members of its default set.
struct PermissionManifest {
  std::string name;
  std::vector<std::string> permissions;
  std::vector<std::string> default_set;
};

// One row of a program's permissions: a framework command ("plugin:<group>|<command>"), the
// windows (label patterns) allowed to call it, the scope its calls are handed, and whether the
// command is in its group's default permission set.
struct PermissionRow {
  std::string key;
  std::vector<std::string> windows;
  std::optional<std::uint64_t> scope_id;
  bool in_default_set = true;
};

// What a program grants its windows; the program owns the rows, the host only applies them.
struct PermissionRows {
  std::vector<PermissionRow> rows;
  std::map<std::uint64_t, ScopeRules> scopes;
  // Plugins that get a manifest although no row names one of their commands.
  std::vector<std::string> plugins_without_rows;
};

// Local grants, one per window of each row, in row order.
PermissionTable build_permission_table(const PermissionRows& rows);
// The manifests the rows imply: "allow-<command>" and "deny-<command>" (underscores written as
// hyphens) per command, the framework's own groups under "core:<group>" and one "core" manifest
// whose default set is theirs.
std::vector<PermissionManifest> build_permission_manifests(const PermissionRows& rows);

// Glob match with "*" (any run) and "?" (one character); everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

std::string not_allowed_text(std::string_view key);

// Decides framework commands ("plugin:<group>|<command>") by the calling window.
class PermissionAuthority {
 public:
  explicit PermissionAuthority(PermissionTable table);
  // The scopes of the matching grants, or the refusal text.
  std::expected<std::vector<ScopeRules>, std::string> check(std::string_view key, std::string_view window_label,
                                                            std::string_view webview_label,
                                                            bridge::Origin origin) const;
  const PermissionTable& table() const { return table_; }

 private:
  PermissionTable table_;
};

}  // namespace quillmere::desktop::config
