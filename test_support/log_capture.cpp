#include "test_support/log_capture.h"

#include <algorithm>

namespace quillmere::test_support {

LogCapture::LogCapture(base::log::Level most_detailed) {
  previous_ = base::log::set_sink(
      [kept = kept_](base::log::Level level, std::string_view target, std::string_view message) {
        {
          std::lock_guard lock(kept->mutex);
          kept->lines.push_back({level, std::string(target), std::string(message)});
        }
        kept->changed.notify_all();
      },
      most_detailed);
}

LogCapture::~LogCapture() { base::log::set_sink(std::move(previous_)); }

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(kept_->mutex);
  return kept_->lines;
}

void LogCapture::clear() {
  std::lock_guard lock(kept_->mutex);
  kept_->lines.clear();
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& line : lines()) out.push_back(std::move(line.message));
  return out;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& line : lines()) {
    out += "[" + base::log::escape_line_text(line.target) + "][" + std::string(base::log::level_name(line.level)) +
           "] " + base::log::escape_line_text(line.message) + "\n";
  }
  return out;
}

std::vector<std::string> LogCapture::events(std::string_view event) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    const std::string_view message = line.message;
    if (message.starts_with(event) && (message.size() == event.size() || message[event.size()] == ' ')) {
      out.push_back(std::move(line.message));
    }
  }
  return out;
}

bool LogCapture::wait_for(const std::function<bool(const CapturedLine&)>& matches,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(kept_->mutex);
  return kept_->changed.wait_for(lock, timeout,
                                 [&] { return std::any_of(kept_->lines.begin(), kept_->lines.end(), matches); });
}

}  // namespace quillmere::test_support
