#include "platform/windows/uninstall/registration_removal.h"

#include <algorithm>
#include <array>
#include <memory>
#include <ranges>

#include "base/log/log.h"
#include "base/text/decimal.h"
#include "base/text/hex.h"
#include "base/text/utf8_text.h"
#include "blake3.h"
#include "platform/elevation/diagnostic_rendering.h"
#include "platform/elevation/exchange_folder.h"
#include "platform/elevation/helper_run.h"
#include "platform/elevation/session_client.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/uninstall/registered_command.h"

namespace quillmere::platform::windows::uninstall {
namespace {

namespace reg = api;
using Stage = RegistrationRemovalStage;
using error::MutationState;
using error::PlatformErrorCode;

constexpr std::string_view kLog = "quillmere_platform::windows::registration_removal";
constexpr std::string_view kIdPrefix = "application-";
constexpr std::array<std::string_view, 6> kUninstallPath = {"Software", "Microsoft", "Windows", "CurrentVersion",
                                                            "Uninstall"};
constexpr std::uint32_t kIoCode = 31;

struct Scope {
  reg::RegistryRoot root;
  bool machine;
};
constexpr std::array<Scope, 2> kScopes = {Scope{reg::RegistryRoot::CurrentUser, false},
                                          Scope{reg::RegistryRoot::LocalMachine, true}};
constexpr std::array<reg::RegistryView, 2> kViews = {reg::RegistryView::Key64, reg::RegistryView::Key32};

std::unexpected<RegistrationRemovalFailure> failed(Stage stage, std::uint32_t code) {
  return std::unexpected(RegistrationRemovalFailure{stage, code});
}

// The request is the id and the digest on a line each; the answer the helper's
// exit code in decimal. Either fits well within this limit.
constexpr elevation::HelperExchangeKind kAnswerExchange{"application record helper", "quillmere-application-record-",
                                                        128};

// What the caller leaves for one removal. The helper derives it from its own
// arguments, so it answers only a request for the removal it was started for.
std::string answer_request_text(std::string_view application_id, std::string_view sources_digest) {
  return std::string(application_id) + "\n" + std::string(sources_digest) + "\n";
}

// The folder is new for each removal, so the digest's first half names its files well enough.
std::string_view answer_nonce(std::string_view sources_digest) { return sources_digest.substr(0, 32); }

struct RegistrationSource {
  std::string key_name;
  bool machine = false;
  reg::RegistryView view = reg::RegistryView::Key64;
  std::shared_ptr<reg::RegistryKey> uninstall_key;
  std::string fingerprint;
  std::vector<std::string> child_keys;
};

reg::RegistryOpenOptions read_options(reg::RegistryView view, reg::RegistryTransaction* transaction) {
  return {.access = reg::registry_access::kRead, .view = view, .open_link = true, .transaction = transaction};
}

// Opens the key itself, never what a link key points to, and refuses link keys.
reg::WinResult<reg::RegistryKeyPtr> accept_unless_link(reg::WinResult<reg::RegistryKeyPtr> opened) {
  if (!opened) return opened;
  const auto link = (*opened)->query_value("SymbolicLinkValue");
  if (link) {
    if (link->type == reg::RegistryValueType::Link) return std::unexpected(reg::win_status::kNotSupported);
    return opened;
  }
  if (link.error() == reg::win_status::kFileNotFound) return opened;
  return std::unexpected(link.error());
}

reg::WinResult<reg::RegistryKeyPtr> open_without_link(reg::RegistryKey& parent, std::string_view name,
                                                      reg::RegistryView view, reg::RegistryTransaction* transaction) {
  return accept_unless_link(parent.open_subkey(name, read_options(view, transaction)));
}

// The Uninstall key of one hive and view; nothing when the path does not exist there.
std::expected<std::optional<reg::RegistryKeyPtr>, RegistrationRemovalFailure> open_uninstall_root_key(
    reg::Registry& registry, const Scope& scope, reg::RegistryView view, reg::RegistryTransaction* transaction,
    Stage stage) {
  auto key = accept_unless_link(registry.open_key(scope.root, kUninstallPath[0], read_options(view, transaction)));
  for (std::size_t i = 1; key && i < kUninstallPath.size(); ++i) {
    key = open_without_link(**key, kUninstallPath[i], view, transaction);
  }
  if (key) return std::optional<reg::RegistryKeyPtr>(std::move(*key));
  if (key.error() == reg::win_status::kFileNotFound) return std::optional<reg::RegistryKeyPtr>();
  return failed(stage, key.error());
}

template <typename Each>
std::expected<void, reg::WinStatus> for_each_subkey(reg::RegistryKey& key, Each&& each) {
  for (std::uint32_t index = 0;; ++index) {
    auto name = key.enum_key(index);
    if (!name) {
      if (name.error() == reg::win_status::kNoMoreItems) return {};
      return std::unexpected(name.error());
    }
    if (auto handled = each(*name); !handled) return handled;
  }
}

void feed_u32(blake3_hasher& hasher, std::uint32_t value) {
  const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                             static_cast<std::uint8_t>(value >> 16),
                                             static_cast<std::uint8_t>(value >> 24)};
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
}

std::string finish_hex(blake3_hasher& hasher) {
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return base::text::lower_hex(digest);
}

// Walks the source's key tree depth first, smallest names first, fingerprinting
// each key's path, time and counts.
RegistrationRemoval walk_source(reg::RegistryKeyPtr source_key, reg::RegistryView view,
                                reg::RegistryTransaction* transaction, RegistrationSource& source) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::vector<std::pair<std::string, reg::RegistryKeyPtr>> stack;
  stack.emplace_back("", std::move(source_key));
  while (!stack.empty()) {
    auto [path, key] = std::move(stack.back());
    stack.pop_back();
    const auto info = key->query_info();
    if (!info) return failed(Stage::Inspect, info.error());
    const std::uint64_t length = path.size();
    feed_u32(hasher, static_cast<std::uint32_t>(length));
    feed_u32(hasher, static_cast<std::uint32_t>(length >> 32));
    blake3_hasher_update(&hasher, path.data(), path.size());
    feed_u32(hasher, static_cast<std::uint32_t>(info->last_write_time));
    feed_u32(hasher, static_cast<std::uint32_t>(info->last_write_time >> 32));
    feed_u32(hasher, info->value_count);
    feed_u32(hasher, info->subkey_count);
    std::vector<std::string> names;
    if (auto listed = for_each_subkey(*key,
                                      [&](std::string& name) -> std::expected<void, reg::WinStatus> {
                                        names.push_back(std::move(name));
                                        return {};
                                      });
        !listed) {
      return failed(Stage::Inspect, listed.error());
    }
    std::ranges::sort(names);
    std::vector<std::pair<std::string, reg::RegistryKeyPtr>> children;
    for (const auto& name : names) {
      auto child = open_without_link(*key, name, view, transaction);
      if (!child) return failed(Stage::Inspect, child.error());
      children.emplace_back(path.empty() ? name : path + "\\" + name, std::move(*child));
    }
    // Pushed largest first, so the smallest name is taken next.
    for (auto& child : children | std::views::reverse) stack.push_back(std::move(child));
    if (!path.empty()) source.child_keys.push_back(path);
  }
  source.fingerprint = finish_hex(hasher);
  return {};
}

