#pragma once

// One executed startup change plan: one entry per startup item that got a
// change result.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::core::history {

enum class StartupHistoryState : std::uint8_t { enabled, disabled, removed, unknown };

// What became of a startup item or a system setting. The last two only a run the program stopped
// in records: `notReached`, never begun (nothing of it changed); `cutShort`, begun and stopped in,
// in neither the state it had nor the one asked for (or its state could not be read).
enum class HistoryItemStatus : std::uint8_t { changed, unchanged, failed, notReached, cutShort };

struct StartupHistoryItem {
  std::string item_id;
  std::string display_name;
  StartupHistoryState previous_state = StartupHistoryState::unknown;
  StartupHistoryState desired_state = StartupHistoryState::enabled;
  HistoryItemStatus status = HistoryItemStatus::unchanged;
  // Present exactly when `status` is failed; any text reads.
  std::optional<std::string> failure_reason{};

  friend bool operator==(const StartupHistoryItem&, const StartupHistoryItem&) = default;
};

struct StartupManagementOperationDetails {
  std::optional<std::string> plan_id;
  std::vector<StartupHistoryItem> items;

  friend bool operator==(const StartupManagementOperationDetails&, const StartupManagementOperationDetails&) = default;
};

}  // namespace quillmere::core::history
