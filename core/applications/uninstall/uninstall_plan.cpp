#include "core/applications/uninstall/uninstall_plan.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "base/numeric/saturating.h"
#include "core/history/records.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/inventory/inventory_text.h"

namespace quillmere::core::applications::uninstall {

namespace {

using base::numeric::saturating_add;

constexpr std::string_view kUninstallPlanDigestLabel = "quillmere-application-uninstall-plan-v1";
constexpr std::string_view kUninstallBatchDigestLabel = "quillmere-application-uninstall-batch-plan-v1";
constexpr std::string_view kPlanComponentIdPrefix = "component-";
constexpr std::size_t kPlanMaxApplicationIdBytes = 128;
constexpr std::size_t kPlanMaxRevisionBytes = 512;

// The digest input: numbers as 8 bytes little-endian, texts as their length
// so written and then their bytes, so that no two field lists give the same bytes.
class PlanDigestInput {
 public:
  explicit PlanDigestInput(std::string_view label) : bytes_(label) {}
  PlanDigestInput& number(std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) bytes_.push_back(static_cast<char>((value >> shift) & 0xFF));
    return *this;
  }
  PlanDigestInput& text(std::string_view value) {
    number(value.size());
    bytes_.append(value);
    return *this;
  }
  [[nodiscard]] std::string finish() const { return shared::hash::to_hex(shared::hash::blake3(bytes_)); }

