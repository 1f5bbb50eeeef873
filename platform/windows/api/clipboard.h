#pragma once

// The clipboard and the clipboard history as Windows logic uses them: opening,
// emptying and closing the clipboard, its format count and sequence number,
// and the history's items, which can be read and cleared.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows/api/com_result.h"

namespace quillmere::platform::windows::api {

namespace clipboard_status {
inline constexpr WinStatus kClipboardNotOpen = 1418;
}

// The status of a history request.
enum class ClipboardHistoryStatus : std::int32_t { Success = 0, AccessDenied = 1, Disabled = 2 };

struct ClipboardHistoryItem {
  std::string id;
  // The item's text, as its text format holds it; empty for an item without one (a picture).
  std::string text;

  friend bool operator==(const ClipboardHistoryItem&, const ClipboardHistoryItem&) = default;
};

struct ClipboardHistoryItems {
  ClipboardHistoryStatus status = ClipboardHistoryStatus::Success;
  std::vector<ClipboardHistoryItem> items;  // newest first, as the history returns them
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Opening fails with kAccessDenied while another caller has the clipboard open.
  virtual WinStatus open() = 0;
  // Needs the clipboard opened by this caller (kClipboardNotOpen otherwise).
  virtual WinStatus empty() = 0;
  virtual WinStatus close() = 0;
  [[nodiscard]] virtual std::int32_t count_formats() = 0;
  // Changes whenever the clipboard's content changes.
  [[nodiscard]] virtual std::uint32_t sequence_number() = 0;
  virtual ComResult<ClipboardHistoryItems> history_items() = 0;
  // Clears every item that is not pinned; answers whether the history accepted the request.
  virtual ComResult<bool> clear_history() = 0;
  // The same requests, waiting at most `wait_limit` for the history to answer
  // (it answers asynchronously); past it they fail with hresult::kTimeout and
  // the request is abandoned.
  virtual ComResult<ClipboardHistoryItems> history_items_within(std::chrono::milliseconds wait_limit) = 0;
  virtual ComResult<bool> clear_history_within(std::chrono::milliseconds wait_limit) = 0;
};

}  // namespace quillmere::platform::windows::api
