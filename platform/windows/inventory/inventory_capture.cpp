#include "platform/windows/inventory/inventory_capture.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "base/log/log.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/facilities_time.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/inventory/packaged_applications.h"
#include "platform/windows/inventory/tool_executables.h"
#include "platform/windows/inventory/uninstall_registry.h"
#include "platform/windows/inventory_common/registry_text.h"
#include "platform/windows/package_sources/package_sources.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/system_folders.h"

namespace quillmere::platform::windows::inventory {
namespace {

using platform::inventory::ApplicationIdentitySource;
using platform::inventory::ascii_iequal;
using platform::inventory::ascii_lower_text;
using platform::inventory::InstalledApplicationRecord;
using platform::inventory::PackageSourceFact;

constexpr std::string_view kCaptureTarget = "quillmere_platform::windows::inventory";

std::int64_t capture_ms_since(const api::WindowsApi& windows, platform::host::MonotonicTime start) {
  return static_cast<std::int64_t>(api::facilities_elapsed_ms(windows, start));
}

enum class CaptureMatch { identity, location, winget_words, name_and_version };

std::optional<std::pair<std::string, CaptureMatch>> capture_find_target(
    const api::WindowsApi& windows, const package_sources::ApplicationRecordMap& records,
    const PackageSourceFact& fact) {
  using S = ApplicationIdentitySource;
  auto single = [](std::vector<std::string> keys) -> std::optional<std::string> {
    if (keys.size() != 1) return std::nullopt;
    return std::move(keys.front());
  };
  if (auto key = single(package_sources::select_records_by_identity(records, fact))) {
    return std::pair{*key, CaptureMatch::identity};
  }
  if (fact.install_location) {
    if (auto key = single(package_sources::select_records_by_install_path(windows, records, *fact.install_location))) {
      return std::pair{*key, CaptureMatch::location};
    }
  }
  if (fact.source == S::scoop) return std::nullopt;
  if (fact.source == S::winget) {
    if (auto key = single(package_sources::select_records_by_identifier_tokens(records, fact))) {
      return std::pair{*key, CaptureMatch::winget_words};
    }
  }
  if (auto key = single(package_sources::select_records_by_name_and_version(records, fact))) {
    return std::pair{*key, CaptureMatch::name_and_version};
  }
  return std::nullopt;
}

std::string_view capture_source_label(ApplicationIdentitySource source) {
  switch (source) {
    case ApplicationIdentitySource::steam:
      return "steam";
    case ApplicationIdentitySource::scoop:
      return "scoop";
    case ApplicationIdentitySource::chocolatey:
      return "chocolatey";
    default:
      return "winget";
  }
}

// The file system of the system drive's volume, trimmed and lower-cased; empty when the volume
// does not say.
std::string capture_file_system(const api::WindowsApi& windows) {
  auto* volumes = windows.volumes;
  const auto* mapper = windows.paths;
  if (volumes == nullptr || mapper == nullptr) return {};
  const auto root = mapper->to_host(system_drive_root(windows));
  if (!root) return {};
  const auto name = volumes->file_system_name(root->string());
  if (!name) return {};
  return ascii_lower_text(platform::inventory::trim_unicode_white_space(*name));
}

std::string capture_system_version(const api::WindowsApi& windows) {
  auto* registry = windows.registry;
  if (registry == nullptr) return "unknown";
  auto key = registry->open_key(api::RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                {.access = api::registry_access::kRead, .view = api::RegistryView::Key64});
  if (!key) return "unknown";
  std::string joined;
  for (const std::string_view name : {"ProductName", "DisplayVersion", "CurrentBuildNumber"}) {
    const auto value = read_registry_text_value(**key, name);
    if (!value || platform::inventory::trim_unicode_white_space(*value).empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += *value;
  }
  const std::string trimmed(platform::inventory::trim_unicode_white_space(joined));
  return trimmed.empty() ? "unknown" : trimmed;
}

}  // namespace

void reconcile_package_source_facts(const api::WindowsApi& windows,
                                    package_sources::ApplicationRecordMap& applications_by_key,
                                    std::vector<PackageSourceFact> facts) {
  std::uint64_t winget_unsurfaced = 0;
  std::uint64_t chocolatey_unsurfaced = 0;
  for (auto& fact : facts) {
    const auto target = capture_find_target(windows, applications_by_key, fact);
    if (target) {
      auto& record = applications_by_key.at(target->first);
      const auto match = target->second;
      if (match != CaptureMatch::name_and_version) {
        add_application_source_identity(record.source_identities, {fact.source, fact.identifier});
        if (std::ranges::none_of(record.identifiers,
                                 [&](const std::string& e) { return ascii_iequal(e, fact.identifier); })) {
          record.identifiers.push_back(fact.identifier);
        }
      }
      record.estimated_bytes = std::max(record.estimated_bytes, fact.size_bytes);
      if (!record.version) record.version = fact.version;
      if (!record.installed_at_ms) record.installed_at_ms = fact.modified_at_ms;
      if (match == CaptureMatch::name_and_version) continue;
      if (!record.application_path) record.application_path = fact.install_location;
      if ((match == CaptureMatch::identity || match == CaptureMatch::location) && !record.native_uninstall &&
          fact.uninstall_target) {
        record.native_uninstall = std::move(fact.uninstall_target);
        record.uninstall_diagnostic.reset();
      }
      continue;
    }
    using S = ApplicationIdentitySource;
    bool surface = false;
    if (fact.source == S::winget) {
      ++winget_unsurfaced;
    } else if (fact.source == S::chocolatey) {
      if (fact.standalone_application) {
        surface = true;
      } else {
        ++chocolatey_unsurfaced;
      }
    } else if (fact.source == S::steam || fact.source == S::scoop) {
      surface = true;
    }
    if (!surface) continue;
    const std::string label(capture_source_label(fact.source));
    const std::string lowered = ascii_lower_text(fact.identifier);
    InstalledApplicationRecord record;
    record.identity_key = "windows-" + label + ":" + lowered;
    record.primary_identifier = fact.identifier;
    record.identifiers = {fact.identifier};
    if (!ascii_iequal(fact.display_name, fact.identifier)) record.identifiers.push_back(fact.display_name);
    record.source_identities = {{fact.source, fact.identifier}};
    record.name = fact.display_name;
    record.version = fact.version;
    record.estimated_bytes = fact.size_bytes;
    record.installed_at_ms = fact.modified_at_ms;
    record.application_path = fact.install_location;
    record.icon_path = fact.install_location;
    record.native_uninstall = std::move(fact.uninstall_target);
    const std::string key = "package-source:" + label + ":" + lowered;
    // Two facts of one key become one application instead of the later silently replacing the earlier.
    if (auto existing = applications_by_key.find(key); existing != applications_by_key.end()) {
      existing->second.estimated_bytes = std::max(existing->second.estimated_bytes, record.estimated_bytes);
      continue;
    }
    applications_by_key.emplace(key, std::move(record));
  }
  if (chocolatey_unsurfaced > 0) {
    base::log::debug("quillmere_platform::windows::package_reconciliation", "windows_package_source_facts_not_surfaced",
                     {{"source", "chocolatey"}, {"count", chocolatey_unsurfaced}});
  }
  if (winget_unsurfaced > 0) {
    base::log::debug("quillmere_platform::windows::package_reconciliation", "windows_package_source_facts_not_surfaced",
                     {{"source", "winget"}, {"count", winget_unsurfaced}});
  }
}

std::expected<platform::inventory::PlatformApplicationInventory, std::string> capture_windows_application_inventory(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation) {
  const auto start = api::facilities_now(windows);
  auto cancelled = [&] { return cancellation && cancellation(); };
  std::optional<platform::inventory::PackageSourceFacts> worker_facts;
  bool worker_failed = false;
  // The package managers' commands are slow; they run while the registry is read.
  std::jthread worker([&] {
    try {
      worker_facts = package_sources::collect_package_source_facts(windows, cancellation);
    } catch (...) {
      worker_failed = true;
    }
  });
  package_sources::ApplicationRecordMap applications_by_key;
  std::set<std::string> conflicting;
  std::uint64_t opened = 0;
  std::uint64_t complete_views = 0;
  const auto registry_start = api::facilities_now(windows);
  const UninstallRegistryView views[] = {
      {api::RegistryRoot::CurrentUser, api::RegistryView::Key64, UninstallScope::current_user},
      {api::RegistryRoot::CurrentUser, api::RegistryView::Key32, UninstallScope::current_user},
      {api::RegistryRoot::LocalMachine, api::RegistryView::Key64, UninstallScope::machine},
      {api::RegistryRoot::LocalMachine, api::RegistryView::Key32, UninstallScope::machine},
  };
  for (const auto& view : views) {
    if (cancelled()) {
      worker.join();
      return std::unexpected(std::string("windows_application_inventory_cancelled"));
    }
    const auto read = collect_uninstall_registry_records(windows, view, applications_by_key, conflicting);
    opened += read.opened ? 1 : 0;
    complete_views += read.complete ? 1 : 0;
  }
  const auto registry_ms = capture_ms_since(windows, registry_start);
  const auto appx_start = api::facilities_now(windows);
  const auto packaged = merge_packaged_applications(windows, applications_by_key, cancellation);
  const auto appx_ms = capture_ms_since(windows, appx_start);
  worker.join();
  platform::inventory::PackageSourceFacts facts;
  facts.complete = false;
  if (worker_facts) {
    facts = std::move(*worker_facts);
  } else if (worker_failed) {
    base::log::warn(kCaptureTarget, "windows_package_source_inventory_worker_failed");
  }
  if (cancelled()) return std::unexpected(std::string("windows_application_inventory_cancelled"));
  const auto sources_ms = capture_ms_since(windows, start);
  const auto reconciliation_start = api::facilities_now(windows);
  const std::size_t fact_count = facts.facts.size();
  reconcile_package_source_facts(windows, applications_by_key, std::move(facts.facts));
  const auto reconciliation_ms = capture_ms_since(windows, reconciliation_start);
  if (opened == 0) return std::unexpected(std::string("windows_application_registry_unavailable"));

  platform::inventory::PlatformApplicationInventory inventory;
  inventory.applications.reserve(applications_by_key.size());
  for (auto& [key, record] : applications_by_key) inventory.applications.push_back(std::move(record));
  std::ranges::stable_sort(inventory.applications,
                           [](const InstalledApplicationRecord& a, const InstalledApplicationRecord& b) {
                             return platform::inventory::ascii_iless(a.name, b.name);
                           });
  const std::string file_system = capture_file_system(windows);
  if (!file_system.empty()) inventory.file_systems.push_back(file_system);
  inventory.file_systems_complete = !file_system.empty();
  if (file_system == "ntfs") inventory.capabilities.emplace_back("usn-journal");
  if (auto* registry = windows.registry;
      registry != nullptr &&
      registry->open_key(api::RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\WSearch",
                         {.access = api::registry_access::kRead, .view = api::RegistryView::Key64})) {
    inventory.capabilities.emplace_back("windows-search");
  }
  for (const auto& label : facts.detected_sources) inventory.capabilities.push_back("application-source:" + label);
  inventory.capabilities_complete = facts.complete;
  auto tools = find_tool_executables(
      windows, std::vector<std::string>(std::begin(kInventoryToolNames), std::end(kInventoryToolNames)));
  inventory.tools = std::move(tools.tools);
  inventory.tools_complete = tools.complete;
  inventory.applications_complete = opened > 0 && complete_views == opened;
  inventory.system_version = capture_system_version(windows);
  base::log::info(kCaptureTarget, "windows_application_inventory_ready",
                  {{"application_count", inventory.applications.size()},
                   {"registry_view_count", opened},
                   {"registry_complete_view_count", complete_views},
                   {"registry_elapsed_ms", registry_ms},
                   {"appx_count", packaged.item_count},
                   {"appx_complete", packaged.success},
                   {"appx_elapsed_ms", appx_ms},
                   {"package_fact_count", fact_count},
                   {"package_sources_elapsed_ms", sources_ms},
                   {"reconciliation_elapsed_ms", reconciliation_ms},
                   {"elapsed_ms", capture_ms_since(windows, start)}});
  return inventory;
}

}  // namespace quillmere::platform::windows::inventory
