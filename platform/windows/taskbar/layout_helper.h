#pragma once

// The taskbar-layout helper: the program started with "--taskbar-layout-helper"
// and its log path serves layout requests on its standard input until that
// input ends, one reply line per request, and gives the taskbar its layout
// back before it exits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/clock.h"
#include "platform/windows/taskbar/layout_protocol.h"
#include "platform/windows/taskbar/slot_geometry.h"

namespace quillmere::platform::windows::taskbar {

inline constexpr std::string_view kTaskbarLayoutHelperSwitch = "--taskbar-layout-helper";
inline constexpr std::string_view kHelperLogName = "Quillmere.log";

inline constexpr std::int32_t kHelperFinished = 0;
inline constexpr std::int32_t kHelperBadArguments = 2;
inline constexpr std::int32_t kHelperLockFailed = 3;

// How long a second helper waits for the first to finish before it gives up:
// a hung helper must not pin every later one.
inline constexpr std::chrono::seconds kHelperLockWait{30};

// One way of making room. Destroying it gives back whatever room it holds.
class LayoutMethod {
 public:
  virtual ~LayoutMethod() = default;
  [[nodiscard]] virtual LayoutResult apply(const Request& request) = 0;
};

// Answers every request with the same failure: a method that could not be
// prepared, or a taskbar whose kind no method knows.
class FailedLayoutMethod final : public LayoutMethod {
 public:
  explicit FailedLayoutMethod(Failure failure) : failure_(failure) {}
  LayoutResult apply(const Request&) override { return failure_; }

 private:
  Failure failure_;
};

// What the helper needs from its process and its system.
struct HelperHost {
  // Holds the helper's single-instance lock while alive; none when the lock
  // could not be created or was not free within kHelperLockWait.
  std::function<std::shared_ptr<void>(const std::filesystem::path& log_path)> acquire_lock;
  std::function<TaskbarLayoutKind()> layout_kind;
  std::function<std::unique_ptr<LayoutMethod>(TaskbarLayoutKind, const std::filesystem::path& log_path)> method;
  std::function<RecordLineReader()> input;
  // Writes and flushes one reply line; false when either failed.
  std::function<bool(std::string_view)> write_reply;
};

// The log path when the arguments after the switch are exactly one path whose
// last component is "Quillmere.log"; none means exit 2.
[[nodiscard]] std::optional<std::filesystem::path> helper_log_path(const std::vector<std::string>& arguments);

// The exit code of a helper whose switch was recognised (element 1 of `arguments`).
[[nodiscard]] std::int32_t run_taskbar_layout_helper(const std::vector<std::string>& arguments, const HelperHost& host);

// The request loop: returns when the input ends, a line or version is invalid,
// or a reply cannot be written.
void serve_layout_requests(RecordLineReader& input, const std::function<bool(std::string_view)>& write_reply,
                           LayoutMethod& method);

// "[YYYY-MM-DD][hh:mm:ss][component][LEVEL] " in UTC and the message, with a line feed.
[[nodiscard]] std::string stamped_log_line(platform::host::WallTime now, std::string_view component,
                                           std::string_view level, std::string_view message);
// "[YYYY-MM-DD][hh:mm:ss][taskbar_layout_helper][INFO] " and the message, with a line feed.
[[nodiscard]] std::string helper_log_line(platform::host::WallTime now, std::string_view message);
// Appends to the log, stamped with the wall time of `clock`, only when it exists; problems drop the line.
void append_helper_log_line(const host::Clock& clock, const std::filesystem::path& log_path, std::string_view message);

// The folder of the helper's own files (its lock, the host library): beside
// the log folder, so only the program's user can write it.
[[nodiscard]] std::optional<std::filesystem::path> helper_files_folder(const std::filesystem::path& log_path);

}  // namespace quillmere::platform::windows::taskbar
