#include "platform/windows/startup/startup_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "base/json/codec.h"
#include "base/json/enum_names.h"
#include "base/log/log.h"
#include "base/text/bounded_text.h"
#include "blake3.h"
#include "platform/elevation/broker.h"
#include "platform/elevation/diagnostic_rendering.h"
#include "platform/elevation/exchange_folder.h"
#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"
#include "platform/windows/startup/startup_artifact_digest.h"

namespace quillmere::platform::windows::startup {
namespace {

namespace fs = std::filesystem;
namespace el = elevation;
using error::MutationState;
using error::PlatformError;
using error::PlatformErrorCode;

constexpr std::string_view kLogTarget = "quillmere_platform::windows::startup";
constexpr std::size_t kLogDiagnosticLimit = 8192;

std::unexpected<PlatformError> fail(PlatformErrorCode code, std::string text,
                                    MutationState state = MutationState::NotAttempted) {
  return std::unexpected(error::make_platform_error(code, std::move(text), state));
}

bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> keyed_signature_of(std::string_view key, std::string_view text) {
  if (!is_hex(key, 64)) return std::nullopt;
  std::uint8_t bytes[BLAKE3_KEY_LEN];
  const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  for (std::size_t i = 0; i < BLAKE3_KEY_LEN; ++i) {
    bytes[i] = static_cast<std::uint8_t>(nibble(key[2 * i]) << 4 | nibble(key[2 * i + 1]));
  }
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, bytes);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof(out));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const auto byte : out) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// Creates `name` new inside the folder (never through a link), writes it whole,
// gives it to `owner` (the elevated helper writes for the user) and flushes it.
std::expected<void, PlatformError> write_new_file_at(int folder, const fs::path& name, std::string_view text,
                                                     std::optional<uid_t> owner, std::string_view create_label,
                                                     std::string_view persist_label) {
  host::UniqueDescriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(error::platform_error_from_errno(create_label, errno));
  if (owner && ::fchown(fd.get(), *owner, static_cast<gid_t>(-1)) != 0) {
    return std::unexpected(error::platform_error_from_errno(create_label, errno));
  }
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return std::unexpected(error::platform_error_from_errno(persist_label, errno));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(error::platform_error_from_errno(persist_label, errno));
  return {};
}

// Reads an opened message whole, refusing one above the size limit by its
// size and by what it actually holds.
std::expected<std::string, PlatformError> read_opened_message(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return std::unexpected(error::platform_error_from_errno("inspect startup helper message", errno));
  }
  if (static_cast<std::uint64_t>(status.st_size) > el::kStartupDocumentLimit) {
    return fail(PlatformErrorCode::InvalidData, "startup helper message exceeds its size limit");
  }
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= el::kStartupDocumentLimit) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(error::platform_error_from_errno("read startup helper message", errno));
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (bytes.size() > el::kStartupDocumentLimit) {
    return fail(PlatformErrorCode::InvalidData, "startup helper message exceeds its size limit");
  }
  return bytes;
}

std::expected<std::string, PlatformError> read_message(const fs::path& path) {
  host::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(error::platform_error_from_errno("open startup helper message", errno));
  return read_opened_message(fd.get());
}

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

std::optional<fs::path> helper_temporary_folder() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return fs::path(value);
  }
  return std::nullopt;
}

el::StartupWireState wire_desired(StartupDesiredState state) {
  switch (state) {
    case StartupDesiredState::enabled:
      return el::StartupWireState::enabled;
    case StartupDesiredState::disabled:
      return el::StartupWireState::disabled;
    case StartupDesiredState::removed:
      break;
  }
  return el::StartupWireState::removed;
}

StartupConfiguredState configured_from_wire(el::StartupWireState state) {
  switch (state) {
    case el::StartupWireState::enabled:
      return StartupConfiguredState::enabled;
    case el::StartupWireState::disabled:
      return StartupConfiguredState::disabled;
    case el::StartupWireState::removed:
    case el::StartupWireState::not_applicable:
      return StartupConfiguredState::notApplicable;
    case el::StartupWireState::unknown:
      break;
  }
  return StartupConfiguredState::unknown;
}

el::StartupWireState wire_configured(StartupConfiguredState state) {
  switch (state) {
    case StartupConfiguredState::enabled:
      return el::StartupWireState::enabled;
    case StartupConfiguredState::disabled:
      return el::StartupWireState::disabled;
    case StartupConfiguredState::notApplicable:
      return el::StartupWireState::not_applicable;
    case StartupConfiguredState::unknown:
      break;
  }
  return el::StartupWireState::unknown;
}

