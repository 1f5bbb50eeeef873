#include "core/system_settings/recovery.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "blake3.h"

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/text/hex.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"
#include "platform/host/third_party_file.h"

namespace quillmere::core::system_settings {

namespace {

namespace fs = std::filesystem;
namespace log = base::log;
namespace el = platform::elevation;
using shared::error::CoreError;
using shared::error::CoreErrorCode;

constexpr std::string_view kRecoveryLogTarget = "quillmere_lib::system_settings::recovery";

std::unexpected<CoreError> persistence(std::string text) {
  return std::unexpected(shared::error::make_core_error(CoreErrorCode::Persistence, std::move(text)));
}

bool text_within(const std::string& text) { return text.size() <= 1024; }

bool value_within(const PlatformSystemSettingValue& value) {
  if (const auto* text = std::get_if<el::SettingText>(&value)) return text_within(text->value);
  const auto* snapshot = std::get_if<el::SettingSnapshot>(&value);
  if (snapshot == nullptr) return true;
  if (const auto* text = std::get_if<el::SnapshotText>(&snapshot->value)) return text_within(text->value);
  const auto& map = std::get<el::SnapshotIntegerMap>(snapshot->value).value;
  if (map.size() > 1024) return false;
  for (const auto& [key, number] : map) {
    if (key.empty() || key.size() > 256) return false;
    if (number && (*number < 0 || *number > 4294967295LL)) return false;
  }
  return true;
}

bool setting_id_within(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  return (id.size() >= 6 && id.starts_with("macos.")) || (id.size() >= 8 && id.starts_with("windows."));
}

std::string io_text(const platform::error::IoError& error) { return error.message; }

using SealKey = std::array<std::uint8_t, BLAKE3_KEY_LEN>;

std::optional<SealKey> key_from_text(std::string_view text) {
  if (text.size() != 2 * BLAKE3_KEY_LEN) return std::nullopt;
  SealKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

// The key file holds 64 hexadecimal digits; a line break after them (an editor's) is allowed.
constexpr std::uint64_t kKeyFileLimit = 256;

// What stands at the key's name.
enum class KeyState : std::uint8_t {
  usable,
  // Nothing there: the first save makes the key.
  absent,
  // A plain file that holds no key (cut short, too long, not hexadecimal): the save replaces it.
  malformed,
  // Not a plain file, or not one that can be opened: nothing the program made, so nothing it
  // may replace. Every save refuses until the user clears it away.
  unusable,
};
struct KeyReading {
  KeyState state = KeyState::absent;
  std::optional<SealKey> key;
  std::string detail;
};

// The names of `KeyState`, in its order, for the log.
constexpr std::array<std::string_view, 4> kKeyStateNames{"usable", "absent", "malformed", "unusable"};

// Read as a plain file only: never through a link, never waiting on a pipe, bounded.
KeyReading read_seal_key(const fs::path& data) {
  auto read = platform::host::read_third_party_file(data / kRecoveryKeyName, kKeyFileLimit);
  if (!read) {
    if (read.error().kind == platform::error::IoErrorKind::FileTooLarge) {
      return {KeyState::malformed, std::nullopt, io_text(read.error())};
    }
    return {KeyState::unusable, std::nullopt, io_text(read.error())};
  }
  if (!*read) return {};
  std::string_view text = (*read)->content;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (auto key = key_from_text(text)) return {KeyState::usable, *key, {}};
  return {KeyState::malformed, std::nullopt, "the file holds no key"};
}

std::unexpected<CoreError> key_refusal(const fs::path& data, const KeyReading& reading) {
  const fs::path path = data / kRecoveryKeyName;
  CoreError error = shared::error::make_core_error(
      CoreErrorCode::Persistence, "the system settings recovery key is not a plain file the program can read: " +
                                      path.string() + ": " + reading.detail);
  error.reason = shared::error::CoreErrorReason::RecoveryKeyUnusable;
  error.subject_path = path.string();
  return std::unexpected(std::move(error));
}

// The key for a save. A new one is made when there is none (or the file holds
// none), written durably beside the name and renamed over it: items sealed with
// a key that a crash then loses could never be restored unconfirmed.
std::expected<SealKey, CoreError> seal_key_for_saving(const fs::path& data, std::string_view operation_id) {
  const KeyReading reading = read_seal_key(data);
  if (reading.state == KeyState::usable) return *reading.key;
  if (reading.state == KeyState::unusable) {
    log::error(
        kRecoveryLogTarget, "system_settings_recovery_key_refused",
        {{"operation_id", operation_id}, {"path", (data / kRecoveryKeyName).string()}, {"error", reading.detail}});
    return key_refusal(data, reading);
  }
  SealKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return persistence("failed to create the system settings recovery key");
  }
  const fs::path path = data / kRecoveryKeyName;
  if (auto written = platform::host::write_document_durably(path, base::text::lower_hex(key)); !written) {
    return persistence("failed to write the system settings recovery key: " + io_text(written.error().cause));
  }
  if (reading.state == KeyState::malformed) {
    log::warn(kRecoveryLogTarget, "system_settings_recovery_key_replaced",
              {{"operation_id", operation_id}, {"path", path.string()}, {"error", reading.detail}});
  }
  return key;
}

std::string item_seal(const SealKey& key, const RecoveryItem& item) {
  RecoveryItem unsealed = item;
  unsealed.seal.reset();
  const std::string text = base::json::write_json(unsealed).value_or(std::string());
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return base::text::lower_hex(digest);
}

// Why an item is not one this program wrote, or nothing.
std::optional<std::string_view> seal_refusal(const std::optional<SealKey>& key, const RecoveryItem& item) {
  if (!item.seal) return "unsealed";
  if (!key) return "no_key";
  const std::string expected = item_seal(*key, item);
  if (item.seal->size() != expected.size() ||
      CRYPTO_memcmp(item.seal->data(), expected.data(), expected.size()) != 0) {
    return "seal_mismatch";
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, CoreError> write_recovery_document(const RecoveryDocument& document) {
  if (document.items.size() > kRecoveryItemLimit)
    return persistence("system settings recovery record exceeds its item limit");
  auto text = base::json::write_json(document, base::json::Layout::indented);
  if (!text) return persistence("failed to serialize recovery record: " + text.error().message);
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

bool recovery_document_is_valid(const RecoveryDocument& document) {
  if (document.schema_version != 1 && document.schema_version != 2) return false;
  if (document.items.size() > kRecoveryItemLimit) return false;
  std::set<std::string_view> seen;
  for (const auto& item : document.items) {
    if (!setting_id_within(item.setting_id) || !seen.insert(item.setting_id).second) return false;
    if (!value_within(item.original_value) || !value_within(item.optimized_value)) return false;
  }
  return true;
}

fs::path recovery_record_path(const fs::path& data_directory) { return data_directory / kRecoveryFileName; }

std::expected<void, CoreError> quarantine_system_settings_recovery(const fs::path& record) {
  if (auto moved = platform::host::replace_file_durably(record, record.parent_path() / kRecoveryQuarantineName);
      !moved) {
    return persistence("failed to quarantine unsupported system settings recovery: " + io_text(moved.error()));
  }
  return {};
}

std::expected<std::optional<RecoveryDocument>, CoreError> load_system_settings_recovery(
    const shared::storage_paths::StoragePaths& storage) {
  auto data = storage.data_directory();
  if (!data) return std::unexpected(data.error());
  const fs::path path = recovery_record_path(*data);
  const auto status = platform::host::symlink_status(path);
  // Only a record that is not there is absent. Any other failure to look at it
  // stops the caller: a change saved now would overwrite the originals it holds.
  if (!status) {
    if (status.error().kind == platform::error::IoErrorKind::NotFound) return std::nullopt;
    return persistence("failed to inspect recovery record: " + io_text(status.error()));
  }
  const auto quarantined =
      [&](std::initializer_list<log::Field> fields) -> std::expected<std::optional<RecoveryDocument>, CoreError> {
    log::warn(kRecoveryLogTarget, "system_settings_recovery_quarantined", fields);
    if (auto moved = quarantine_system_settings_recovery(path); !moved) return std::unexpected(moved.error());
    return std::nullopt;
  };
  if (!status->is_regular_file()) return quarantined({{"reason", "invalid_format"}, {"error", "not a plain file"}});
  if (status->size > kRecoveryFileLimit) return quarantined({{"reason", "oversized"}, {"byte_count", status->size}});
  auto read = platform::host::read_file_bounded(path, kRecoveryFileLimit);
  if (!read) return persistence("failed to read recovery record: " + io_text(read.error()));
  if (!*read) return quarantined({{"reason", "oversized"}, {"byte_count", kRecoveryFileLimit + 1}});
  const std::string& bytes = **read;
  auto document = base::json::read_json<RecoveryDocument>(bytes);
  if (!document) return quarantined({{"reason", "invalid_format"}, {"error", document.error().display()}});
  if (!recovery_document_is_valid(*document)) {
    return quarantined({{"reason", "unsupported_schema"},
                        {"schema_version", document->schema_version},
                        {"item_count", document->items.size()}});
  }
  // Only what this program wrote may be written back: an item added or altered
  // by anything else (a value of its choosing for a setting the program never
  // changed) is dropped here, and the next save leaves it out.
  const KeyReading reading = read_seal_key(*data);
  if (reading.state != KeyState::usable && reading.state != KeyState::absent) {
    log::warn(kRecoveryLogTarget, "system_settings_recovery_key_unusable",
              {{"path", (*data / kRecoveryKeyName).string()},
               {"state", kKeyStateNames[static_cast<std::size_t>(reading.state)]},
               {"error", reading.detail}});
  }
  // An item this program may not have written is never written back unasked, yet
  // never dropped either: it is kept unverified, and the saves keep it as it stands.
  for (auto& item : document->items) {
    const auto refusal = seal_refusal(reading.key, item);
    item.verified = !refusal;
    if (!refusal) continue;
    log::warn(kRecoveryLogTarget, "system_settings_recovery_item_unverified",
              {{"setting_id", item.setting_id}, {"reason", *refusal}});
  }
  return std::optional<RecoveryDocument>(std::move(*document));
}

std::expected<void, CoreError> save_system_settings_recovery(const shared::storage_paths::StoragePaths& storage,
                                                             std::string_view recovery_id,
                                                             const std::vector<RecoveryItem>& items,
                                                             std::string_view operation_id,
                                                             const platform::host::Clock& clock) {
  if (items.size() > kRecoveryItemLimit) {
    log::error(kRecoveryLogTarget, "system_settings_recovery_save_rejected",
               {{"operation_id", operation_id}, {"item_count", items.size()}, {"max_item_count", kRecoveryItemLimit}});
    return persistence("system settings recovery record exceeds its item limit");
  }
  auto data = storage.data_directory();
  if (!data) return std::unexpected(data.error());
  if (const std::error_code error = platform::host::create_private_directories(*data)) {
    return persistence("failed to create recovery directory: " + error.message());
  }
  auto key = seal_key_for_saving(*data, operation_id);
  if (!key) return std::unexpected(key.error());
  RecoveryDocument document{2, std::string(recovery_id), clock.unix_ms(), items};
  for (auto& item : document.items) {
    if (item.verified) item.seal = item_seal(*key, item);
  }
  auto text = write_recovery_document(document);
  if (!text) return std::unexpected(text.error());
  if (auto written = platform::host::write_document_durably(recovery_record_path(*data), *text); !written) {
    using Step = platform::host::DocumentWriteStep;
    const Step step = written.error().step;
    return persistence(std::string(step == Step::create  ? "failed to create system settings recovery temporary file: "
                                   : step == Step::write ? "failed to write system settings recovery temporary file: "
                                                         : "failed to save system settings recovery: ") +
                       io_text(written.error().cause));
  }
  log::info(kRecoveryLogTarget, "system_settings_recovery_saved",
            {{"operation_id", operation_id}, {"schema_version", 2}, {"item_count", items.size()}});
  return {};
}

std::expected<void, CoreError> confirm_system_settings_recovery_item(const shared::storage_paths::StoragePaths& storage,
                                                                     std::string_view setting_id,
                                                                     std::string_view operation_id,
                                                                     const platform::host::Clock& clock,
                                                                     const RecoveryOriginalCheck& check) {
  auto loaded = load_system_settings_recovery(storage);
  if (!loaded) return std::unexpected(loaded.error());
  RecoveryItem* found = nullptr;
  if (*loaded) {
    for (auto& item : (*loaded)->items) {
      if (item.setting_id == setting_id) found = &item;
    }
  }
  if (found == nullptr) {
    return std::unexpected(
        shared::error::make_core_error(CoreErrorCode::InvalidInput, "no original value is recorded for this setting"));
  }
  const bool was_verified = found->verified;
  if (!was_verified) {
    // Vouched for by the user, not captured by a scan: marked so, and sealed with the mark.
    found->confirmed = true;
    if (auto refused = check(*found)) {
      log::warn(kRecoveryLogTarget, "system_settings_recovery_confirmation_refused",
                {{"operation_id", operation_id}, {"setting_id", setting_id}, {"error", refused->diagnostic}});
      return std::unexpected(std::move(*refused));
    }
  }
  found->verified = true;
  if (auto saved =
          save_system_settings_recovery(storage, (*loaded)->recovery_id, (*loaded)->items, operation_id, clock);
      !saved) {
    return std::unexpected(saved.error());
  }
  log::info(kRecoveryLogTarget, "system_settings_recovery_item_confirmed",
            {{"operation_id", operation_id}, {"setting_id", setting_id}, {"was_verified", was_verified}});
  return {};
}

std::vector<RecoveryItem> merge_system_settings_recovery_items(const std::optional<RecoveryDocument>& loaded,
                                                               std::span<const RecoveryPlanEntry> entries) {
  std::map<std::string, RecoveryItem> items;
  if (loaded) {
    for (const auto& item : loaded->items) items.insert_or_assign(item.setting_id, item);
  }
  for (const auto& entry : entries) {
    if (entry.target != SystemSettingTargetState::optimized) continue;
    auto found = items.find(entry.setting_id);
    if (found != items.end()) {
      found->second.optimized_value = entry.desired_value;
    } else {
      items.emplace(entry.setting_id, RecoveryItem{entry.setting_id, entry.expected_value, entry.desired_value});
    }
  }
  std::vector<RecoveryItem> merged;
  merged.reserve(items.size());
  for (auto& [id, item] : items) merged.push_back(std::move(item));
  return merged;
}

bool reconcile_system_settings_recovery(const shared::storage_paths::StoragePaths& storage,
                                        const std::optional<RecoveryDocument>& loaded, std::string_view recovery_id,
                                        std::vector<RecoveryItem> merged, std::span<const RecoveryPlanEntry> entries,
                                        std::span<const RecoveryEntryResult> results,
                                        const std::set<std::string>& uncertain, std::string_view operation_id,
                                        const platform::host::Clock& clock) {
  std::map<std::string, RecoveryItem> working;
  for (auto& item : merged) working.insert_or_assign(item.setting_id, std::move(item));
  std::map<std::string, RecoveryItem> previous;
  if (loaded) {
    for (const auto& item : loaded->items) previous.insert_or_assign(item.setting_id, item);
  }
  const auto put_back_previous = [&](const std::string& id) {
    if (const auto found = previous.find(id); found != previous.end()) {
      working.insert_or_assign(id, found->second);
    } else {
      working.erase(id);
    }
  };
  for (const auto& entry : entries) {
    const RecoveryEntryResult* result = nullptr;
    for (const auto& candidate : results) {
      if (candidate.setting_id == entry.setting_id) {
        result = &candidate;
        break;
      }
    }
    const bool verified_done =
        result != nullptr && result->verified && result->status != SystemSettingChangeStatus::failed;
    if (entry.target == SystemSettingTargetState::default_) {
      // Only a verified original was what the restore wrote back; an unverified one stays.
      const auto found = working.find(entry.setting_id);
      if (verified_done && found != working.end() && found->second.verified) working.erase(found);
      continue;
    }
    if (verified_done && result->status == SystemSettingChangeStatus::changed) continue;
    if (verified_done) {
      // Already in place before this change: the record keeps only what it knew before.
      if (!previous.contains(entry.setting_id)) working.erase(entry.setting_id);
      continue;
    }
    if (!uncertain.contains(entry.setting_id)) put_back_previous(entry.setting_id);
  }
  std::vector<RecoveryItem> retained;
  for (auto& [id, item] : working) retained.push_back(std::move(item));
  log::info(kRecoveryLogTarget, "system_settings_recovery_reconciled",
            {{"operation_id", operation_id},
             {"previous_count", loaded ? loaded->items.size() : 0},
             {"retained_count", retained.size()},
             {"uncertain_mutation_count", uncertain.size()}});
  const auto record_exists = [&storage] {
    auto data = storage.data_directory();
    std::error_code error;
    return data && fs::exists(recovery_record_path(*data), error);
  };
  if (!retained.empty()) {
    if (auto saved = save_system_settings_recovery(storage, recovery_id, retained, operation_id, clock); !saved) {
      log::warn(kRecoveryLogTarget, "system_settings_recovery_reconcile_failed",
                {{"operation_id", operation_id}, {"error", saved.error().diagnostic}});
      return record_exists();
    }
    return true;
  }
  auto data = storage.data_directory();
  if (!data) {
    log::warn(kRecoveryLogTarget, "system_settings_recovery_reconcile_failed",
              {{"operation_id", operation_id}, {"error", data.error().diagnostic}});
    return false;
  }
  const auto record = recovery_record_path(*data);
  auto removed = platform::host::remove_at(platform::host::kNoDescriptor, record.c_str(), false);
  if (!removed && removed.error().kind != platform::error::IoErrorKind::NotFound) {
    log::warn(
        kRecoveryLogTarget, "system_settings_recovery_reconcile_failed",
        {{"operation_id", operation_id}, {"error", "failed to remove recovery record: " + removed.error().message}});
    return record_exists();
  }
  return false;
}

}  // namespace quillmere::core::system_settings
