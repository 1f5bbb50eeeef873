#include "core/system_resources/display/display_service.h"

#include <fmt/format.h>

#include "base/log/log.h"

namespace quillmere::core::system_resources::display {

namespace {

constexpr std::string_view kServiceLogTarget = "quillmere_lib::resident::taskbar_display";

std::string_view log_name(ResidentDisplayStatus status) {
  return base::json::Enum<ResidentDisplayStatus>::log_names[static_cast<std::size_t>(status)];
}

}  // namespace

bool TaskbarDisplayService::update_taskbar_display(const ResidentPreferences& preferences,
                                                   const std::vector<DisplayEntry>& entries,
                                                   std::string_view language) {
  const bool requested =
      preferences.enabled && !entries.empty() && preferences.windows_display_mode == WindowsDisplayMode::taskbar;
  {
    std::lock_guard lock(content_mutex_);
    content_.entries = entries;
    content_.language = std::string(language);
    content_.background = preferences.taskbar_background;
    content_.compact = preferences.taskbar_compact;
    content_.position = preferences.taskbar_position;
  }
  requested_.store(requested);
  const bool shown = requested && status() == ResidentDisplayStatus::taskbar;
  if (window_.load() != 0 && hooks_.notify_window) hooks_.notify_window();
  return shown;
}

void TaskbarDisplayService::set_display_status(ResidentDisplayStatus status) {
  {
    std::lock_guard lock(status_mutex_);
    if (status_ == status) return;
    if (base::log::enabled(base::log::Level::Info)) {
      base::log::write(
          base::log::Level::Info, kServiceLogTarget,
          fmt::format("resident_taskbar_state previous={} current={}", log_name(status_), log_name(status)));
    }
    status_ = status;
  }
  if (hooks_.announce) hooks_.announce(status);
  if (hooks_.refresh) hooks_.refresh();
}

ResidentDisplayStatus TaskbarDisplayService::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

TaskbarContent TaskbarDisplayService::content() const {
  std::lock_guard lock(content_mutex_);
  return content_;
}

void TaskbarDisplayService::set_hit_areas(std::vector<HitArea> areas) {
  std::lock_guard lock(hit_mutex_);
  hit_areas_ = std::move(areas);
}

std::vector<TaskbarDisplayService::HitArea> TaskbarDisplayService::hit_areas() const {
  std::lock_guard lock(hit_mutex_);
  return hit_areas_;
}

}  // namespace quillmere::core::system_resources::display
