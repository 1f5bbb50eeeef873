#include "platform/windows/startup/service_items.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/log/log.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/startup/startup_helpers.h"

namespace quillmere::platform::windows::startup {
namespace {

namespace service_access = api::service_access;

bool is_white_space_code_point_start(std::string_view text, std::size_t i, std::size_t& length) {
  // The trimmed view of one character is empty exactly when it is white space.
  const auto b0 = static_cast<unsigned char>(text[i]);
  length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
  if (i + length > text.size()) length = 1;
  return trim_unicode_white_space(text.substr(i, length)).empty();
}

ServiceTarget unresolved_target() { return ServiceTarget{}; }

bool ends_in_exe(std::string_view text) {
  return text.size() >= 4 && ascii_lowercase(text.substr(text.size() - 4)) == ".exe";
}

bool last_component_has_extension(std::string_view text) {
  const auto separator = text.find_last_of("\\/");
  const auto component = separator == std::string_view::npos ? text : text.substr(separator + 1);
  const auto dot = component.find('.', 1);
  return !component.empty() && dot != std::string_view::npos;
}

StartupCoverageReason reason_for_status(api::WinStatus status) {
  return status == api::win_status::kAccessDenied ? StartupCoverageReason::accessDenied
                                                  : StartupCoverageReason::apiUnavailable;
}

std::string_view state_name(ServiceTargetState state) {
  switch (state) {
    case ServiceTargetState::Present:
      return "Present";
    case ServiceTargetState::Missing:
      return "Missing";
    case ServiceTargetState::Unknown:
      break;
  }
  return "Unknown";
}

constexpr std::string_view kServiceLogTarget = "quillmere_platform::windows::startup::services";

}  // namespace

ServiceTarget build_service_target(const api::WindowsApi& windows, std::string_view path_text,
                                   std::string_view argument_text, std::string_view resolution) {
  const path::WindowsPath parsed{std::string(path_text)};
  if (!parsed.is_absolute() || parsed.root().empty()) return unresolved_target();
  ServiceTarget target;
  target.path = std::string(path_text);
  target.resolution = resolution;
  switch (probe_target_presence(windows, path_text)) {
    case TargetPresence::undetermined:
      target.state = ServiceTargetState::Unknown;
      break;
    case TargetPresence::missing:
      target.state = ServiceTargetState::Missing;
      break;
    case TargetPresence::present: {
      // Only a regular file (links followed, a link itself not being one) counts as there.
      const auto* mapper = windows.paths;
      const auto host = mapper != nullptr ? mapper->to_host(path_text) : std::nullopt;
      struct stat link_info {};
      struct stat info {};
      if (!host || ::lstat(host->c_str(), &link_info) != 0 || S_ISLNK(link_info.st_mode) ||
          ::stat(host->c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        target.state = ServiceTargetState::Unknown;
      } else {
        target.state = ServiceTargetState::Present;
      }
      break;
    }
  }
  auto tokens = split_windows_command_line("service " + std::string(trim_unicode_white_space(argument_text)));
  if (!tokens.empty()) target.arguments.assign(tokens.begin() + 1, tokens.end());
  return target;
}

ServiceTarget resolve_service_target(const api::WindowsApi& windows, std::string_view binary_path) {
  const auto expanded = expand_percent_environment_variables(windows, binary_path);
  const std::string_view text = trim_unicode_white_space(expanded);
  if (text.empty() || text.find('\0') != std::string_view::npos) return unresolved_target();
  if (text.front() == '"') {
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) return unresolved_target();
    return build_service_target(windows, text.substr(1, close - 1), text.substr(close + 1), "quoted");
  }

  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (is_white_space_code_point_start(text, i, length)) ends.push_back(i);
    i += length;
  }
  ends.push_back(text.size());

  std::optional<ServiceTarget> fallback;
  bool unknown_seen = false;
  for (const auto end : ends) {
    const auto candidate = trim_unicode_white_space(text.substr(0, end));
    // Only trailing white space is removed; the leading side is already trimmed.
    const std::string path_text =
        last_component_has_extension(candidate) ? std::string(candidate) : std::string(candidate) + ".exe";
    auto target = build_service_target(windows, path_text, text.substr(end), "unquoted");
    const auto own_state = target.state;
    if (own_state == ServiceTargetState::Present || ends_in_exe(candidate)) {
      if (unknown_seen) target.state = ServiceTargetState::Unknown;
      if (own_state == ServiceTargetState::Present) return target;
      if (!fallback) fallback = std::move(target);
    }
    if (own_state == ServiceTargetState::Unknown) unknown_seen = true;
  }
  return fallback ? std::move(*fallback) : unresolved_target();
}