std::expected<std::vector<RegistrationSource>, RegistrationRemovalFailure> resolve_registration_sources(
    reg::Registry& registry, std::string_view application_id, reg::RegistryTransaction* transaction) {
  std::vector<RegistrationSource> sources;
  for (const Scope& scope : kScopes) {
    for (const reg::RegistryView view : kViews) {
      auto root = open_uninstall_root_key(registry, scope, view, transaction, Stage::Locate);
      if (!root) return std::unexpected(root.error());
      if (!*root) continue;
      std::shared_ptr<reg::RegistryKey> uninstall_key = std::move(**root);
      std::vector<std::string> matching;
      if (auto listed = for_each_subkey(*uninstall_key,
                                        [&](std::string& name) -> std::expected<void, reg::WinStatus> {
                                          if (windows_registry_application_id(name, scope.machine) == application_id)
                                            matching.push_back(std::move(name));
                                          return {};
                                        });
          !listed) {
        return failed(Stage::Locate, listed.error());
      }
      for (auto& name : matching) {
        auto key = open_without_link(*uninstall_key, name, view, transaction);
        if (!key) return failed(Stage::Inspect, key.error());
        RegistrationSource source{std::move(name), scope.machine, view, uninstall_key, {}, {}};
        if (auto walked = walk_source(std::move(*key), view, transaction, source); !walked) {
          return std::unexpected(walked.error());
        }
        sources.push_back(std::move(source));
      }
    }
  }
  return sources;
}

