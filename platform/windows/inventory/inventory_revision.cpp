#include "platform/windows/inventory/inventory_revision.h"

#include <blake3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "platform/host/file_system.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/facilities_time.h"
#include "platform/windows/api/volume_devices.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/package_sources/package_evidence.h"
#include "platform/windows/package_sources/package_locations.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::platform::windows::inventory {
namespace {

constexpr std::string_view kRevisionLabel = "quillmere-windows-package-source-revision-v1";
constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::string_view kRepositoryKey =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\Repository\\Packages";
constexpr std::string_view kRevisionCancelled = "windows_application_inventory_revision_cancelled";

class RevisionHasher {
 public:
  RevisionHasher() { blake3_hasher_init(&hasher_); }
  void feed(std::string_view bytes) { blake3_hasher_update(&hasher_, bytes.data(), bytes.size()); }
  void feed_u64(std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    blake3_hasher_update(&hasher_, bytes, sizeof bytes);
  }
  void feed_u32(std::uint32_t value) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    blake3_hasher_update(&hasher_, bytes, sizeof bytes);
  }
  // Times are 128-bit nanosecond counts.
  void feed_time(std::uint64_t ns) {
    feed_u64(ns);
    feed_u64(0);
  }
  std::string hex() {
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher_, digest, sizeof digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const auto byte : digest) {
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
    return out;
  }

 private:
  blake3_hasher hasher_;
};

std::string revision_hex(std::string_view text) {
  RevisionHasher hasher;
  hasher.feed(text);
  return hasher.hex();
}

std::string revision_filetime_text(std::uint64_t filetime) {
  return "FILETIME { dwLowDateTime: " + std::to_string(static_cast<std::uint32_t>(filetime)) +
         ", dwHighDateTime: " + std::to_string(static_cast<std::uint32_t>(filetime >> 32)) + " }";
}

bool revision_cancelled(const command::CancellationHook& cancellation) { return cancellation && cancellation(); }

std::uint64_t revision_time_ns(std::int64_t ns) { return ns < 0 ? 0 : static_cast<std::uint64_t>(ns); }

std::vector<std::string> split_search_path_for_revision(std::string_view path) {
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (const char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back().push_back(c);
    }
  }
  return entries;
}

void revision_feed_folder_metadata(const api::WindowsApi& windows, RevisionHasher& hasher, const std::string& folder) {
  hasher.feed(normalize_windows_path(windows, folder));
  const auto* mapper = windows.paths;
  const auto host = mapper != nullptr ? mapper->to_host(folder) : std::nullopt;
  const auto status =
      host ? host::status(*host) : std::expected<host::EntryStatus, error::IoError>(std::unexpected(error::IoError{}));
  if (!status) {
    hasher.feed("missing");
    return;
  }
  hasher.feed_u64(status->size);
  hasher.feed_time(revision_time_ns(status->modified_ns));
}

void revision_feed_watched_path(const api::WindowsApi& windows, RevisionHasher& hasher, const std::string& path) {
  hasher.feed(normalize_windows_path(windows, path));
  const auto* mapper = windows.paths;
  const auto host = mapper != nullptr ? mapper->to_host(path) : std::nullopt;
  if (!host) {
    hasher.feed("missing");
    return;
  }
  const auto status = host::status(*host);
  if (!status) {
    hasher.feed("missing");
    return;
  }
  hasher.feed_u64(status->size);
  if (status->modified_ns >= 0) hasher.feed_time(static_cast<std::uint64_t>(status->modified_ns));
  const auto own = host::symlink_status(*host);
  if (!status->is_directory() || !own || own->is_symlink()) return;
  auto reader = host::DirectoryReader::open_at(host::kNoDescriptor, host->c_str());
  if (!reader) {
    hasher.feed("unreadable");
    return;
  }
  // Each entry's own record, as the folder's enumeration gives it: a link is described, not followed.
  const PackageSourceEnumeration enumeration =
      [&reader]() -> std::optional<std::expected<PackageSourceRecord, error::IoError>> {
    auto listed = reader->next();
    if (!listed) return std::unexpected(listed.error());
    if (!*listed) return std::nullopt;
    const auto entry = host::status_at(reader->descriptor(), (*listed)->name.c_str());
    if (!entry) return std::unexpected(entry.error());
    return PackageSourceRecord{std::move((*listed)->name), entry->size, entry->modified_ns};
  };
  auto entries = list_package_source_directory(enumeration, package_sources::kPackageSourceEntryLimit);
  std::ranges::sort(entries);
  for (const auto& entry : entries) {
    hasher.feed(entry.name);
    hasher.feed_u64(entry.size);
    hasher.feed_time(entry.modified_ns);
  }
}

