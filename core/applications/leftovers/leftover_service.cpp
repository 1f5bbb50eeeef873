#include "core/applications/leftovers/leftover_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/applications/uninstall/application_observations.h"
#include "core/applications/uninstall/observation_document.h"
#include "core/applications/uninstall/uninstall_catalog_scan.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/filesystem/storage_traversal.h"
#include "core/history/history_store.h"
#include "core/history/record_builders.h"
#include "core/operations/operation_runner.h"
#include "core/shared/hash/blake3_hasher.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/protected_paths/protected_paths.h"
#include "platform/applications/application_id.h"
#include "platform/host/file_system.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::core::applications::leftovers {
namespace {

namespace fs = std::filesystem;
using base::numeric::saturating_add;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
void put_u64(shared::hash::Blake3Hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(bytes);
}

// A tree measured without following links: what it holds, the latest change,
// and a fingerprint of every entry's name, kind, size, time and identity.
struct TreeSnapshot {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::optional<std::uint64_t> modified_at_ms;
  std::string fingerprint;
  std::vector<std::string> executable_names;  // lower-case ".exe" names, for the running check
  // The installed application a folder inside is named after, if any.
  std::optional<std::string> holds_installed;
};

// The installed application a folder, named `name` inside the folder named `parent`, is named after.
using InstalledNameTest = std::function<std::optional<std::string>(std::string_view parent, std::string_view name)>;

std::uint64_t to_ms(std::int64_t ns) { return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000); }

std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The kind of an entry as the fingerprint states it.
constexpr std::uint64_t kFileEntry = 1;
constexpr std::uint64_t kFolderEntry = 2;
constexpr std::uint64_t kLinkEntry = 3;

std::uint64_t kind_code(filesystem::TreeEntryKind kind) {
  switch (kind) {
    case filesystem::TreeEntryKind::file:
      return kFileEntry;
    case filesystem::TreeEntryKind::folder:
      return kFolderEntry;
    case filesystem::TreeEntryKind::link:
      return kLinkEntry;
  }
  return kFileEntry;
}


// The tree is walked like every other tree the program measures (folders in
// parallel, links never followed, a mount decided by the walk): a folder that
// holds another file system, a bind mount included, or that cannot be read
// whole is not offered, since the deletion engine would refuse it. A link
// inside is an entry of its own, which the removal takes as a link.
std::optional<TreeSnapshot> snapshot_tree(const fs::path& root, const platform::host::EntryStatus& root_status,
                                          std::string_view root_name, const InstalledNameTest& names_installed) {
  TreeSnapshot snapshot;
  auto collected =
      filesystem::collect_tree_entries(root.native(), {.keep_links = true, .limit = kLeftoverTreeEntryLimit});
  if (!collected) return std::nullopt;
  auto& entries = *collected;
  // Sorted by relative path so that the fingerprint does not depend on the order the workers listed folders in.
  std::ranges::sort(entries, {}, &filesystem::TreeEntry::relative);
  shared::hash::Blake3Hasher hasher;
  auto feed = [&](std::string_view relative, std::uint64_t kind, std::uint64_t size, std::int64_t modified_ns,
                  std::uint64_t device, std::uint64_t inode) {
    put_u64(hasher, relative.size());
    hasher.update(relative);
    put_u64(hasher, kind);
    put_u64(hasher, size);
    put_u64(hasher, static_cast<std::uint64_t>(modified_ns));
    put_u64(hasher, device);
    put_u64(hasher, inode);
    const auto modified = to_ms(modified_ns);
    if (!snapshot.modified_at_ms || modified > *snapshot.modified_at_ms) snapshot.modified_at_ms = modified;
  };
  feed("", kFolderEntry, root_status.size, root_status.modified_ns, root_status.identity.device,
       root_status.identity.inode);
  // A file with several names in the tree is one file: removing them all frees its blocks once.
  std::set<std::pair<std::uint64_t, std::uint64_t>> several_names;
  for (const auto& entry : entries) {
    const auto& m = entry.metadata;
    feed(entry.relative, kind_code(entry.kind), m.logical_bytes, filesystem::metadata_modified_ns(m), m.device, m.inode);
    if (entry.kind == filesystem::TreeEntryKind::folder) {
      if (!snapshot.holds_installed) {
        const fs::path relative(entry.relative);
        const auto parent = relative.parent_path();
        snapshot.holds_installed = names_installed(parent.empty() ? root_name : parent.filename().native(),
                                                   relative.filename().native());
      }
      continue;
    }
    if (entry.kind == filesystem::TreeEntryKind::file && m.link_count > 1 &&
        !several_names.emplace(m.device, m.inode).second) {
      continue;
    }
    snapshot.files = saturating_add(snapshot.files, std::uint64_t{1});
    if (entry.kind == filesystem::TreeEntryKind::file) {
      snapshot.bytes = saturating_add(snapshot.bytes, m.logical_bytes);
      const auto name = ascii_lower(fs::path(entry.relative).filename().string());
      if (name.ends_with(".exe") && snapshot.executable_names.size() < 64) snapshot.executable_names.push_back(name);
    }
  }
  snapshot.fingerprint = shared::hash::to_hex(hasher.finalize());
  return snapshot;
}

