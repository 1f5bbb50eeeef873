#include "platform/windows/system_settings/settings_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/text/hex.h"
#include "blake3.h"
#include "platform/elevation/broker.h"
#include "platform/elevation/exchange_folder.h"
#include "platform/error/io_error.h"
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

std::string helper_hex(const std::uint8_t* bytes, std::size_t count) {
  return base::text::lower_hex(std::span(bytes, count));
}

bool is_helper_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// Each batch gets its own name: process, time and a process-wide sequence.
std::string next_batch_id() {
  static std::atomic<std::uint64_t> sequence{1};
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string text =
      std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(sequence.fetch_add(1));
  return blake3_hex_digest(text).substr(0, 32);
}

std::expected<void, PlatformError> write_new_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(error::platform_error_from_errno("create system settings helper message", errno));
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int saved = errno;
      ::close(fd);
      return std::unexpected(error::platform_error_from_errno("write system settings helper message", saved));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(error::platform_error_from_errno("persist system settings helper message", saved));
  }
  ::close(fd);
  return {};
}

// Reads at most one byte past the limit, so that an oversized file is recognised without reading it whole.
std::expected<std::string, PlatformError> read_message(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(error::platform_error_from_errno("open system settings helper message", errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int saved = errno;
    ::close(fd);
    return std::unexpected(error::platform_error_from_errno("inspect system settings helper message", saved));
  }
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= el::kSettingsDocumentLimit) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      ::close(fd);
      return std::unexpected(error::platform_error_from_errno("read system settings helper message", saved));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (static_cast<std::uint64_t>(status.st_size) > el::kSettingsDocumentLimit ||
      bytes.size() > el::kSettingsDocumentLimit) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper message is too large");
  }
  return bytes;
}

// Whether the process ended within the limit.
bool wait_for_end(const el::ElevatedHelperProcess& process, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{process.process.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool same_signature(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::optional<fs::path> helper_temporary_folder() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

SettingsHelperPaths system_settings_helper_message_paths(const fs::path& folder, std::string_view nonce) {
  const std::string stem = "quillmere-system-settings-" + std::string(nonce);
  return {folder / (stem + ".request.json"), folder / (stem + ".response.json"), folder / (stem + ".response.sig")};
}

std::string blake3_hex_digest(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t out[32];
  blake3_hasher_finalize(&hasher, out, sizeof(out));
  return helper_hex(out, sizeof(out));
}

std::optional<std::string> settings_response_signature(std::string_view key, std::string_view text) {
  if (!is_helper_hex(key, 64)) return std::nullopt;
  std::uint8_t bytes[32];
  for (std::size_t i = 0; i < 32; ++i) {
    const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    bytes[i] = static_cast<std::uint8_t>(nibble(key[2 * i]) << 4 | nibble(key[2 * i + 1]));
  }
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, bytes);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t out[32];
  blake3_hasher_finalize(&hasher, out, sizeof(out));
  return helper_hex(out, sizeof(out));
}

std::expected<std::vector<SettingOutcome>, PlatformError> run_system_settings_helper_batch(
    std::span<const PlatformSystemSettingChangeRequest> requests, const SettingsHelperServices& services) {
  if (requests.empty() || requests.size() > el::kSettingsBatchLimit) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper batch size is invalid");
  }
  const std::string nonce = next_batch_id();
  el::SystemSettingsHelperRequest request{
      std::string(el::kSettingsProtocol), nonce,
      std::vector<PlatformSystemSettingChangeRequest>(requests.begin(), requests.end())};
  auto text = el::serialize_system_settings_helper_request(request);
  if (!text) return std::unexpected(text.error());
  auto folder = el::create_private_exchange_folder(services.runtime_folder.value_or(el::user_runtime_folder()));
  if (!folder)
    return std::unexpected(error::platform_error_from_io("create system settings helper message", folder.error()));
  const auto paths = system_settings_helper_message_paths(folder->path, nonce);
  struct Cleanup {
    const SettingsHelperPaths& paths;
    const fs::path& folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(paths.request, ignored);
      fs::remove(paths.response, ignored);
      fs::remove(paths.signature, ignored);
      fs::remove(folder, ignored);
    }
  } cleanup{paths, folder->path};
  if (auto written = write_new_file(paths.request, *text); !written) return std::unexpected(written.error());
  const std::string digest = blake3_hex_digest(*text);
  auto key = el::make_session_token();
  if (!key) return helper_failure(PlatformErrorCode::OperationFailed, "Windows privileged process launch failed");
  if (services.before_launch) services.before_launch(paths);

  const auto launch = services.launch ? services.launch : [](el::LaunchRequest launched) {
    return el::process_elevation_client().launch_elevated_helper(std::move(launched));
  };
  auto helper = launch(el::SettingsLaunch{{paths.request}, {paths.response}, digest, *key});
  if (!helper) {
    const auto& failure = helper.error();
    const PlatformErrorCode code = failure.item_changed                        ? PlatformErrorCode::ItemChanged
                                   : failure.native_code == el::kCancelledCode ? PlatformErrorCode::UserCancelled
                                                                               : PlatformErrorCode::OperationFailed;
    return helper_failure(code, "Windows privileged process launch failed", failure.mutation_state);
  }
  if (!wait_for_end(*helper, services.helper_wait)) {
    return helper_failure(PlatformErrorCode::OperationFailed, "system settings helper process failed",
                          MutationState::MayHaveChanged);
  }
  // The helper ends without a response after any failure; only its answer tells how it ended.
  std::error_code missing;
  if (!fs::exists(paths.response, missing)) {
    return helper_failure(PlatformErrorCode::OperationFailed, "system settings helper process failed",
                          MutationState::MayHaveChanged);
  }
  auto bytes = read_message(paths.response);
  if (!bytes) {
    auto failure = bytes.error();
    failure.mutation_state = MutationState::MayHaveChanged;
    return std::unexpected(failure);
  }
  // A response not signed with this batch's key may come from any process of
  // the user: it tells nothing about what the helper did.
  auto signature = read_message(paths.signature);
  const auto expected = settings_response_signature(*key, *bytes);
  if (!signature || !expected || !same_signature(*signature, *expected)) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper response is not authenticated",
                          MutationState::MayHaveChanged);
  }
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
  if (!is_helper_hex(arguments[4], 64))
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper request digest is invalid");
  return SettingsHelperArguments{request, response, arguments[4]};
}

