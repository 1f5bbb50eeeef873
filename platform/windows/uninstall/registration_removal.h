#pragma once

// Removing an application's leftover uninstall registration: every key of one
// application id under the current user's and the machine's Uninstall keys, in
// both registry views, with everything below them. Keys are fingerprinted when
// first found and deleted only if unchanged, inside one kernel transaction, and
// the removal is verified afterwards. Registry links are refused. Machine keys
// the application may not delete are removed by the same code in the elevated
// application-record helper.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation/helper_exchange.h"
#include "platform/elevation/session_client.h"
#include "platform/error/platform_error.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::uninstall {

enum class RegistrationRemovalStage : std::uint32_t {
  Arguments = 1,
  Locate = 2,
  Inspect = 3,
  Delete = 4,
  Commit = 5,
  Verify = 6,
  Elevate = 7,
  Snapshot = 8,
  Scope = 9,
};
[[nodiscard]] std::string_view registration_removal_stage_name(RegistrationRemovalStage stage) noexcept;

struct RegistrationRemovalFailure {
  RegistrationRemovalStage stage = RegistrationRemovalStage::Locate;
  std::uint32_t code = 0;
  // The elevated helper was started, so it may have changed the registry even
  // when the wait for it was given up.
  bool helper_started = false;
  friend bool operator==(const RegistrationRemovalFailure&, const RegistrationRemovalFailure&) = default;
};
using RegistrationRemoval = std::expected<void, RegistrationRemovalFailure>;

inline constexpr std::uint32_t kRegistrationChangedCode = 1306;
inline constexpr std::uint32_t kRegistrationTimeoutCode = 1460;

// "application-" and 24 hexadecimal digits of either case.
[[nodiscard]] bool is_application_id(std::string_view text) noexcept;
// "user_cancelled", "access_denied", ..., "native_operation_failed".
[[nodiscard]] std::string_view registration_removal_reason(const RegistrationRemovalFailure& failure) noexcept;
[[nodiscard]] error::PlatformError registration_removal_error(const RegistrationRemovalFailure& failure);
// stage × 65,536 + the low 16 bits of the code.
[[nodiscard]] std::uint32_t application_record_helper_exit_code(const RegistrationRemovalFailure& failure) noexcept;

// One transactional removal in the registry of `windows`; the sources must still
// have `expected_digest`. With `machine_only`, a current-user source is refused
// (the elevated helper).
[[nodiscard]] RegistrationRemoval remove_application_registration_keys(const api::WindowsApi& windows,
                                                                       std::string_view application_id,
                                                                       std::string_view expected_digest,
                                                                       bool machine_only);
[[nodiscard]] RegistrationRemoval verify_application_registration_absent(const api::WindowsApi& windows,
                                                                         std::string_view application_id);

inline constexpr std::string_view kApplicationRecordHelperSwitch = "--quillmere-application-record-helper-v1";
struct ApplicationRecordHelperArguments {
  std::string application_id;
  std::string sources_digest;
};
// Exactly: program, switch, application id, 64 hexadecimal digits.
[[nodiscard]] std::optional<ApplicationRecordHelperArguments> parse_application_record_helper_arguments(
    const std::vector<std::string>& arguments);

// The helper's answer (its exit code) travels in a file: an exit status keeps
// only its low byte here. The caller leaves a request naming the removal in a
// private folder, which the broker makes the helper's temporary folder, and
// reads back the answer signed with the key the helper got on standard input.
struct ApplicationRecordAnswer {
  elevation::ReceivedHelperRequest request;
  elevation::HelperExchangePaths paths;
  std::string key;
};
// The caller's request for exactly this removal in the helper's temporary
// folder, checked before `read_key` is asked for the key; nothing when there is
// none (a helper started by hand answers by its exit code only).
[[nodiscard]] std::optional<ApplicationRecordAnswer> receive_application_record_request(
    const ApplicationRecordHelperArguments& arguments, const std::function<std::optional<std::string>()>& read_key);
// Writes the signed answer, created new in the caller's folder and never through a link.
[[nodiscard]] bool answer_application_record_request(const ApplicationRecordAnswer& answer, std::uint32_t exit_code);

// Has the helper remove the machine keys: success once it answered so (the
// caller verifies), the failure it answered, or the failure of its launch, of
// the wait for it or of reading its answer.
using ElevatedRegistrationRemoval = std::function<RegistrationRemoval(
    std::string_view application_id, std::string_view sources_digest, const std::stop_token& stop)>;

// The helper started with `launch`, waited for at most `limit` and given up when
// `stop` is requested: a hung helper never blocks its caller for good.
[[nodiscard]] RegistrationRemoval request_elevated_registration_removal(const elevation::HelperLaunch& launch,
                                                                        std::string_view application_id,
                                                                        std::string_view sources_digest,
                                                                        const std::stop_token& stop,
                                                                        std::chrono::milliseconds limit);
inline constexpr std::chrono::milliseconds kRegistrationHelperWait{std::chrono::minutes(5)};
// The helper started with `launch`, waited for at most kRegistrationHelperWait.
[[nodiscard]] ElevatedRegistrationRemoval elevated_registration_removal(elevation::HelperLaunch launch);

// Removes the registration of `application_id` from the registry of `windows`
// (a preview changes nothing). `stop` only ends the wait for the elevated
// helper; the removal itself runs to its end. Without `elevated` machine keys
// the user may not change stay.
[[nodiscard]] std::expected<void, error::PlatformError> remove_application_registration(
    const api::WindowsApi& windows, std::string_view application_id, bool dry_run, const std::stop_token& stop = {},
    const ElevatedRegistrationRemoval& elevated = {});

}  // namespace quillmere::platform::windows::uninstall