bool path_within(const platform::windows::api::WindowsApi& windows, std::string_view inner, std::string_view outer) {
  const auto a = platform::windows::normalize_windows_path(windows, inner);
  const auto b = platform::windows::normalize_windows_path(windows, outer);
  if (a == b) return true;
  return a.size() > b.size() && a.starts_with(b) && (a[b.size()] == '\\' || b.ends_with('\\'));
}

struct InstalledOwners {
  std::set<std::string> ids{};
  std::set<std::string> names{};
  // Install folders, data folders and observed paths of the installed applications.
  std::vector<std::string> paths{};
  // The distinctive keys of the installed applications' publishers and names, each with the
  // first application so named: a folder so named is likely shared by several of them.
  std::map<std::string, std::string, std::less<>> shared_keys{};
  // The distinctive keys of the installed applications' names, and what is left
  // of such a key after the publisher's that begins it, with that publisher's;
  // each with the application's name.
  std::map<std::string, std::string, std::less<>> application_keys{};
  std::map<std::string, std::map<std::string, std::string>, std::less<>> keys_after_publisher{};
  // The machine the paths are compared on.
  platform::windows::api::WindowsApi windows;

  [[nodiscard]] bool owns(const uninstall::ApplicationObservation& entry) const {
    return ids.contains(entry.application_id) || names.contains(uninstall::normalize_application_name(entry.name));
  }
  // An installed application lives in, keeps its data in, or holds, the folder.
  [[nodiscard]] bool overlaps(std::string_view windows_path) const {
    return std::ranges::any_of(paths, [&](const std::string& installed) {
      return path_within(windows, installed, windows_path) || path_within(windows, windows_path, installed);
    });
  }
  // The installed application whose name or publisher's the folder is named after.
  [[nodiscard]] std::optional<std::string> shares_installed_name(std::string_view windows_path) const {
    const platform::windows::path::WindowsPath path{std::string(windows_path)};
    const auto key = uninstall::distinctive_name_key(path.file_name());
    if (key.empty()) return std::nullopt;
    const auto found = shared_keys.find(key);
    return found == shared_keys.end() ? std::nullopt : std::optional(found->second);
  }
  // A folder inside a leftover named after an installed application: by that
  // name alone ("Contoso Editor"), after the folder it is in ("Contoso" then
  // "Editor"), or without the publisher's name that folder already carries
  // ("Contoso Cache" then "Editor").
  [[nodiscard]] std::optional<std::string> names_installed(std::string_view parent, std::string_view name) const {
    const auto key = uninstall::distinctive_name_key(name);
    if (key.empty()) return std::nullopt;
    if (const auto found = application_keys.find(key); found != application_keys.end()) return found->second;
    const auto parent_key = uninstall::distinctive_name_key(parent);
    if (parent_key.empty()) return std::nullopt;
    if (const auto found = application_keys.find(parent_key + key); found != application_keys.end())
      return found->second;
    const auto found = keys_after_publisher.find(key);
    if (found == keys_after_publisher.end()) return std::nullopt;
    for (const auto& [publisher, application] : found->second) {
      if (parent_key.starts_with(publisher)) return application;
    }
    return std::nullopt;
  }
  void add_names(const std::string& name, const std::optional<std::string>& publisher) {
    const auto key = uninstall::distinctive_name_key(name);
    const auto publisher_key = publisher ? uninstall::distinctive_name_key(*publisher) : std::string();
    for (const auto* shared : {&key, &publisher_key}) {
      if (!shared->empty()) shared_keys.try_emplace(*shared, name);
    }
    // Short or generic names would be found inside unrelated folders.
    if (!uninstall::is_distinctive_application_name_token(key)) return;
    application_keys.try_emplace(key, name);
    if (!publisher_key.empty() && key.size() > publisher_key.size() && key.starts_with(publisher_key)) {
      const auto rest = key.substr(publisher_key.size());
      if (uninstall::is_distinctive_application_name_token(rest))
        keys_after_publisher[rest].try_emplace(publisher_key, name);
    }
  }
};

