#include "platform/windows/startup/registry_run_items.h"

#include "platform/error/io_error.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/startup/startup_helpers.h"

namespace quillmere::platform::windows::startup {
namespace {

using api::RegistryRoot;
using api::RegistryView;
namespace access = api::registry_access;

constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kRunOnce = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr std::string_view kPolicyRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run";

constexpr RegistryRunLocation location(std::string_view hive_label, std::string_view view_label, RegistryRoot hive,
                                       RegistryView view, std::string_view key,
                                       std::optional<std::string_view> approval, StartupScope scope,
                                       StartupControlCapability capability) {
  return RegistryRunLocation{hive_label, view_label, hive, key, view, approval, scope, capability};
}

std::optional<std::string> approval_key_path(const RegistryRunLocation& location) {
  if (!location.approval_value_name) return std::nullopt;
  return std::string(kStartupApprovedKey) + "\\" + std::string(*location.approval_value_name);
}

std::optional<StartupCoverageReason> reason_for_open_failure(api::WinStatus status) {
  if (status == api::win_status::kFileNotFound || status == api::win_status::kPathNotFound) return std::nullopt;
  if (status == api::win_status::kAccessDenied) return StartupCoverageReason::accessDenied;
  return StartupCoverageReason::invalidData;
}

}  // namespace

const std::array<RegistryRunLocation, 9>& registry_run_locations() {
  using C = StartupControlCapability;
  static constexpr std::array<RegistryRunLocation, 9> kLocations{
      location("hkcu", "64", RegistryRoot::CurrentUser, RegistryView::Key64, kRun, "Run", StartupScope::currentUser,
               C::toggleable),
      location("hkcu", "64", RegistryRoot::CurrentUser, RegistryView::Key64, kRunOnce, std::nullopt,
               StartupScope::currentUser, C::removeOnly),
      location("hkcu", "64", RegistryRoot::CurrentUser, RegistryView::Key64, kPolicyRun, std::nullopt,
               StartupScope::currentUser, C::policyManaged),
      location("hklm", "64", RegistryRoot::LocalMachine, RegistryView::Key64, kRun, "Run", StartupScope::machine,
               C::elevationRequired),
      location("hklm", "64", RegistryRoot::LocalMachine, RegistryView::Key64, kRunOnce, std::nullopt,
               StartupScope::machine, C::removeOnly),
      location("hklm", "64", RegistryRoot::LocalMachine, RegistryView::Key64, kPolicyRun, std::nullopt,
               StartupScope::machine, C::policyManaged),
      location("hklm", "32", RegistryRoot::LocalMachine, RegistryView::Key32, kRun, "Run32", StartupScope::machine,
               C::elevationRequired),
      location("hklm", "32", RegistryRoot::LocalMachine, RegistryView::Key32, kRunOnce, std::nullopt,
               StartupScope::machine, C::removeOnly),
      location("hklm", "32", RegistryRoot::LocalMachine, RegistryView::Key32, kPolicyRun, std::nullopt,
               StartupScope::machine, C::policyManaged),
  };
  return kLocations;
}

StartupConfiguredState decode_startup_approval_bytes(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return StartupConfiguredState::enabled;
  if (bytes->empty()) return StartupConfiguredState::unknown;
  switch ((*bytes)[0]) {
    case 2:
    case 6:
      return StartupConfiguredState::enabled;
    case 3:
    case 7:
      return StartupConfiguredState::disabled;
    default:
      return StartupConfiguredState::unknown;
  }
}

StartupConfiguredState decode_startup_approval_state(api::RegistryKey* approval_key, std::string_view value_name) {
  if (approval_key == nullptr) return StartupConfiguredState::enabled;
  auto value = approval_key->query_value(value_name);
  if (!value) return StartupConfiguredState::enabled;
  return decode_startup_approval_bytes(std::move(value->data));
}

std::expected<std::vector<std::uint8_t>, error::PlatformError> startup_approval_state_bytes(
    const std::optional<std::vector<std::uint8_t>>& existing, StartupDesiredState desired) {
  using error::PlatformErrorCode;
  if (desired == StartupDesiredState::removed) {
    return std::unexpected(error::make_platform_error(PlatformErrorCode::Unsupported,
                                                      "removed startup items do not use approval state bytes"));
  }
  std::vector<std::uint8_t> bytes(12, 0);
  if (existing) {
    if (existing->size() < 12) {
      return std::unexpected(error::make_platform_error(PlatformErrorCode::InvalidData,
                                                        "startup approval state has an unsupported format"));
    }
    bytes = *existing;
  }
  const std::uint8_t family = (bytes[0] == 6 || bytes[0] == 7) ? 4 : 0;
  bytes[0] = static_cast<std::uint8_t>(family + (desired == StartupDesiredState::enabled ? 2 : 3));
  return bytes;
}

std::optional<std::string> startup_registry_value_text(const api::RegistryValue& value) {
  using T = api::RegistryValueType;
  if (value.type != T::String && value.type != T::ExpandString && value.type != T::MultiString) return std::nullopt;
  auto text = api::decode_registry_utf16(value.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value.type == T::MultiString) {
    for (auto& c : text) {
      if (c == '\0') c = '\n';
    }
  }
  return text;
}

PlatformStartupItem build_registry_run_item(const api::WindowsApi& windows, const RegistryRunLocation& location,
                                            std::string_view value_name, std::string_view value_text,
                                            api::RegistryKey* approval_key) {
  PlatformStartupItem item;
  item.source_kind = StartupSourceKind::registryRun;
  item.scope = location.scope;
  item.provider_item_id = "registry:" + std::string(location.hive_label) + ":" + std::string(location.view_label) +
                          ":" + path::unicode_lower(location.key_path) + ":" + path::unicode_lower(value_name);
  item.triggers = {StartupTrigger::userLogon};
  item.control_capability = location.control_capability;
  item.runtime_state = StartupRuntimeState::unknown;

  const auto tokens = split_windows_command_line(value_text);
  std::optional<std::string> target_path;
  if (tokens.empty()) {
    item.diagnostics = {StartupDiagnosticCode::invalidData};
  } else {
    target_path = expand_percent_environment_variables(windows, tokens.front());
    const auto kind = classify_startup_target_kind(target_path);
    const bool absolute = path::WindowsPath(*target_path).is_absolute();
    if (absolute && (kind == StartupTargetKind::executable || kind == StartupTargetKind::script) &&
        probe_target_presence(windows, *target_path) == TargetPresence::missing) {
      item.diagnostics = {StartupDiagnosticCode::missingTarget};
    }
    item.target.arguments.assign(tokens.begin() + 1, tokens.end());
  }
  item.configured_state = decode_startup_approval_state(approval_key, value_name);

  std::optional<ExecutableVersionMetadata> metadata;
  if (target_path) {
    item.target.path = target_path;
    item.target.kind = classify_startup_target_kind(target_path);
    item.target.executable_name = windows_path_file_name(*target_path);
    if (!item.target.executable_name) item.target.executable_name = windows_path_file_name(tokens.front());
    const auto normalized = path::normalize_windows_path(*target_path);
    item.target.identity_key = "path:" + normalized;
    item.identity.owner_key = item.target.identity_key;
    metadata = read_executable_version_metadata(windows, *target_path);
    if (windows_path_metadata_readable(windows, *target_path)) item.identity.icon_path = target_path;
    item.identity.confidence = StartupIdentityConfidence::strong;
    item.trust = verify_executable_trust(windows, target_path, normalized.starts_with("c:\\windows\\"));
    item.modified_at_ms = path_modified_unix_millis(windows, *target_path);
  } else {
    item.target.kind = StartupTargetKind::unknown;
    item.target.identity_key = "path:" + path::unicode_lower(trim_unicode_white_space(value_text));
    item.identity.confidence = StartupIdentityConfidence::unresolved;
    item.trust = verify_executable_trust(windows, std::nullopt, false);
  }

  const bool named = !is_blank(value_name);
  if (named) {
    item.display_name = std::string(value_name);
  } else if (item.target.executable_name) {
    item.display_name = *item.target.executable_name;
  } else {
    item.display_name = "Unnamed startup item";
  }
  if (metadata && metadata->product_name) {
    item.identity.owner_name = metadata->product_name;
  } else if (named) {
    item.identity.owner_name = std::string(value_name);
  }
  if (metadata) {
    item.identity.publisher = metadata->company_name;
    item.identity.summary = metadata->file_description;
    item.identity.version = metadata->product_version;
  }
  item.identity.summary_source =
      item.identity.summary ? StartupSummarySource::versionInfo : StartupSummarySource::sourceLabel;
  return item;
}

PlatformStartupSourceScan list_registry_run_items(const api::WindowsApi& windows,
                                                  const CancellationCheck& is_cancelled) {
  SourceScanInProgress scan(windows, kRegistryRunSourceId, true);
  std::optional<StartupCoverageReason> reason;
  auto finish = [&](StartupCoverageStatus status) { return scan.finish(status, reason); };
  auto note = [&](StartupCoverageReason found) {
    if (!reason) reason = found;
  };

  auto* registry = windows.registry;
  for (const auto& location : registry_run_locations()) {
    if (is_cancelled && is_cancelled()) {
      reason = StartupCoverageReason::cancelled;
      return finish(StartupCoverageStatus::cancelled);
    }
    if (registry == nullptr) {
      note(StartupCoverageReason::apiUnavailable);
      break;
    }
    auto run_key = registry->open_key(location.hive, location.key_path, {access::kRead, location.view_flag});
    if (!run_key) {
      if (const auto failure = reason_for_open_failure(run_key.error())) note(*failure);
      continue;
    }
    api::RegistryKeyPtr approval_key;
    if (const auto approval_path = approval_key_path(location)) {
      if (auto opened = registry->open_key(location.hive, *approval_path, {access::kRead, location.view_flag})) {
        approval_key = std::move(*opened);
      }
    }
    for (std::uint32_t index = 0;; ++index) {
      auto value = (*run_key)->enum_value(index);
      if (!value) {
        if (value.error() != api::win_status::kNoMoreItems) note(StartupCoverageReason::invalidData);
        break;
      }
      if (static_cast<std::uint32_t>(value->type) >= 12) {
        note(StartupCoverageReason::invalidData);
        break;
      }
      const auto text = startup_registry_value_text(*value);
      if (!text) continue;
      scan.items().push_back(build_registry_run_item(windows, location, value->name, *text, approval_key.get()));
    }
  }
  return finish(reason ? StartupCoverageStatus::partial : StartupCoverageStatus::complete);
}

}  // namespace quillmere::platform::windows::startup

