#pragma once

// Uninstall plans: what the user reviewed for one application, and the batch
// that seals several of them together. Both are written to the page and come
// back unchanged with the request to run them; their digests are unkeyed, so a
// verified plan proves only that it was not altered without being resealed.
// Whether it still applies is decided against a freshly scanned catalog and a
// fresh inspection just before it runs, never by the digest.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/applications/uninstall/uninstall_records.h"

namespace quillmere::core::applications::uninstall {

inline constexpr std::uint32_t kUninstallPlanSchemaVersion = 2;
inline constexpr std::uint32_t kUninstallBatchPlanSchemaVersion = 1;
inline constexpr std::uint32_t kNativeInspectionSchemaVersion = 3;
inline constexpr std::size_t kMaxPlanItems = 32;
inline constexpr std::size_t kMaxBatchPlans = 128;
inline constexpr std::string_view kPlanIdPrefix = "application-uninstall-plan-";
inline constexpr std::string_view kBatchIdPrefix = "application-uninstall-batch-";

// One component of an application as a fresh inspection measured it.
struct InspectedComponent {
  std::string component_id;
  ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::nativeInstaller;
  std::uint64_t expected_bytes = 0;
  std::uint64_t expected_file_count = 0;
  std::string snapshot_fingerprint;
};

// One application's native uninstall target as inspected just before it is
// planned or run (uninstall_inspection.h makes it).
struct NativeComponentInspection {
  std::uint32_t schema_version = kNativeInspectionSchemaVersion;
  ApplicationUninstallCapability capability = ApplicationUninstallCapability::viewOnly;
  std::string application_id;
  std::string catalog_revision;
  std::optional<std::string> display_name;
  std::string primary_identifier;
  ApplicationPlatform platform = ApplicationPlatform::windowsRegistry;
  std::optional<NativeUninstallCommand> target;
  std::uint64_t created_at_ms = 0;
  std::vector<InspectedComponent> components;
};

struct ApplicationUninstallPlanItem {
  std::string component_id;
  ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::nativeInstaller;
  std::uint64_t expected_bytes = 0;
  std::uint64_t expected_file_count = 0;
  std::string expected_snapshot_fingerprint;
  friend bool operator==(const ApplicationUninstallPlanItem&, const ApplicationUninstallPlanItem&) = default;
};

struct ApplicationUninstallPlan {
  std::uint32_t schema_version = kUninstallPlanSchemaVersion;
  std::string plan_id;
  std::string plan_hash;
  std::uint64_t created_at_ms = 0;
  std::string application_id;
  std::string catalog_revision;
  std::vector<ApplicationUninstallPlanItem> items;
  std::uint64_t expected_bytes = 0;
  friend bool operator==(const ApplicationUninstallPlan&, const ApplicationUninstallPlan&) = default;
};

struct ApplicationUninstallBatchPlan {
  std::uint32_t schema_version = kUninstallBatchPlanSchemaVersion;
  std::string batch_id;
  std::string batch_hash;
  std::uint64_t created_at_ms = 0;
  std::string catalog_revision;
  std::vector<ApplicationUninstallPlan> plans;
  std::uint64_t expected_bytes = 0;
  friend bool operator==(const ApplicationUninstallBatchPlan&, const ApplicationUninstallBatchPlan&) = default;
};

// Failures are the message texts the callers wrap into their own errors.
template <class T>
using PlanResult = std::expected<T, std::string>;

[[nodiscard]] PlanResult<ApplicationUninstallPlan> build_uninstall_plan_from_inspection(
    const NativeComponentInspection& inspection, std::span<const std::string> selected_component_ids,
    std::uint64_t created_at_ms);
[[nodiscard]] PlanResult<ApplicationUninstallPlan> new_application_uninstall_plan(
    std::string application_id, std::string catalog_revision, std::vector<ApplicationUninstallPlanItem> items,
    std::uint64_t created_at_ms);
[[nodiscard]] PlanResult<void> validate_uninstall_plan_items(std::span<const ApplicationUninstallPlanItem> items);
[[nodiscard]] std::string application_uninstall_plan_digest(std::uint64_t created_at_ms,
                                                            std::string_view application_id,
                                                            std::string_view catalog_revision,
                                                            std::span<const ApplicationUninstallPlanItem> items,
                                                            std::uint64_t expected_bytes);
[[nodiscard]] PlanResult<void> verify_application_uninstall_plan(const ApplicationUninstallPlan& plan);

[[nodiscard]] PlanResult<ApplicationUninstallBatchPlan> new_application_uninstall_batch_plan(
    std::string catalog_revision, std::vector<ApplicationUninstallPlan> plans, std::uint64_t created_at_ms);
[[nodiscard]] PlanResult<void> validate_uninstall_batch_plans(std::string_view catalog_revision,
                                                              std::span<const ApplicationUninstallPlan> plans);
[[nodiscard]] std::string application_uninstall_batch_plan_digest(std::uint64_t created_at_ms,
                                                                  std::string_view catalog_revision,
                                                                  std::span<const ApplicationUninstallPlan> plans,
                                                                  std::uint64_t expected_bytes);
[[nodiscard]] PlanResult<void> verify_application_uninstall_batch_plan(const ApplicationUninstallBatchPlan& batch);

}  // namespace quillmere::core::applications::uninstall

namespace quillmere::base::json {

// Read back from the page with every key required and no other key accepted.
template <>
struct Record<core::applications::uninstall::ApplicationUninstallPlanItem> {
  using T = core::applications::uninstall::ApplicationUninstallPlanItem;
  static constexpr std::string_view name = "ApplicationUninstallPlanItem";
  static constexpr auto fields = field_list(
      field("componentId", &T::component_id),
      field("kind", &T::kind),
      field("expectedBytes", &T::expected_bytes),
      field("expectedFileCount", &T::expected_file_count),
      field("expectedSnapshotFingerprint", &T::expected_snapshot_fingerprint));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallPlan> {
  using T = core::applications::uninstall::ApplicationUninstallPlan;
  static constexpr std::string_view name = "ApplicationUninstallPlan";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("planId", &T::plan_id),
      field("planHash", &T::plan_hash),
      field("createdAtMs", &T::created_at_ms),
      field("applicationId", &T::application_id),
      field("catalogRevision", &T::catalog_revision),
      field("items", &T::items),
      field("expectedBytes", &T::expected_bytes));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallBatchPlan> {
  using T = core::applications::uninstall::ApplicationUninstallBatchPlan;
  static constexpr std::string_view name = "ApplicationUninstallBatchPlan";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("batchId", &T::batch_id),
      field("batchHash", &T::batch_hash),
      field("createdAtMs", &T::created_at_ms),
      field("catalogRevision", &T::catalog_revision),
      field("plans", &T::plans),
      field("expectedBytes", &T::expected_bytes));
};

}  // namespace quillmere::base::json