// What the installed applications own: what the inventory tells of them, and
// the data folders remembered for them by earlier scans.
InstalledOwners installed_owners(const platform::windows::api::WindowsApi& windows,
                                 const catalog::ApplicationInventory& inventory,
                                 const std::vector<uninstall::ApplicationObservation>& remembered) {
  InstalledOwners owners{.windows = windows};
  for (const auto& application : inventory.applications) {
    owners.ids.insert(platform::applications::derive_application_id(application.identity_key));
    owners.names.insert(uninstall::normalize_application_name(application.name));
    if (application.application_path) owners.paths.push_back(*application.application_path);
    owners.paths.insert(owners.paths.end(), application.possible_related_paths.begin(),
                        application.possible_related_paths.end());
    owners.add_names(application.name, application.publisher);
  }
  for (const auto& entry : remembered) {
    if (!owners.owns(entry)) continue;
    if (entry.application_path) owners.paths.push_back(*entry.application_path);
    owners.paths.insert(owners.paths.end(), entry.possible_related_paths.begin(), entry.possible_related_paths.end());
  }
  return owners;
}

std::string candidate_id_for(std::string_view application_id, const fs::path& host_path) {
  shared::hash::Blake3Hasher hasher;
  put_u64(hasher, application_id.size());
  hasher.update(application_id);
  hasher.update(host_path.native());
  return std::string(kLeftoverCandidateIdPrefix) + shared::hash::to_hex(hasher.finalize()).substr(0, 24);
}

// A leftover never is, or holds, a protected location: the system's own
// folders, a temporary folder every program shares, a root leftovers are
// looked for in, or a known folder of the user.
bool protected_leftover(const platform::windows::api::WindowsApi& windows, std::string_view windows_path,
                        std::span<const std::string> roots, std::span<const std::string> guarded) {
  namespace pp = shared::protected_paths;
  if (pp::classify_protected_windows_path(windows_path, "", pp::ProtectionMode::item) !=
      pp::ProtectedPathClass::unprotected)
    return true;
  const auto directory = pp::classify_protected_windows_path(windows_path, "", pp::ProtectionMode::directory);
  if (directory == pp::ProtectedPathClass::temporary_folder ||
      directory == pp::ProtectedPathClass::additional_system_folder)
    return true;
  const auto holds = [&](const std::string& folder) { return path_within(windows, folder, windows_path); };
  return std::ranges::any_of(roots, holds) || std::ranges::any_of(guarded, holds);
}

// Why a remembered folder is no candidate; none when it is one.
enum class Unfit : std::uint8_t { outside_roots, protected_location, owned };

std::optional<Unfit> unfit_folder(std::string_view windows_path, std::span<const std::string> roots,
                                  std::span<const std::string> guarded, const InstalledOwners& owners) {
  const platform::windows::path::WindowsPath path{std::string(windows_path)};
  const auto parent = path.parent();
  if (!parent || std::ranges::none_of(roots, [&](const std::string& root) {
        return platform::windows::windows_paths_equal(owners.windows, parent->text(), root);
      })) {
    return Unfit::outside_roots;
  }
  if (protected_leftover(owners.windows, windows_path, roots, guarded)) return Unfit::protected_location;
  if (owners.overlaps(windows_path)) return Unfit::owned;
  return std::nullopt;
}

ApplicationLeftoverSource source_of(const platform::windows::api::WindowsApi& windows, std::string_view windows_path,
                                    const std::optional<std::string>& application_path) {
  // The install folder itself holds the program's own files; the others its data.
  if (application_path && platform::windows::windows_paths_equal(windows, windows_path, *application_path))
    return ApplicationLeftoverSource::applicationScripts;
  return ApplicationLeftoverSource::applicationSupport;
}

}  // namespace