 private:
  std::string bytes_;
};

bool plan_text_blank(std::string_view text) { return platform::inventory::trim_unicode_white_space(text).empty(); }

bool plan_application_id_valid(std::string_view id) {
  return !plan_text_blank(id) && id.size() <= kPlanMaxApplicationIdBytes;
}
bool plan_revision_valid(std::string_view revision) {
  return !plan_text_blank(revision) && revision.size() <= kPlanMaxRevisionBytes;
}

bool plan_fingerprint_valid(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool plan_item_complete(const ApplicationUninstallPlanItem& item) {
  const std::string_view id = item.component_id;
  return !plan_text_blank(id) && id.size() >= kPlanComponentIdPrefix.size() && id.size() <= 128 &&
         id.starts_with(kPlanComponentIdPrefix) && plan_fingerprint_valid(item.expected_snapshot_fingerprint);
}

template <class T, class Key>
std::vector<T> plan_sorted_copy(std::span<const T> values, Key key) {
  std::vector<T> sorted(values.begin(), values.end());
  // std::string compares its bytes as unsigned characters, so a prefix sorts first.
  std::ranges::stable_sort(sorted, {}, key);
  return sorted;
}

std::uint64_t plan_items_bytes(std::span<const ApplicationUninstallPlanItem> items) {
  std::uint64_t sum = 0;
  for (const auto& item : items) sum = saturating_add(sum, item.expected_bytes);
  return sum;
}

std::uint64_t batch_plans_bytes(std::span<const ApplicationUninstallPlan> plans) {
  std::uint64_t sum = 0;
  for (const auto& plan : plans) sum = saturating_add(sum, plan.expected_bytes);
  return sum;
}

std::string plan_sealed_id(std::string_view prefix, std::string_view digest) {
  return std::string(prefix) + std::string(digest.substr(0, 16));
}

}  // namespace

PlanResult<ApplicationUninstallPlan> build_uninstall_plan_from_inspection(
    const NativeComponentInspection& inspection, std::span<const std::string> selected_component_ids,
    std::uint64_t created_at_ms) {
  if (inspection.schema_version != kNativeInspectionSchemaVersion) {
    return std::unexpected("unsupported application uninstall inspection schema version: " +
                           std::to_string(inspection.schema_version));
  }
  if (!is_actionable(inspection.capability)) {
    return std::unexpected(std::string("application is not ready for uninstall planning"));
  }
  std::map<std::string_view, const InspectedComponent*> by_id;
  for (const auto& component : inspection.components) by_id.emplace(component.component_id, &component);
  if (selected_component_ids.empty()) {
    return std::unexpected(std::string("application uninstall plan contains no components"));
  }
  if (selected_component_ids.size() > kMaxPlanItems) {
    return std::unexpected(std::string("application uninstall plan contains too many components"));
  }
  if (std::set<std::string_view>(selected_component_ids.begin(), selected_component_ids.end()).size() !=
      selected_component_ids.size()) {
    return std::unexpected(std::string("application uninstall plan contains duplicate components"));
  }
  std::vector<ApplicationUninstallPlanItem> items;
  items.reserve(selected_component_ids.size());
  for (const auto& id : selected_component_ids) {
    const auto found = by_id.find(id);
    if (found == by_id.end()) return std::unexpected("application uninstall component is unavailable: " + id);
    const InspectedComponent& component = *found->second;
    items.push_back({component.component_id, component.kind, component.expected_bytes, component.expected_file_count,
                     component.snapshot_fingerprint});
  }
  return new_application_uninstall_plan(inspection.application_id, inspection.catalog_revision, std::move(items),
                                        created_at_ms);
}

PlanResult<void> validate_uninstall_plan_items(std::span<const ApplicationUninstallPlanItem> items) {
  if (items.empty()) return std::unexpected(std::string("application uninstall plan contains no components"));
  if (items.size() > kMaxPlanItems) {
    return std::unexpected(std::string("application uninstall plan contains too many components"));
  }
  std::set<std::string_view> ids;
  for (const auto& item : items) ids.insert(item.component_id);
  if (ids.size() != items.size()) {
    return std::unexpected(std::string("application uninstall plan contains duplicate components"));
  }
  if (!std::ranges::all_of(items, plan_item_complete)) {
    return std::unexpected(std::string("application uninstall plan contains incomplete component evidence"));
  }
  if (std::ranges::count_if(items, [](const auto& item) { return is_primary_component(item.kind); }) != 1) {
    return std::unexpected(std::string("application uninstall plan must contain exactly one primary component"));
  }
  return {};
}

std::string application_uninstall_plan_digest(std::uint64_t created_at_ms, std::string_view application_id,
                                              std::string_view catalog_revision,
                                              std::span<const ApplicationUninstallPlanItem> items,
                                              std::uint64_t expected_bytes) {
  PlanDigestInput input(kUninstallPlanDigestLabel);
  input.number(created_at_ms).text(application_id).text(catalog_revision);
  for (const auto& item : plan_sorted_copy(items, &ApplicationUninstallPlanItem::component_id)) {
    input.text(item.component_id)
        .text(base::json::enum_name(item.kind))
        .number(item.expected_bytes)
        .number(item.expected_file_count)
        .text(item.expected_snapshot_fingerprint);
  }
  return input.number(expected_bytes).finish();
}

PlanResult<ApplicationUninstallPlan> new_application_uninstall_plan(std::string application_id,
                                                                    std::string catalog_revision,
                                                                    std::vector<ApplicationUninstallPlanItem> items,
                                                                    std::uint64_t created_at_ms) {
  if (!plan_application_id_valid(application_id)) {
    return std::unexpected(std::string("application uninstall plan application identifier is invalid"));
  }
  if (!plan_revision_valid(catalog_revision)) {
    return std::unexpected(std::string("application uninstall plan catalog revision is invalid"));
  }
  if (auto valid = validate_uninstall_plan_items(items); !valid) return std::unexpected(std::move(valid.error()));
  ApplicationUninstallPlan plan;
  plan.items = plan_sorted_copy(std::span<const ApplicationUninstallPlanItem>(items),
                                &ApplicationUninstallPlanItem::component_id);
  plan.expected_bytes = plan_items_bytes(plan.items);
  plan.created_at_ms = created_at_ms;
  plan.application_id = std::move(application_id);
  plan.catalog_revision = std::move(catalog_revision);
  plan.plan_hash = application_uninstall_plan_digest(plan.created_at_ms, plan.application_id, plan.catalog_revision,
                                                     plan.items, plan.expected_bytes);
  plan.plan_id = plan_sealed_id(kPlanIdPrefix, plan.plan_hash);
  return plan;
}

PlanResult<void> verify_application_uninstall_plan(const ApplicationUninstallPlan& plan) {
  if (plan.schema_version != kUninstallPlanSchemaVersion) {
    return std::unexpected("unsupported application uninstall plan schema version: " +
                           std::to_string(plan.schema_version));
  }
  if (!plan_application_id_valid(plan.application_id) || !plan_revision_valid(plan.catalog_revision)) {
    return std::unexpected(std::string("application uninstall plan identity is incomplete"));
  }
  if (auto valid = validate_uninstall_plan_items(plan.items); !valid) return valid;
  const std::uint64_t sum = plan_items_bytes(plan.items);
  const std::string digest = application_uninstall_plan_digest(plan.created_at_ms, plan.application_id,
                                                               plan.catalog_revision, plan.items, sum);
  if (sum != plan.expected_bytes || digest != plan.plan_hash || plan.plan_id != plan_sealed_id(kPlanIdPrefix, digest)) {
    return std::unexpected(std::string("application uninstall plan integrity validation failed"));
  }
  return {};
}

PlanResult<void> validate_uninstall_batch_plans(std::string_view catalog_revision,
                                                std::span<const ApplicationUninstallPlan> plans) {
  if (!plan_revision_valid(catalog_revision)) {
    return std::unexpected(std::string("application uninstall batch catalog revision is invalid"));
  }
  if (plans.empty()) return std::unexpected(std::string("application uninstall batch contains no applications"));
  if (plans.size() > kMaxBatchPlans) {
    return std::unexpected(std::string("application uninstall batch contains too many applications"));
  }
  std::set<std::string_view> ids;
  for (const auto& plan : plans) ids.insert(plan.application_id);
  if (ids.size() != plans.size()) {
    return std::unexpected(std::string("application uninstall batch contains duplicate applications"));
  }
  for (const auto& plan : plans) {
    if (auto verified = verify_application_uninstall_plan(plan); !verified) return verified;
    if (plan.catalog_revision != catalog_revision) {
      return std::unexpected(std::string("application uninstall batch contains inconsistent catalog revisions"));
    }
  }
  return {};
}

std::string application_uninstall_batch_plan_digest(std::uint64_t created_at_ms, std::string_view catalog_revision,
                                                    std::span<const ApplicationUninstallPlan> plans,
                                                    std::uint64_t expected_bytes) {
  PlanDigestInput input(kUninstallBatchDigestLabel);
  input.number(created_at_ms).text(catalog_revision);
  for (const auto& plan : plan_sorted_copy(plans, &ApplicationUninstallPlan::application_id)) {
    input.text(plan.application_id).text(plan.plan_hash);
  }
  return input.number(expected_bytes).finish();
}

PlanResult<ApplicationUninstallBatchPlan> new_application_uninstall_batch_plan(
    std::string catalog_revision, std::vector<ApplicationUninstallPlan> plans, std::uint64_t created_at_ms) {
  if (auto valid = validate_uninstall_batch_plans(catalog_revision, plans); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  ApplicationUninstallBatchPlan batch;
  std::ranges::stable_sort(plans, {}, &ApplicationUninstallPlan::application_id);
  batch.plans = std::move(plans);
  batch.expected_bytes = batch_plans_bytes(batch.plans);
  batch.created_at_ms = created_at_ms;
  batch.catalog_revision = std::move(catalog_revision);
  batch.batch_hash = application_uninstall_batch_plan_digest(batch.created_at_ms, batch.catalog_revision, batch.plans,
                                                             batch.expected_bytes);
  batch.batch_id = plan_sealed_id(kBatchIdPrefix, batch.batch_hash);
  return batch;
}

PlanResult<void> verify_application_uninstall_batch_plan(const ApplicationUninstallBatchPlan& batch) {
  if (batch.schema_version != kUninstallBatchPlanSchemaVersion) {
    return std::unexpected("unsupported application uninstall batch plan schema version: " +
                           std::to_string(batch.schema_version));
  }
  if (auto valid = validate_uninstall_batch_plans(batch.catalog_revision, batch.plans); !valid) return valid;
  const std::uint64_t sum = batch_plans_bytes(batch.plans);
  const std::string digest =
      application_uninstall_batch_plan_digest(batch.created_at_ms, batch.catalog_revision, batch.plans, sum);
  if (sum != batch.expected_bytes || digest != batch.batch_hash ||
      batch.batch_id != plan_sealed_id(kBatchIdPrefix, digest)) {
    return std::unexpected(std::string("application uninstall batch plan integrity validation failed"));
  }
  return {};
}

}  // namespace quillmere::core::applications::uninstall
