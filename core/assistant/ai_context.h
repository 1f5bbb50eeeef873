#pragma once

// The context document the page sends with an explanation request: the item
// to explain (its subject, one of five kinds) with its title, description and
// platform. Read strictly (undeclared keys refuse the request; the sources of a
// cleanup scan are the one lenient record), held to size limits, and written
// into the request to the AI service as compact text (declaration order) or as
// a value (keys in ascending byte order).
//
// The value sets are the producing modules' own types where those modules
// exist (cleanup scan, privacy history); the others are declared here.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/text/utf8_text.h"
#include "core/assistant/ai_error.h"
#include "core/cleanup/cleanup_records.h"
#include "core/history/records.h"
#include "core/privacy/privacy_models.h"

namespace quillmere::core::assistant {

using cleanup::CleanupRisk;
using cleanup::CleanupSourceBlockReason;
using cleanup::CleanupSourceDetail;
using cleanup::ScanItemStatus;
using history::PrivacyDataKind;
using history::PrivacyTimeRange;

enum class AiPlatform : std::uint8_t { macos, windows, linux, unknown };

// The privacy subject is read in the privacy cleaner's own value sets.
using privacy::PrivacyCapabilityState;
using privacy::PrivacyImpact;
using privacy::PrivacyRecommendation;

enum class StartupSourceKind : std::uint8_t {
  registryRun,
  startupFolder,
  scheduledTask,
  service,
  packagedStartupTask,
  launchAgent,
  launchDaemon,
  loginItem,
  backgroundTask,
  embeddedItem,
  advancedAutoRun,
};
enum class StartupTrigger : std::uint8_t {
  boot,
  userLogon,
  scheduled,
  event,
  keepAlive,
  shellLoad,
  applicationLaunch,
  unknown,
};
enum class StartupConfiguredState : std::uint8_t { enabled, disabled, unknown, notApplicable };
enum class StartupRuntimeState : std::uint8_t { running, stopped, loaded, unloaded, unknown };
enum class StartupControlCapability : std::uint8_t {
  toggleable,
  elevationRequired,
  removeOnly,
  systemManaged,
  policyManaged,
  viewOnly,
};
enum class StartupDiagnosticCode : std::uint8_t {
  accessDenied,
  invalidData,
  missingIdentity,
  missingTarget,
  stateUnavailable,
  unsupportedFormat,
};
enum class StartupTrustState : std::uint8_t { system, verified, invalid, unsigned_, unknown };

enum class SystemSettingStatus : std::uint8_t { recommended, optimized, unavailable };
enum class SystemSettingSelectionKind : std::uint8_t { oneClick, custom };
enum class SystemSettingDiagnostic : std::uint8_t { accessDenied, invalidData, unsupported, stateUnavailable };
enum class SystemSettingRiskLevel : std::uint8_t { standard, caution, high };
enum class SystemSettingTargetState : std::uint8_t { optimized, default_ };

enum class SystemMaintenanceStatus : std::uint8_t { healthy, recommended, available, unavailable };
enum class SystemMaintenanceRiskLevel : std::uint8_t { standard, caution };
enum class SystemMaintenanceDiagnostic : std::uint8_t {
  accessDenied,
  applicationRunning,
  checkFailed,
  componentUnavailable,
  toolUnavailable,
  unsupportedVersion,
};

struct AiCleanupScan {
  std::string rule_id;
  CleanupRisk risk = CleanupRisk::safe;
  ScanItemStatus status = ScanItemStatus::found;
  bool available = false;
  bool selectable = false;
  std::vector<std::string> running_processes;
  std::vector<CleanupSourceDetail> sources;
  std::uint64_t source_count = 0;
  bool sources_truncated = false;
};

struct AiStartupIdentity {
  std::string application_name;
  std::string publisher;
  std::string executable_name;
  std::string executable_path;
  std::string configuration_path;
  std::string description;
  std::string version;
  StartupTrustState trust = StartupTrustState::unknown;
};

struct AiStartupEntry {
  std::string name;
  AiStartupIdentity identity{};
  StartupSourceKind source_kind = StartupSourceKind::registryRun;
  std::vector<StartupTrigger> triggers{};
  StartupConfiguredState configured_state = StartupConfiguredState::unknown;
  StartupRuntimeState runtime_state = StartupRuntimeState::unknown;
  StartupControlCapability control_capability = StartupControlCapability::viewOnly;
  std::vector<StartupDiagnosticCode> diagnostics{};
  bool removal_supported = false;
};

struct AiCleanupSubject {
  std::string impact;
  std::uint64_t bytes = 0;
  std::uint64_t item_count = 0;
  bool requires_app_close = false;
  AiCleanupScan scan{};
};

struct AiPrivacySubject {
  PrivacyDataKind kind = PrivacyDataKind::browsingHistory;
  PrivacyImpact impact = PrivacyImpact::unknown;
  PrivacyCapabilityState capability = PrivacyCapabilityState::ready;
  PrivacyRecommendation recommendation = PrivacyRecommendation::manual;
  PrivacyTimeRange time_range = PrivacyTimeRange::allTime;
  std::uint64_t item_count = 0;
  std::uint64_t estimated_bytes = 0;
  bool requires_browser_close = false;
  bool synchronization_may_propagate = false;
};

struct AiStartupSubject {
  std::vector<AiStartupEntry> entries{};
  std::uint64_t omitted_count = 0;
};

struct AiSystemOptimizationSubject {
  SystemSettingStatus status = SystemSettingStatus::recommended;
  SystemSettingSelectionKind selection_kind = SystemSettingSelectionKind::oneClick;
  std::optional<SystemSettingDiagnostic> diagnostic{};
  SystemSettingRiskLevel risk_level = SystemSettingRiskLevel::standard;
  bool has_recorded_original_value = false;
  bool requires_restart = false;
  bool requires_elevation = false;
  std::optional<SystemSettingTargetState> pending_target;
};

struct AiSystemMaintenanceSubject {
  std::string task_id;
  SystemMaintenanceStatus status = SystemMaintenanceStatus::available;
  SystemMaintenanceRiskLevel risk_level = SystemMaintenanceRiskLevel::standard;
  bool requires_restart = false;
  bool requires_elevation = false;
  std::uint64_t estimated_duration_seconds = 0;
  std::optional<SystemMaintenanceDiagnostic> diagnostic{};
};

// Tagged by "module": "cleanup", "privacy", "startup", "systemOptimization", "systemMaintenance".
struct AiSubject : std::variant<AiCleanupSubject, AiPrivacySubject, AiStartupSubject, AiSystemOptimizationSubject,
                                AiSystemMaintenanceSubject> {
  using variant::variant;
};

struct AiContext {
  std::uint8_t schema_version = 2;
  AiPlatform platform = AiPlatform::unknown;
  std::string title;
  std::string description{};
  AiSubject subject;
};

// The `request` argument of "ai_explain". No context: a connection test of a custom provider.
struct AiRequest {
  std::optional<AiContext> context;
  std::string language;
};

// The subject's "module" text, or "connectionTest" for a request without a context.
[[nodiscard]] std::string_view ai_request_module(const std::optional<AiContext>& context) noexcept;

// The size limits every context is held to before anything of it is sent; a
// list over its limit refuses the whole context (invalidContext), never shortened.
[[nodiscard]] std::expected<void, AiErrorCode> validate_ai_subject_limits(const AiContext& context);

// Compact text in declaration order (the custom provider's user message).
[[nodiscard]] std::expected<std::string, AiErrorCode> serialize_ai_context(const AiContext& context);
// A value whose objects hold their keys in ascending byte order (the official request body).
[[nodiscard]] std::expected<nlohmann::json, AiErrorCode> ai_context_to_json_value(const AiContext& context);

// Whether the text is empty once Unicode white space is taken from both ends.
[[nodiscard]] bool is_blank_text(std::string_view text) noexcept;
using base::text::trim_unicode_white_space;

}  // namespace quillmere::core::assistant