LeftoverScanSources default_leftover_scan_sources(const platform::windows::api::WindowsApi& windows,
                                                  const shared::storage_paths::StoragePaths& storage,
                                                  const platform::host::Clock& clock) {
  auto catalog = uninstall::default_uninstall_catalog_sources(windows, storage, clock);
  LeftoverScanSources sources(clock);
  sources.windows = windows;
  sources.inventory = [inventory = catalog.inventory] { return inventory(catalog::InventoryCancellation{}); };
  sources.revision = [revision = catalog.revision] { return revision(catalog::InventoryCancellation{}); };
  sources.processes = [processes = catalog.processes] { return processes(catalog::InventoryCancellation{}); };
  sources.observations = catalog.observations.document;
  sources.roots = [windows, profile_roots = catalog.observations.roots]() -> std::optional<std::vector<std::string>> {
    auto roots = profile_roots ? profile_roots() : std::nullopt;
    if (!roots) return std::nullopt;
    const auto* system = windows.system;
    if (system == nullptr) return std::nullopt;
    for (const auto folder :
         {platform::windows::api::KnownFolder::ProgramFiles, platform::windows::api::KnownFolder::ProgramFilesX86}) {
      if (auto path = system->known_folder_path(folder)) roots->push_back(std::move(*path));
    }
    // Per-user installers put the program itself one level down, in the user's own program folder.
    if (auto local = system->known_folder_path(platform::windows::api::KnownFolder::LocalAppData))
      roots->push_back(*local + (local->ends_with('\\') ? "Programs" : "\\Programs"));
    return roots;
  };
  sources.guarded = [windows] {
    std::vector<std::string> folders;
    const auto* system = windows.system;
    if (system == nullptr) return folders;
    for (int i = 0; i <= static_cast<int>(platform::windows::api::KnownFolder::SystemX86); ++i) {
      if (auto path = system->known_folder_path(static_cast<platform::windows::api::KnownFolder>(i)))
        folders.push_back(std::move(*path));
    }
    return folders;
  };
  sources.to_host = [windows](std::string_view windows_path) -> std::optional<fs::path> {
    const auto* mapper = windows.paths;
    if (mapper == nullptr) return std::nullopt;
    return mapper->to_host(windows_path);
  };
  return sources;
}

LeftoverScan collect_application_leftover_candidates(const LeftoverScanSources& sources,
                                                     const platform::host::MonotonicClock& steady) {
  const auto started = steady();
  LeftoverScan scan;
  auto& result = scan.result;
  const auto before = sources.revision();
  const auto captured = sources.inventory();
  scan.revision = sources.revision();
  result.inventory_complete = before && scan.revision && *before == *scan.revision &&
                              captured.inventory->applications_complete && captured.inventory->system_complete;

  const auto roots = sources.roots();
  const auto document = sources.observations();
  const auto guarded = sources.guarded ? sources.guarded() : std::vector<std::string>{};
  if (!roots || !document) {
    // Without the folders or the memory of what was installed nothing can be told apart.
    result.supported = false;
  } else {
    const auto remembered = uninstall::load_application_observations(*document).entries;
    const auto owners = installed_owners(sources.windows, *captured.inventory, remembered);
    std::set<std::string> seen;
    for (const auto& entry : remembered) {
      if (owners.owns(entry)) continue;
      std::vector<std::string> paths;
      if (entry.application_path) paths.push_back(*entry.application_path);
      paths.insert(paths.end(), entry.possible_related_paths.begin(), entry.possible_related_paths.end());
      for (const auto& windows_path : paths) {
        if (!seen.insert(platform::windows::normalize_windows_path(sources.windows, windows_path)).second) continue;
        if (unfit_folder(windows_path, *roots, guarded, owners)) continue;
        const auto host = sources.to_host(windows_path);
        if (!host) continue;
        const auto status = platform::host::symlink_status(*host);
        if (!status) {
          if (status.error().kind != platform::error::IoErrorKind::NotFound) {
            result.access_limited = true;
            ++result.skipped_count;
          }
          continue;
        }
        if (!status->is_directory() || status->is_symlink() || status->mount_root) continue;
        const auto snapshot = snapshot_tree(
            *host, *status, platform::windows::path::WindowsPath(windows_path).file_name(),
            [&owners](std::string_view parent, std::string_view name) { return owners.names_installed(parent, name); });
        if (!snapshot) {
          result.access_limited = true;
          ++result.skipped_count;
          continue;
        }
        LeftoverScanEntry found;
        found.host_path = *host;
        found.identity = status->identity;
        found.application_id = entry.application_id;
        found.windows_path = windows_path;
        auto& candidate = found.candidate;
        candidate.candidate_id = candidate_id_for(entry.application_id, *host);
        candidate.application_identifier = entry.primary_identifier;
        candidate.application_name = entry.name;
        candidate.source = source_of(sources.windows, windows_path, entry.application_path);
        candidate.path = windows_path;
        candidate.bytes = snapshot->bytes;
        candidate.file_count = snapshot->files;
        candidate.modified_at_ms = snapshot->modified_at_ms;
        // A folder named as an installed application or its publisher is, or
        // one holding a folder named after an installed application, may keep
        // that application's data: it is never chosen for the user, who decides,
        // and is told which application that is.
        candidate.shared_with = owners.shares_installed_name(windows_path);
        if (!candidate.shared_with) candidate.shared_with = snapshot->holds_installed;
        const bool shared = candidate.shared_with.has_value();
        candidate.confidence = shared ? ApplicationLeftoverConfidence::low : ApplicationLeftoverConfidence::high;
        candidate.default_selected = !shared;
        if (!shared) candidate.evidence.push_back(ApplicationLeftoverEvidence::installedOwnerAbsent);
        candidate.evidence.push_back(ApplicationLeftoverEvidence::exactIdentifierAssociation);
        candidate.evidence.push_back(ApplicationLeftoverEvidence::filesystemSnapshotComplete);
        candidate.snapshot_fingerprint = snapshot->fingerprint;
        found.executable_names = snapshot->executable_names;
        result.total_bytes = saturating_add(result.total_bytes, candidate.bytes);
        result.total_file_count = saturating_add(result.total_file_count, candidate.file_count);
        scan.entries.push_back(std::move(found));
      }
    }
  }
  for (const auto& entry : scan.entries) result.candidates.push_back(entry.candidate);
  result.scanned_at_ms = sources.clock().unix_ms();
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(steady() - started).count()));
  base::log::info(kLeftoverLogTarget, "application_leftover_scan_finished",
                  {{"supported", result.supported},
                   {"inventory_complete", result.inventory_complete},
                   {"access_limited", result.access_limited},
                   {"candidate_count", result.candidates.size()},
                   {"total_bytes", result.total_bytes},
                   {"skipped_count", result.skipped_count},
                   {"elapsed_ms", result.elapsed_ms}});
  return scan;
}