std::string service_provider_item_id(std::string_view name) { return "service:" + path::unicode_lower(name); }

std::optional<std::uint64_t> service_registry_modified_at_ms(const api::WindowsApi& windows, std::string_view name) {
  auto* registry = windows.registry;
  if (registry == nullptr) return std::nullopt;
  auto key =
      registry->open_key(api::RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\" + std::string(name),
                         {api::registry_access::kRead, api::RegistryView::Key64});
  if (!key) return std::nullopt;
  const auto info = (*key)->query_info();
  constexpr std::uint64_t kUnixEpochFileTime = 116'444'736'000'000'000ull;
  if (!info || info->last_write_time < kUnixEpochFileTime) return std::nullopt;
  return info->last_write_time / 10'000u - 11'644'473'600'000ull;
}

PlatformStartupItem build_service_startup_item(const api::WindowsApi& windows, const ServiceEnumerationEntry& entry,
                                               const ServiceConfiguration& configuration,
                                               const std::optional<std::string>& description) {
  const auto target = resolve_service_target(windows, configuration.binary_path);
  std::optional<StartupDiagnosticCode> diagnostic;
  if (!target.path) {
    diagnostic = StartupDiagnosticCode::invalidData;
  } else if (target.state == ServiceTargetState::Missing) {
    diagnostic = entry.running ? StartupDiagnosticCode::stateUnavailable : StartupDiagnosticCode::missingTarget;
  } else if (target.state == ServiceTargetState::Unknown) {
    diagnostic = StartupDiagnosticCode::stateUnavailable;
  }
  if (base::log::enabled(base::log::Level::Debug)) {
    base::log::debug(
        kServiceLogTarget, "windows_startup_service_target",
        {{"service_name", entry.name},
         {"resolution", target.resolution},
         {"target_state", state_name(target.state)},
         {"running", entry.running},
         {"diagnostic", diagnostic ? "Some(" + base::json::enum_log_text(*diagnostic) + ")" : std::string("None")}});
  }

  bool under_windows = false;
  bool windows_unavailable = false;
  const auto* system = windows.system;
  const auto windows_directory = system != nullptr ? system->windows_directory() : std::unexpected(api::WinStatus{1});
  if (!windows_directory) {
    windows_unavailable = true;
  } else if (target.path) {
    auto root = path::normalize_windows_path(*windows_directory);
    while (!root.empty() && root.back() == '\\') root.pop_back();
    root.push_back('\\');
    under_windows = path::normalize_windows_path(*target.path).starts_with(root);
  }

  PlatformStartupItem item;
  item.source_kind = StartupSourceKind::service;
  item.scope = StartupScope::machine;
  item.provider_item_id = service_provider_item_id(entry.name);
  item.display_name = entry.display_name;
  item.triggers = {StartupTrigger::boot};
  item.target.identity_key = item.provider_item_id;
  item.target.path = target.path;
  if (target.path) item.target.executable_name = windows_path_file_name(*target.path);
  item.target.arguments = target.arguments;
  item.target.kind = StartupTargetKind::service;
  item.identity.owner_key = item.provider_item_id;
  item.identity.owner_name = entry.display_name;
  const auto metadata = target.path ? read_executable_version_metadata(windows, *target.path) : std::nullopt;
  if (metadata) {
    item.identity.publisher = metadata->company_name;
    item.identity.version = metadata->product_version;
  }
  if (description) {
    item.identity.summary = description;
    item.identity.summary_source = StartupSummarySource::serviceDescription;
  } else if (metadata && metadata->file_description) {
    item.identity.summary = metadata->file_description;
    item.identity.summary_source = StartupSummarySource::versionInfo;
  } else {
    item.identity.summary_source = StartupSummarySource::sourceLabel;
  }
  if (target.path && windows_path_metadata_readable(windows, *target.path))
    item.identity.icon_path = target.path;
  item.identity.confidence = StartupIdentityConfidence::strong;
  item.configured_state =
      configuration.start_type == 2 ? StartupConfiguredState::enabled : StartupConfiguredState::disabled;
  item.runtime_state = entry.running ? StartupRuntimeState::running : StartupRuntimeState::stopped;

  using C = StartupControlCapability;
  if (!configuration.launch_protection) {
    item.control_capability = C::viewOnly;
  } else if (*configuration.launch_protection != 0) {
    item.control_capability = C::systemManaged;
  } else if (under_windows || windows_unavailable || !target.path || !configuration.delayed_autostart) {
    item.control_capability = C::viewOnly;
  } else if (is_blank(configuration.binary_path)) {
    item.control_capability = C::viewOnly;
  } else if (configuration.start_type == 2 || configuration.start_type == 4) {
    item.control_capability = C::elevationRequired;
  } else {
    item.control_capability = C::viewOnly;
  }
  item.trust = verify_executable_trust(windows, target.path, under_windows);
  if (diagnostic) item.diagnostics = {*diagnostic};
  item.modified_at_ms = service_registry_modified_at_ms(windows, entry.name);
  return item;
}