std::string digest_registration_sources(const std::vector<RegistrationSource>& sources) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (const auto& source : sources) {
    feed_u32(hasher, static_cast<std::uint32_t>(source.view));
    blake3_hasher_update(&hasher, source.fingerprint.data(), source.fingerprint.size());
  }
  return finish_hex(hasher);
}

std::expected<std::unique_ptr<reg::RegistryTransaction>, RegistrationRemovalFailure> begin_transaction(
    reg::Registry& registry) {
  auto transaction = registry.create_transaction();
  if (!transaction) return failed(Stage::Locate, transaction.error());
  return std::move(*transaction);
}

std::expected<reg::Registry*, RegistrationRemovalFailure> machine_registry(const reg::WindowsApi& windows) {
  reg::Registry* registry = windows.registry;
  if (registry == nullptr) return failed(Stage::Locate, reg::win_status::kNotSupported);
  return registry;
}

bool is_gone(reg::WinStatus status) {
  return status == reg::win_status::kFileNotFound || status == reg::win_status::kKeyDeleted;
}

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string_view registration_removal_stage_name(RegistrationRemovalStage stage) noexcept {
  switch (stage) {
    case Stage::Arguments:
      return "Arguments";
    case Stage::Locate:
      return "Locate";
    case Stage::Inspect:
      return "Inspect";
    case Stage::Delete:
      return "Delete";
    case Stage::Commit:
      return "Commit";
    case Stage::Verify:
      return "Verify";
    case Stage::Elevate:
      return "Elevate";
    case Stage::Snapshot:
      return "Snapshot";
    case Stage::Scope:
      return "Scope";
  }
  return "Elevate";
}

bool is_application_id(std::string_view text) noexcept {
  return text.size() == kIdPrefix.size() + 24 && text.starts_with(kIdPrefix) &&
         std::ranges::all_of(text.substr(kIdPrefix.size()), is_hex_digit);
}

std::string_view registration_removal_reason(const RegistrationRemovalFailure& failure) noexcept {
  if (failure.code == reg::win_status::kCancelled) return "user_cancelled";
  if (failure.code == reg::win_status::kAccessDenied) return "access_denied";
  switch (failure.stage) {
    case Stage::Arguments:
      return "invalid_arguments";
    case Stage::Inspect:
      if (failure.code == reg::win_status::kNotSupported) return "registry_link";
      break;
    case Stage::Verify:
      if (failure.code == kRegistrationChangedCode) return "record_still_present";
      break;
    case Stage::Elevate:
      return "helper_unavailable_or_result_lost";
    case Stage::Snapshot:
      if (failure.code == kRegistrationChangedCode) return "record_changed";
      break;
    case Stage::Scope:
      return "helper_scope_mismatch";
    default:
      break;
  }
  return "native_operation_failed";
}

