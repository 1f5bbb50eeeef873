#pragma once

// The elevated disk-cleanup helper's two ends. The application opens a
// loopback listener and a cancellation event, has the broker start the helper
// and takes one authenticated message back; the helper checks its command
// line, runs its action and sends that message.
//
// The token authenticates the message, so it travels only on the helper's
// standard input: the command line and the event's name (a digest of the
// token) are readable by other local processes. A connection is read only when
// it comes from the helper the broker launched.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/elevation/disk_cleanup_helper_message.h"
#include "platform/elevation/session_client.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::elevation {

inline constexpr std::string_view kDiskCleanupHelperSwitch = "--quillmere-disk-cleanup-helper-v2";
inline constexpr std::string_view kDiskCleanupLogTarget = "quillmere_platform::disk_cleanup_helper";

enum class DiskCleanupHelperAction : std::uint8_t { estimate, execute };

struct DiskCleanupHelperArguments {
  DiskCleanupHelperAction action = DiskCleanupHelperAction::estimate;
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t parent_pid = 0;
  friend bool operator==(const DiskCleanupHelperArguments&, const DiskCleanupHelperArguments&) = default;
};

// `arguments`: the program, the switch, the action, the port, the parent's
// process id. `token_line`: the line read from standard input.
[[nodiscard]] std::expected<DiskCleanupHelperArguments, error::PlatformError> parse_disk_cleanup_helper_arguments(
    std::span<const std::string> arguments, std::string_view token_line);

// The name of the run's cancellation event: derived from the token, never the token.
[[nodiscard]] std::string disk_cleanup_event_name(std::string_view token);

// The helper's view of its cancellation: the event set, or its parent gone.
class DiskCleanupHelperCancellation {
 public:
  virtual ~DiskCleanupHelperCancellation() = default;
  [[nodiscard]] virtual bool requested() const = 0;
};
[[nodiscard]] std::expected<std::shared_ptr<DiskCleanupHelperCancellation>, error::PlatformError>
open_disk_cleanup_helper_cancellation(std::string_view token, std::uint32_t parent_pid);

// Whether this helper process holds administrator rights: on this host, an effective user id of 0.
[[nodiscard]] bool disk_cleanup_helper_is_elevated();

// Sends the response only over a connection whose other end the application (`parent_pid`)
// holds: any local process could be listening on the port by the time the helper connects. The
// wait for the application's end reads `now`, the clock the helper's process built at its start.
[[nodiscard]] std::expected<void, error::PlatformError> send_disk_cleanup_helper_response(
    std::uint16_t port, std::uint32_t parent_pid, const DiskCleanupHelperResponse& response,
    const host::MonotonicClock& now);

// What the client run needs from outside: the program's launch (none: the helper cannot start). The
// run is timed on the launched helper's clock, which is its session's.
struct DiskCleanupHelperRunServices {
  HelperLaunch launch;
  std::chrono::milliseconds process_wait{100};
};

// Blocks for the whole helper run. `cancellation` is asked at most once per
// pass and never again after it answered yes.
[[nodiscard]] std::expected<DiskCleanupHelperPayload, error::PlatformError> run_elevated_disk_cleanup_helper(
    DiskCleanupHelperAction action, const std::function<bool()>& cancellation,
    const DiskCleanupHelperRunServices& services = {});

}  // namespace quillmere::platform::elevation
