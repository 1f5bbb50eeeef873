#pragma once

// The elevated startup helper's two ends. The application writes one request
// file into a private exchange folder (created 0700, exclusively, inside the
// user's runtime folder), has the broker start the helper with the request's
// digest on its command line and a fresh key on its standard input, and reads
// back one response that the helper signs with that key. A response that is
// missing, late or not signed with the batch's key tells nothing about what the
// helper did, so it is reported as "may have changed", never as success.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/elevation/helper_exchange.h"
#include "platform/elevation/session_client.h"
#include "platform/elevation/startup_helper_message.h"
#include "platform/error/platform_error.h"
#include "platform/windows/startup/startup_change_dispatch.h"

namespace quillmere::platform::windows::startup {

inline constexpr std::string_view kStartupHelperSwitch = "--quillmere-startup-helper-v4";

using StartupHelperPaths = elevation::HelperExchangePaths;
[[nodiscard]] StartupHelperPaths startup_helper_message_paths(const std::filesystem::path& folder,
                                                              std::string_view nonce);

// 32 hexadecimal digits from the process id, random bytes and a process-wide
// sequence: two batches of one process never share one.
[[nodiscard]] std::string next_startup_helper_nonce();

// What the client needs from outside.
struct StartupHelperServices {
  // The program's launch; none: the helper cannot start.
  elevation::HelperLaunch launch;
  // Where exchange folders are made; the user's runtime folder by default.
  std::optional<std::filesystem::path> runtime_folder;
  // The longest wait for the helper; a helper still running then may have changed items.
  std::chrono::milliseconds helper_wait{300000};
  // Tests: runs between the request's writing and the launch.
  std::function<void(const StartupHelperPaths&)> before_launch;
};

// One helper launch for 1 to 128 changes. One result per change in change
// order, or one error for the whole batch.
[[nodiscard]] std::expected<StartupChangeResults, error::PlatformError> send_startup_helper_batch(
    std::span<const PlatformStartupChangeRequest> changes, const StartupHelperServices& services = {});

// The dispatcher's helper: a plan may hold more elevated changes than one
// helper batch takes, so they go in consecutive batches. Only a failure of the
// first batch fails the call (nothing was changed by the helper then); a later
// batch's failure becomes the result of each of its changes.
[[nodiscard]] StartupHelperBatch elevated_startup_helper(StartupHelperServices services = {});

// The keyed digest the helper signs its response with, as 64 hexadecimal
// digits; nothing for a key that is not 64 hexadecimal digits.
[[nodiscard]] std::optional<std::string> startup_response_signature(std::string_view key, std::string_view text);

// --- The helper process ---------------------------------------------------------

struct StartupHelperArguments {
  std::filesystem::path request;
  std::filesystem::path response;
  std::string digest;
};
// The whole argument list: program, switch, request path, response path and
// the request's digest; both paths directly in the helper's temporary folder.
[[nodiscard]] std::expected<StartupHelperArguments, error::PlatformError> parse_startup_helper_arguments(
    std::span<const std::string> arguments);

using StartupHelperItemsApplier =
    std::function<std::vector<StartupChangeResult>(std::span<const elevation::StartupHelperRequestItem>)>;

// Checks the exchange folder, opens the request without following links,
// checks it against the digest, its nonce against the file names, applies its
// items and writes the signature and then the response, both created new and
// given to the folder's owner.
[[nodiscard]] std::expected<void, error::PlatformError> run_startup_helper_batch(
    const StartupHelperArguments& arguments, std::string_view key, const StartupHelperItemsApplier& apply);

}  // namespace quillmere::platform::windows::startup