struct BatchFacts {
  std::size_t item_count = 0;
  std::size_t source_count = 0;
};

std::unexpected<PlatformError> logged_launch_failure(const BatchFacts& facts, PlatformError failure) {
  base::log::warn(kLogTarget, "startup_helper_change_failed",
                  {{"item_count", facts.item_count},
                   {"source_count", facts.source_count},
                   {"failure_stage", "launch_or_response"},
                   {"reason", error::platform_error_code_name(failure.code)},
                   {"mutation_state", error::mutation_state_name(failure.mutation_state)},
                   {"diagnostic", base::text::truncated_text(failure.diagnostic, kLogDiagnosticLimit)}});
  return std::unexpected(std::move(failure));
}

}  // namespace

std::optional<std::string> startup_response_signature(std::string_view key, std::string_view text) {
  return keyed_signature_of(key, text);
}

StartupHelperPaths startup_helper_message_paths(const fs::path& folder, std::string_view nonce) {
  const std::string stem = "quillmere-startup-" + std::string(nonce);
  return {folder / (stem + ".request.json"), folder / (stem + ".response.json"), folder / (stem + ".response.sig")};
}

std::string next_startup_helper_nonce() {
  static std::atomic<std::uint64_t> sequence{1};
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string text =
      std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(sequence.fetch_add(1));
  return el::rendering_digest(text).substr(0, 32);
}

std::expected<StartupChangeResults, PlatformError> send_startup_helper_batch(
    std::span<const PlatformStartupChangeRequest> changes, const StartupHelperServices& services) {
  if (changes.empty() || changes.size() > el::kStartupBatchLimit) {
    return fail(PlatformErrorCode::InvalidData, "startup helper batch size is invalid");
  }
  std::set<std::string_view> sources;
  for (const auto& change : changes) sources.insert(change.source_id);
  const BatchFacts facts{changes.size(), sources.size()};
  base::log::info(kLogTarget, "startup_helper_change_started",
                  {{"item_count", facts.item_count}, {"source_count", facts.source_count}});

  el::StartupHelperRequest request{std::string(el::kStartupProtocol), next_startup_helper_nonce(), {}};
  for (const auto& change : changes) {
    request.items.push_back({change.source_id, change.provider_item_id, startup_artifact_digest(change.item),
                             wire_desired(change.desired_state)});
  }
  auto text = el::serialize_startup_helper_request(request);
  if (!text) return std::unexpected(text.error());
  auto folder = el::create_private_exchange_folder(services.runtime_folder.value_or(el::user_runtime_folder()));
  if (!folder) return std::unexpected(error::platform_error_from_io("create startup helper request", folder.error()));
  const auto paths = startup_helper_message_paths(folder->path, request.nonce);
  struct Cleanup {
    const StartupHelperPaths& paths;
    const fs::path& folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(paths.request, ignored);
      fs::remove(paths.response, ignored);
      fs::remove(paths.signature, ignored);
      fs::remove(folder, ignored);
    }
  } cleanup{paths, folder->path};
  if (auto written = write_new_file_at(folder->folder.get(), paths.request.filename(), *text, std::nullopt,
                                       "create startup helper request", "persist startup helper request");
      !written) {
    return std::unexpected(written.error());
  }
  auto key = el::make_session_token();
  if (!key) return fail(PlatformErrorCode::OperationFailed, "Windows privileged process launch failed");
  if (services.before_launch) services.before_launch(paths);

  const auto launch = services.launch ? services.launch : [](el::LaunchRequest launched) {
    return el::process_elevation_client().launch_elevated_helper(std::move(launched));
  };
  auto helper = launch(el::StartupLaunch{{paths.request}, {paths.response}, el::rendering_digest(*text), *key});
  if (!helper) {
    const auto& failure = helper.error();
    const PlatformErrorCode code = failure.item_changed                        ? PlatformErrorCode::ItemChanged
                                   : failure.native_code == el::kCancelledCode ? PlatformErrorCode::UserCancelled
                                                                               : PlatformErrorCode::OperationFailed;
    return logged_launch_failure(
        facts, error::make_platform_error(code, "Windows privileged process launch failed", failure.mutation_state));
  }
  // From here on the helper may have changed items: every failure says so.
  constexpr MutationState kRan = MutationState::MayHaveChanged;
  const auto process_failed = [&] {
    return logged_launch_failure(
        facts, error::make_platform_error(PlatformErrorCode::OperationFailed, "startup helper process failed", kRan));
  };
  if (!wait_for_end(*helper, services.helper_wait)) return process_failed();
  // The helper ends without a response after any failure of its own.
  std::error_code missing;
  if (!fs::exists(paths.response, missing)) return process_failed();
  auto bytes = read_message(paths.response);
  if (!bytes) {
    auto failure = bytes.error();
    failure.mutation_state = kRan;
    return logged_launch_failure(facts, std::move(failure));
  }
  // A response not signed with this batch's key may come from any process of
  // the user: it tells nothing about what the helper did.
  auto signature = read_message(paths.signature);
  const auto expected = startup_response_signature(*key, *bytes);
  if (!signature || !expected || !same_text(*signature, *expected)) {
    return logged_launch_failure(facts,
                                 error::make_platform_error(PlatformErrorCode::InvalidData,
                                                            "startup helper response is not authenticated", kRan));
  }
  auto response = el::accept_startup_helper_response(*bytes, request);
  if (!response) {
    const auto& failure = response.error();
    if (failure.diagnostic == "startup helper response item count is invalid") {
      const auto parsed = base::json::read_json<el::StartupHelperResponse>(*bytes);
      base::log::warn(kLogTarget, "startup_helper_change_failed",
                      {{"item_count", facts.item_count},
                       {"source_count", facts.source_count},
                       {"failure_stage", "response_validation"},
                       {"reason", error::platform_error_code_name(failure.code)},
                       {"validation_reason", "result_count_mismatch"},
                       {"response_item_count", parsed ? parsed->items.size() : 0}});
    } else if (failure.diagnostic == "startup helper response correlation failed") {
      base::log::warn(kLogTarget, "startup_helper_change_failed",
                      {{"item_count", facts.item_count},
                       {"source_count", facts.source_count},
                       {"failure_stage", "response_validation"},
                       {"reason", error::platform_error_code_name(failure.code)},
                       {"validation_reason", "correlation_mismatch"}});
    } else {
      return logged_launch_failure(facts, failure);
    }
    return std::unexpected(failure);
  }
  std::size_t failed_count = 0;
  for (const auto& item : response->items) failed_count += (!item.outcome || item.error_code) ? 1 : 0;
  base::log::info(kLogTarget, "startup_helper_change_finished",
                  {{"item_count", facts.item_count},
                   {"source_count", facts.source_count},
                   {"succeeded_count", facts.item_count - std::min(failed_count, facts.item_count)},
                   {"failed_count", failed_count}});
  StartupChangeResults results;
  results.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto outcome = el::interpret_startup_response_item(response->items[i]);
    if (!outcome) {
      if (response->items[i].error_code) {
        base::log::warn(kLogTarget, "startup_helper_item_failed",
                        {{"source_id", changes[i].source_id},
                         {"provider_item_id", changes[i].provider_item_id},
                         {"desired_state", base::json::enum_log_name(changes[i].desired_state)},
                         {"diagnostic", outcome.error().diagnostic}});
      }
      results.push_back(std::unexpected(std::move(outcome.error())));
      continue;
    }
    results.push_back(PlatformStartupChangeOutcome{configured_from_wire(outcome->previous_state),
                                                   configured_from_wire(outcome->configured_state), outcome->verified});
  }
  return results;
}