// --- plans -------------------------------------------------------------------

std::string application_leftover_plan_hash(std::uint64_t created_at_ms,
                                           const std::vector<ApplicationLeftoverPlanItem>& items,
                                           std::uint64_t expected_bytes) {
  shared::hash::Blake3Hasher hasher;
  hasher.update("quillmere-application-leftover-plan-v1");
  put_u64(hasher, created_at_ms);
  put_u64(hasher, expected_bytes);
  for (const auto& item : items) {
    hasher.update(item.candidate_id);
    put_u64(hasher, item.expected_bytes);
    put_u64(hasher, item.expected_file_count);
    hasher.update(item.expected_snapshot_fingerprint);
  }
  return shared::hash::to_hex(hasher.finalize());
}

namespace {

std::uint64_t items_bytes(const std::vector<ApplicationLeftoverPlanItem>& items) {
  std::uint64_t sum = 0;
  for (const auto& item : items) sum = saturating_add(sum, item.expected_bytes);
  return sum;
}

bool has_duplicate_ids(const std::vector<ApplicationLeftoverPlanItem>& items) {
  std::set<std::string_view> ids;
  for (const auto& item : items) {
    if (!ids.insert(item.candidate_id).second) return true;
  }
  return false;
}

// A plan the page sent that no run could carry out: asking again changes nothing.
CoreError plan_refusal(std::string text) { return make_core_error(CoreErrorCode::InvalidInput, std::move(text)); }

}  // namespace

std::expected<ApplicationLeftoverPlan, CoreError> build_application_leftover_plan(
    std::vector<ApplicationLeftoverPlanItem> items, std::uint64_t created_at_ms) {
  if (items.empty()) return std::unexpected(plan_refusal("application leftover plan contains no candidates"));
  if (items.size() > kLeftoverPlanItemLimit)
    return std::unexpected(plan_refusal("application leftover plan contains too many candidates"));
  if (has_duplicate_ids(items))
    return std::unexpected(plan_refusal("application leftover plan contains duplicate candidates"));
  if (std::ranges::any_of(items, [](const ApplicationLeftoverPlanItem& item) {
        return item.candidate_id.empty() || item.expected_snapshot_fingerprint.empty() || item.expected_file_count == 0;
      })) {
    return std::unexpected(plan_refusal("application leftover plan contains an invalid reviewed candidate"));
  }
  std::ranges::stable_sort(items, {}, &ApplicationLeftoverPlanItem::candidate_id);
  ApplicationLeftoverPlan plan;
  plan.created_at_ms = created_at_ms;
  plan.expected_bytes = items_bytes(items);
  plan.plan_hash = application_leftover_plan_hash(created_at_ms, items, plan.expected_bytes);
  plan.plan_id = std::string(kLeftoverPlanIdPrefix) + plan.plan_hash.substr(0, 16);
  plan.items = std::move(items);
  return plan;
}

