#include "platform/windows/startup/packaged_startup_tasks.h"

#include "base/json/codec.h"
#include "base/text/utf8_text.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/startup/startup_helpers.h"
#include "platform/windows/uninstall/trusted_programs.h"
#include "platform/windows/windows_programs.h"

namespace quillmere::platform::windows::startup {
namespace {

// Fixed text: nothing from the outside is ever put into it.
constexpr std::string_view kScript = R"PS(
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
function Test-Resource([string]$text) { return $text.StartsWith('ms-resource:') }
$items = @()
foreach ($package in @(Get-AppxPackage -ErrorAction SilentlyContinue)) {
  if ($package.IsFramework -or $package.IsResourcePackage -or $package.IsPartiallyStaged) { continue }
  $manifest = Get-AppxPackageManifest -Package $package.PackageFullName -ErrorAction SilentlyContinue
  if (-not $manifest) { continue }
  $description = [string]$manifest.Package.Properties.Description
  if (Test-Resource $description) { $description = '' }
  $publisher = [string]$manifest.Package.Properties.PublisherDisplayName
  if (-not $publisher -or (Test-Resource $publisher)) { $publisher = [string]$package.Publisher }
  foreach ($application in @($manifest.Package.Applications.Application)) {
    foreach ($extension in @($application.Extensions.Extension)) {
      if ([string]$extension.Category -ne 'windows.startupTask' -or -not $extension.StartupTask) { continue }
      $displayName = [string]$extension.StartupTask.DisplayName
      if (-not $displayName -or (Test-Resource $displayName)) { $displayName = [string]$package.Name }
      $items += [ordered]@{
        packageFamilyName = [string]$package.PackageFamilyName
        packageName = [string]$package.Name
        version = [string]$package.Version
        publisher = $publisher
        description = $description
        installLocation = [string]$package.InstallLocation
        applicationId = [string]$application.Id
        taskId = [string]$extension.StartupTask.TaskId
        displayName = $displayName
        executable = [string]$extension.Executable
      }
    }
  }
}
ConvertTo-Json -InputObject $items -Compress
)PS";

std::optional<std::string> unless_blank(const std::string& text) {
  return is_blank(text) ? std::nullopt : std::optional(text);
}

PlatformStartupSourceScan finished(const api::WindowsApi& windows, std::uint64_t start, StartupCoverageStatus status,
                                   std::optional<StartupCoverageReason> reason,
                                   std::vector<PlatformStartupItem> items = {}) {
  return PlatformStartupSourceScan{.source_id = std::string(kPackagedStartupTasksSourceId),
                                   .items = std::move(items),
                                   .elapsed_ms = elapsed_millis_since(windows, start),
                                   // Their state is never readable: a source that reports
                                   // "partial" whenever one exists cannot decide completeness.
                                   .required = false,
                                   .status = status,
                                   .reason = reason};
}

}  // namespace

std::vector<PlatformStartupItem> merge_packaged_startup_tasks(const api::WindowsApi& windows,
                                                              std::span<const StartupTaskRecord> records) {
  std::vector<PlatformStartupItem> items;
  for (const auto& record : records) {
    if (is_blank(record.packageFamilyName) || is_blank(record.taskId)) continue;
    const std::string family = ascii_lowercase(record.packageFamilyName);
    PlatformStartupItem item;
    item.source_kind = StartupSourceKind::packagedStartupTask;
    item.scope = StartupScope::currentUser;
    item.provider_item_id =
        "packaged-task:" + family + ":" + ascii_lowercase(record.applicationId + ":" + record.taskId);
    item.display_name = is_blank(record.displayName) ? record.packageName : record.displayName;
    item.triggers = {StartupTrigger::userLogon};
    item.target.kind = StartupTargetKind::application;
    item.target.identity_key = "package:" + family;
    item.identity.owner_key = "package:" + family;
    item.identity.owner_name = item.display_name;
    item.identity.publisher = unless_blank(record.publisher);
    item.identity.summary = unless_blank(record.description);
    item.identity.summary_source = StartupSummarySource::packageManifest;
    item.identity.version = unless_blank(record.version);
    item.identity.confidence = StartupIdentityConfidence::exact;
    item.configured_state = StartupConfiguredState::unknown;
    item.runtime_state = StartupRuntimeState::unknown;
    item.trust = StartupTrustState::unknown;
    item.control_capability = StartupControlCapability::systemManaged;
    item.diagnostics = {StartupDiagnosticCode::stateUnavailable};
    if (!is_blank(record.executable)) {
      // A leading separator would make the executable absolute; it lies inside the install folder.
      const std::size_t relative = record.executable.find_first_not_of("\\/");
      const std::string executable = relative == std::string::npos ? std::string() : record.executable.substr(relative);
      const auto path = path::WindowsPath(record.installLocation).join(executable);
      item.target.path = path.text();
      const std::string_view name = path.file_name();
      if (!name.empty() && base::text::is_valid_utf8(name)) item.target.executable_name = std::string(name);
      if (windows_path_metadata_readable(windows, path.text())) {
        item.identity.icon_path = path.text();
      } else {
        item.diagnostics.push_back(StartupDiagnosticCode::missingTarget);
      }
      item.modified_at_ms = path_modified_unix_millis(windows, path.text());
    }
    items.push_back(std::move(item));
  }
  return items;
}

PlatformStartupSourceScan list_packaged_startup_tasks(const api::WindowsApi& windows,
                                                      const CancellationCheck& is_cancelled,
                                                      const PackagedStartupTaskLimits& limits) {
  using S = StartupCoverageStatus;
  using R = StartupCoverageReason;
  const auto start = monotonic_now_ns(windows);
  const auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  if (cancelled()) return finished(windows, start, S::cancelled, R::cancelled);
  const auto powershell = uninstall::resolve_windows_powershell_path(windows);
  if (!powershell) return finished(windows, start, S::unavailable, R::apiUnavailable);
  auto executable = identify_windows_program(windows, *powershell);
  if (!executable) return finished(windows, start, S::unavailable, R::apiUnavailable);
  command::ControlledCommandRequest request{.options = {.stdout_limit = limits.output_bytes,
                     .stderr_limit = limits.error_bytes,
                     .timeout = limits.time_out,
                     .clock = windows.clock}};
  request.command_id = "windows-startup-task-inventory";
  request.executable = std::move(*executable);
  request.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(kScript)};
  request.environment = command::EnvironmentPolicy::Inherit;
  request.cancellation = is_cancelled;
  const auto output = command::run_controlled_command(request);
  if (!output) return finished(windows, start, S::unavailable, cancelled() ? R::cancelled : R::apiUnavailable);
  if (output->exit_code != 0) return finished(windows, start, S::unavailable, R::apiUnavailable);
  if (!base::text::is_valid_utf8(output->stdout_bytes)) return finished(windows, start, S::unavailable, R::invalidData);
  auto records = base::json::read_json<std::vector<StartupTaskRecord>>(trim_unicode_white_space(output->stdout_bytes));
  if (!records) return finished(windows, start, S::failed, R::invalidData);
  auto items = merge_packaged_startup_tasks(windows, *records);
  if (items.empty()) return finished(windows, start, S::complete, std::nullopt);
  return finished(windows, start, S::partial, R::stateUnavailable, std::move(items));
}

}  // namespace quillmere::platform::windows::startup
