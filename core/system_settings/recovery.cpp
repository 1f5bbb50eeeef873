#include "core/system_settings/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "core/shared/storage_paths/storage_paths.h"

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

std::uint64_t recovery_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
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

// Replaces `destination` by `source` and makes the change durable: the record
// is afterwards either the old or the new document on disk.
std::expected<void, std::error_code> replace_file_write_through(const fs::path& source, const fs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  const int folder = ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

std::expected<void, std::string> write_file_durably(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected("failed to create system settings recovery temporary file: " +
                           std::string(std::strerror(errno)));
  std::string failure;
  while (failure.empty() && !text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      failure = std::strerror(errno);
    } else {
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  if (failure.empty() && ::fsync(fd) != 0) failure = std::strerror(errno);
  ::close(fd);
  if (!failure.empty()) return std::unexpected("failed to write system settings recovery temporary file: " + failure);
  return {};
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
  if (auto moved = replace_file_write_through(record, record.parent_path() / kRecoveryQuarantineName); !moved) {
    return persistence("failed to quarantine unsupported system settings recovery: " + moved.error().message());
  }
  return {};
}

std::expected<std::optional<RecoveryDocument>, CoreError> load_system_settings_recovery() {
  auto data = shared::storage_paths::application_data_directory();
  if (!data) return std::unexpected(data.error());
  const fs::path path = recovery_record_path(*data);
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // Only a record that is not there is absent. Any other failure to look at it
  // stops the caller: a change saved now would overwrite the originals it holds.
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    return persistence("failed to inspect recovery record: " + error.message());
  }
  if (!fs::exists(status)) return std::nullopt;
  const auto quarantined =
      [&](std::initializer_list<log::Field> fields) -> std::expected<std::optional<RecoveryDocument>, CoreError> {
    log::warn(kRecoveryLogTarget, "system_settings_recovery_quarantined", fields);
    if (auto moved = quarantine_system_settings_recovery(path); !moved) return std::unexpected(moved.error());
    return std::nullopt;
  };
  if (!fs::is_regular_file(status)) return quarantined({{"reason", "invalid_format"}, {"error", "not a plain file"}});
  const auto size = fs::file_size(path, error);
  if (error) return persistence("failed to inspect recovery record: " + error.message());
  if (size > kRecoveryFileLimit) return quarantined({{"reason", "oversized"}, {"byte_count", size}});
  std::string bytes;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return persistence("failed to read recovery record: " + std::string(std::strerror(errno)));
    char buffer[65536];
    while (bytes.size() <= kRecoveryFileLimit) {
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int saved = errno;
        ::close(fd);
        return persistence("failed to read recovery record: " + std::string(std::strerror(saved)));
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
  }
  if (bytes.size() > kRecoveryFileLimit) return quarantined({{"reason", "oversized"}, {"byte_count", bytes.size()}});
  auto document = base::json::read_json<RecoveryDocument>(bytes);
  if (!document) return quarantined({{"reason", "invalid_format"}, {"error", document.error().display()}});
  if (!recovery_document_is_valid(*document)) {
    return quarantined({{"reason", "unsupported_schema"},
                        {"schema_version", document->schema_version},
                        {"item_count", document->items.size()}});
  }
  return std::optional<RecoveryDocument>(std::move(*document));
}

std::expected<void, CoreError> save_system_settings_recovery(std::string_view recovery_id,
                                                             const std::vector<RecoveryItem>& items,
                                                             std::string_view operation_id) {
  if (items.size() > kRecoveryItemLimit) {
    log::error(kRecoveryLogTarget, "system_settings_recovery_save_rejected",
               {{"operation_id", operation_id}, {"item_count", items.size()}, {"max_item_count", kRecoveryItemLimit}});
    return persistence("system settings recovery record exceeds its item limit");
  }
  auto data = shared::storage_paths::application_data_directory();
  if (!data) return std::unexpected(data.error());
  std::error_code error;
  fs::create_directories(*data, error);
  if (error) return persistence("failed to create recovery directory: " + error.message());
  RecoveryDocument document{2, std::string(recovery_id), recovery_now_ms(), items};
  auto text = write_recovery_document(document);
  if (!text) return std::unexpected(text.error());
  const fs::path temporary = *data / kRecoveryTemporaryName;
  if (auto written = write_file_durably(temporary, *text); !written) return persistence(written.error());
  if (auto replaced = replace_file_write_through(temporary, recovery_record_path(*data)); !replaced) {
    return persistence("failed to save system settings recovery: " + replaced.error().message());
  }
  log::info(kRecoveryLogTarget, "system_settings_recovery_saved",
            {{"operation_id", operation_id}, {"schema_version", 2}, {"item_count", items.size()}});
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

bool reconcile_system_settings_recovery(const std::optional<RecoveryDocument>& loaded, std::string_view recovery_id,
                                        std::vector<RecoveryItem> merged, std::span<const RecoveryPlanEntry> entries,
                                        std::span<const RecoveryEntryResult> results,
                                        const std::set<std::string>& uncertain, std::string_view operation_id) {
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
      if (verified_done) working.erase(entry.setting_id);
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
  const auto record_exists = [] {
    auto data = shared::storage_paths::application_data_directory();
    std::error_code error;
    return data && fs::exists(recovery_record_path(*data), error);
  };
  if (!retained.empty()) {
    if (auto saved = save_system_settings_recovery(recovery_id, retained, operation_id); !saved) {
      log::warn(kRecoveryLogTarget, "system_settings_recovery_reconcile_failed",
                {{"operation_id", operation_id}, {"error", saved.error().diagnostic}});
      return record_exists();
    }
    return true;
  }
  auto data = shared::storage_paths::application_data_directory();
  if (!data) {
    log::warn(kRecoveryLogTarget, "system_settings_recovery_reconcile_failed",
              {{"operation_id", operation_id}, {"error", data.error().diagnostic}});
    return false;
  }
  std::error_code error;
  fs::remove(recovery_record_path(*data), error);
  if (error) {
    log::warn(kRecoveryLogTarget, "system_settings_recovery_reconcile_failed",
              {{"operation_id", operation_id}, {"error", "failed to remove recovery record: " + error.message()}});
    return record_exists();
  }
  return false;
}

}  // namespace quillmere::core::system_settings
