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
  std::string remote_url;  // the URL pattern of a remote grant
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

// The program's table: 124 keys, 342 grants, one URL scope for opening links.
PermissionTable build_permission_table();
std::vector<PermissionManifest> build_permission_manifests();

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
