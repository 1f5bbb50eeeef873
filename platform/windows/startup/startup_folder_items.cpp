#include "platform/windows/startup/startup_folder_items.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/error/io_error.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/startup/startup_helpers.h"

namespace quillmere::platform::windows::startup {
namespace {

namespace access = api::registry_access;

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

}  // namespace

const std::array<StartupFolderSource, 2>& startup_folder_sources() {
  static constexpr std::array<StartupFolderSource, 2> kSources{
      StartupFolderSource{kUserStartupFolderSourceId, api::RegistryRoot::CurrentUser, api::KnownFolder::Startup,
                          StartupControlCapability::toggleable, StartupScope::currentUser},
      StartupFolderSource{kCommonStartupFolderSourceId, api::RegistryRoot::LocalMachine,
                          api::KnownFolder::CommonStartup, StartupControlCapability::elevationRequired,
                          StartupScope::allUsers},
  };
  return kSources;
}

bool is_ignored_startup_folder_entry_name(std::string_view windows_path) {
  const auto name = windows_path_file_name(windows_path);
  return name && ascii_lowercase(*name) == "desktop.ini";
}

PlatformStartupItem build_startup_folder_item(const api::WindowsApi& windows, const StartupFolderSource& source,
                                              std::string_view entry_path, api::RegistryKey* approval_key) {
  PlatformStartupItem item;
  item.source_kind = StartupSourceKind::startupFolder;
  item.scope = source.scope;
  item.provider_item_id =
      "startup-folder:" + std::string(source.source_id) + ":" + path::normalize_windows_path(entry_path);
  item.triggers = {StartupTrigger::userLogon};
  item.configuration_path = std::string(entry_path);
  item.control_capability = source.control_capability;
  item.runtime_state = StartupRuntimeState::unknown;

  const auto file_name = windows_path_file_name(entry_path).value_or("Unnamed startup item");
  {
    const auto dot = file_name.rfind('.');
    const std::string stem = (dot == std::string::npos || dot == 0) ? file_name : file_name.substr(0, dot);
    item.display_name = !is_blank(stem) ? stem : (!is_blank(file_name) ? file_name : "Unnamed startup item");
  }

  std::string target_path(entry_path);
  std::optional<std::string> description;
  const auto extension = windows_path_extension(entry_path);
  if (extension && ascii_lowercase(*extension) == "lnk") {
    auto* links = windows.links;
    auto link = links != nullptr ? links->load(entry_path) : std::unexpected(api::hresult::kNoInterface);
    const auto link_path = link ? non_blank(link->target_path()) : std::nullopt;
    if (!link_path) {
      item.diagnostics.push_back(StartupDiagnosticCode::unsupportedFormat);
    } else {
      target_path = *link_path;
      if (const auto arguments = non_blank(link->arguments)) {
        item.target.arguments = split_windows_command_line(*arguments);
      }
      description = non_blank(link->name);
    }
  }
  if (probe_target_presence(windows, target_path) == TargetPresence::missing) {
    item.diagnostics.push_back(StartupDiagnosticCode::missingTarget);
  }
  item.configured_state = decode_startup_approval_state(approval_key, file_name);

  const auto normalized = path::normalize_windows_path(target_path);
  const auto metadata = read_executable_version_metadata(windows, target_path);
  item.target.path = target_path;
  item.target.executable_name = windows_path_file_name(target_path);
  item.target.kind = classify_startup_target_kind(target_path);
  item.target.identity_key = "path:" + normalized;
  item.identity.owner_key = item.target.identity_key;
  item.identity.owner_name = metadata && metadata->product_name ? *metadata->product_name : item.display_name;
  if (metadata) {
    item.identity.publisher = metadata->company_name;
    item.identity.version = metadata->product_version;
  }
  item.identity.summary = description ? description : (metadata ? metadata->file_description : std::nullopt);
  if (!item.identity.summary) {
    item.identity.summary_source = StartupSummarySource::unavailable;
  } else if (metadata && (metadata->product_name || metadata->company_name || metadata->product_version)) {
    item.identity.summary_source = StartupSummarySource::versionInfo;
  } else {
    item.identity.summary_source = StartupSummarySource::sourceLabel;
  }
  if (windows_path_metadata_readable(windows, target_path)) item.identity.icon_path = target_path;
  item.identity.confidence = StartupIdentityConfidence::strong;
  item.trust = verify_executable_trust(windows, target_path, normalized.starts_with("c:\\windows\\"));
  item.modified_at_ms = path_modified_unix_millis(windows, entry_path);
  return item;
}

namespace {

// What the file system said when the folder or one of its entries could not be read, under the
// step's label: the coverage reason the listing reports keeps neither the kind nor the code.
struct StartupFolderReadFailure {
  std::string_view label;
  std::error_code error;
};

PlatformStartupSourceScan list_startup_folder_keeping_failure(const api::WindowsApi& windows,
                                                              const StartupFolderSource& source,
                                                              const CancellationCheck& is_cancelled,
                                                              std::optional<StartupFolderReadFailure>& failure) {
  const auto keep = [&](std::string_view label, std::error_code error) {
    if (!failure) failure = StartupFolderReadFailure{label, error};
  };
  SourceScanInProgress scan(windows, source.source_id, true);
  if (windows.system == nullptr || windows.paths == nullptr) {
    return scan.finish(StartupCoverageStatus::unavailable, StartupCoverageReason::apiUnavailable);
  }
  const auto folder = windows.system->known_folder_path(source.known_folder);
  if (!folder) {
    return scan.finish(StartupCoverageStatus::unavailable, StartupCoverageReason::apiUnavailable);
  }
  api::RegistryKeyPtr approval_key;
  if (windows.registry != nullptr) {
    if (auto opened = windows.registry->open_key(source.hive, kStartupFolderApprovalKey, {access::kRead})) {
      approval_key = std::move(*opened);
    }
  }

  const auto host_folder = windows.paths->to_host(*folder);
  if (!host_folder) {
    return scan.finish(StartupCoverageStatus::unavailable, StartupCoverageReason::invalidData);
  }
  std::error_code error;
  std::filesystem::directory_iterator entries(*host_folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) {
      return scan.finish(StartupCoverageStatus::complete, std::nullopt);
    }
    keep("read startup folder", error);
    const auto reason = error == std::errc::permission_denied ? StartupCoverageReason::accessDenied
                                                              : StartupCoverageReason::invalidData;
    return scan.finish(StartupCoverageStatus::unavailable, reason);
  }

