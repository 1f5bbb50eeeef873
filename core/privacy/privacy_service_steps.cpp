#include "core/privacy/privacy_service_steps.h"

#include <array>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "base/json/enum_names.h"
#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/text/utf8_text.h"
#include "core/history/category_record_builders.h"
#include "core/operations/operation_runner.h"
#include "core/operations/sealed_plans.h"
#include "core/privacy/privacy_traces.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/entry_metadata.h"
#include "platform/host/process.h"

namespace quillmere::core::privacy::service_steps {

namespace fs = std::filesystem;
using base::numeric::saturating_add;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using shared::error::MutationState;
using Cap = PrivacyCapabilityState;
using Kind = PrivacyDataKind;

CoreError service_failure(std::string text) { return make_core_error(CoreErrorCode::OperationFailed, std::move(text)); }

std::string digest_hex(std::string_view text) { return shared::hash::to_hex(shared::hash::blake3(text)); }

// --- classification ------------------------------------------------------------

KindClass classify(Kind kind) {
  using enum PrivacyItemCategory;
  using enum PrivacySensitivity;
  using I = PrivacyImpact;
  using R = PrivacyRecommendation;
  switch (kind) {
    case Kind::browsingHistory:
      return {browserActivity, activity, I::low, R::recommended, true, true};
    case Kind::downloadHistory:
      return {browserActivity, activity, I::low, R::recommended, false, true};
    case Kind::cookies:
    case Kind::siteStorage:
    case Kind::sitePermissions:
      return {browserAccountState, accountState, I::signOut, R::manual, true, false};
    case Kind::sessions:
    case Kind::browserCache:
    case Kind::websiteIcons:
      return {browserActivity, contentDerived, I::low, R::recommended, false, true};
    case Kind::searchHistory:
      return {browserActivity, activity, I::low, R::recommended, true, true};
    case Kind::frequentlyVisitedSites:
      return {browserActivity, activity, I::workflow, R::manual, false, false};
    case Kind::addressBarShortcuts:
      return {browserActivity, activity, I::low, R::recommended, false, true};
    case Kind::savedPasswords:
    case Kind::autofillData:
      return {browserAccountState, personalContent, I::dataLoss, R::manual, true, false};
    case Kind::currentClipboard:
    case Kind::clipboardHistory:
      return {systemActivity, contentDerived, I::workflow, R::manual, false, false};
    case Kind::folderViewHistory:
      return {systemActivity, activity, I::workflow, R::manual, false, false};
    case Kind::shellHistory:
      return {systemActivity, personalContent, I::workflow, R::manual, false, false};
    case Kind::recentItems:
    case Kind::recentApplications:
    case Kind::applicationUsageHistory:
    case Kind::networkConnectionHistory:
    case Kind::printerHistory:
    case Kind::jumpLists:
    case Kind::runDialogHistory:
    case Kind::fileDialogHistory:
    case Kind::systemSearchHistory:
    case Kind::explorerPathHistory:
      return {systemActivity, activity, I::low, R::recommended, false, true};
    case Kind::applicationCache:
    case Kind::applicationLogs:
      return {applicationActivity, contentDerived, I::low, R::recommended, false, true};
    case Kind::applicationSessions:
      return {applicationActivity, accountState, I::workflow, R::manual, false, false};
    case Kind::editorLocalHistory:
      return {applicationActivity, personalContent, I::dataLoss, R::manual, false, false};
    case Kind::recentProjects:
      return {applicationActivity, activity, I::workflow, R::manual, false, false};
    case Kind::recentDocuments:
    case Kind::recentConnections:
    case Kind::playbackHistory:
    case Kind::recentPaths:
    case Kind::recentSearches:
      return {applicationActivity, activity, I::low, R::recommended, false, true};
  }
  return {applicationActivity, activity, I::unknown, R::unsupported, false, false};
}

bool actionable_capability(Cap capability) {
  return capability == Cap::ready || capability == Cap::browserRunning || capability == Cap::applicationRunning;
}

// --- identifiers ------------------------------------------------------------------

std::string source_token(std::string_view scan_key, std::string_view source_id, std::string_view profile_id,
                         Kind kind) {
  return digest_hex(std::string(scan_key) + ":" + std::string(source_id) + ":" + std::string(profile_id) + ":" +
                    privacy_kind_internal_name(kind));
}

std::string session_revision(const std::map<std::string, PrivacySourceRecord>& sources) {
  shared::hash::Blake3Hasher hasher;
  for (const auto& [token, record] : sources) {
    hasher.update(token);
    hasher.update(record.fingerprint);
  }
  return shared::hash::to_hex(hasher.finalize());
}

Kind system_kind(SystemPrivacySourceKind kind) {
  using S = SystemPrivacySourceKind;
  switch (kind) {
    case S::CurrentClipboard:
      return Kind::currentClipboard;
    case S::ClipboardHistory:
      return Kind::clipboardHistory;
    case S::RecentItems:
    case S::RecentDocumentHistory:
      return Kind::recentItems;
    case S::RecentApplications:
      return Kind::recentApplications;
    case S::ApplicationUsageHistory:
      return Kind::applicationUsageHistory;
    case S::NetworkConnectionHistory:
      return Kind::networkConnectionHistory;
    case S::FolderViewHistory:
      return Kind::folderViewHistory;
    case S::PrinterHistory:
      return Kind::printerHistory;
    case S::ShellHistory:
      return Kind::shellHistory;
    case S::JumpLists:
      return Kind::jumpLists;
    case S::RunDialogHistory:
      return Kind::runDialogHistory;
    case S::FileDialogHistory:
      return Kind::fileDialogHistory;
    case S::SystemSearchHistory:
      return Kind::systemSearchHistory;
    case S::ExplorerPathHistory:
      return Kind::explorerPathHistory;
  }
  return Kind::recentItems;
}

Kind application_kind(ApplicationDataKind kind) {
  static constexpr std::array<Kind, 10> kinds{
      Kind::applicationCache, Kind::applicationLogs, Kind::applicationSessions, Kind::editorLocalHistory,
      Kind::recentDocuments,  Kind::recentProjects,  Kind::recentConnections,   Kind::playbackHistory,
      Kind::recentPaths,      Kind::recentSearches};
  const auto index = static_cast<std::size_t>(kind);
  return index < kinds.size() ? kinds[index] : Kind::applicationCache;
}

// --- running programs ---------------------------------------------------------------

bool owner_runs(const RunningPrograms& running, const PrivacySourceOwner& owner) { return running.runs(owner); }

// The processes of a requirement's owners, each once, in snapshot order.
std::vector<const platform::system_resources::ProcessControlRecord*> requirement_processes(
    const RunningPrograms& running, const PrivacyBrowserCloseRequirement& requirement) {
  std::vector<const platform::system_resources::ProcessControlRecord*> found;
  for (const auto& owner : requirement.owners) {
    for (const auto* process : running.processes_of(owner)) {
      if (std::ranges::find(found, process) == found.end()) found.push_back(process);
    }
  }
  std::ranges::sort(found, {}, [](const auto* process) { return process->identity.pid; });
  return found;
}

// The names of the requirement's running processes, each once.
std::vector<std::string> running_names(const RunningPrograms& running, const PrivacyBrowserCloseRequirement& req) {
  std::vector<std::string> names;
  for (const auto* process : requirement_processes(running, req)) {
    if (std::ranges::find(names, process->image_name) == names.end()) names.push_back(process->image_name);
  }
  return names;
}

std::string last_component(const std::string& name) {
  const auto separator = name.find_last_of("/\\");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

// --- reading a source's state ------------------------------------------------------

// What a system source kept in files alone owns: the recent items are their shortcuts only (the
// jump-list folders inside the Recent folder are a source of their own), every other kind is
// all its paths hold.
std::expected<PrivacyDirectoryFingerprint, CoreError> system_paths_fingerprint(SystemPrivacySourceKind kind,
                                                                               const std::vector<fs::path>& paths,
                                                                               const CancellationProbe& probe) {
  if (kind == SystemPrivacySourceKind::RecentItems || kind == SystemPrivacySourceKind::RecentDocumentHistory) {
    return privacy_recent_items_fingerprint(paths, probe);
  }
  return privacy_directory_fingerprint(paths, probe);
}

// The main database first, then its companions.
std::vector<fs::path> target_databases(const BrowserDatabaseTarget& target) {
  std::vector<fs::path> all{target.database};
  all.insert(all.end(), target.companions.begin(), target.companions.end());
  return all;
}

std::expected<std::string, CoreError> database_fingerprint(const BrowserDatabaseTarget& target) {
  const auto one = [&](const fs::path& database) {
    return target.deferred_identity ? deferred_database_identity(database) : privacy_file_fingerprint(database);
  };
  auto main = one(target.database);
  if (!main || target.companions.empty()) return main;
  std::string joined = *main;
  for (const auto& companion : target.companions) {
    auto print = one(companion);
    if (!print) return print;
    joined.append(":").append(*print);
  }
  return digest_hex(joined);
}

// The items of the target's kind in all its databases, and whether each can be cleaned.
std::expected<BrowserDatabaseCount, CoreError> review_database_target(const BrowserDatabaseTarget& target) {
  BrowserDatabaseCount total;
  for (const auto& database : target_databases(target)) {
    auto count =
        review_browser_privacy_database(database, target.family, target.kind, target.range, target.reference_ms);
    if (!count) return std::unexpected(count.error());
    total.items = saturating_add(total.items, count->items);
    total.cleanable = total.cleanable && count->cleanable;
  }
  return total;
}

std::expected<std::uint64_t, CoreError> count_database_target(const BrowserDatabaseTarget& target) {
  std::uint64_t total = 0;
  for (const auto& database : target_databases(target)) {
    auto count = scan_browser_privacy_database(database, target.family, target.kind, target.range, target.reference_ms);
    if (!count) return std::unexpected(count.error());
    total = saturating_add(total, *count);
  }
  return total;
}

// One page over the databases one after another, as if they were one list.
std::expected<std::vector<PrivacyDetailEntry>, CoreError> database_target_details(const BrowserDatabaseTarget& target,
                                                                                  std::uint64_t offset,
                                                                                  std::uint32_t limit) {
  if (target.companions.empty()) {
    return read_browser_privacy_details(target.database, target.family, target.kind, target.range, target.reference_ms,
                                        offset, limit);
  }
  // The callers bound the offset (100,000) and the page (201 rows), so the rows read stay bounded.
  const std::uint64_t wanted = saturating_add(offset, limit);
  std::vector<PrivacyDetailEntry> rows;
  for (const auto& database : target_databases(target)) {
    if (rows.size() >= wanted) break;
    const auto room = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted - rows.size(), UINT32_MAX));
    auto read =
        read_browser_privacy_details(database, target.family, target.kind, target.range, target.reference_ms, 0, room);
    if (!read) return std::unexpected(read.error());
    rows.insert(rows.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  }
  if (offset >= rows.size()) return std::vector<PrivacyDetailEntry>{};
  std::vector<PrivacyDetailEntry> page(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(offset)),
                                       std::make_move_iterator(rows.end()));
  if (page.size() > limit) page.resize(limit);
  return page;
}

