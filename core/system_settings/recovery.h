#pragma once

// The recovery record: for every setting the program changed, the value it
// had before the first change and the value the program wrote, so that it can
// be put back even after a restart. Written before any setting is touched,
// corrected after the change; a record that cannot be used is moved aside,
// and one that merely could not be read is never treated as absent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/shared/error/core_error.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "core/system_settings/setting_value.h"
#include "platform/host/clock.h"

namespace quillmere::core::system_settings {

inline constexpr std::string_view kRecoveryFileName = "system-settings-recovery.json";
inline constexpr std::string_view kRecoveryQuarantineName = "system-settings-recovery.invalid.json";
// The key every item of the record is sealed with; owner-only, made by the first save.
inline constexpr std::string_view kRecoveryKeyName = "system-settings-recovery.key";
inline constexpr std::uint64_t kRecoveryFileLimit = 1048576;
inline constexpr std::size_t kRecoveryItemLimit = 1024;

struct RecoveryItem {
  std::string setting_id;
  PlatformSystemSettingValue original_value;
  PlatformSystemSettingValue optimized_value;
  // The keyed digest of the three members above, by which a load tells the
  // items this program wrote from any other. A restore writes a value back to
  // the system, so an item that does not carry the program's own seal is never
  // offered. The save seals every verified item anew and keeps an unverified
  // one's as it was read.
  std::optional<std::string> seal = std::nullopt;
  // Set (and sealed with the rest) once the user vouched for an original the program could not:
  // such an original is no value a scan captured, so a restore writes it only where the setting's
  // catalog allows it.
  std::optional<bool> confirmed = std::nullopt;
  // In memory only: the item carried the program's seal when it was read (or
  // was recorded by this run). An unverified one is kept, never dropped: its
  // original may be the only one there is, and the user can confirm it.
  bool verified = true;
  friend bool operator==(const RecoveryItem& a, const RecoveryItem& b) {
    return a.setting_id == b.setting_id && a.original_value == b.original_value &&
           a.optimized_value == b.optimized_value;
  }
};

struct RecoveryDocument {
  std::uint32_t schema_version = 2;
  std::string recovery_id;
  std::uint64_t created_at_ms = 0;
  std::vector<RecoveryItem> items;
  friend bool operator==(const RecoveryDocument&, const RecoveryDocument&) = default;
};

// One entry of a change plan, as the record sees it.
struct RecoveryPlanEntry {
  std::string setting_id;
  SystemSettingTargetState target = SystemSettingTargetState::optimized;
  PlatformSystemSettingValue expected_value;
  PlatformSystemSettingValue desired_value;
};
struct RecoveryEntryResult {
  std::string setting_id;
  bool verified = false;
  SystemSettingChangeStatus status = SystemSettingChangeStatus::failed;
};

// The document's text: indented, no line break after the last brace.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> write_recovery_document(
    const RecoveryDocument& document);
// Whether a read document keeps every limit.
[[nodiscard]] bool recovery_document_is_valid(const RecoveryDocument& document);

[[nodiscard]] std::filesystem::path recovery_record_path(const std::filesystem::path& data_directory);

// The record lives in the data folder of `storage`; without one every call fails.
// Nothing when there is no usable record; an error when the record's state
// cannot be established (the record may exist and must not be overwritten).
// Items without the program's seal are logged and answered unverified.
[[nodiscard]] std::expected<std::optional<RecoveryDocument>, shared::error::CoreError> load_system_settings_recovery(
    const shared::storage_paths::StoragePaths& storage);
[[nodiscard]] std::expected<void, shared::error::CoreError> quarantine_system_settings_recovery(
    const std::filesystem::path& record);
// Every item verified, except those whose seal fails and stay unverified; a
// key that cannot be used (see `kRecoveryKeyName`) is a refusal naming it, and
// a missing or malformed one is replaced by a new key. The record is stamped with `clock`'s wall time.
[[nodiscard]] std::expected<void, shared::error::CoreError> save_system_settings_recovery(
    const shared::storage_paths::StoragePaths& storage, std::string_view recovery_id,
    const std::vector<RecoveryItem>& items, std::string_view operation_id, const platform::host::Clock& clock);

// Why a recorded original may not be written back by a restore, or nothing when it may.
using RecoveryOriginalCheck = std::function<std::optional<shared::error::CoreError>(const RecoveryItem&)>;

// The user vouches for the recorded original of `setting_id`: an unverified
// item becomes the program's own again, marked confirmed, and is sealed with
// the current key. InvalidInput when no original is recorded for the setting;
// `check`'s refusal, before anything is written, when the original is not one
// a restore may write.
[[nodiscard]] std::expected<void, shared::error::CoreError> confirm_system_settings_recovery_item(
    const shared::storage_paths::StoragePaths& storage, std::string_view setting_id, std::string_view operation_id,
    const platform::host::Clock& clock, const RecoveryOriginalCheck& check);

// The items to save before a change: earlier originals are never overwritten.
[[nodiscard]] std::vector<RecoveryItem> merge_system_settings_recovery_items(
    const std::optional<RecoveryDocument>& loaded, std::span<const RecoveryPlanEntry> entries);

// Rewrites or removes the record after a change; answers whether a record file exists.
bool reconcile_system_settings_recovery(const shared::storage_paths::StoragePaths& storage,
                                        const std::optional<RecoveryDocument>& loaded, std::string_view recovery_id,
                                        std::vector<RecoveryItem> merged, std::span<const RecoveryPlanEntry> entries,
                                        std::span<const RecoveryEntryResult> results,
                                        const std::set<std::string>& uncertain, std::string_view operation_id,
                                        const platform::host::Clock& clock);

}  // namespace quillmere::core::system_settings

namespace quillmere::base::json {

template <>
struct Record<core::system_settings::RecoveryItem> {
  using R = core::system_settings::RecoveryItem;
  static constexpr std::string_view name = "RecoveryItem";
  static constexpr auto fields =
      field_list(field("settingId", &R::setting_id), field("originalValue", &R::original_value),
                 field("optimizedValue", &R::optimized_value), field("seal", &R::seal, base::json::omit_if_absent),
                 field("confirmed", &R::confirmed, base::json::omit_if_absent));
};
template <>
struct Record<core::system_settings::RecoveryDocument> {
  using R = core::system_settings::RecoveryDocument;
  static constexpr std::string_view name = "RecoveryDocument";
  static constexpr auto fields =
      field_list(field("schemaVersion", &R::schema_version), field("recoveryId", &R::recovery_id),
                 field("createdAtMs", &R::created_at_ms), field("items", &R::items));
};

}  // namespace quillmere::base::json
