#pragma once

// Memory release on Windows: the working sets of the user's own processes in the program's own
// session are emptied one process at a time, sparing excluded programs and, when asked, the
// foreground application, within a time budget. The decisions are written against a narrow
// interface shaped after the Windows calls they need; no such calls exist on this machine.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::windows::system_resources {

struct ProcessOwner {
  std::vector<std::uint8_t> user_sid;
  std::uint32_t session_id = 0;
  friend bool operator==(const ProcessOwner&, const ProcessOwner&) = default;
};

using ProcessHandle = std::uint64_t;

class WorkingSetApi {
 public:
  virtual ~WorkingSetApi() = default;
  // The process of the foreground window; 0 when there is none.
  virtual std::uint32_t foreground_process_id() = 0;
  // Opened for querying, and with `set_quota` for trimming too; none when refused.
  virtual std::optional<ProcessHandle> open_process(std::uint32_t pid, bool set_quota) = 0;
  virtual ProcessHandle current_process() = 0;
  // The token's user and session; none when either cannot be read.
  virtual std::optional<ProcessOwner> owner(ProcessHandle process) = 0;
  virtual std::optional<std::string> image_path(ProcessHandle process) = 0;
  virtual bool empty_working_set(ProcessHandle process) = 0;
  // The code of the last failed call.
  virtual std::uint32_t last_error() = 0;
  virtual void close(ProcessHandle process) = 0;
  virtual std::vector<std::uint32_t> process_ids() = 0;
  virtual platform::host::MonotonicTime now() = 0;
};

struct ReleasePolicy {
  std::vector<std::string> exclusions;  // program paths
  bool skip_foreground = false;
};

inline constexpr std::chrono::seconds kTrimBudget{10};

// The key paths are compared by: without a leading "\\?\", back slashes only, fully lower-cased.
[[nodiscard]] std::string normalize_release_path(std::string_view path);

std::expected<void, error::PlatformError> reclaim_process_working_sets(WorkingSetApi& api,
                                                                       const ReleasePolicy& policy);

}  // namespace quillmere::platform::windows::system_resources