std::expected<std::string, CoreError> read_fingerprint(const PrivacySourcePlatform& platform,
                                                       const PrivacySourceRecord& record) {
  const CancellationProbe never;
  return std::visit(
      [&](const auto& target) -> std::expected<std::string, CoreError> {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, BrowserDatabaseTarget>) {
          return database_fingerprint(target);
        } else if constexpr (std::is_same_v<T, FileEntriesTarget>) {
          if (target.paths.empty()) return std::string("empty");
          auto digest = privacy_directory_fingerprint(target.paths, never);
          if (!digest) return std::unexpected(digest.error());
          return digest->fingerprint;
        } else if constexpr (std::is_same_v<T, SystemSourceTarget>) {
          if (!target.paths.empty()) {
            auto digest = system_paths_fingerprint(target.kind, target.paths, never);
            if (!digest) return std::unexpected(digest.error());
            std::optional<std::string> revision;
            if (target.native_revision) {
              auto native = platform.privacy_sources_revision(target.kind);
              if (!native) return std::unexpected(shared::error::core_error_from_platform_error(native.error()));
              if (!*native) return std::unexpected(service_failure("privacy system native revision is unavailable"));
              revision = **native;
            }
            return privacy_trace_identity(digest->fingerprint, revision);
          }
          auto inventory = platform.scan_privacy_traces(never);
          if (!inventory) return std::unexpected(shared::error::core_error_from_platform_error(inventory.error()));
          for (const auto& source : inventory->system_sources) {
            if (source.kind == target.kind) return source.revision;
          }
          return std::unexpected(service_failure("privacy system source is unavailable"));
        } else {
          auto inventory = platform.scan_privacy_traces(never);
          if (!inventory) return std::unexpected(shared::error::core_error_from_platform_error(inventory.error()));
          for (const auto& application : inventory->applications) {
            for (const auto& source : application.sources) {
              if (source.native_trace != ApplicationTraceKind::None && source.native_trace == target.key) {
                return source.revision;
              }
            }
          }
          return std::unexpected(service_failure("application privacy source is unavailable"));
        }
      },
      record.target);
}