std::string revision_view_part(api::Registry& registry, api::RegistryRoot root, api::RegistryView view,
                               const command::CancellationHook& cancellation, std::optional<std::string>& failure) {
  const std::string flag = std::to_string(static_cast<std::uint32_t>(view));
  auto key = registry.open_key(root, kUninstallKey, {.access = api::registry_access::kRead, .view = view});
  if (!key) return flag + ":missing";
  const auto info = (*key)->query_info();
  if (!info) {
    failure = "windows_inventory_revision_failed error=" + api::win_status_text(info.error());
    return {};
  }
  RevisionHasher hasher;
  hasher.feed(revision_filetime_text(info->last_write_time));
  hasher.feed_u32(info->subkey_count);
  std::vector<std::string> names;
  for (std::uint32_t index = 0;; ++index) {
    auto name = (*key)->enum_key(index);
    if (!name) {
      if (name.error() == api::win_status::kNoMoreItems) break;
      continue;
    }
    names.push_back(std::move(*name));
  }
  std::ranges::sort(names);
  for (const auto& name : names) {
    if (revision_cancelled(cancellation)) {
      failure = std::string(kRevisionCancelled);
      return {};
    }
    hasher.feed(platform::inventory::ascii_lower_text(name));
    auto subkey = (*key)->open_subkey(name, {.access = api::registry_access::kRead, .view = view});
    api::WinResult<api::RegistryKeyInfo> subkey_info = std::unexpected(api::win_status::kFileNotFound);
    if (subkey) subkey_info = (*subkey)->query_info();
    if (!subkey_info) {
      hasher.feed("unavailable");
      continue;
    }
    hasher.feed(revision_filetime_text(subkey_info->last_write_time));
    hasher.feed_u32(subkey_info->value_count);
  }
  return flag + ":" + hasher.hex();
}

// The search path and the folders on it: a tool installed or removed there changes
// the folder's time, so a cached inventory is not served with a stale tool list.
std::string revision_tools_part(const api::WindowsApi& windows) {
  RevisionHasher hasher;
  const auto* system = windows.system;
  const auto path = system != nullptr ? system->environment_variable("PATH") : std::nullopt;
  const auto pathext = system != nullptr ? system->environment_variable("PATHEXT") : std::nullopt;
  hasher.feed(path ? "path:" + *path : std::string("path-missing"));
  hasher.feed(pathext ? "|pathext:" + *pathext : std::string("|pathext-missing"));
  if (path) {
    for (const auto& folder : split_search_path_for_revision(*path)) {
      hasher.feed("|");
      if (folder.empty()) continue;
      revision_feed_folder_metadata(windows, hasher, folder);
    }
  }
  const bool search =
      windows.registry != nullptr &&
      windows.registry->open_key(api::RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\WSearch",
                                 {.view = api::RegistryView::Key64});
  hasher.feed(search ? "|search" : "|no-search");
  return hasher.hex();
}

}  // namespace

std::vector<PackageSourceListingEntry> list_package_source_directory(const PackageSourceEnumeration& enumeration,
                                                                     std::size_t limit) {
  std::vector<PackageSourceListingEntry> entries;
  for (std::size_t remaining = limit; remaining > 0; --remaining) {
    auto read = enumeration();
    if (!read) break;
    if (!*read) continue;
    entries.push_back({platform::inventory::ascii_lower_text(base::text::lossy_utf8((*read)->name)), (*read)->size,
                       revision_time_ns((*read)->modified_ns)});
  }
  return entries;
}

std::string compute_package_source_revision(const api::WindowsApi& windows) {
  std::vector<std::string> watched;
  for (const auto& root : package_sources::locate_scoop_roots(windows)) {
    watched.push_back(path::WindowsPath(root.path).join("apps").text());
  }
  if (const auto steam = package_sources::locate_steam_root(windows)) {
    watched.push_back(path::WindowsPath(*steam).join("steamapps").join("libraryfolders.vdf").text());
    for (const auto& library : package_sources::parse_steam_library_folders(windows, *steam).paths) {
      watched.push_back(path::WindowsPath(library).join("steamapps").text());
    }
  }
  if (const auto chocolatey = package_sources::locate_chocolatey_root(windows)) {
    watched.push_back(path::WindowsPath(chocolatey->path).join("lib").text());
  }
  std::ranges::stable_sort(watched, [&windows](const std::string& a, const std::string& b) {
    return normalize_windows_path(windows, a) < normalize_windows_path(windows, b);
  });
  const auto repeats = std::ranges::unique(
      watched, [&windows](const std::string& a, const std::string& b) { return windows_paths_equal(windows, a, b); });
  watched.erase(repeats.begin(), repeats.end());
  RevisionHasher hasher;
  hasher.feed(kRevisionLabel);
  for (const auto& path : watched) revision_feed_watched_path(windows, hasher, path);
  return hasher.hex();
}