ServiceConfiguration query_service_configuration(api::ServiceHandle& service, std::string_view name,
                                                 api::ServiceConfig config) {
  ServiceConfiguration configuration;
  configuration.binary_path = std::move(config.binary_path);
  configuration.start_type = config.start_type;
  auto read_value = [&](auto&& query, int level) -> std::optional<std::uint32_t> {
    auto value = query();
    if (value) return *value;
    char hresult[9];
    std::snprintf(hresult, sizeof hresult, "%08x", static_cast<unsigned>(api::hresult_from_status(value.error())));
    base::log::warn(kServiceLogTarget, "windows_startup_service_config_query_failed",
                    {{"service_name", std::string(name)}, {"config_level", level}, {"hresult", std::string(hresult)}});
    return std::nullopt;
  };
  configuration.delayed_autostart = read_value([&] { return service.query_delayed_auto_start(); }, 3);
  configuration.launch_protection = read_value([&] { return service.query_launch_protected(); }, 12);
  return configuration;
}

PlatformStartupSourceScan list_service_startup_items(const api::WindowsApi& windows,
                                                     const CancellationCheck& is_cancelled) {
  SourceScanInProgress scan(windows, kServicesSourceId, true);
  auto finish = [&scan](StartupCoverageStatus status, std::optional<StartupCoverageReason> reason) {
    return scan.finish(status, reason);
  };

  auto* services = windows.services;
  if (services == nullptr) return finish(StartupCoverageStatus::unavailable, StartupCoverageReason::apiUnavailable);
  // Windows grants the connect right with every manager handle; the stand-in wants it named.
  auto manager = services->open_manager(service_access::kManagerConnect | service_access::kManagerEnumerate);
  if (!manager) return finish(StartupCoverageStatus::unavailable, reason_for_status(manager.error()));
  auto listed = (*manager)->enum_services(api::service_type::kWin32, api::service_state::kAll);
  if (!listed) return finish(StartupCoverageStatus::unavailable, reason_for_status(listed.error()));

  std::optional<StartupCoverageReason> first_failure;
  for (const auto& status : *listed) {
    if (status.name.empty()) continue;
    if (is_cancelled && is_cancelled())
      return finish(StartupCoverageStatus::cancelled, StartupCoverageReason::cancelled);
    ServiceEnumerationEntry entry{status.name, status.display_name.empty() ? status.name : status.display_name,
                                  status.current_state == api::service_state::kRunning};
    auto service = (*manager)->open_service(entry.name, service_access::kQueryStatus | service_access::kQueryConfig);
    if (!service) {
      if (!first_failure) first_failure = reason_for_status(service.error());
      continue;
    }
    auto config = (*service)->query_config();
    std::optional<std::string> description;
    if (auto text = (*service)->query_description(); text && !is_blank(*text)) description = std::move(*text);
    if (!config) {
      if (!first_failure) first_failure = reason_for_status(config.error());
      continue;
    }
    const auto configuration = query_service_configuration(**service, entry.name, std::move(*config));
    if (configuration.start_type != 2 && configuration.start_type != 4) continue;
    scan.items().push_back(build_service_startup_item(windows, entry, configuration, description));
  }

  std::size_t with_diagnostic = 0, protected_count = 0, view_only = 0;
  for (const auto& item : scan.items()) {
    if (!item.diagnostics.empty()) ++with_diagnostic;
    if (item.control_capability == StartupControlCapability::systemManaged) ++protected_count;
    if (item.control_capability == StartupControlCapability::viewOnly) ++view_only;
  }
  base::log::info(kServiceLogTarget, "windows_startup_service_controls",
                  {{"item_count", scan.items().size()},
                   {"diagnostic_count", with_diagnostic},
                   {"protected_count", protected_count},
                   {"view_only_count", view_only}});
  return finish(first_failure ? StartupCoverageStatus::partial : StartupCoverageStatus::complete, first_failure);
}

}  // namespace quillmere::platform::windows::startup