StartupHelperBatch elevated_startup_helper(StartupHelperServices services) {
  return
      [services = std::move(services)](
          std::span<const PlatformStartupChangeRequest> changes) -> std::expected<StartupChangeResults, PlatformError> {
        StartupChangeResults results;
        for (std::size_t start = 0; start < changes.size(); start += el::kStartupBatchLimit) {
          const auto batch = changes.subspan(start, std::min(el::kStartupBatchLimit, changes.size() - start));
          auto answered = send_startup_helper_batch(batch, services);
          if (!answered && start == 0) return std::unexpected(std::move(answered.error()));
          if (!answered) {
            for (std::size_t i = 0; i < batch.size(); ++i) results.push_back(std::unexpected(answered.error()));
            continue;
          }
          // A short answer is caught by the dispatcher's count check; keep the positions aligned here.
          answered->resize(batch.size(), std::unexpected(error::make_platform_error(PlatformErrorCode::InvalidData,
                                                                                    "startup change produced no result",
                                                                                    MutationState::MayHaveChanged)));
          for (auto& result : *answered) results.push_back(std::move(result));
        }
        return results;
      };
}

std::expected<StartupHelperArguments, PlatformError> parse_startup_helper_arguments(
    std::span<const std::string> arguments) {
  if (arguments.size() != 5) return fail(PlatformErrorCode::InvalidData, "startup helper argument count is invalid");
  const fs::path request(arguments[2]);
  const fs::path response(arguments[3]);
  if (!request.is_absolute() || !response.is_absolute() || request == response) {
    return fail(PlatformErrorCode::InvalidPath, "startup helper message paths are invalid");
  }
  const auto folder = helper_temporary_folder();
  if (!folder || !folder->is_absolute()) {
    return fail(PlatformErrorCode::InvalidPath, "startup helper temporary directory is not absolute");
  }
  if (request.parent_path() != *folder || response.parent_path() != *folder) {
    return fail(PlatformErrorCode::InvalidPath, "startup helper messages are outside the temporary directory");
  }
  if (!is_hex(arguments[4], 64))
    return fail(PlatformErrorCode::InvalidData, "startup helper request digest is invalid");
  return StartupHelperArguments{request, response, arguments[4]};
}

