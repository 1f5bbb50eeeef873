#pragma once

// The user's own cleanup rules: folders, file-name patterns and size and age
// limits, checked and turned into compiled rules like those of the catalog.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "core/cleanup/rules/compiled_rule.h"
#include "core/cleanup/rules/rule_environment.h"
#include "core/shared/error/core_error.h"
#include "core/shared/protected_paths/host_context.h"

namespace quillmere::core::cleanup::rules {

inline constexpr std::string_view kCustomRulesLogTarget = "quillmere_core::cleanup::rules::custom";
inline constexpr std::size_t kMaxCustomRules = 20;

struct CustomCleanupAnyTime {
  friend bool operator==(const CustomCleanupAnyTime&, const CustomCleanupAnyTime&) = default;
};
struct CustomCleanupDays {
  std::uint64_t days = 0;
  friend bool operator==(const CustomCleanupDays&, const CustomCleanupDays&) = default;
};
// any, olderThan (days), newerThan (days): the tag tells the last two apart.
struct CustomCleanupModifiedTime : std::variant<CustomCleanupAnyTime, CustomCleanupDays, CustomCleanupDays> {
  using variant::variant;
};

struct CustomCleanupRule {
  std::uint32_t schema_version = 0;
  std::string id;
  std::string name;
  std::vector<std::string> roots;
  std::vector<std::string> name_patterns;
  std::optional<std::uint64_t> minimum_bytes;
  std::optional<std::uint64_t> maximum_bytes;
  CustomCleanupModifiedTime modified_time;
  bool recursive = false;
  bool remove_empty_directories = false;
};

struct CustomRuleResolution {
  std::vector<CustomCleanupRule> rules;
  std::uint64_t missing_root_count = 0;
};

// Why a folder cannot be one of the user's own rules' folders, as the user is told at the choice.
enum class CustomRootProtection : std::uint8_t {
  home,                  // a home folder itself
  userFolder,            // one of the main folders of a home (Documents, Downloads, ...)
  sharedTemporary,       // a temporary folder every account writes to
  holdsHome,             // a folder with a home inside it
  holdsSharedTemporary,  // a folder with a shared temporary folder inside it
  system,                // a location of the system
};

// What compiling a custom rule asks of the machine.
class CustomRootChecker {
 public:
  virtual ~CustomRootChecker() = default;
  [[nodiscard]] virtual PathDialect dialect() const = 0;
  // The item itself, a link at its end not followed.
  [[nodiscard]] virtual PathState state(std::string_view path) const = 0;
  // The name of the failure's kind when `state` answers `unknown`, for the log.
  [[nodiscard]] virtual std::string unknown_state_kind(std::string_view /*path*/) const { return "Other"; }
  // The execution-time check of one custom folder: link-free directory,
  // canonical form, system protection and the custom root policy. Success
  // gives the canonical path.
  [[nodiscard]] virtual std::expected<std::string, shared::error::CoreError> validate_for_execution(
      std::string_view root) const = 0;
  // Why a folder `validate_for_execution` refused as protected is protected, for the user's words.
  [[nodiscard]] virtual CustomRootProtection protection_of(std::string_view /*root*/) const;
};

// The custom root policy over every home the process could reach, and no
// shared temporary folder taken whole, nor a folder that holds one of them
// (`canonical` is the checked root).
[[nodiscard]] std::expected<void, shared::error::CoreError> validate_user_chosen_root(
    const std::filesystem::path& canonical, const shared::protected_paths::UserChosenRootGuard& guard);

// Which homes and shared folders a user-chosen root keeps clear of, for this
// machine's protection context.
using UserChosenRootGuardSource =
    std::function<shared::protected_paths::UserChosenRootGuard(const shared::protected_paths::HostProtectionContext&)>;

// This machine, with its home and volumes for the protection checks; the
// guard of this process and the accounts the machine lists unless given.
[[nodiscard]] std::unique_ptr<CustomRootChecker> host_custom_root_checker(UserChosenRootGuardSource guard = {});

// One folder a custom rule could not use: its text as given, the reason (a link, a protected
// location, not a folder; none when it could not be checked) and, for a protected one, why.
struct CustomRootRefusal {
  std::string path;
  std::optional<shared::error::CoreErrorReason> reason;
  std::optional<CustomRootProtection> protection;
};

// Checks folders as a custom rule's scan would, each on its own, and answers every one refused,
// in the order given. A folder that is not there is not refused: the scan skips it.
[[nodiscard]] std::vector<CustomRootRefusal> check_custom_cleanup_roots(std::span<const std::string> roots,
                                                                        const CustomRootChecker& checker);

[[nodiscard]] std::expected<void, shared::error::CoreError> validate_custom_cleanup_rule(
    const CustomCleanupRule& rule, std::set<std::string>& seen_ids);
[[nodiscard]] std::expected<CustomRuleResolution, shared::error::CoreError> resolve_custom_cleanup_rules(
    std::span<const CustomCleanupRule> rules, const CustomRootChecker& checker);
[[nodiscard]] std::expected<CompiledCleanupRule, shared::error::CoreError> compile_custom_cleanup_rule(
    const CustomCleanupRule& rule, std::set<std::string>& seen_ids, const CustomRootChecker& checker);
[[nodiscard]] std::expected<std::vector<CompiledCleanupRule>, shared::error::CoreError> compile_custom_cleanup_rules(
    std::span<const CustomCleanupRule> rules, const CustomRootChecker& checker);

}  // namespace quillmere::core::cleanup::rules

namespace quillmere::base::json {
template <>
struct Record<core::cleanup::rules::CustomCleanupDays> {
  static constexpr std::string_view name = "CustomCleanupDays";
  static constexpr auto fields = field_list(field("days", &core::cleanup::rules::CustomCleanupDays::days));
};
template <>
struct Union<core::cleanup::rules::CustomCleanupModifiedTime> {
  static constexpr std::string_view name = "CustomCleanupModifiedTime";
  static constexpr std::string_view tag = "mode";
  static constexpr std::array<std::string_view, 3> names{"any", "olderThan", "newerThan"};
};
template <>
struct Record<core::cleanup::rules::CustomCleanupRule> {
  using R = core::cleanup::rules::CustomCleanupRule;
  static constexpr std::string_view name = "CustomCleanupRule";
  static constexpr auto fields = field_list(
      field("schemaVersion", &R::schema_version), field("id", &R::id), field("name", &R::name),
      field("roots", &R::roots), field("namePatterns", &R::name_patterns), field("minimumBytes", &R::minimum_bytes),
      field("maximumBytes", &R::maximum_bytes), field("modifiedTime", &R::modified_time),
      field("recursive", &R::recursive), field("removeEmptyDirectories", &R::remove_empty_directories, defaulted));
};
}  // namespace quillmere::base::json