std::expected<void, std::string> verify_application_leftover_plan(const ApplicationLeftoverPlan& plan) {
  if (plan.schema_version != kLeftoverPlanSchemaVersion)
    return std::unexpected("unsupported application leftover plan schema version: " +
                           std::to_string(plan.schema_version));
  if (plan.items.empty()) return std::unexpected("application leftover plan contains no candidates");
  if (has_duplicate_ids(plan.items)) return std::unexpected("application leftover plan contains duplicate candidates");
  const auto sum = items_bytes(plan.items);
  const auto hash = application_leftover_plan_hash(plan.created_at_ms, plan.items, sum);
  if (sum != plan.expected_bytes || hash != plan.plan_hash ||
      std::string(kLeftoverPlanIdPrefix) + hash.substr(0, 16) != plan.plan_id) {
    return std::unexpected("application leftover plan integrity validation failed");
  }
  return {};
}

// --- the service ---------------------------------------------------------------

namespace {

struct ResolvedItem {
  ApplicationLeftoverPlanItem reviewed;
  std::optional<LeftoverScanEntry> entry;  // the fresh scan's, when it still matches
  std::string application_identifier;
  std::string application_name;
  std::string path;  // the folder as the scan showed it
  std::optional<ApplicationLeftoverFailureReason> refused;
};

// The account of one item before anything became of it; the history names its folder.
ApplicationLeftoverActionResult action_for(const ResolvedItem& item, ApplicationActionStatus status) {
  ApplicationLeftoverActionResult action;
  action.candidate_id = item.reviewed.candidate_id;
  action.application_identifier = item.application_identifier;
  action.application_name = item.application_name;
  action.status = status;
  action.expected_bytes = item.reviewed.expected_bytes;
  action.path = item.path;
  return action;
}

std::string_view reason_text(ApplicationLeftoverFailureReason reason) {
  return base::json::Enum<ApplicationLeftoverFailureReason>::names[static_cast<std::size_t>(reason)];
}

operations::ItemFailure refusal(ApplicationLeftoverFailureReason reason) {
  return operations::ItemFailure::because(reason, std::string(reason_text(reason)));
}

// The fresh scan must judge the folder as the scan the user reviewed did.
bool judged_alike(const LeftoverScanEntry& now, const LeftoverScanEntry& shown) {
  return now.identity == shown.identity && now.host_path == shown.host_path &&
         now.candidate.confidence == shown.candidate.confidence &&
         now.candidate.default_selected == shown.candidate.default_selected;
}

bool same_as_reviewed(const LeftoverScanEntry& entry, const ApplicationLeftoverPlanItem& reviewed) {
  return entry.candidate.bytes == reviewed.expected_bytes &&
         entry.candidate.file_count == reviewed.expected_file_count &&
         entry.candidate.snapshot_fingerprint == reviewed.expected_snapshot_fingerprint;
}

// A program running from inside the folder, by its path or, where the process
// list knows only image names, by the name of a program the folder holds.
bool runs_from(const platform::windows::api::WindowsApi& windows, const LeftoverScanEntry& entry,
               std::span<const catalog::RunningProcess> processes) {
  return std::ranges::any_of(processes, [&](const catalog::RunningProcess& process) {
    if (process.executable_path) return path_within(windows, *process.executable_path, entry.windows_path);
    return std::ranges::find(entry.executable_names, ascii_lower(process.image_name)) != entry.executable_names.end();
  });
}

}  // namespace

ApplicationLeftoverService::ApplicationLeftoverService(LeftoverScanSources sources,
                                                       const operations::AreaServices& area)
    : sources_(std::move(sources)), area_(area) {}

std::expected<ApplicationLeftoverScanResult, CoreError> ApplicationLeftoverService::scan() {
  auto guard = area_.coordinator().begin_operation(shared::operations::OperationKind::application_leftover_scan);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto scan = collect_application_leftover_candidates(sources_, area_.time().steady());
  {
    std::lock_guard lock(mutex_);
    shown_ = std::move(scan.entries);
  }
  guard->mark_completed();
  return std::move(scan.result);
}