namespace quillmere::base::json {

#define QUILLMERE_AI_ENUM(Type, ...)                                              \
  template <>                                                                     \
  struct Enum<core::assistant::Type> {                                            \
    static constexpr std::string_view name = #Type;                               \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

// The subject records' value sets span every platform the assistant explains, so they are
// named apart from the Windows areas' own enumerations of the same concepts.
#define QUILLMERE_AI_SUBJECT_ENUM(Type, ...)                                      \
  template <>                                                                     \
  struct Enum<core::assistant::Type> {                                            \
    static constexpr std::string_view name = "Ai" #Type;                          \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

QUILLMERE_AI_ENUM(AiPlatform, "macos", "windows", "linux", "unknown");
QUILLMERE_AI_SUBJECT_ENUM(StartupSourceKind, "registryRun", "startupFolder", "scheduledTask", "service",
                          "packagedStartupTask", "launchAgent", "launchDaemon", "loginItem", "backgroundTask",
                          "embeddedItem", "advancedAutoRun");
QUILLMERE_AI_SUBJECT_ENUM(StartupTrigger, "boot", "userLogon", "scheduled", "event", "keepAlive", "shellLoad",
                          "applicationLaunch", "unknown");
QUILLMERE_AI_SUBJECT_ENUM(StartupConfiguredState, "enabled", "disabled", "unknown", "notApplicable");
QUILLMERE_AI_SUBJECT_ENUM(StartupRuntimeState, "running", "stopped", "loaded", "unloaded", "unknown");
QUILLMERE_AI_SUBJECT_ENUM(StartupControlCapability, "toggleable", "elevationRequired", "removeOnly", "systemManaged",
                          "policyManaged", "viewOnly");
QUILLMERE_AI_SUBJECT_ENUM(StartupDiagnosticCode, "accessDenied", "invalidData", "missingIdentity", "missingTarget",
                          "stateUnavailable", "unsupportedFormat");
QUILLMERE_AI_SUBJECT_ENUM(StartupTrustState, "system", "verified", "invalid", "unsigned", "unknown");
QUILLMERE_AI_SUBJECT_ENUM(SystemSettingStatus, "recommended", "optimized", "unavailable");
QUILLMERE_AI_SUBJECT_ENUM(SystemSettingSelectionKind, "oneClick", "custom");
QUILLMERE_AI_SUBJECT_ENUM(SystemSettingDiagnostic, "accessDenied", "invalidData", "unsupported", "stateUnavailable");
QUILLMERE_AI_SUBJECT_ENUM(SystemSettingRiskLevel, "standard", "caution", "high");
QUILLMERE_AI_SUBJECT_ENUM(SystemSettingTargetState, "optimized", "default");
QUILLMERE_AI_SUBJECT_ENUM(SystemMaintenanceStatus, "healthy", "recommended", "available", "unavailable");
QUILLMERE_AI_SUBJECT_ENUM(SystemMaintenanceRiskLevel, "standard", "caution");
QUILLMERE_AI_SUBJECT_ENUM(SystemMaintenanceDiagnostic, "accessDenied", "applicationRunning", "checkFailed",
                          "componentUnavailable", "toolUnavailable", "unsupportedVersion");
#undef QUILLMERE_AI_ENUM
#undef QUILLMERE_AI_SUBJECT_ENUM

template <>
struct Record<core::assistant::AiCleanupScan> {
  using T = core::assistant::AiCleanupScan;
  static constexpr std::string_view name = "AiCleanupScan";
  static constexpr auto fields = field_list(
      field("ruleId", &T::rule_id),
      field("risk", &T::risk),
      field("status", &T::status),
      field("available", &T::available),
      field("selectable", &T::selectable),
      field("runningProcesses", &T::running_processes),
      field("sources", &T::sources),
      field("sourceCount", &T::source_count),
      field("sourcesTruncated", &T::sources_truncated));
};
template <>
struct Record<core::assistant::AiStartupIdentity> {
  using T = core::assistant::AiStartupIdentity;
  static constexpr std::string_view name = "AiStartupIdentity";
  static constexpr auto fields = field_list(
      field("applicationName", &T::application_name),
      field("publisher", &T::publisher),
      field("executableName", &T::executable_name),
      field("executablePath", &T::executable_path),
      field("configurationPath", &T::configuration_path),
      field("description", &T::description),
      field("version", &T::version),
      field("trust", &T::trust));
};
template <>
struct Record<core::assistant::AiStartupEntry> {
  using T = core::assistant::AiStartupEntry;
  static constexpr std::string_view name = "AiStartupEntry";
  static constexpr auto fields = field_list(
      field("name", &T::name),
      field("identity", &T::identity),
      field("sourceKind", &T::source_kind),
      field("triggers", &T::triggers),
      field("configuredState", &T::configured_state),
      field("runtimeState", &T::runtime_state),
      field("controlCapability", &T::control_capability),
      field("diagnostics", &T::diagnostics),
      field("removalSupported", &T::removal_supported));
};
template <>
struct Record<core::assistant::AiCleanupSubject> {
  using T = core::assistant::AiCleanupSubject;
  static constexpr std::string_view name = "AiCleanupSubject";
  static constexpr auto fields = field_list(
      field("impact", &T::impact),
      field("bytes", &T::bytes),
      field("itemCount", &T::item_count),
      field("requiresAppClose", &T::requires_app_close),
      field("scan", &T::scan));
};
template <>
struct Record<core::assistant::AiPrivacySubject> {
  using T = core::assistant::AiPrivacySubject;
  static constexpr std::string_view name = "AiPrivacySubject";
  static constexpr auto fields = field_list(
      field("kind", &T::kind),
      field("impact", &T::impact),
      field("capability", &T::capability),
      field("recommendation", &T::recommendation),
      field("timeRange", &T::time_range),
      field("itemCount", &T::item_count),
      field("estimatedBytes", &T::estimated_bytes),
      field("requiresBrowserClose", &T::requires_browser_close),
      field("synchronizationMayPropagate", &T::synchronization_may_propagate));
};
template <>
struct Record<core::assistant::AiStartupSubject> {
  using T = core::assistant::AiStartupSubject;
  static constexpr std::string_view name = "AiStartupSubject";
  static constexpr auto fields = field_list(
      field("entries", &T::entries),
      field("omittedCount", &T::omitted_count));
};
template <>
struct Record<core::assistant::AiSystemOptimizationSubject> {
  using T = core::assistant::AiSystemOptimizationSubject;
  static constexpr std::string_view name = "AiSystemOptimizationSubject";
  static constexpr auto fields = field_list(
      field("status", &T::status),
      field("selectionKind", &T::selection_kind),
      field("diagnostic", &T::diagnostic),
      field("riskLevel", &T::risk_level),
      field("hasRecordedOriginalValue", &T::has_recorded_original_value),
      field("requiresRestart", &T::requires_restart),
      field("requiresElevation", &T::requires_elevation),
      field("pendingTarget", &T::pending_target));
};
template <>
struct Record<core::assistant::AiSystemMaintenanceSubject> {
  using T = core::assistant::AiSystemMaintenanceSubject;
  static constexpr std::string_view name = "AiSystemMaintenanceSubject";
  static constexpr auto fields = field_list(
      field("taskId", &T::task_id),
      field("status", &T::status),
      field("riskLevel", &T::risk_level),
      field("requiresRestart", &T::requires_restart),
      field("requiresElevation", &T::requires_elevation),
      field("estimatedDurationSeconds", &T::estimated_duration_seconds),
      field("diagnostic", &T::diagnostic));
};
template <>
struct Union<core::assistant::AiSubject> {
  static constexpr std::string_view name = "AiSubject";
  static constexpr std::string_view tag = "module";
  static constexpr std::array<std::string_view, 5> names{"cleanup", "privacy", "startup", "systemOptimization",
                                                         "systemMaintenance"};
};
template <>
struct Record<core::assistant::AiContext> {
  using T = core::assistant::AiContext;
  static constexpr std::string_view name = "AiContext";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version), field("platform", &T::platform), field("title", &T::title),
      field("description", &T::description),      field("subject", &T::subject));
  static constexpr RecordOptions options{.duplicate_keys = DuplicateKeys::last_wins};
};
template <>
struct Record<core::assistant::AiRequest> {
  using T = core::assistant::AiRequest;
  static constexpr std::string_view name = "AiRequest";
  static constexpr auto fields = field_list(
      field("context", &T::context),
      field("language", &T::language));
  static constexpr RecordOptions options{.duplicate_keys = DuplicateKeys::last_wins};
};

}  // namespace quillmere::base::json
