#pragma once

// The elevated settings helper's two ends. The application writes one request
// file into a private exchange folder, has the broker start the helper with
// the request's digest on its command line and a fresh key on its standard
// input, and reads back one response file that the helper signs with that
// key. The helper checks its request against the digest, applies only the
// settings that need it, and writes the response and its signature.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation/helper_exchange.h"
#include "platform/elevation/session_client.h"
#include "platform/elevation/settings_helper_message.h"
#include "platform/error/platform_error.h"
#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/system_settings/settings_access.h"

namespace quillmere::platform::windows::system_settings {

inline constexpr std::string_view kSettingsHelperSwitch = "--quillmere-system-settings-helper-v2";

using SettingsHelperPaths = elevation::HelperExchangePaths;
[[nodiscard]] SettingsHelperPaths system_settings_helper_message_paths(const std::filesystem::path& folder,
                                                                       std::string_view nonce);

// What the client needs from outside.
struct SettingsHelperServices {
  // The program's launch; none: the helper cannot start.
  elevation::HelperLaunch launch;
  // Where exchange folders are made; the user's runtime folder by default.
  std::optional<std::filesystem::path> runtime_folder;
  std::chrono::milliseconds helper_wait{120000};
  // Tests: runs between the request's writing and the launch.
  std::function<void(const SettingsHelperPaths&)> before_launch;
};

// Blocks until the helper has ended. One outcome per request, or one error for the batch.
[[nodiscard]] std::expected<std::vector<SettingOutcome>, error::PlatformError> run_system_settings_helper_batch(
    std::span<const PlatformSystemSettingChangeRequest> requests, const SettingsHelperServices& services = {});

// --- The helper process ---------------------------------------------------------

struct SettingsHelperArguments {
  std::filesystem::path request;
  std::filesystem::path response;
  std::string digest;
};
[[nodiscard]] std::expected<SettingsHelperArguments, error::PlatformError> parse_system_settings_helper_arguments(
    std::span<const std::string> arguments);

// Checks the exchange folder and the request (its digest, its nonce against
// the file names), applies it and writes the signature and then the response,
// both created new and given to the folder's owner.
[[nodiscard]] std::expected<void, error::PlatformError> execute_system_settings_helper_request(
    const api::WindowsApi& windows, const SettingsHelperArguments& arguments, std::string_view key);

// The helper process's own steps, for the program's entry: the key from
// standard input and the stand-in machine it was started for, with the rights
// its effective user id gives it.
[[nodiscard]] std::optional<std::string> read_settings_helper_key();
// The machine named by the environment, on the helper's `clock`; none when there is none or it
// cannot be opened.
[[nodiscard]] std::unique_ptr<api::standin::StandinMachine> open_settings_helper_machine(const host::Clock& clock);
// All of the helper's run, on the clock its start built: 0 once the response is written, 70 after
// any failure.
[[nodiscard]] int run_system_settings_helper_process(std::span<const std::string> arguments, const host::Clock& clock);

// The BLAKE3 digest of `text` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string blake3_hex_digest(std::string_view text);

}  // namespace quillmere::platform::windows::system_settings