  // The folder's own file system lists names in upper-case order; the stand-in does the same.
  std::optional<StartupCoverageReason> reason;
  std::vector<std::filesystem::directory_entry> listed;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) {
      keep("read startup folder", error);
      reason = StartupCoverageReason::invalidData;
      break;
    }
    listed.push_back(*it);
  }
  std::ranges::sort(listed, [](const auto& a, const auto& b) {
    return ascii_uppercase(a.path().filename().string()) < ascii_uppercase(b.path().filename().string());
  });

  const path::WindowsPath folder_path(*folder);
  for (const auto& entry : listed) {
    if (is_cancelled && is_cancelled()) {
      return scan.finish(StartupCoverageStatus::cancelled, StartupCoverageReason::cancelled);
    }
    const auto entry_path = folder_path.join(entry.path().filename().string()).text();
    std::error_code status_error;
    const auto link_status = entry.symlink_status(status_error);
    if (status_error) {
      keep("read startup folder item", status_error);
      if (!reason) reason = StartupCoverageReason::invalidData;
      continue;
    }
    if (is_ignored_startup_folder_entry_name(entry_path) || std::filesystem::is_symlink(link_status) ||
        std::filesystem::is_directory(link_status)) {
      continue;
    }
    scan.items().push_back(build_startup_folder_item(windows, source, entry_path, approval_key.get()));
  }
  return scan.finish(reason ? StartupCoverageStatus::partial : StartupCoverageStatus::complete, reason);
}

}  // namespace