std::expected<ApplicationLeftoverExecutionResult, CoreError> ApplicationLeftoverService::execute(
    std::vector<ApplicationLeftoverPlanItem> reviewed, bool dry_run, std::string_view deep_cleanup_operation_id) {
  auto plan = build_application_leftover_plan(std::move(reviewed), sources_.clock().unix_ms());
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (auto verified = verify_application_leftover_plan(*plan); !verified)
    return std::unexpected(plan_refusal(verified.error()));
  const auto trimmed_id = [&] {
    auto text = deep_cleanup_operation_id;
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
      text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.remove_suffix(1);
    return std::string(text);
  }();
  if (trimmed_id.empty())
    return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, "deep cleanup operation id must not be empty"));

  std::vector<LeftoverScanEntry> shown;
  {
    std::lock_guard lock(mutex_);
    shown = shown_;
  }
  std::vector<ResolvedItem> items;
  for (const auto& item : plan->items) items.push_back({item, std::nullopt, {}, {}, {}, std::nullopt});

  ApplicationLeftoverExecutionResult result;
  result.plan_id = plan->plan_id;
  result.expected_bytes = plan->expected_bytes;
  result.dry_run = dry_run;

  operations::OperationSteps<ResolvedItem, ApplicationLeftoverActionResult> steps;
  steps.kind = shared::operations::OperationKind::application_leftover_cleanup;
  steps.log_target = kLeftoverLogTarget;
  // Everything that refuses an item is decided here, before the first deletion.
  steps.preflight = [&](const operations::OperationFacts&, std::span<const ResolvedItem>,
                        const std::stop_token&) -> std::expected<operations::PreflightVerdicts, CoreError> {
    auto fresh = collect_application_leftover_candidates(sources_, area_.time().steady());
    if (!fresh.result.supported || !fresh.result.inventory_complete)
      return std::unexpected(plan_refusal("application leftover inventory is incomplete"));
    const auto processes =
        sources_.processes ? sources_.processes() : std::expected<std::vector<catalog::RunningProcess>, std::string>{};
    const auto document = sources_.observations ? sources_.observations() : std::nullopt;
    const auto owners = installed_owners(sources_.windows, *sources_.inventory().inventory,
                                         document ? uninstall::load_application_observations(*document).entries
                                                  : std::vector<uninstall::ApplicationObservation>{});
    const auto roots = sources_.roots();
    const auto guarded = sources_.guarded ? sources_.guarded() : std::vector<std::string>{};
    operations::PreflightVerdicts verdicts;
    for (auto& item : items) {
      const auto by_id = [&](const LeftoverScanEntry& e) {
        return e.candidate.candidate_id == item.reviewed.candidate_id;
      };
      const auto was_shown = std::ranges::find_if(shown, by_id);
      const auto now = std::ranges::find_if(fresh.entries, by_id);
      if (was_shown != shown.end()) {
        item.application_identifier = was_shown->candidate.application_identifier;
        item.application_name = was_shown->candidate.application_name;
        item.path = was_shown->candidate.path;
      }
      if (was_shown == shown.end()) {
        item.refused = ApplicationLeftoverFailureReason::candidateChanged;
      } else if (now == fresh.entries.end()) {
        const bool owner_back =
            owners.ids.contains(was_shown->application_id) ||
            owners.names.contains(uninstall::normalize_application_name(was_shown->candidate.application_name)) ||
            owners.overlaps(was_shown->windows_path);
        item.refused = owner_back ? ApplicationLeftoverFailureReason::ownerReappeared
                                  : ApplicationLeftoverFailureReason::candidateChanged;
      } else if (!same_as_reviewed(*now, item.reviewed) || !same_as_reviewed(*was_shown, item.reviewed) ||
                 !judged_alike(*now, *was_shown)) {
        item.refused = ApplicationLeftoverFailureReason::candidateChanged;
      } else if (!processes || runs_from(sources_.windows, *now, *processes)) {
        item.refused = ApplicationLeftoverFailureReason::applicationRunning;
      } else if (protected_leftover(sources_.windows, now->windows_path, roots ? *roots : std::vector<std::string>{},
                                    guarded)) {
        item.refused = ApplicationLeftoverFailureReason::permanentDeleteFailed;
      } else {
        item.entry = *now;
      }
      verdicts.push_back(item.refused ? std::optional(refusal(*item.refused)) : std::nullopt);
    }
    return verdicts;
  };
  steps.apply = [&](const operations::ApplyCall<ResolvedItem>& call)
      -> std::expected<ApplicationLeftoverActionResult, operations::ItemFailure> {
    const auto& item = call.item();
    const auto& stop = call.stop;
    auto action = action_for(item, ApplicationActionStatus::previewed);
    if (dry_run) return action;
    const auto& entry = *item.entry;
    auto target = filesystem::permanent_delete::inspect_permanent_delete_target(entry.host_path, area_.deleter());
    if (!target) return std::unexpected(operations::ItemFailure{target.error().message, target.error().reason, false});
    // The folder at that path must still be the one the user reviewed.
    if (target->identity != entry.identity)
      return std::unexpected(refusal(ApplicationLeftoverFailureReason::candidateChanged));
    auto deleted = filesystem::permanent_delete::run_staged_permanent_delete(
        std::move(*target), entry.candidate.bytes, entry.candidate.file_count,
        filesystem::permanent_delete::DeletionMode::cancellable_tree, [&stop] { return stop.stop_requested(); },
        area_.deleter());
    if (!deleted) {
      base::log::warn(kLeftoverLogTarget, "application_leftover_delete_failed",
                      {{"candidate_id", entry.candidate.candidate_id}, {"error", deleted.error().message}});
      return std::unexpected(operations::ItemFailure{deleted.error().message, deleted.error().reason,
                                                     deleted.error().may_have_changed || deleted.error().partial});
    }
    action.status = ApplicationActionStatus::completed;
    action.released_bytes = deleted->removed_bytes;
    return action;
  };
  steps.cancelled = [](const ResolvedItem& item) {
    return action_for(item, ApplicationActionStatus::cancelled);
  };
  // One action per item, whatever became of it: the history and the answer tell the same.
  const auto actions_of = [](std::span<const ResolvedItem> run,
                             const operations::OperationOutcome<ApplicationLeftoverActionResult>& outcome) {
    std::vector<ApplicationLeftoverActionResult> actions;
    for (std::size_t i = 0; i < run.size(); ++i) {
      const auto& item = run[i];
      if (outcome.items[i] && outcome.items[i]->has_value()) {
        actions.push_back(**outcome.items[i]);
        continue;
      }
      auto action = action_for(item, ApplicationActionStatus::failed);
      if (!outcome.items[i]) {
        action.status = ApplicationActionStatus::cancelled;
      } else {
        action.reason = outcome.items[i]->error().area_reason<ApplicationLeftoverFailureReason>().value_or(
            ApplicationLeftoverFailureReason::permanentDeleteFailed);
      }
      actions.push_back(std::move(action));
    }
    return actions;
  };
  steps.settle = [&](const operations::OperationFacts&, std::span<const ResolvedItem> run,
                     const operations::OperationOutcome<ApplicationLeftoverActionResult>& outcome)
      -> std::expected<void, CoreError> {
    for (auto& action : actions_of(run, outcome)) {
      result.released_bytes = saturating_add(result.released_bytes, action.released_bytes);
      if (action.status == ApplicationActionStatus::completed) ++result.affected_item_count;
      if (action.status == ApplicationActionStatus::failed) ++result.failed_item_count;
      result.actions.push_back(std::move(action));
    }
    return {};
  };
  steps.history = [&](const operations::OperationFacts& facts, std::span<const ResolvedItem> run,
                      const operations::OperationOutcome<ApplicationLeftoverActionResult>& outcome) {
    history::DeepCleanupOperationDetails details;
    history::ApplicationLeftoverOperationDetails leftovers;
    for (const auto& item : plan->items) leftovers.candidate_ids.push_back(item.candidate_id);
    leftovers.expected_bytes = plan->expected_bytes;
    leftovers.actions = actions_of(run, outcome);
    details.application_leftovers = std::move(leftovers);
    return history::build_deep_cleanup_operation_record(trimmed_id, facts.started_at_ms, facts.finished_at_ms, dry_run,
                                                        std::move(details));
  };
  // The record joins the deep cleanup's own, kept under its id.
  steps.history_entry = operations::HistoryEntry::merged_into_deep_cleanup;
  steps.history_failed_event = "application_leftover_history_save_failed";
  steps.batch_line = [&](const operations::OperationFacts& facts, std::span<const ResolvedItem>,
                         const operations::OperationOutcome<ApplicationLeftoverActionResult>& outcome)
      -> std::optional<operations::BatchLine> {
    return operations::BatchLine{base::log::Level::Info,
                                 "application_leftover_cleanup_finished",
                                 {{"operation_id", facts.operation_id},
                                  {"plan_id", result.plan_id},
                                  {"dry_run", dry_run},
                                  {"expected_bytes", result.expected_bytes},
                                  {"released_bytes", result.released_bytes},
                                  {"affected_item_count", result.affected_item_count},
                                  {"failed_item_count", result.failed_item_count},
                                  {"history_saved", outcome.history_saved},
                                  {"elapsed_ms", facts.elapsed_ms}}};
  };

  auto outcome = operations::run_operation(steps, std::span<const ResolvedItem>(items), area_);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  result.history_saved = outcome->history_saved;
  return result;
}

}  // namespace quillmere::core::applications::leftovers
