#include "core/system_resources/resident_preferences.h"

#include <algorithm>
#include <array>

#include "base/json/codec.h"

namespace quillmere::core::system_resources {

namespace {

constexpr std::string_view kInvalid = "preferences_invalid";
constexpr std::string_view kVersion = "preferences_version";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool valid_source(const std::optional<std::string>& source) {
  return !source ||
         (!source->empty() && source->size() <= kMaxResidentSourceBytes && source->find('\0') == std::string::npos);
}

// Whether the stored metrics name cpu, memory, network and disk in that order, counting only the
// entries that carry their id as a string under `id` (any other entry is passed over).
bool in_old_default_order(const nlohmann::json& metrics) {
  constexpr std::array<std::string_view, 4> kOldDefault{"cpu", "memory", "network", "disk"};
  std::size_t named = 0;
  for (const auto& entry : metrics) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    if (named == kOldDefault.size() || id->get_ref<const std::string&>() != kOldDefault[named]) return false;
    ++named;
  }
  return named == kOldDefault.size();
}

// The stored schema version when it is a non-negative integer.
std::optional<std::uint64_t> stored_version(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto found = value.find("schemaVersion");
  if (found == value.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

bool is_left_or_right(const nlohmann::json& value, std::string_view key) {
  const auto found = value.find(key);
  return found != value.end() && found->is_string() && (*found == "left" || *found == "right");
}

}  // namespace

ResidentPreferences default_resident_preferences() { return {}; }

std::expected<ResidentPreferences, std::string> check_resident_preferences_fields(ResidentPreferences preferences) {
  if (preferences.schema_version != kResidentPreferencesSchema) return fail(kVersion);
  if (preferences.usage_warning_percent == 0 ||
      preferences.usage_warning_percent >= preferences.usage_critical_percent ||
      preferences.usage_critical_percent > 100 || preferences.metrics.size() > kMaxDisplayMetrics) {
    return fail(kInvalid);
  }
  if (!valid_source(preferences.network_interface) || !valid_source(preferences.disk_volume)) return fail(kInvalid);
  std::vector<DisplayMetric> normalised;
  for (const auto& metric : preferences.metrics) {
    if (std::ranges::none_of(normalised, [&](const DisplayMetric& kept) { return kept.id == metric.id; }))
      normalised.push_back(metric);
  }
  for (const auto id : {MetricId::cpu, MetricId::memory, MetricId::disk, MetricId::network}) {
    if (std::ranges::none_of(normalised, [&](const DisplayMetric& kept) { return kept.id == id; }))
      normalised.push_back({id, false});
  }
  preferences.metrics = std::move(normalised);
  return preferences;
}

std::expected<ResidentPreferences, std::string> migrate_resident_preferences_document(nlohmann::json value) {
  const auto version = stored_version(value);
  const auto has = [&](std::string_view key) { return value.contains(key); };
  if (version && *version >= 2 && *version <= 7) {
    if (has("menuBarCompact") || has("usageColors") || has("usageWarningPercent") || has("usageCriticalPercent"))
      return fail(kInvalid);
    // The old default order becomes the new default order; an order the user chose stays.
    if (const auto metrics = value.find("metrics");
        metrics != value.end() && metrics->is_array() && in_old_default_order(*metrics)) {
      std::swap((*metrics)[2], (*metrics)[3]);
    }
    value["menuBarCompact"] = false;
    value["usageColors"] = true;
    value["usageWarningPercent"] = 70;
    value["usageCriticalPercent"] = 90;
  }
  if (version && *version >= 2 && *version <= 6) {
    if (has("taskbarCompact")) return fail(kInvalid);
    value["taskbarCompact"] = false;
  }
  if (!version || *version < 1 || *version > kResidentPreferencesSchema) return fail(kVersion);
  if (*version == 1) {
    auto previous = base::json::read_value<PreviousResidentPreferences>(value);
    if (!previous) return fail(kInvalid);
    if (previous->schema_version != 1) return fail(kVersion);
    auto migrated = default_resident_preferences();
    migrated.enabled = previous->enabled;
    migrated.windows_display_mode = WindowsDisplayMode::tray;
    migrated.taskbar_position = TaskbarPosition::right;
    for (auto& metric : migrated.metrics) metric.enabled = metric.id == MetricId::memory && previous->show_memory;
    return migrated;
  }
  switch (*version) {
    case 2:
      if (has("windowsDisplayMode") || has("taskbarPosition") || has("taskbarBackground")) return fail(kInvalid);
      value["windowsDisplayMode"] = "tray";
      value["taskbarPosition"] = "right";
      value["taskbarBackground"] = true;
      break;
    case 3:
      if (has("taskbarPosition") || has("taskbarBackground")) return fail(kInvalid);
      value["taskbarPosition"] = "right";
      value["taskbarBackground"] = true;
      break;
    case 4:
      if (!is_left_or_right(value, "taskbarPosition") || has("taskbarBackground")) return fail(kInvalid);
      value["taskbarBackground"] = true;
      break;
    case 5:
      if (!is_left_or_right(value, "taskbarPosition")) return fail(kInvalid);
      break;
    default:
      break;
  }
  value["schemaVersion"] = kResidentPreferencesSchema;
  auto decoded = base::json::read_value<ResidentPreferences>(value);
  if (!decoded) return fail(kInvalid);
  return check_resident_preferences_fields(std::move(*decoded));
}

}  // namespace quillmere::core::system_resources