PlatformStartupSourceScan list_startup_folder_items(const api::WindowsApi& windows, const StartupFolderSource& source,
                                                    const CancellationCheck& is_cancelled) {
  std::optional<StartupFolderReadFailure> ignored;
  return list_startup_folder_keeping_failure(windows, source, is_cancelled, ignored);
}

std::vector<PlatformStartupSourceScan> list_startup_folder_sources(const api::WindowsApi& windows,
                                                                   const CancellationCheck& is_cancelled) {
  std::vector<PlatformStartupSourceScan> scans;
  auto* com = windows.com;
  if (com == nullptr || com->initialize_multithreaded() < 0) {
    for (const auto& source : startup_folder_sources()) {
      scans.push_back(SourceScanInProgress(windows, source.source_id, true)
                          .finish(StartupCoverageStatus::unavailable, StartupCoverageReason::apiUnavailable));
      scans.back().elapsed_ms = 0;
    }
    return scans;
  }
  for (const auto& source : startup_folder_sources())
    scans.push_back(list_startup_folder_items(windows, source, is_cancelled));
  com->uninitialize();
  return scans;
}

}  // namespace quillmere::platform::windows::startup

namespace quillmere::platform::windows::startup {
namespace {

using error::MutationState;
using error::PlatformErrorCode;

std::unexpected<error::PlatformError> folder_refusal(PlatformErrorCode code, std::string text) {
  return std::unexpected(error::make_platform_error(code, std::move(text)));
}

// "<label>: HRESULT 0x8xxxxxxx": the code is the whole of what the call said.
std::unexpected<error::PlatformError> hresult_refusal(std::string_view label, api::HResult result) {
  char code[11];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
  return folder_refusal(PlatformErrorCode::OperationFailed, std::string(label) + ": HRESULT " + code);
}

// The folder's path and whether it can be listed, with what failed: the listing below turns a
// failure into a coverage reason, which keeps neither the kind nor the system code.
std::expected<void, error::PlatformError> startup_folder_listable(const api::WindowsApi& windows,
                                                                  const StartupFolderSource& source) {
  if (windows.system == nullptr || windows.paths == nullptr) {
    return folder_refusal(PlatformErrorCode::OperationFailed, "resolve startup folder: unavailable");
  }
  const auto folder = windows.system->known_folder_path(source.known_folder);
  if (!folder) return hresult_refusal("resolve startup folder", folder.error());
  const auto host = windows.paths->to_host(*folder);
  if (!host) return folder_refusal(PlatformErrorCode::InvalidData, "read startup folder: no host path");
  std::error_code error;
  std::filesystem::directory_iterator entries(*host, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(error::platform_error_from_io("read startup folder", error));
  }
  return {};
}

}  // namespace

StartupChangeResult change_startup_folder_item(const api::WindowsApi& windows,
                                               const PlatformStartupChangeRequest& request) {
  if (windows.com == nullptr) {
    return folder_refusal(PlatformErrorCode::OperationFailed, "initialize startup folder COM access: unavailable");
  }
  if (const auto initialized = windows.com->initialize_multithreaded(); initialized < 0) {
    return hresult_refusal("initialize startup folder COM access", initialized);
  }
  struct ComGuard {
    api::ComRuntime* com;
    ~ComGuard() { com->uninitialize(); }
  } com_guard{windows.com};

  const StartupFolderSource* source = nullptr;
  std::optional<PlatformStartupItem> found;
  for (const auto& candidate : startup_folder_sources()) {
    if (auto listable = startup_folder_listable(windows, candidate); !listable) {
      return std::unexpected(std::move(listable.error()));
    }
    std::optional<StartupFolderReadFailure> failure;
    auto scan = list_startup_folder_keeping_failure(windows, candidate, [] { return false; }, failure);
    if (failure) return std::unexpected(error::platform_error_from_io(failure->label, failure->error));
    if (scan.status == StartupCoverageStatus::partial || scan.status == StartupCoverageStatus::unavailable) {
      // The folder turned unreadable in a way the file system gave no code for (its path, its approval
      // key's facilities): it is refused as a read failure all the same.
      return folder_refusal(PlatformErrorCode::Io, scan.status == StartupCoverageStatus::partial
                                                       ? "read startup folder item"
                                                       : "read startup folder");
    }
    for (auto& item : scan.items) {
      if (item.provider_item_id == request.provider_item_id) {
        found = std::move(item);
        source = &candidate;
        break;
      }
    }
    if (found) break;
  }
  if (!found) return folder_refusal(PlatformErrorCode::ItemChanged, "startup folder item no longer exists");
  if (!startup_items_equal(*found, request.item)) {
    return folder_refusal(PlatformErrorCode::ItemChanged, "startup folder item changed after preflight");
  }
  const auto entry_path = found->configuration_path.value_or("");
  const auto file_name = windows_path_file_name(entry_path);

  if (request.desired_state == StartupDesiredState::removed) {
    const auto folder = windows.system->known_folder_path(source->known_folder);
    if (!folder) return hresult_refusal("resolve startup folder", folder.error());
    const auto extension = windows_path_extension(entry_path);
    const bool shortcut = extension && ascii_lowercase(*extension) == "lnk";
    const auto parent = path::WindowsPath(entry_path).parent();
    const auto host = windows.paths->to_host(entry_path);
    std::error_code error;
    const auto status = host ? std::filesystem::symlink_status(*host, error) : std::filesystem::file_status{};
    if (!host)
      return folder_refusal(PlatformErrorCode::InvalidPath, "inspect startup shortcut for removal: no host path");
    if (error) return std::unexpected(error::platform_error_from_io("inspect startup shortcut for removal", error));
    if (!shortcut || !parent || !startup_paths_equal(parent->text(), *folder) ||
        !std::filesystem::is_regular_file(status)) {
      return folder_refusal(PlatformErrorCode::InvalidPath,
                            "startup shortcut is outside the removable source boundary");
    }
    // One unlink of a checked regular file: it is gone or it is not, never half.
    if (!std::filesystem::remove(*host, error) || error) {
      return std::unexpected(error::platform_error_from_io("remove startup shortcut", error));
    }
    if (file_name) {
      if (auto approval =
              windows.registry->open_key(source->hive, kStartupFolderApprovalKey, {api::registry_access::kSetValue})) {
        (void)(*approval)->delete_value(*file_name);
      }
    }
    const auto after = std::filesystem::symlink_status(*host, error);
    const bool gone = after.type() == std::filesystem::file_type::not_found;
    return PlatformStartupChangeOutcome{found->configured_state, StartupConfiguredState::notApplicable, gone};
  }

  if (found->control_capability != StartupControlCapability::toggleable &&
      found->control_capability != StartupControlCapability::elevationRequired) {
    return folder_refusal(PlatformErrorCode::Unsupported, "startup folder item is not toggleable");
  }
  if (!file_name) return folder_refusal(PlatformErrorCode::ItemChanged, "startup folder item name is unavailable");
  auto approval = windows.registry->create_key(source->hive, kStartupFolderApprovalKey,
                                               {api::registry_access::kRead | api::registry_access::kSetValue});
  if (!approval) {
    return std::unexpected(
        startup_windows_failure("open startup folder approval state", approval.error(), MutationState::NotAttempted));
  }
  std::optional<std::vector<std::uint8_t>> existing;
  if (auto value = (*approval)->query_value(*file_name)) existing = std::move(value->data);
  const auto wanted = request.desired_state == StartupDesiredState::enabled ? StartupConfiguredState::enabled
                                                                            : StartupConfiguredState::disabled;
  if (found->configured_state != wanted) {
    auto bytes = startup_approval_state_bytes(existing, request.desired_state);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (const auto status = (*approval)->set_value(*file_name, api::RegistryValueType::Binary, *bytes);
        status != api::win_status::kSuccess) {
      return std::unexpected(
          startup_windows_failure("write startup folder approval state", status, MutationState::NotAttempted));
    }
  }
  const auto reread = build_startup_folder_item(windows, *source, entry_path, approval->get());
  return PlatformStartupChangeOutcome{found->configured_state, reread.configured_state,
                                      reread.configured_state == wanted};
}

}  // namespace quillmere::platform::windows::startup