std::expected<SignedResponse, PlatformError> execute_system_settings_helper_request(
    const SettingsHelperArguments& arguments, std::string_view key) {
  struct stat status {};
  if (::lstat(arguments.request.c_str(), &status) != 0) {
    return std::unexpected(error::platform_error_from_errno("inspect system settings helper request", errno));
  }
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > el::kSettingsDocumentLimit) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper request file is invalid");
  }
  auto bytes = read_message(arguments.request);
  if (!bytes) return std::unexpected(bytes.error());
  if (blake3_hex_digest(*bytes) != arguments.digest) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper request integrity check failed");
  }
  auto request = el::deserialize_system_settings_helper_request(*bytes);
  if (!request) return std::unexpected(request.error());
  if (request->protocol != el::kSettingsProtocol || !is_helper_hex(request->nonce, 32)) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper request protocol is invalid");
  }
  const auto folder = helper_temporary_folder();
  const auto expected = system_settings_helper_message_paths(folder.value_or(fs::path()), request->nonce);
  if (!folder || expected.request != arguments.request || expected.response != arguments.response) {
    return helper_failure(PlatformErrorCode::InvalidPath, "system settings helper message paths are invalid");
  }
  if (request->items.empty() || request->items.size() > el::kSettingsBatchLimit) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper request batch is invalid");
  }
  el::SystemSettingsHelperResponse response{std::string(el::kSettingsProtocol), request->nonce, {}};
  for (auto& outcome : apply_elevated_system_setting_items(request->items)) {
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
  auto signature = settings_response_signature(key, *text);
  if (!signature) return helper_failure(PlatformErrorCode::InvalidData, "system settings helper key is invalid");
  if (auto written = write_new_file(expected.signature, *signature); !written) return std::unexpected(written.error());
  return SignedResponse{std::move(*text), std::move(*signature)};
}

std::optional<std::string> read_settings_helper_key() { return el::read_secret_line(STDIN_FILENO); }

void attach_settings_helper_machine() {
  namespace standin = api::standin;
  const char* folder = std::getenv(std::string(standin::kMachineFolderVariable).c_str());
  if (folder == nullptr) return;
  auto machine = standin::install_process_standin_machine(fs::path(folder).parent_path());
  if (!machine) return;
  const char* elevated = std::getenv(std::string(standin::kElevatedVariable).c_str());
  (*machine)->set_elevated(::geteuid() == 0 || (elevated != nullptr && std::string_view(elevated) == "1"));
}

std::expected<void, PlatformError> write_settings_helper_response(const fs::path& path, std::string_view text) {
  if (text.size() > el::kSettingsDocumentLimit) {
    return helper_failure(PlatformErrorCode::InvalidData, "system settings helper message is too large");
  }
  return write_new_file(path, text);
}

int run_system_settings_helper_process(std::span<const std::string> arguments) {
  if (arguments.size() != 5 || arguments[1] != kSettingsHelperSwitch) return 70;
  const auto key = read_settings_helper_key();
  auto parsed = parse_system_settings_helper_arguments(arguments);
  if (!key || !parsed) return 70;
  attach_settings_helper_machine();
  auto response = execute_system_settings_helper_request(*parsed, *key);
  if (!response) return 70;
  return write_settings_helper_response(parsed->response, response->text) ? 0 : 70;
}

}  // namespace quillmere::platform::windows::system_settings
