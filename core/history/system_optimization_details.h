#pragma once

// One executed system-settings change plan: one entry per setting.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/history/startup_details.h"

namespace quillmere::core::history {

// Why one system-setting change did not succeed.
enum class SystemSettingChangeOutcome : std::uint8_t {
  settingChanged,
  permissionDenied,
  unsupported,
  verificationFailed,
  platformFailure,
  userCancelled,
};

struct SystemOptimizationHistoryItem {
  std::string setting_id;
  HistoryItemStatus status = HistoryItemStatus::unchanged;
  std::optional<SystemSettingChangeOutcome> failure_reason;
  // True for the optimized target, false for the default one; none when the
  // plan held no item for the setting.
  std::optional<bool> desired_optimized;

  friend bool operator==(const SystemOptimizationHistoryItem&, const SystemOptimizationHistoryItem&) = default;
};

struct SystemOptimizationOperationDetails {
  std::string plan_id;
  bool restoration = false;
  std::vector<SystemOptimizationHistoryItem> items;

  friend bool operator==(const SystemOptimizationOperationDetails&,
                         const SystemOptimizationOperationDetails&) = default;
};

}  // namespace quillmere::core::history