std::expected<void, PlatformError> run_startup_helper_batch(const StartupHelperArguments& arguments,
                                                            std::string_view key,
                                                            const StartupHelperItemsApplier& apply) {
  if (!is_hex(key, 64)) return fail(PlatformErrorCode::InvalidData, "startup helper key is invalid");
  // The folder must be the private one the application made: a directory, not
  // a link, that nobody but its owner may enter. Everything below is opened
  // relative to it, so no component of the path can be swapped meanwhile.
  const fs::path folder_path = arguments.request.parent_path();
  host::UniqueDescriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder_status {};
  if (!folder || ::fstat(folder.get(), &folder_status) != 0 || !S_ISDIR(folder_status.st_mode) ||
      (folder_status.st_mode & 077) != 0) {
    return fail(PlatformErrorCode::InvalidPath, "startup helper exchange folder is not private");
  }
  const fs::path request_name = arguments.request.filename();
  struct stat named {};
  if (::fstatat(folder.get(), request_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(error::platform_error_from_errno("inspect startup helper request", errno));
  }
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1 || named.st_uid != folder_status.st_uid ||
      static_cast<std::uint64_t>(named.st_size) > el::kStartupDocumentLimit) {
    return fail(PlatformErrorCode::InvalidData, "startup helper request file is invalid");
  }
  host::UniqueDescriptor opened(::openat(folder.get(), request_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!opened) return std::unexpected(error::platform_error_from_errno("open startup helper message", errno));
  struct stat held {};
  if (::fstat(opened.get(), &held) != 0) {
    return std::unexpected(error::platform_error_from_errno("inspect startup helper message", errno));
  }
  // What was opened must be what was inspected.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || held.st_nlink != 1) {
    return fail(PlatformErrorCode::InvalidData, "startup helper request file is invalid");
  }
  auto bytes = read_opened_message(opened.get());
  if (!bytes) return std::unexpected(bytes.error());
  if (!same_text(el::rendering_digest(*bytes), arguments.digest)) {
    return fail(PlatformErrorCode::InvalidData, "startup helper request integrity check failed");
  }
  auto request = el::accept_startup_helper_request(*bytes);
  if (!request) return std::unexpected(request.error());
  const auto expected = startup_helper_message_paths(folder_path, request->nonce);
  if (expected.request != arguments.request || expected.response != arguments.response) {
    return fail(PlatformErrorCode::InvalidPath, "startup helper message names do not match the request nonce");
  }
  const auto results = apply(request->items);
  if (results.size() != request->items.size()) {
    return fail(PlatformErrorCode::InvalidData, "startup helper platform batch result count is invalid");
  }
  el::StartupHelperResponse response{std::string(el::kStartupProtocol), request->nonce, {}};
  for (const auto& result : results) {
    if (!result) {
      response.items.push_back(el::startup_failure_item(result.error()));
      continue;
    }
    el::StartupHelperResponseItem item;
    item.outcome = el::StartupWireOutcome{wire_configured(result->previous_state),
                                          wire_configured(result->configured_state), result->verified};
    response.items.push_back(std::move(item));
  }
  auto text = el::serialize_startup_helper_response(response);
  if (!text) return std::unexpected(text.error());
  if (text->size() > el::kStartupDocumentLimit) {
    return fail(PlatformErrorCode::InvalidData, "serialize startup helper response failed");
  }
  const auto signature = startup_response_signature(key, *text);
  if (!signature) return fail(PlatformErrorCode::InvalidData, "startup helper key is invalid");
  // The signature first: once the response exists, its signature does too.
  const uid_t owner = folder_status.st_uid;
  if (auto written = write_new_file_at(folder.get(), expected.signature.filename(), *signature, owner,
                                       "create startup helper response", "persist startup helper response");
      !written) {
    return written;
  }
  return write_new_file_at(folder.get(), expected.response.filename(), *text, owner, "create startup helper response",
                           "persist startup helper response");
}

}  // namespace quillmere::platform::windows::startup