error::PlatformError registration_removal_error(const RegistrationRemovalFailure& failure) {
  PlatformErrorCode code = PlatformErrorCode::OperationFailed;
  switch (failure.code) {
    case 2:
    case 1018:
    case kRegistrationChangedCode:
      code = PlatformErrorCode::ItemChanged;
      break;
    case 5:
      code = PlatformErrorCode::AccessDenied;
      break;
    case 50:
      code = PlatformErrorCode::Unsupported;
      break;
    case 1223:
      code = PlatformErrorCode::UserCancelled;
      break;
    default:
      break;
  }
  // A declined prompt started nothing; a helper that was started may have run.
  const bool after_change = failure.stage == Stage::Verify || failure.stage == Stage::Elevate;
  const bool declined = failure.code == reg::win_status::kCancelled && !failure.helper_started;
  return error::make_platform_error(
      code,
      "application record removal failed stage=" + std::string(registration_removal_stage_name(failure.stage)) +
          " reason=" + std::string(registration_removal_reason(failure)) +
          " native_code=" + std::to_string(failure.code),
      after_change && !declined ? MutationState::MayHaveChanged : MutationState::NotAttempted);
}

std::uint32_t application_record_helper_exit_code(const RegistrationRemovalFailure& failure) noexcept {
  return static_cast<std::uint32_t>(failure.stage) * 65'536u + failure.code % 65'536u;
}

RegistrationRemoval verify_application_registration_absent(const api::WindowsApi& windows,
                                                           std::string_view application_id) {
  auto registry = machine_registry(windows);
  if (!registry) return failed(Stage::Verify, registry.error().code);
  auto transaction = (*registry)->create_transaction();
  if (!transaction) return failed(Stage::Verify, transaction.error());
  for (const Scope& scope : kScopes) {
    for (const reg::RegistryView view : kViews) {
      auto root = open_uninstall_root_key(**registry, scope, view, transaction->get(), Stage::Verify);
      if (!root) return std::unexpected(root.error());
      if (!*root) continue;
      bool present = false;
      auto listed = for_each_subkey(***root, [&](std::string& name) -> std::expected<void, reg::WinStatus> {
        present = present || windows_registry_application_id(name, scope.machine) == application_id;
        return {};
      });
      if (!listed) return failed(Stage::Verify, listed.error());
      if (present) return failed(Stage::Verify, kRegistrationChangedCode);
    }
  }
  return {};
}

RegistrationRemoval remove_application_registration_keys(const api::WindowsApi& windows,
                                                         std::string_view application_id,
                                                         std::string_view expected_digest, bool machine_only) {
  auto registry = machine_registry(windows);
  if (!registry) return std::unexpected(registry.error());
  auto transaction = begin_transaction(**registry);
  if (!transaction) return std::unexpected(transaction.error());
  auto sources = resolve_registration_sources(**registry, application_id, transaction->get());
  if (!sources) return std::unexpected(sources.error());
  if (sources->empty()) return {};
  if (machine_only && std::ranges::any_of(*sources, [](const auto& s) { return !s.machine; })) {
    return failed(Stage::Scope, kRegistrationChangedCode);
  }
  if (digest_registration_sources(*sources) != expected_digest)
    return failed(Stage::Snapshot, kRegistrationChangedCode);
  for (const auto& source : *sources) {
    auto key = open_without_link(*source.uninstall_key, source.key_name, source.view, transaction->get());
    if (!key) {
      // Both views can show one key: the second finds it deleted already.
      if (is_gone(key.error())) continue;
      return failed(Stage::Delete, key.error());
    }
    // Every key goes before its parent.
    for (const auto& child : source.child_keys | std::views::reverse) {
      if (const auto status = (*key)->delete_subkey(child, source.view); status != reg::win_status::kSuccess) {
        return failed(Stage::Delete, status);
      }
    }
    key->reset();
    const auto status = source.uninstall_key->delete_subkey(source.key_name, source.view);
    if (status != reg::win_status::kSuccess && !is_gone(status)) return failed(Stage::Delete, status);
  }
  if (const auto status = (*transaction)->commit(); status != reg::win_status::kSuccess) {
    return failed(Stage::Commit, status);
  }
  transaction->reset();
  if (auto verified = verify_application_registration_absent(windows, application_id); !verified) return verified;
  base::log::info(kLog, "windows_application_record_removed",
                  {{"application_id", application_id}, {"verified", true}, {"files_deleted", 0}});
  return {};
}

