#pragma once

// One declarative cleanup rule as its file states it, and the root template
// grammar. Reading checks structure only; what a catalog rule may hold is
// validation (validation.h).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/shared/error/core_error.h"
#include "core/shared/toml/toml_read_error.h"

namespace quillmere::core::cleanup::rules {

enum class SourcePlatform : std::uint8_t { macos, windows, linux };
enum class SourceCategory : std::uint8_t { system, browser, application, development, ai, container };
enum class SourceRisk : std::uint8_t { safe, recoverable, high_impact };
enum class DeclarativeRootKind : std::uint8_t { static_root, child_directories };
enum class SourceLifecycle : std::uint8_t { candidate, verified, stable, deprecated, disabled };

enum class ApplicabilityKind : std::uint8_t {
  any_root_exists,
  path_exists,
  application_installed,
  executable_available,
  application_version,
  system_version,
  file_system_in,
  capability_available,
  process_running,
  any_of,
  all_of,
  not_,
};

enum class DeclarativeMatcherKind : std::uint8_t {
  all,
  name_equals,
  name_glob,
  extension_in,
  path_segment_in,
  older_than,
  larger_than,
  smaller_than,
  max_depth,
  all_of,
  any_of,
  not_,
};

enum class ExecutionKind : std::uint8_t { delete_matching_contents, delete_whole_root };

// One applicability probe. Which members carry data depends on the kind:
// path_exists holds `path` (a template as read, a resolved path once compiled);
// application_installed, executable_available, file_system_in,
// capability_available and process_running hold `values`; application_version
// holds `identifier` and the bounds; system_version the bounds; any_of and
// all_of hold `items`; not_ holds its one probe as the single item.
struct DeclarativeApplicabilitySource {
  ApplicabilityKind kind = ApplicabilityKind::any_root_exists;
  std::string path;
  std::vector<std::string> values;
  std::string identifier;
  std::optional<std::string> minimum;
  std::optional<std::string> maximum_exclusive;
  std::vector<DeclarativeApplicabilitySource> items;

  friend bool operator==(const DeclarativeApplicabilitySource&, const DeclarativeApplicabilitySource&) = default;
};

// One matcher node: `values` for the four name kinds, `number` for days,
// bytes and depth, `items` for all_of and any_of, and the one child of not_.
struct DeclarativeMatcherSource {
  DeclarativeMatcherKind kind = DeclarativeMatcherKind::all;
  std::vector<std::string> values;
  std::uint64_t number = 0;
  std::vector<DeclarativeMatcherSource> items;

  friend bool operator==(const DeclarativeMatcherSource&, const DeclarativeMatcherSource&) = default;
};

struct DeclarativeExecutionSource {
  ExecutionKind kind = ExecutionKind::delete_matching_contents;
  bool requires_app_close = false;

  friend bool operator==(const DeclarativeExecutionSource&, const DeclarativeExecutionSource&) = default;
};

struct DeclarativeRootSource {
  std::string template_text;
  DeclarativeRootKind kind = DeclarativeRootKind::static_root;
  std::vector<std::string> child_names;
  std::vector<std::string> child_prefixes;
  bool include_all_children = false;
  std::vector<std::string> suffixes;
  bool verified_rebuildable = false;

  friend bool operator==(const DeclarativeRootSource&, const DeclarativeRootSource&) = default;
};

struct DeclarativeVerificationSource {
  SourceLifecycle lifecycle = SourceLifecycle::candidate;
  std::string evidence;
  std::string verified_at;
  SourcePlatform verified_platform = SourcePlatform::macos;
  std::vector<std::string> references;

  friend bool operator==(const DeclarativeVerificationSource&, const DeclarativeVerificationSource&) = default;
};

struct DeclarativeRuleSource {
  std::string id;
  std::uint32_t schema_version = 0;
  std::uint32_t rule_version = 0;
  SourcePlatform platform = SourcePlatform::macos;
  SourceCategory category = SourceCategory::system;
  SourceRisk risk = SourceRisk::safe;
  bool default_selected = false;
  std::optional<bool> recommended_selected;
  std::vector<std::string> required_stopped_processes;
  std::vector<DeclarativeApplicabilitySource> applicability;
  std::vector<DeclarativeRootSource> roots;
  DeclarativeMatcherSource matcher;
  DeclarativeExecutionSource execution;
  DeclarativeVerificationSource verification;

