#include "platform/windows/package_sources/package_sources.h"

#include "platform/windows/api/facilities_time.h"
#include "platform/windows/trusted_winget.h"

#include <unistd.h>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/text/bounded_text.h"
#include "base/text/decimal.h"
#include "base/text/utf8_text.h"
#include "platform/host/file_system.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/inventory_common/inventory_documents.h"
#include "platform/windows/package_sources/chocolatey_packages.h"
#include "platform/windows/package_sources/package_evidence.h"
#include "platform/windows/package_sources/package_locations.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/windows_programs.h"

namespace quillmere::platform::windows::package_sources {
namespace {

using path::WindowsPath;
using platform::inventory::ApplicationIdentitySource;
using platform::inventory::PackageSourceFact;
using platform::inventory::PackageSourceFacts;

constexpr std::string_view kSourcesTarget = "quillmere_platform::windows::package_sources";

bool sources_cancelled(const command::CancellationHook& cancellation) { return cancellation && cancellation(); }

std::int64_t sources_ms_since(const api::WindowsApi& windows, platform::host::MonotonicTime start) {
  return static_cast<std::int64_t>(api::facilities_elapsed_ms(windows, start));
}

std::optional<std::filesystem::path> sources_host(const api::WindowsApi& windows, std::string_view path) {
  const auto* mapper = windows.paths;
  return mapper != nullptr ? mapper->to_host(path) : std::nullopt;
}

std::optional<std::uint64_t> sources_modified_ms(const api::WindowsApi& windows, std::string_view path) {
  const auto host = sources_host(windows, path);
  if (!host) return std::nullopt;
  const auto status = host::status(*host);
  if (!status || status->modified_ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status->modified_ns) / 1'000'000u;
}

// A name that could step outside its folder is never joined to a path.
bool sources_safe_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos;
}

void collect_scoop(const api::WindowsApi& windows, PackageSourceFacts& result,
                   const command::CancellationHook& cancellation) {
  std::size_t budget = kPackageSourceEntryLimit;
  bool found = false;
  for (const auto& root : locate_scoop_roots(windows)) {
    if (sources_cancelled(cancellation) || budget == 0) {
      result.complete = false;
      break;
    }
    const auto apps = WindowsPath(root.path).join("apps");
    if (!windows_folder_exists(windows, apps.text())) continue;
    const auto host = sources_host(windows, apps.text());
    std::error_code error;
    std::filesystem::directory_iterator it(host ? *host : std::filesystem::path(), error);
    if (!host || error) {
      result.complete = false;
      found = true;
      continue;
    }
    found = true;
    std::optional<std::string> script_digest;
    if (!root.global) {
      script_digest = digest_package_marker_file(
          windows, {apps.join("scoop").join("current").join("bin").join("scoop.ps1").text()});
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (sources_cancelled(cancellation) || budget == 0) {
        result.complete = false;
        break;
      }
      --budget;
      if (error) {
        result.complete = false;
        break;
      }
      const std::string name(
          platform::inventory::trim_unicode_white_space(base::text::lossy_utf8(it->path().filename().string())));
      if (name.empty()) continue;
      const auto app = apps.join(name);
      if (!windows_folder_exists(windows, app.text())) continue;
      const auto current = app.join("current");
      const auto install = read_package_source_json_file(windows, current.join("install.json").text());
      const auto manifest = read_package_source_json_file(windows, current.join("manifest.json").text());
      std::optional<std::string> version;
      for (const auto* document : {&install, &manifest}) {
        if (*document && (*document)->is_object() && (*document)->contains("version") &&
            (**document)["version"].is_string()) {
          version = (**document)["version"].get<std::string>();
          break;
        }
      }
      if (!version) {
        if (const auto host_current = sources_host(windows, current.text())) {
          std::error_code resolve_error;
          const auto resolved = std::filesystem::canonical(*host_current, resolve_error);
          if (!resolve_error) {
            const std::string last(
                platform::inventory::trim_unicode_white_space(base::text::lossy_utf8(resolved.filename().string())));
            if (!last.empty() && !platform::inventory::ascii_iequal(last, "current")) version = last;
          }
        }
      }
      PackageSourceFact fact;
      fact.source = ApplicationIdentitySource::scoop;
      fact.identifier = std::string(root.global ? "machine" : "current-user") + ":" + name;
      fact.display_name = name;
      fact.version = std::move(version);
      if (windows_folder_exists(windows, current.text())) {
        fact.install_location = current.text();
        fact.modified_at_ms = sources_modified_ms(windows, current.text());
      }
      fact.standalone_application = true;
      if (!root.global && name != "scoop" && script_digest) {
        const auto marker = digest_package_marker_file(
            windows, {current.join("install.json").text(), current.join("manifest.json").text()});
        if (marker) {
          fact.uninstall_target =
              platform::inventory::ScoopUninstall{name, root.path, false, *marker, *script_digest, 0};
        }
      }
      result.facts.push_back(std::move(fact));
    }
  }
  if (found) result.detected_sources.emplace_back("scoop");
}

void collect_steam(const api::WindowsApi& windows, PackageSourceFacts& result,
                   const command::CancellationHook& cancellation) {
  const auto steam = locate_steam_root(windows);
  if (!steam) return;
  result.detected_sources.emplace_back("steam");
  const auto libraries = parse_steam_library_folders(windows, *steam);
  if (!libraries.complete) result.complete = false;
  std::size_t budget = kPackageSourceEntryLimit;
  for (const auto& library : libraries.paths) {
    if (sources_cancelled(cancellation) || budget == 0) {
      result.complete = false;
      break;
    }
    const auto steamapps = WindowsPath(library).join("steamapps");
    const auto host = sources_host(windows, steamapps.text());
    std::error_code error;
    std::filesystem::directory_iterator it(host ? *host : std::filesystem::path(), error);
    if (!host || error) {
      result.complete = false;
      continue;
    }
    bool library_ok = true;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (sources_cancelled(cancellation) || budget == 0) {
        library_ok = false;
        break;
      }
      --budget;
      if (error) {
        library_ok = false;
        break;
      }
      const std::string name = base::text::lossy_utf8(it->path().filename().string());
      if (!name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
      const auto bytes = read_package_source_text_file(windows, steamapps.join(name).text(), kPackageSourceFileLimit);
      if (!bytes || !base::text::is_valid_utf8(*bytes)) {
        library_ok = false;
        continue;
      }
      const auto appid = find_vdf_value(*bytes, "appid");
      const auto title = find_vdf_value(*bytes, "name");
      const auto installdir = find_vdf_value(*bytes, "installdir");
      // An empty, "." or ".." install folder would name all of steamapps\common or more.
      if (!appid || !title || !installdir || appid->find_first_not_of("0123456789") != std::string::npos ||
          !sources_safe_component(*installdir)) {
        library_ok = false;
        continue;
      }
      PackageSourceFact fact;
      fact.source = ApplicationIdentitySource::steam;
      fact.identifier = *appid;
      fact.display_name = *title;
      if (const auto size = find_vdf_value(*bytes, "SizeOnDisk"))
        fact.size_bytes = base::text::parse_unsigned_decimal<std::uint64_t>(*size).value_or(0);
      if (const auto updated = find_vdf_value(*bytes, "LastUpdated")) {
        if (const auto seconds = base::text::parse_unsigned_decimal<std::uint64_t>(*updated)) {
          fact.modified_at_ms = *seconds > UINT64_MAX / 1000 ? UINT64_MAX : *seconds * 1000;
        }
      }
      fact.install_location = steamapps.join("common").join(*installdir).text();
      fact.standalone_application = true;
      result.facts.push_back(std::move(fact));
    }
    if (error) library_ok = false;
    if (!library_ok) result.complete = false;
  }
}

void collect_chocolatey(const api::WindowsApi& windows, PackageSourceFacts& result,
                        const command::CancellationHook& cancellation) {
  const auto root = locate_chocolatey_root(windows);
  const auto executable_path = locate_chocolatey_executable(windows, root);
  if (!executable_path) return;
  result.detected_sources.emplace_back("chocolatey");
  auto executable = identify_windows_program(windows, *executable_path);
  if (!executable) {
    result.complete = false;
    return;
  }
  command::ControlledCommandRequest request{.options = {.stdout_limit = 2 * 1024 * 1024,
                     .stderr_limit = 64 * 1024,
                     .timeout = std::chrono::seconds(20),
                     .clock = windows.clock}};
  request.command_id = "windows-chocolatey-inventory";
  request.executable = *executable;
  request.arguments = {"list", "--limit-output", "--no-color"};
  request.cancellation = cancellation;
  const auto output = command::run_controlled_command(request);
  if (!output || output->exit_code != 0) {
    result.complete = false;
    return;
  }
  const std::string text = base::text::lossy_utf8(output->stdout_bytes);
  std::vector<PackageSourceFact> aside;
  for (const auto line : split_package_source_lines(text)) {
    if (sources_cancelled(cancellation)) {
      result.complete = false;
      break;
    }
    const auto bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    const std::string name(platform::inventory::trim_unicode_white_space(line.substr(0, bar)));
    const std::string version(platform::inventory::trim_unicode_white_space(line.substr(bar + 1)));
    if (name.empty() || version.empty()) continue;
    if (platform::inventory::ascii_iequal(name, "chocolatey") ||
        platform::inventory::ascii_lower_text(name).ends_with(".extension")) {
      continue;
    }
    if (aside.size() >= kPackageSourceEntryLimit) {
      result.complete = false;
      break;
    }
    PackageSourceFact fact;
    fact.source = ApplicationIdentitySource::chocolatey;
    fact.identifier = name;
    fact.display_name = name;
    fact.version = version;
    // Names from the tool's output are joined to paths only when they are package names.
    if (is_package_name_text(name)) {
      if (auto target = build_chocolatey_package_target(windows, name, root->path, *executable, 0)) {
        fact.uninstall_target = platform::inventory::ChocolateyUninstall{std::move(*target)};
      }
      const auto folder = WindowsPath(root->path).join("lib").join(name);
      if (windows_folder_exists(windows, folder.text())) {
        fact.install_location = folder.text();
        fact.modified_at_ms = sources_modified_ms(windows, folder.text());
      }
    }
    aside.push_back(std::move(fact));
  }
  std::set<std::string> dependencies;
  for (const auto& fact : aside) {
    if (!is_package_name_text(fact.identifier)) continue;
    // The package's manifest names the packages it depends on.
    const auto manifest = WindowsPath(root->path).join("lib").join(fact.identifier).join(fact.identifier + ".nuspec");
    const auto bytes = read_package_source_text_file(windows, manifest.text(), kPackageSourceFileLimit);
    if (!bytes || !base::text::is_valid_utf8(*bytes)) continue;
    for (auto& id : parse_chocolatey_nuspec(*bytes)) dependencies.insert(std::move(id));
  }
  for (auto& fact : aside) {
    fact.standalone_application =
        fact.uninstall_target && !dependencies.contains(platform::inventory::ascii_lower_text(fact.identifier));
    result.facts.push_back(std::move(fact));
  }
}

void collect_winget(const api::WindowsApi& windows, PackageSourceFacts& result,
                    const command::CancellationHook& cancellation) {
  const auto winget = locate_trusted_winget(windows);
  if (!winget) return;
  result.detected_sources.emplace_back("winget");
  auto executable = identify_windows_program(windows, *winget);
  if (!executable) {
    result.complete = false;
    return;
  }
  const auto* system = windows.system;
  api::WinResult<std::string> temp = std::unexpected(api::win_status::kInvalidFunction);
  if (system != nullptr) temp = system->temp_path();
  if (!temp) {
    result.complete = false;
    return;
  }
  const auto now = windows.clock.wall_now().time_since_epoch();
  const auto ns = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::string export_path =
      WindowsPath(*temp)
          .join("quillmere-winget-export-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + ".json")
          .text();
  command::ControlledCommandRequest request{.options = {.stdout_limit = 256 * 1024,
                     .stderr_limit = 256 * 1024,
                     .timeout = std::chrono::seconds(5),
                     .clock = windows.clock}};
  request.command_id = "windows-winget-inventory";
  request.executable = *executable;
  request.arguments = {
      "export", "--output", export_path, "--include-versions", "--accept-source-agreements", "--disable-interactivity"};
  request.cancellation = cancellation;
  const auto output = command::run_controlled_command(request);
  std::optional<inventory::WingetExport> document;
  if (!output) {
    if (output.error() != command::ControlledCommandErrorKind::Cancelled) {
      base::log::warn(kSourcesTarget, "windows_winget_inventory_unavailable",
                      {{"reason", command::controlled_command_error_kind_name(output.error())},
                       {"timeout_ms", 5000},
                       {"fallback", "registry_appx"}});
    }
  } else if (output->exit_code != 0) {
    base::log::warn(kSourcesTarget, "windows_winget_inventory_unavailable",
                    {{"reason", "nonzero_exit"},
                     {"exit_code", "Some(" + std::to_string(output->exit_code) + ")"},
                     {"elapsed_ms", output->elapsed_ms},
                     {"fallback", "registry_appx"}});
  } else if (const auto bytes = read_package_source_text_file(windows, export_path, 8 * 1024 * 1024); !bytes) {
    base::log::warn(kSourcesTarget, "windows_winget_inventory_unavailable",
                    {{"reason", "export_unreadable"}, {"fallback", "registry_appx"}});
  } else if (auto parsed = inventory::parse_winget_export(*bytes); !parsed) {
    base::log::warn(kSourcesTarget, "windows_winget_inventory_unavailable",
                    {{"reason", "invalid_export"},
                     {"error", base::text::truncated_text(parsed.error().display(), base::text::kLogTextLimit)},
                     {"fallback", "registry_appx"}});
  } else {
    document = std::move(*parsed);
  }
  if (const auto host = sources_host(windows, export_path)) {
    std::error_code ignored;
    std::filesystem::remove(*host, ignored);
  }
  if (!document) {
    result.complete = false;
    return;
  }
  std::size_t counted = 0;
  for (const auto& source : document->Sources) {
    for (const auto& package : source.Packages) {
      if (counted >= kPackageSourceEntryLimit) {
        result.complete = false;
        return;
      }
      ++counted;
      const std::string id(platform::inventory::trim_unicode_white_space(package.PackageIdentifier));
      if (id.empty()) {
        result.complete = false;
        continue;
      }
      PackageSourceFact fact;
      fact.source = ApplicationIdentitySource::winget;
      fact.identifier = id;
      fact.display_name = id;
      if (package.Version && !platform::inventory::trim_unicode_white_space(*package.Version).empty()) {
        fact.version = package.Version;
      }
      result.facts.push_back(std::move(fact));
    }
  }
}

}  // namespace

std::optional<std::string> locate_trusted_winget(const api::WindowsApi& windows) {
  return windows::locate_trusted_winget(windows);
}

PackageSourceFacts collect_package_source_facts(const api::WindowsApi& windows,
                                                const command::CancellationHook& cancellation) {
  const auto start = api::facilities_now(windows);
  PackageSourceFacts result;
  std::int64_t elapsed[4] = {0, 0, 0, 0};
  void (*const managers[])(const api::WindowsApi&, PackageSourceFacts&, const command::CancellationHook&) = {
      collect_scoop, collect_steam, collect_chocolatey, collect_winget};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0 && sources_cancelled(cancellation)) {
      result.complete = false;
      return result;
    }
    const auto manager_start = api::facilities_now(windows);
    managers[i](windows, result, cancellation);
    elapsed[i] = sources_ms_since(windows, manager_start);
  }
  base::log::info(kSourcesTarget, "windows_package_source_inventory_ready",
                  {{"fact_count", result.facts.size()},
                   {"detected_source_count", result.detected_sources.size()},
                   {"complete", result.complete},
                   {"scoop_elapsed_ms", elapsed[0]},
                   {"steam_elapsed_ms", elapsed[1]},
                   {"chocolatey_elapsed_ms", elapsed[2]},
                   {"winget_elapsed_ms", elapsed[3]},
                   {"elapsed_ms", sources_ms_since(windows, start)}});
  return result;
}

}  // namespace quillmere::platform::windows::package_sources