namespace {

// The parts of the four Uninstall views, one key read per installed application.
std::expected<std::vector<std::string>, std::string> revision_view_parts(
    api::Registry& registry, const command::CancellationHook& cancellation) {
  std::vector<std::string> parts;
  const std::pair<api::RegistryRoot, api::RegistryView> views[] = {
      {api::RegistryRoot::CurrentUser, api::RegistryView::Key64},
      {api::RegistryRoot::CurrentUser, api::RegistryView::Key32},
      {api::RegistryRoot::LocalMachine, api::RegistryView::Key64},
      {api::RegistryRoot::LocalMachine, api::RegistryView::Key32},
  };
  for (const auto& [root, view] : views) {
    if (revision_cancelled(cancellation)) return std::unexpected(std::string(kRevisionCancelled));
    std::optional<std::string> failure;
    auto part = revision_view_part(registry, root, view, cancellation, failure);
    if (failure) return std::unexpected(std::move(*failure));
    parts.push_back(std::move(part));
  }
  return parts;
}

// The view parts from the memo while the registry's change token is the one they were
// digested under; otherwise digested afresh and remembered when no change came in between.
std::expected<std::vector<std::string>, std::string> memoised_view_parts(api::Registry& registry,
                                                                         const command::CancellationHook& cancellation,
                                                                         InventoryRevisionMemo* memo) {
  if (memo == nullptr) return revision_view_parts(registry, cancellation);
  const auto before = registry.change_token();
  if (before) {
    if (auto parts = memo->parts_at(registry, *before)) return std::move(*parts);
  }
  auto parts = revision_view_parts(registry, cancellation);
  if (parts && before && registry.change_token() == before) memo->remember(registry, *before, *parts);
  return parts;
}

}  // namespace

std::optional<std::vector<std::string>> InventoryRevisionMemo::parts_at(const api::Registry& registry,
                                                                        const std::string& token) {
  std::lock_guard lock(mutex_);
  if (!entry_ || entry_->registry != &registry || entry_->token != token) return std::nullopt;
  return entry_->parts;
}

void InventoryRevisionMemo::remember(const api::Registry& registry, std::string token, std::vector<std::string> parts) {
  std::lock_guard lock(mutex_);
  entry_ = Entry{&registry, std::move(token), std::move(parts)};
}

std::expected<std::string, std::string> compute_windows_inventory_revision(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation, InventoryRevisionMemo* memo) {
  const auto start = api::facilities_now(windows);
  auto* registry = windows.registry;
  if (registry == nullptr) return std::unexpected("windows_inventory_revision_failed error=registry unavailable");
  auto view_parts = memoised_view_parts(*registry, cancellation, memo);
  if (!view_parts) return std::unexpected(std::move(view_parts.error()));
  std::vector<std::string> parts = std::move(*view_parts);
  const auto registry_ms = static_cast<std::int64_t>(api::facilities_elapsed_ms(windows, start));
  if (revision_cancelled(cancellation)) return std::unexpected(std::string(kRevisionCancelled));
  const auto appx_start = api::facilities_now(windows);
  std::string repository = "unavailable";
  if (auto key = registry->open_key(api::RegistryRoot::CurrentUser, kRepositoryKey, {})) {
    if (const auto info = (*key)->query_info()) {
      repository = revision_filetime_text(info->last_write_time) + ":" + std::to_string(info->subkey_count);
    }
  }
  parts.push_back("appx:" + repository);
  const auto appx_ms = static_cast<std::int64_t>(api::facilities_elapsed_ms(windows, appx_start));
  if (revision_cancelled(cancellation)) return std::unexpected(std::string(kRevisionCancelled));
  const auto sources_start = api::facilities_now(windows);
  parts.push_back("package-sources:" + compute_package_source_revision(windows));
  parts.push_back("tools:" + revision_tools_part(windows));
  const auto sources_ms = static_cast<std::int64_t>(api::facilities_elapsed_ms(windows, sources_start));
  if (revision_cancelled(cancellation)) return std::unexpected(std::string(kRevisionCancelled));
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined.push_back('|');
    joined += part;
  }
  const auto elapsed = static_cast<std::int64_t>(api::facilities_elapsed_ms(windows, start));
  base::log::debug("quillmere_platform::windows::inventory", "windows_application_inventory_revision_ready",
                   {{"registry_elapsed_ms", static_cast<std::int64_t>(registry_ms)},
                    {"appx_elapsed_ms", static_cast<std::int64_t>(appx_ms)},
                    {"package_sources_elapsed_ms", static_cast<std::int64_t>(sources_ms)},
                    {"elapsed_ms", static_cast<std::int64_t>(elapsed)}});
  return revision_hex(joined);
}

}  // namespace quillmere::platform::windows::inventory