  friend bool operator==(const DeclarativeRuleSource&, const DeclarativeRuleSource&) = default;
};

// Reads one rule file.
[[nodiscard]] std::expected<DeclarativeRuleSource, shared::toml::TomlReadError> parse_declarative_rule_source_toml(
    std::string_view text);

// Root templates: one leading variable, then '/'-separated segments.
enum class ControlledPathVariable : std::uint8_t {
  home,
  temp,
  local_app_data,
  roaming_app_data,
  system_root,
  program_files,
  program_data,
  user_library,
  application_support,
  darwin_user_cache,
};

struct ParsedRootTemplate {
  ControlledPathVariable variable = ControlledPathVariable::home;
  std::vector<std::string> segments;

  friend bool operator==(const ParsedRootTemplate&, const ParsedRootTemplate&) = default;
};

inline constexpr std::size_t kMaxRootTemplateBytes = 1024;
inline constexpr std::size_t kMaxRootTemplateSegments = 32;

// Touches neither files nor the environment; the failure is the grammar's message.
[[nodiscard]] std::expected<ParsedRootTemplate, shared::error::CoreError> parse_root_template(std::string_view text);

// Unicode white space removed at both ends.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);
// Only A-Z fold.
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace quillmere::core::cleanup::rules

namespace quillmere::base::json {
template <>
struct Enum<core::cleanup::rules::SourcePlatform> {
  static constexpr std::string_view name = "SourcePlatform";
  static constexpr std::array<std::string_view, 3> names{"macos", "windows", "linux"};
};
template <>
struct Enum<core::cleanup::rules::SourceCategory> {
  static constexpr std::string_view name = "SourceCategory";
  static constexpr std::array<std::string_view, 6> names{"system",      "browser", "application",
                                                         "development", "ai",      "container"};
};
template <>
struct Enum<core::cleanup::rules::SourceRisk> {
  static constexpr std::string_view name = "SourceRisk";
  static constexpr std::array<std::string_view, 3> names{"safe", "recoverable", "highImpact"};
};
template <>
struct Enum<core::cleanup::rules::DeclarativeRootKind> {
  static constexpr std::string_view name = "DeclarativeRootKind";
  static constexpr std::array<std::string_view, 2> names{"static", "childDirectories"};
};
template <>
struct Enum<core::cleanup::rules::SourceLifecycle> {
  static constexpr std::string_view name = "SourceLifecycle";
  static constexpr std::array<std::string_view, 5> names{"candidate", "verified", "stable", "deprecated", "disabled"};
};
template <>
struct Enum<core::cleanup::rules::ApplicabilityKind> {
  static constexpr std::string_view name = "DeclarativeApplicabilitySource";
  static constexpr std::array<std::string_view, 12> names{
      "anyRootExists", "pathExists",   "applicationInstalled", "executableAvailable", "applicationVersion",
      "systemVersion", "fileSystemIn", "capabilityAvailable",  "processRunning",      "anyOf",
      "allOf",         "not"};
  static constexpr std::array<std::string_view, 12> log_names{
      "AnyRootExists", "PathExists",   "ApplicationInstalled", "ExecutableAvailable", "ApplicationVersion",
      "SystemVersion", "FileSystemIn", "CapabilityAvailable",  "ProcessRunning",      "AnyOf",
      "AllOf",         "Not"};
};
template <>
struct Enum<core::cleanup::rules::DeclarativeMatcherKind> {
  static constexpr std::string_view name = "DeclarativeMatcherSource";
  static constexpr std::array<std::string_view, 12> names{"all",           "nameEquals", "nameGlob",   "extensionIn",
                                                          "pathSegmentIn", "olderThan",  "largerThan", "smallerThan",
                                                          "maxDepth",      "allOf",      "anyOf",      "not"};
  static constexpr std::array<std::string_view, 12> log_names{
      "All",        "NameEquals",  "NameGlob", "ExtensionIn", "PathSegmentIn", "OlderThan",
      "LargerThan", "SmallerThan", "MaxDepth", "AllOf",       "AnyOf",         "Not"};
};
template <>
struct Enum<core::cleanup::rules::ExecutionKind> {
  static constexpr std::string_view name = "DeclarativeExecutionSource";
  static constexpr std::array<std::string_view, 2> names{"deleteMatchingContents", "deleteWholeRoot"};
  static constexpr std::array<std::string_view, 2> log_names{"DeleteMatchingContents", "DeleteWholeRoot"};
};
template <>
struct Enum<core::cleanup::rules::ControlledPathVariable> {
  static constexpr std::string_view name = "ControlledPathVariable";
  static constexpr std::array<std::string_view, 10> names{
      "home",          "temp",         "local_app_data", "roaming_app_data",    "system_root",
      "program_files", "program_data", "user_library",   "application_support", "darwin_user_cache"};
};
}  // namespace quillmere::base::json