RegistrationRemoval request_elevated_registration_removal(const elevation::HelperLaunch& launch,
                                                          std::string_view application_id,
                                                          std::string_view sources_digest, const std::stop_token& stop,
                                                          std::chrono::milliseconds limit) {
  namespace el = elevation;
  const auto given_up = [](std::uint32_t code) { return RegistrationRemovalFailure{Stage::Elevate, code, true}; };
  auto batch =
      el::HelperExchangeBatch::create(kAnswerExchange, el::user_runtime_folder(), answer_nonce(sources_digest));
  auto key = el::make_session_token();
  // Without its request and key no helper is asked for: the removal cannot go on.
  if (!batch || !key || !batch->write_request(answer_request_text(application_id, sources_digest))) {
    return failed(Stage::Elevate, kIoCode);
  }
  const auto& paths = batch->paths();
  return el::run_elevated_helper<void, RegistrationRemovalFailure>(
      launch, {el::RegistrationRemovalLaunch{std::string(application_id), std::string(sources_digest),
                                             el::HelperPath{paths.request}, el::HelperPath{paths.response}, *key},
               [](const el::ElevatedLaunchError& failure) {
                 return RegistrationRemovalFailure{Stage::Elevate, failure.native_code};
               },
               [&](el::ElevatedHelperProcess& helper) -> RegistrationRemoval {
                 switch (el::wait_for_helper_end(helper, limit, stop)) {
                   case el::HelperEnd::ended:
                     break;
                   // The helper may still finish later; the removal reports that it may have changed the registry.
                   case el::HelperEnd::cancelled:
                     return std::unexpected(given_up(reg::win_status::kCancelled));
                   case el::HelperEnd::timed_out:
                     return std::unexpected(given_up(kRegistrationTimeoutCode));
                   case el::HelperEnd::failed:
                     return std::unexpected(given_up(kIoCode));
                 }
                 // It has ended: the answer is there now or never.
                 const auto answer = batch->await_signed_response(helper, limit, *key);
                 const auto code = answer ? base::text::parse_unsigned_decimal<std::uint32_t>(*answer) : std::nullopt;
                 // A lost or forged answer tells nothing of what the helper did.
                 if (!code || answer->starts_with('+')) return std::unexpected(given_up(kIoCode));
                 if (*code == 0) return {};
                 const std::uint32_t stage = *code / 65'536u;
                 return std::unexpected(RegistrationRemovalFailure{
                     stage >= 1 && stage <= 9 ? static_cast<Stage>(stage) : Stage::Elevate, *code % 65'536u, true});
               }});
}

std::optional<ApplicationRecordHelperArguments> parse_application_record_helper_arguments(
    const std::vector<std::string>& arguments) {
  if (arguments.size() != 4 || arguments[1] != kApplicationRecordHelperSwitch) return std::nullopt;
  const std::string& id = arguments[2];
  const std::string& digest = arguments[3];
  if (!base::text::is_valid_utf8(id) || !base::text::is_valid_utf8(digest)) return std::nullopt;
  if (!is_application_id(id) || digest.size() != 64 || !std::ranges::all_of(digest, is_hex_digit)) {
    return std::nullopt;
  }
  return ApplicationRecordHelperArguments{id, digest};
}

std::optional<ApplicationRecordAnswer> receive_application_record_request(
    const ApplicationRecordHelperArguments& arguments, const std::function<std::optional<std::string>()>& read_key) {
  const auto folder = elevation::helper_temporary_folder();
  if (!folder) return std::nullopt;
  auto paths = elevation::helper_exchange_paths(kAnswerExchange, *folder, answer_nonce(arguments.sources_digest));
  auto request = elevation::receive_helper_request(
      kAnswerExchange, paths.request,
      elevation::rendering_digest(answer_request_text(arguments.application_id, arguments.sources_digest)));
  if (!request) return std::nullopt;
  auto key = read_key();
  if (!key) return std::nullopt;
  return ApplicationRecordAnswer{std::move(*request), std::move(paths), std::move(*key)};
}

bool answer_application_record_request(const ApplicationRecordAnswer& answer, std::uint32_t exit_code) {
  return elevation::answer_helper_request(kAnswerExchange, answer.request, answer.paths, answer.key,
                                          std::to_string(exit_code))
      .has_value();
}

ElevatedRegistrationRemoval elevated_registration_removal(elevation::HelperLaunch launch) {
  return [launch = std::move(launch)](std::string_view application_id, std::string_view sources_digest,
                                      const std::stop_token& stop) {
    return request_elevated_registration_removal(launch, application_id, sources_digest, stop,
                                                 kRegistrationHelperWait);
  };
}

std::expected<void, error::PlatformError> remove_application_registration(const api::WindowsApi& windows,
                                                                          std::string_view application_id, bool dry_run,
                                                                          const std::stop_token& stop,
                                                                          const ElevatedRegistrationRemoval& elevated) {
  if (!is_application_id(application_id)) {
    return std::unexpected(error::make_platform_error(PlatformErrorCode::InvalidData, "invalid application record ID"));
  }
  const auto removal = [&]() -> RegistrationRemoval {
    auto registry = machine_registry(windows);
    if (!registry) return std::unexpected(registry.error());
    std::string digest;
    bool machine_only = true;
    {
      auto transaction = begin_transaction(**registry);
      if (!transaction) return std::unexpected(transaction.error());
      auto sources = resolve_registration_sources(**registry, application_id, transaction->get());
      if (!sources) return std::unexpected(sources.error());
      if (sources->empty()) {
        base::log::info(kLog, "windows_application_record_removed",
                        {{"application_id", application_id}, {"already_absent", true}, {"files_deleted", 0}});
        return {};
      }
      std::size_t child_keys = 0;
      for (const auto& source : *sources) child_keys += source.child_keys.size();
      base::log::info(kLog, "windows_application_record_removal_resolved",
                      {{"application_id", application_id}, {"sources", sources->size()}, {"child_keys", child_keys}});
      digest = digest_registration_sources(*sources);
      machine_only = std::ranges::all_of(*sources, [](const auto& s) { return s.machine; });
      // Only read: the transaction ends here without a commit.
    }
    if (dry_run) {
      base::log::info(kLog, "windows_application_record_removal_preview",
                      {{"application_id", application_id}, {"machine", machine_only}});
      return {};
    }
    auto removed = remove_application_registration_keys(windows, application_id, digest, false);
    if (removed || removed.error().code != reg::win_status::kAccessDenied || !machine_only) return removed;
    // Without a helper of the program's the machine keys stay, as when the helper cannot start.
    auto helped = elevated ? elevated(application_id, digest, stop) : failed(Stage::Elevate, elevation::kBrokenPipeCode);
    if (!helped) return helped;
    // The helper answered that it removed them; the application still checks that they are gone.
    auto verified = verify_application_registration_absent(windows, application_id);
    if (!verified) verified.error().helper_started = true;
    return verified;
  }();
  if (removal) return {};
  const auto& failure = removal.error();
  if (failure.code == reg::win_status::kCancelled) {
    base::log::info(kLog, "windows_application_record_removal_cancelled", {{"application_id", application_id}});
  } else {
    base::log::warn(kLog, "windows_application_record_removal_failed",
                    {{"application_id", application_id},
                     {"stage", registration_removal_stage_name(failure.stage)},
                     {"reason", registration_removal_reason(failure)},
                     {"native_code", failure.code}});
  }
  return std::unexpected(registration_removal_error(failure));
}

}  // namespace quillmere::platform::windows::uninstall
