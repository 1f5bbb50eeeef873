#include "platform/windows/inventory/packaged_applications.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>

#include "base/log/log.h"
#include "base/text/bounded_text.h"
#include "base/text/utf8_text.h"
#include "platform/host/file_system.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/inventory/directory_size.h"
#include "platform/windows/inventory_common/inventory_documents.h"
#include "platform/windows/inventory_common/registry_text.h"
#include "platform/windows/package_sources/package_locations.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/windows_programs.h"

namespace quillmere::platform::windows::inventory {
namespace {

using platform::inventory::ApplicationIdentitySource;
using platform::inventory::ascii_iequal;
using platform::inventory::InstalledApplicationRecord;
using platform::inventory::PackagedUninstall;

constexpr std::string_view kPackagedTarget = "quillmere_platform::windows::inventory";

constexpr std::string_view kPackagedScript = R"PS(
[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)
$ProgressPreference = 'SilentlyContinue'
$startNames = @{}
foreach ($entry in @(Get-StartApps -ErrorAction SilentlyContinue)) {
  $family = ([string]$entry.AppID).Split('!')[0]
  if ($family -and -not $startNames.ContainsKey($family)) { $startNames[$family] = [string]$entry.Name }
}
$packages = @(Get-AppxPackage -ErrorAction Stop)
$items = @($packages | Where-Object { -not $_.IsFramework -and -not $_.IsResourcePackage -and -not $_.NonRemovable -and -not $_.IsPartiallyStaged } | ForEach-Object {
  $package = $_
  $manifest = Get-AppxPackageManifest -Package $package.PackageFullName -ErrorAction SilentlyContinue
  $name = $startNames[$package.PackageFamilyName]
  if (-not $name -or $name.StartsWith('ms-resource:')) { $name = [string]$package.Name }
  $publisher = [string]$manifest.Package.Properties.PublisherDisplayName
  if (-not $publisher -or $publisher.StartsWith('ms-resource:')) { $publisher = [string]$package.Publisher }
  $application = @($manifest.Package.Applications.Application)[0]
  $executable = ''
  $icon = ''
  if ($application) {
    $executable = [string]$application.Executable
    $icon = [string]$application.VisualElements.Square44x44Logo
    if (-not $icon) { $icon = [string]$application.VisualElements.Square150x150Logo }
  }
  [ordered]@{
    systemSigned = ([string]$package.SignatureKind -eq 'System')
    packageFamilyName = [string]$package.PackageFamilyName
    packageFullName = [string]$package.PackageFullName
    name = [string]$name
    version = [string]$package.Version
    publisher = $publisher
    installLocation = [string]$package.InstallLocation
    executable = $executable
    icon = $icon
  }
})
$result = [ordered]@{
  schemaVersion = 1
  items = $items
  packageCount = $packages.Count
  excludedCount = $packages.Count - $items.Count
  frameworkCount = @($packages | Where-Object { $_.IsFramework }).Count
  resourceCount = @($packages | Where-Object { $_.IsResourcePackage }).Count
  nonRemovableCount = @($packages | Where-Object { $_.NonRemovable }).Count
  partiallyStagedCount = @($packages | Where-Object { $_.IsPartiallyStaged }).Count
}
ConvertTo-Json -InputObject $result -Depth 4 -Compress
)PS";

std::optional<std::uint64_t> packaged_creation_ms(const api::WindowsApi& windows, std::string_view path) {
  // Linux keeps no creation time; the last change of the folder stands in for it.
  const auto* mapper = windows.paths;
  const auto host = mapper != nullptr ? mapper->to_host(path) : std::nullopt;
  if (!host) return std::nullopt;
  const auto status = host::status(*host);
  if (!status || status->modified_ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status->modified_ns) / 1'000'000u;
}

// A relative icon made only of plain names and "." parts is joined to the install folder.
std::string packaged_icon_path(std::string_view icon, const std::string& install) {
  const std::string_view trimmed = platform::inventory::trim_unicode_white_space(icon);
  const path::WindowsPath relative{std::string(trimmed)};
  if (trimmed.empty() || relative.prefix_kind() != path::WindowsPathPrefixKind::None || !relative.root().empty()) {
    return install;
  }
  for (const auto component : relative.components()) {
    if (component == "..") return install;
  }
  return path::WindowsPath(install).join(trimmed).text();
}

std::expected<PackagedApplicationInventory, std::string> packaged_run_script(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation) {
  const auto* system = windows.system;
  api::WinResult<std::string> system_directory = std::unexpected(api::win_status::kInvalidFunction);
  if (system != nullptr) system_directory = system->system_directory();
  if (!system_directory) return std::unexpected("windows_powershell_resolve_failed error=native_failure");
  const auto powershell =
      path::WindowsPath(*system_directory).join("WindowsPowerShell").join("v1.0").join("powershell.exe").text();
  if (!package_sources::windows_file_exists(windows, powershell)) {
    return std::unexpected("windows_powershell_resolve_failed error=unsupported");
  }
  auto executable = identify_windows_program(windows, powershell);
  if (!executable) return std::unexpected("windows_powershell_capture_failed reason=invalidExecutable");
  command::ControlledCommandRequest request{.options = {.stdout_limit = 16 * 1024 * 1024,
                     .stderr_limit = 256 * 1024,
                     .timeout = std::chrono::seconds(30),
                     .clock = windows.clock}};
  request.command_id = "windows-appx-inventory";
  request.executable = std::move(*executable);
  request.arguments = {"-NoProfile", "-NonInteractive", "-Command", std::string(kPackagedScript)};
  request.environment = command::EnvironmentPolicy::Inherit;
  request.cancellation = cancellation;
  const auto output = command::run_controlled_command(request);
  if (!output) {
    return std::unexpected("windows_powershell_failed reason=" +
                           std::string(command::controlled_command_error_kind_name(output.error())));
  }
  if (output->exit_code != 0) {
    return std::unexpected("windows_powershell_failed exit_code=Some(" + std::to_string(output->exit_code) + ")");
  }
  if (!base::text::is_valid_utf8(output->stdout_bytes)) {
    return std::unexpected(std::string("windows_powershell_output_invalid error=invalid utf-8 sequence"));
  }
  auto document =
      parse_packaged_application_inventory(platform::inventory::trim_unicode_white_space(output->stdout_bytes));
  if (!document)
    return std::unexpected("windows_packaged_application_parse_failed error=" + document.error().display());
  if (document->schemaVersion != 1)
    return std::unexpected(std::string("windows_packaged_application_schema_unsupported"));
  return std::move(*document);
}

void packaged_append_unique(std::vector<std::string>& list, const std::string& text) {
  for (const auto& existing : list) {
    if (ascii_iequal(existing, text)) return;
  }
  list.push_back(text);
}

}  // namespace

