#include "platform/windows/system_settings/settings_helper.h"

#include <unistd.h>

#include <cstdlib>

#include "base/text/hex.h"
#include "blake3.h"
#include "platform/elevation/broker.h"
#include "platform/elevation/exchange_folder.h"
#include "platform/elevation/helper_run.h"
#include "platform/windows/api/standin/process_machine.h"
#include "platform/windows/api/standin/standin_machine.h"

namespace quillmere::platform::windows::system_settings {

namespace {

namespace fs = std::filesystem;
namespace el = elevation;
using error::MutationState;
using error::PlatformError;
using error::PlatformErrorCode;

std::unexpected<PlatformError> helper_failure(PlatformErrorCode code, std::string text,
                                              MutationState state = MutationState::NotAttempted) {
  return std::unexpected(error::make_platform_error(code, std::move(text), state));
}

constexpr el::HelperExchangeKind kExchange{"system settings helper", "quillmere-system-settings-",
                                           el::kSettingsDocumentLimit, "message is too large"};

}  // namespace

SettingsHelperPaths system_settings_helper_message_paths(const fs::path& folder, std::string_view nonce) {
  return el::helper_exchange_paths(kExchange, folder, nonce);
}

std::string blake3_hex_digest(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t out[32];
  blake3_hasher_finalize(&hasher, out, sizeof(out));
  return base::text::lower_hex(std::span<const std::uint8_t>(out, sizeof(out)));
}

std::expected<std::vector<SettingOutcome>, PlatformError> run_system_settings_helper_batch(
    std::span<const PlatformSystemSettingChangeRequest> requests, const SettingsHelperServices& services) {
  if (requests.empty() || requests.size() > el::kSettingsBatchLimit) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper batch size is invalid");
  }
  const std::string nonce = el::next_helper_batch_nonce();
  el::SystemSettingsHelperRequest request{
      std::string(el::kSettingsProtocol), nonce,
      std::vector<PlatformSystemSettingChangeRequest>(requests.begin(), requests.end())};
  auto text = el::serialize_system_settings_helper_request(request);
  if (!text) return std::unexpected(text.error());
  auto bytes = el::exchange_files_with_helper(
      services.launch, {kExchange, services.runtime_folder.value_or(el::user_runtime_folder()), nonce, *text,
                        [](const el::HelperExchangePaths& paths, std::string digest, std::string key) {
                          return el::LaunchRequest(
                              el::SettingsLaunch{{paths.request}, {paths.response}, std::move(digest), std::move(key)});
                        },
                        services.before_launch, services.helper_wait});
  if (!bytes) return std::unexpected(std::move(bytes.error().error));
  auto response = el::accept_system_settings_helper_response(*bytes, request);
  if (!response) return std::unexpected(response.error());
  std::vector<SettingOutcome> outcomes;
  outcomes.reserve(response->items.size());
  for (const auto& item : response->items) outcomes.push_back(el::interpret_settings_response_item(item));
  return outcomes;
}

std::expected<SettingsHelperArguments, PlatformError> parse_system_settings_helper_arguments(
    std::span<const std::string> arguments) {
  if (arguments.size() != 5)
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper argument count is invalid");
  const fs::path request(arguments[2]);
  const fs::path response(arguments[3]);
  if (!request.is_absolute() || !response.is_absolute() || request.lexically_normal() == response.lexically_normal()) {
    return helper_failure(PlatformErrorCode::InvalidPath, "system settings helper paths are invalid");
  }
  if (!el::is_hex_text(arguments[4], 64))
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper request digest is invalid");
  return SettingsHelperArguments{request, response, arguments[4]};
}

std::expected<void, PlatformError> execute_system_settings_helper_request(const api::WindowsApi& windows,
                                                                          const SettingsHelperArguments& arguments,
                                                                          std::string_view key) {
  if (!el::is_hex_text(key, 64))
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper key is invalid");
  const auto folder = el::helper_temporary_folder();
  if (!folder || arguments.request.parent_path() != *folder || arguments.response.parent_path() != *folder) {
    return helper_failure(PlatformErrorCode::InvalidPath, "system settings helper message paths are invalid");
  }
  auto received = el::receive_helper_request(kExchange, arguments.request, arguments.digest);
  if (!received) return std::unexpected(received.error());
  auto request = el::deserialize_system_settings_helper_request(received->text);
  if (!request) return std::unexpected(request.error());
  if (request->protocol != el::kSettingsProtocol || !el::is_hex_text(request->nonce, 32)) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper request protocol is invalid");
  }
  const auto expected = system_settings_helper_message_paths(*folder, request->nonce);
  if (expected.request != arguments.request || expected.response != arguments.response) {
    return helper_failure(PlatformErrorCode::InvalidPath, "system settings helper message paths are invalid");
  }
  if (request->items.empty() || request->items.size() > el::kSettingsBatchLimit) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper request batch is invalid");
  }
  el::SystemSettingsHelperResponse response{std::string(el::kSettingsProtocol), request->nonce, {}};
  for (auto& outcome : apply_elevated_system_setting_items(windows, request->items)) {
    el::SystemSettingsHelperResponseItem item;
    if (outcome) {
      item.outcome = std::move(*outcome);
    } else {
      item.error_code = el::WireErrorCode{outcome.error().code};
      item.mutation_possible = outcome.error().mutation_state == MutationState::MayHaveChanged;
    }
    response.items.push_back(std::move(item));
  }
  auto text = el::serialize_system_settings_helper_response(response);
  if (!text) return std::unexpected(text.error());
  return el::answer_helper_request(kExchange, *received, expected, key, *text);
}

std::optional<std::string> read_settings_helper_key() { return el::read_secret_line(STDIN_FILENO); }

std::unique_ptr<api::standin::StandinMachine> open_settings_helper_machine(const host::Clock& clock) {
  namespace standin = api::standin;
  const char* folder = std::getenv(std::string(standin::kMachineFolderVariable).c_str());
  if (folder == nullptr) return nullptr;
  auto machine = standin::open_process_standin_machine(fs::path(folder).parent_path(), clock);
  if (!machine) return nullptr;
  // What the helper may do on the machine follows its real rights, whatever its environment says.
  (*machine)->set_elevated(::geteuid() == 0);
  return std::move(*machine);
}

int run_system_settings_helper_process(std::span<const std::string> arguments, const host::Clock& clock) {
  if (arguments.size() != 5 || arguments[1] != kSettingsHelperSwitch) return 70;
  const auto key = read_settings_helper_key();
  auto parsed = parse_system_settings_helper_arguments(arguments);
  if (!key || !parsed) return 70;
  // Without the machine there is nothing to change the settings on.
  const auto machine = open_settings_helper_machine(clock);
  if (!machine) return 70;
  return execute_system_settings_helper_request(machine->api(), *parsed, *key) ? 0 : 70;
}

}  // namespace quillmere::platform::windows::system_settings