namespace quillmere::platform::windows::startup {
namespace {

using error::MutationState;
using error::PlatformErrorCode;

std::unexpected<error::PlatformError> refuse(PlatformErrorCode code, std::string diagnostic,
                                             MutationState state = MutationState::NotAttempted) {
  return std::unexpected(error::make_platform_error(code, std::move(diagnostic), state));
}

struct FoundRunValue {
  const RegistryRunLocation* location = nullptr;
  std::string value_name;
  PlatformStartupItem item;
};

}  // namespace

error::PlatformError startup_windows_failure(std::string_view label, api::WinStatus status,
                                             error::MutationState state) {
  auto failure = error::platform_error_from_io(
      label, error::IoError{error::io_error_kind_from_windows_code(status), static_cast<std::int64_t>(status),
                            "Windows status " + std::to_string(status)});
  failure.mutation_state = state;
  return failure;
}

StartupChangeResult change_registry_run_item(const api::WindowsApi& windows,
                                             const PlatformStartupChangeRequest& request) {
  auto* registry = windows.registry;
  if (registry == nullptr) return refuse(PlatformErrorCode::Unsupported, "the registry is not available");

  std::optional<FoundRunValue> found;
  for (const auto& location : registry_run_locations()) {
    auto run_key = registry->open_key(location.hive, location.key_path, {access::kRead, location.view_flag});
    if (!run_key) {
      if (run_key.error() == api::win_status::kFileNotFound || run_key.error() == api::win_status::kPathNotFound) {
        continue;
      }
      return std::unexpected(
          startup_windows_failure("read registry startup item", run_key.error(), MutationState::NotAttempted));
    }
    api::RegistryKeyPtr approval_key;
    if (const auto approval_path = approval_key_path(location)) {
      if (auto opened = registry->open_key(location.hive, *approval_path, {access::kRead, location.view_flag})) {
        approval_key = std::move(*opened);
      }
    }
    for (std::uint32_t index = 0;; ++index) {
      auto value = (*run_key)->enum_value(index);
      if (!value) {
        if (value.error() == api::win_status::kNoMoreItems) break;
        return std::unexpected(
            startup_windows_failure("enumerate registry startup item", value.error(), MutationState::NotAttempted));
      }
      const auto text = startup_registry_value_text(*value);
      if (!text) continue;
      auto item = build_registry_run_item(windows, location, value->name, *text, approval_key.get());
      if (item.provider_item_id == request.provider_item_id) {
        found = FoundRunValue{&location, value->name, std::move(item)};
        break;
      }
    }
    if (found) break;
  }
  if (!found) return refuse(PlatformErrorCode::ItemChanged, "registry startup item no longer exists");
  if (!startup_items_equal(found->item, request.item)) {
    return refuse(PlatformErrorCode::ItemChanged, "registry startup item changed after preflight");
  }
  const auto& location = *found->location;
  const auto& fresh = found->item;
  const auto previous = fresh.configured_state;
  using C = StartupControlCapability;

  if (request.desired_state == StartupDesiredState::removed) {
    if (fresh.control_capability != C::toggleable && fresh.control_capability != C::elevationRequired &&
        fresh.control_capability != C::removeOnly) {
      return refuse(PlatformErrorCode::ItemChanged, "registry startup item is no longer removable");
    }
    auto run_key =
        registry->open_key(location.hive, location.key_path, {access::kRead | access::kSetValue, location.view_flag});
    if (!run_key) {
      return std::unexpected(startup_windows_failure("open registry startup item for removal", run_key.error(),
                                                     MutationState::NotAttempted));
    }
    // One value written or deleted either happens whole or not at all: a refused write changed nothing.
    if (const auto status = (*run_key)->delete_value(found->value_name); status != api::win_status::kSuccess) {
      return std::unexpected(
          startup_windows_failure("remove registry startup item", status, MutationState::NotAttempted));
    }
    if (const auto approval_path = approval_key_path(location)) {
      if (auto approval = registry->open_key(location.hive, *approval_path, {access::kSetValue, location.view_flag})) {
        (void)(*approval)->delete_value(found->value_name);
      }
    }
    const auto again = (*run_key)->query_value(found->value_name);
    const bool gone = !again && again.error() == api::win_status::kFileNotFound;
    return PlatformStartupChangeOutcome{previous, StartupConfiguredState::notApplicable, gone};
  }

  if (fresh.control_capability != C::toggleable && fresh.control_capability != C::elevationRequired) {
    return refuse(PlatformErrorCode::Unsupported, "registry startup item is not toggleable");
  }
  const auto approval_path = approval_key_path(location);
  if (!approval_path)
    return refuse(PlatformErrorCode::Unsupported, "registry startup item has no compatible state store");
  auto approval =
      registry->create_key(location.hive, *approval_path, {access::kRead | access::kSetValue, location.view_flag});
  if (!approval) {
    return std::unexpected(
        startup_windows_failure("open startup approval state", approval.error(), MutationState::NotAttempted));
  }
  std::optional<std::vector<std::uint8_t>> existing;
  if (auto value = (*approval)->query_value(found->value_name)) {
    if (value->type != api::RegistryValueType::Binary) {
      return refuse(PlatformErrorCode::InvalidData, "startup approval state has an unsupported registry type");
    }
    existing = std::move(value->data);
  }
  if (request.desired_state == StartupDesiredState::disabled) {
    if (previous != StartupConfiguredState::disabled) {
      auto bytes = startup_approval_state_bytes(existing, StartupDesiredState::disabled);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (const auto status = (*approval)->set_value(found->value_name, api::RegistryValueType::Binary, *bytes);
          status != api::win_status::kSuccess) {
        return std::unexpected(
            startup_windows_failure("write startup approval state", status, MutationState::NotAttempted));
      }
    }
  } else if (previous != StartupConfiguredState::enabled) {
    const auto status = (*approval)->delete_value(found->value_name);
    if (status != api::win_status::kSuccess && status != api::win_status::kFileNotFound) {
      return std::unexpected(
          startup_windows_failure("remove startup approval state", status, MutationState::NotAttempted));
    }
  }

  // From here on the approval state may have been written: a failure says so.
  auto reopened = registry->open_key(location.hive, location.key_path, {access::kRead, location.view_flag});
  if (!reopened) {
    return std::unexpected(
        startup_windows_failure("reopen registry startup item", reopened.error(), MutationState::MayHaveChanged));
  }
  const auto value = (*reopened)->query_value(found->value_name);
  const auto text = value ? startup_registry_value_text(*value) : std::nullopt;
  if (!text) {
    return refuse(PlatformErrorCode::ItemChanged, "registry startup item disappeared", MutationState::MayHaveChanged);
  }
  const auto rebuilt = build_registry_run_item(windows, location, found->value_name, *text, approval->get());
  const auto wanted = request.desired_state == StartupDesiredState::disabled ? StartupConfiguredState::disabled
                                                                             : StartupConfiguredState::enabled;
  return PlatformStartupChangeOutcome{previous, rebuilt.configured_state, rebuilt.configured_state == wanted};
}

}  // namespace quillmere::platform::windows::startup