std::string kind_log_name(Kind kind) { return std::string(base::json::enum_log_name(kind)); }

std::vector<fs::path> touched_paths(const PrivacySourceTarget& target) {
  return std::visit(
      [](const auto& t) -> std::vector<fs::path> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, BrowserDatabaseTarget>) {
          return target_databases(t);
        } else if constexpr (std::is_same_v<T, ApplicationSourceTarget>) {
          return {};
        } else {
          return t.paths;
        }
      },
      target);
}

std::expected<PrivacyPathIdentity, CoreError> read_path_identity(const fs::path& path, bool holding_folder) {
  PrivacyPathIdentity identity{path, holding_folder, false, false, 0, 0};
  fs::path at = path;
  if (holding_folder) {
    // The folder may be reached through a link the user made (a home on another disk); what counts is the
    // folder it leads to, so that a folder swapped for a link to a copy is another folder.
    std::error_code ec;
    at = fs::canonical(path, ec);
    if (ec) return std::unexpected(service_failure("privacy source folder cannot be resolved"));
  }
  auto metadata = platform::host::read_path_metadata(at.native());
  if (!metadata) {
    if (!holding_folder && metadata.error().kind == platform::error::IoErrorKind::NotFound) return identity;
    return std::unexpected(privacy_io_error("privacy source identity", metadata.error()));
  }
  if (metadata->is_link_or_placeholder()) return std::unexpected(service_failure("privacy source path is a link"));
  identity.present = true;
  identity.directory = metadata->is_directory();
  identity.device = metadata->device;
  identity.inode = metadata->inode;
  return identity;
}

