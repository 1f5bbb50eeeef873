#pragma once

// Where the tray and the taskbar text meet: the tray render leaves the entries and the taskbar
// options here, the taskbar window reads them and reports how the taskbar text is doing. Each
// change of that status is logged, sent to the front end and followed by a refresh, so the tray
// switches between icons and taskbar text at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/system_resources/display/taskbar_text.h"

namespace quillmere::core::system_resources::display {

enum class ResidentDisplayStatus : std::uint8_t { tray, taskbar, noSpace, unsupportedLayout, shellUnavailable };

struct TaskbarContent {
  std::vector<DisplayEntry> entries;
  std::string language;
  bool background = true;
  bool compact = false;
  TaskbarPosition position = TaskbarPosition::automatic;
};

struct DisplayServiceHooks {
  // Sends "resident-display-status" with the JSON string of the status; failures are dropped.
  std::function<void(ResidentDisplayStatus)> announce;
  // Asks the sampling loop for a fresh reading (and so a new render).
  std::function<void()> refresh;
  // Tells the taskbar window that content or request changed; called only once it exists.
  std::function<void()> notify_window;
};

class TaskbarDisplayService {
 public:
  explicit TaskbarDisplayService(DisplayServiceHooks hooks) : hooks_(std::move(hooks)) {}

  // Hands over a render's entries and options; answers whether the taskbar text is shown (it is
  // requested and the window reports it in place), otherwise the tray shows icons.
  bool update_taskbar_display(const ResidentPreferences& preferences, const std::vector<DisplayEntry>& entries,
                              std::string_view language);
  void set_display_status(ResidentDisplayStatus status);
  ResidentDisplayStatus status() const;
  TaskbarContent content() const;
  bool requested() const { return requested_.load(); }
  // The taskbar window announces itself (non-zero) once it exists.
  void set_window(std::uintptr_t window) { window_.store(window); }

  using HitArea = std::pair<Rect, DisplayKind>;
  void set_hit_areas(std::vector<HitArea> areas);
  std::vector<HitArea> hit_areas() const;

 private:
  DisplayServiceHooks hooks_;
  std::atomic<std::uintptr_t> window_{0};
  std::atomic<bool> requested_{false};
  mutable std::mutex content_mutex_;
  TaskbarContent content_;
  mutable std::mutex status_mutex_;
  ResidentDisplayStatus status_ = ResidentDisplayStatus::tray;
  mutable std::mutex hit_mutex_;
  std::vector<HitArea> hit_areas_;
};

}  // namespace quillmere::core::system_resources::display

namespace quillmere::base::json {

template <>
struct Enum<quillmere::core::system_resources::display::ResidentDisplayStatus> {
  static constexpr std::string_view name = "ResidentDisplayStatus";
  static constexpr std::array<std::string_view, 5> names{"tray", "taskbar", "noSpace", "unsupportedLayout",
                                                         "shellUnavailable"};
  static constexpr std::array<std::string_view, 5> log_names{"Tray", "Taskbar", "NoSpace", "UnsupportedLayout",
                                                             "ShellUnavailable"};
};

}  // namespace quillmere::base::json
