#pragma once

// The stand-in clipboard of the machine: a format count and a sequence number
// that moves with every change, one owner at a time between open and close,
// and a clipboard history of items (pinned items survive a clear) with its
// status (enabled, turned off or refused) and injected failures.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/clock.h"
#include "platform/windows/api/clipboard.h"

namespace quillmere::platform::windows::api::standin {

struct MachineStore;

struct ClipboardHistoryEntry {
  std::string id;
  bool pinned = false;
  // What the item holds as text; empty for an item without text.
  std::string text{};
};

// "enabled", "disabled", "accessDenied".
[[nodiscard]] std::string_view clipboard_history_status_name(ClipboardHistoryStatus status) noexcept;
[[nodiscard]] std::optional<ClipboardHistoryStatus> parse_clipboard_history_status(std::string_view name) noexcept;

class StandinClipboard final : public Clipboard {
 public:
  // The history's delays pass on `clock`.
  StandinClipboard(std::shared_ptr<MachineStore> store, platform::host::Clock clock);

  WinStatus open() override;
  WinStatus empty() override;
  WinStatus close() override;
  [[nodiscard]] std::int32_t count_formats() override;
  [[nodiscard]] std::uint32_t sequence_number() override;
  ComResult<ClipboardHistoryItems> history_items() override;
  ComResult<bool> clear_history() override;
  ComResult<ClipboardHistoryItems> history_items_within(std::chrono::milliseconds wait_limit) override;
  ComResult<bool> clear_history_within(std::chrono::milliseconds wait_limit) override;

  // Puts content of `formats` formats on the clipboard (a new sequence number).
  bool set_content(std::int32_t formats);
  bool set_sequence_number(std::uint32_t sequence);
  bool add_history_item(const ClipboardHistoryEntry& entry);
  [[nodiscard]] std::vector<ClipboardHistoryEntry> history() const;
  bool set_history_status(ClipboardHistoryStatus status);
  [[nodiscard]] ClipboardHistoryStatus history_status() const;
  // Fault names: "open", "empty", "close" (status codes), "historyItems", "clearHistory" (HRESULTs).
  bool set_fault(std::string_view operation, std::int64_t code);
  // How long the history takes to answer a request (0: at once), for tests of bounded waits.
  bool set_history_delay(std::chrono::milliseconds delay);
  [[nodiscard]] std::chrono::milliseconds history_delay() const;
  [[nodiscard]] std::map<std::string, std::int64_t> faults() const;

 private:
  std::shared_ptr<MachineStore> store_;
  platform::host::Clock clock_;
  std::string owner_id_;
};

}  // namespace quillmere::platform::windows::api::standin
