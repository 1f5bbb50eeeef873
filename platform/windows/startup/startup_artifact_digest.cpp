#include "platform/windows/startup/startup_artifact_digest.h"

#include "base/json/enum_names.h"
#include "platform/elevation/diagnostic_rendering.h"

namespace quillmere::platform::windows::startup {
namespace {

using elevation::render_text;

std::string quoted_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + render_text(*text) + ")" : "None";
}

template <typename E>
std::string name_list(const std::vector<E>& values) {
  std::string out;
  base::json::append_enum_log_list(out, std::span<const E>(values));
  return out;
}

std::string target_text(const PlatformStartupTarget& target) {
  std::string arguments = "[";
  for (std::size_t i = 0; i < target.arguments.size(); ++i) {
    if (i > 0) arguments += ", ";
    arguments += render_text(target.arguments[i]);
  }
  arguments += "]";
  return "PlatformStartupTarget { kind: " + std::string(base::json::enum_log_name(target.kind)) +
         ", identity_key: " + render_text(target.identity_key) + ", path: " + quoted_optional(target.path) +
         ", executable_name: " + quoted_optional(target.executable_name) + ", arguments: " + arguments + " }";
}

}  // namespace

std::string startup_artifact_text(const PlatformStartupItem& item) {
  const std::string modified = item.modified_at_ms ? "Some(" + std::to_string(*item.modified_at_ms) + ")" : "None";
  return "(" + render_text(item.provider_item_id) + ", " + std::string(base::json::enum_log_name(item.source_kind)) +
         ", " + std::string(base::json::enum_log_name(item.scope)) + ", " + name_list(item.triggers) + ", " +
         quoted_optional(item.configuration_path) + ", " + target_text(item.target) + ", " +
         std::string(base::json::enum_log_name(item.configured_state)) + ", " +
         std::string(base::json::enum_log_name(item.control_capability)) + ", " + modified + ", " +
         name_list(item.diagnostics) + ")";
}

std::string startup_artifact_digest(const PlatformStartupItem& item) {
  return elevation::rendering_digest(startup_artifact_text(item));
}

}  // namespace quillmere::platform::windows::startup