// A row naming a file below one of the source's paths names it as the platform shows it (a Windows
// source's by its Windows path, not where this host keeps it); any other row is left as it is.
void show_platform_paths(const PrivacySourcePlatform& platform, const std::vector<fs::path>& roots,
                         std::vector<PrivacyDetailEntry>& rows) {
  for (auto& row : rows) {
    for (const auto& root : roots) {
      const std::string host = privacy_detail_label(root.native());
      if (host.empty() || !row.label.starts_with(host)) continue;
      const std::string_view rest = std::string_view(row.label).substr(host.size());
      if (!rest.empty() && !rest.starts_with('/')) continue;
      const auto shown = platform.shown_path(rest.empty() ? root : root / fs::path(rest.substr(1)));
      if (shown) row.label = privacy_detail_label(*shown);
      break;
    }
  }
}

// Whether every entry is still the one the scan found (an entry absent then is left to the fingerprint).
bool identities_unchanged(const std::vector<PrivacyPathIdentity>& identities) {
  return std::ranges::all_of(identities, [](const PrivacyPathIdentity& recorded) {
    if (!recorded.present) return true;
    auto current = read_path_identity(recorded.path, recorded.holding_folder);
    return current && *current == recorded;
  });
}

}  // namespace quillmere::core::privacy::service_steps
