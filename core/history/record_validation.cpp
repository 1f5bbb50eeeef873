#include "core/history/record_validation.h"

#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/history/record_builders.h"

namespace quillmere::core::history {

namespace {

using shared::error::CoreError;
using shared::error::CoreErrorCode;

std::unexpected<CoreError> refuse(std::string_view message) {
  return std::unexpected(shared::error::make_core_error(CoreErrorCode::Persistence, std::string(message)));
}

template <class Item, class Id>
bool ids_distinct(const std::vector<Item>& items, Id id) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  for (const Item& item : items) seen.insert(std::invoke(id, item));
  return seen.size() == items.size();
}

// A list that must hold at least one entry, one per selected item.
template <class Item>
bool list_matches_selection(const std::vector<Item>& items, const OperationRecord& record) {
  return !items.empty() && items.size() == record.selected_item_count;
}

bool frees_no_measured_space(const OperationRecord& record) {
  return record.expected_bytes == 0 && !record.released_bytes.has_value();
}

}  // namespace

std::expected<void, CoreError> validate_history_record(const OperationRecord& record) {
  if (record.schema_version != OPERATION_RECORD_SCHEMA_VERSION) {
    return refuse("cleanup history contains an unsupported operation record");
  }
  if (record.details.category() != record.category) {
    return refuse("cleanup history contains inconsistent operation metadata");
  }
  if (record.released_bytes_is_estimate && record.released_bytes.has_value()) {
    return refuse("estimated history records must not claim measured released bytes");
  }

  const OperationDetails& details = record.details;
  switch (record.category) {
    case OperationCategory::deepCleanup:
      return {};
    case OperationCategory::largeFileCleanup:
    case OperationCategory::duplicateFileCleanup: {
      const FileCleanupOperationDetails& files = *details.file_cleanup_details();
      if (files.items.size() > MAX_FILE_CLEANUP_HISTORY_ITEMS) {
        return refuse("file cleanup history exceeds the detail item limit");
      }
      if (saturating_add(files.items.size(), files.omitted_item_count) != record.selected_item_count) {
        return refuse("file cleanup history item counts are inconsistent");
      }
      return {};
    }
    case OperationCategory::applicationUninstall: {
      const auto& applications = std::get<3>(details).applications;
      if (!list_matches_selection(applications, record) ||
          !ids_distinct(applications, &ApplicationUninstallApplicationDetails::application_id)) {
        return refuse("application uninstall history batch is inconsistent");
      }
      return {};
    }
    case OperationCategory::startupManagement: {
      const auto& items = std::get<4>(details).items;
      if (!list_matches_selection(items, record) || !ids_distinct(items, &StartupHistoryItem::item_id) ||
          !frees_no_measured_space(record)) {
        return refuse("startup management history is inconsistent");
      }
      return {};
    }
    case OperationCategory::systemOptimization: {
      const auto& items = std::get<5>(details).items;
      if (!list_matches_selection(items, record) || !ids_distinct(items, &SystemOptimizationHistoryItem::setting_id) ||
          !frees_no_measured_space(record)) {
        return refuse("system optimization history is inconsistent");
      }
      return {};
    }
    case OperationCategory::privacyCleanup: {
      const auto& privacy = std::get<6>(details);
      if (!list_matches_selection(privacy.items, record) || !frees_no_measured_space(record) ||
          privacy.plan_id.empty()) {
        return refuse("privacy cleanup history is inconsistent");
      }
      return {};
    }
  }
  return {};
}

}  // namespace quillmere::core::history