PackagedApplicationsResult merge_packaged_applications(const api::WindowsApi& windows,
                                                       package_sources::ApplicationRecordMap& applications_by_key,
                                                       const command::CancellationHook& cancellation) {
  auto document = packaged_run_script(windows, cancellation);
  if (!document) {
    base::log::warn(kPackagedTarget, "windows_packaged_application_inventory_failed",
                    {{"error", base::text::truncated_text(document.error(), base::text::kLogTextLimit)}});
    return {0, false};
  }
  base::log::info(kPackagedTarget, "windows_packaged_application_filter_summary",
                  {{"package_count", document->packageCount},
                   {"visible_count", document->items.size()},
                   {"excluded_count", document->excludedCount},
                   {"framework_count", document->frameworkCount},
                   {"resource_count", document->resourceCount},
                   {"non_removable_count", document->nonRemovableCount},
                   {"partially_staged_count", document->partiallyStagedCount}});
  for (const auto& item : document->items) {
    if (item.packageFamilyName.empty() || item.name.empty() || item.installLocation.empty()) continue;
    const std::string& install = item.installLocation;
    const std::uint64_t size = measure_directory_size(windows, install).value_or(0);
    std::optional<std::string> executable;
    if (!item.executable.empty()) {
      auto joined = path::WindowsPath(install).join(item.executable).text();
      if (package_sources::windows_file_exists(windows, joined)) executable = std::move(joined);
    }
    const std::string icon = packaged_icon_path(item.icon, install);
    const auto installed_at = packaged_creation_ms(windows, install);
    const PackagedUninstall uninstall{item.packageFamilyName, item.packageFullName, size};

    InstalledApplicationRecord* target = nullptr;
    for (auto& [key, record] : applications_by_key) {
      const bool names_package = std::ranges::any_of(record.identifiers, [&](const std::string& id) {
        return ascii_iequal(id, item.packageFamilyName) || ascii_iequal(id, item.packageFullName);
      });
      if (names_package) {
        target = &record;
        break;
      }
    }
    if (target != nullptr) {
      add_application_source_identity(target->source_identities,
                                      {ApplicationIdentitySource::windowsAppx, item.packageFamilyName});
      packaged_append_unique(target->identifiers, item.packageFamilyName);
      packaged_append_unique(target->identifiers, item.packageFullName);
      if (item.systemSigned) target->system_signed = true;
      target->estimated_bytes = size;
      if (installed_at) target->installed_at_ms = installed_at;
      target->icon_path = icon;
      target->application_path = install;
      if (executable) target->possible_related_paths.push_back(*executable);
      target->native_uninstall = uninstall;
      target->uninstall_diagnostic.reset();
      continue;
    }
    const std::string family_key = platform::inventory::ascii_lower_text(item.packageFamilyName);
    InstalledApplicationRecord record;
    record.identity_key = "windows-appx:" + family_key;
    record.primary_identifier = item.packageFamilyName;
    for (const auto* text : {&item.packageFamilyName, &item.packageFullName, &item.name}) {
      packaged_append_unique(record.identifiers, *text);
    }
    record.source_identities = {{ApplicationIdentitySource::windowsAppx, item.packageFamilyName}};
    record.name = item.name;
    if (!item.version.empty()) record.version = item.version;
    if (!item.publisher.empty()) record.publisher = item.publisher;
    record.estimated_bytes = size;
    record.installed_at_ms = installed_at;
    record.icon_path = icon;
    record.application_path = install;
    if (executable) record.possible_related_paths.push_back(*executable);
    record.native_uninstall = uninstall;
    record.system_signed = item.systemSigned;
    applications_by_key.insert_or_assign("appx:" + family_key, std::move(record));
  }
  return {document->items.size(), true};
}

}  // namespace quillmere::platform::windows::inventory
