#include "core/privacy/privacy_service.h"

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

namespace quillmere::core::privacy {

namespace {

namespace fs = std::filesystem;
using base::numeric::saturating_add;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using shared::error::MutationState;
using Cap = PrivacyCapabilityState;
using Kind = PrivacyDataKind;

CoreError service_invalid(std::string text) { return make_core_error(CoreErrorCode::InvalidInput, std::move(text)); }
CoreError service_failure(std::string text) { return make_core_error(CoreErrorCode::OperationFailed, std::move(text)); }

std::string digest_hex(std::string_view text) { return shared::hash::to_hex(shared::hash::blake3(text)); }

// --- classification ------------------------------------------------------------

struct KindClass {
  PrivacyItemCategory category;
  PrivacySensitivity sensitivity;
  PrivacyImpact impact;
  PrivacyRecommendation recommendation;
  bool sync;
  bool by_rule;  // ticked by default when actionable with a count
};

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
    return read_browser_privacy_details(target.database, target.family, target.kind, target.range,
                                        target.reference_ms, offset, limit);
  }
  // The callers bound the offset (100,000) and the page (201 rows), so the rows read stay bounded.
  const std::uint64_t wanted = saturating_add(offset, limit);
  std::vector<PrivacyDetailEntry> rows;
  for (const auto& database : target_databases(target)) {
    if (rows.size() >= wanted) break;
    const auto room = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted - rows.size(), UINT32_MAX));
    auto read = read_browser_privacy_details(database, target.family, target.kind, target.range, target.reference_ms,
                                             0, room);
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


}  // namespace

std::string privacy_kind_internal_name(PrivacyDataKind kind) { return kind_log_name(kind); }

std::expected<std::vector<PrivacyPathIdentity>, CoreError> read_privacy_path_identities(
    const PrivacySourceTarget& target) {
  std::vector<PrivacyPathIdentity> identities;
  for (const auto& path : touched_paths(target)) {
    for (const bool holding : {true, false}) {
      const fs::path at = holding ? path.parent_path() : path;
      if (at.empty() || std::ranges::any_of(identities, [&](const auto& i) {
            return i.path == at && i.holding_folder == holding;
          })) {
        continue;
      }
      auto identity = read_path_identity(at, holding);
      if (!identity) return std::unexpected(identity.error());
      identities.push_back(std::move(*identity));
    }
  }
  return identities;
}

std::string privacy_plan_id(std::string_view scan_id, std::string_view revision, std::uint64_t expires_at_ms,
                            const std::vector<PrivacySourceRecord>& sources) {
  shared::hash::Blake3Hasher hasher;
  hasher.update(scan_id);
  hasher.update(revision);
  std::array<std::uint8_t, 8> expiry{};
  for (std::size_t i = 0; i < expiry.size(); ++i) expiry[i] = static_cast<std::uint8_t>(expires_at_ms >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(expiry));
  for (const auto& source : sources) {
    hasher.update(source.token);
    hasher.update(source.fingerprint);
  }
  return shared::hash::to_hex(hasher.finalize());
}

PrivacyScanItem new_privacy_scan_item(PrivacyScanItem item) {
  const KindClass c = classify(item.kind);
  item.category = c.category;
  item.sensitivity = c.sensitivity;
  item.impact = c.impact;
  item.recommendation = c.recommendation;
  item.synchronization_may_propagate = c.sync;
  item.selected_by_default = c.by_rule && actionable_capability(item.capability) && item.item_count > 0;
  return item;
}

PrivacyCapabilityState combine_privacy_capability_states(const std::vector<PrivacyCapabilityState>& states,
                                                         std::uint64_t total_item_count) {
  for (const Cap first : {Cap::schemaUnsupported, Cap::permissionRequired, Cap::unavailable, Cap::unsupported,
                          Cap::applicationRunning, Cap::browserRunning}) {
    if (std::ranges::find(states, first) != states.end()) return first;
  }
  return total_item_count == 0 ? Cap::empty : Cap::ready;
}

PrivacyService::PrivacyService(PrivacyServiceDependencies dependencies, const operations::AreaServices& area)
    : deps_(std::move(dependencies)), area_(area) {
  if (!deps_.running_processes) {
    deps_.running_processes = [](const CancellationProbe& probe)
        -> std::expected<platform::system_resources::ProcessControlSnapshot, std::string> {
      if (probe && probe()) return std::unexpected("running process capture cancelled");
      auto snapshot = platform::system_resources::platform_process_control_snapshot();
      if (!snapshot) return std::unexpected(snapshot.error().diagnostic);
      return std::move(*snapshot);
    };
  }
  if (!deps_.process_arguments) {
    deps_.process_arguments = [](const platform::system_resources::ProcessIdentity& identity) {
      return platform::host::process_arguments(identity);
    };
  }
  if (deps_.platform == nullptr) {
    if (deps_.host_platform == shared::HostPlatform::windows) {
      owned_platform_ = windows_privacy_sources(deps_.windows);
    } else {
      // The user's own sources, or none without a home folder.
      auto folders = linux_privacy_folders_from_environment();
      if (!folders) folders = LinuxPrivacyFolders{};
      owned_platform_ = linux_privacy_sources(std::move(*folders));
    }
    deps_.platform = owned_platform_.get();
  }
  if (!deps_.close_applications) {
    deps_.close_applications = [](const auto& targets, auto mode) {
      return shared::processes::close_application_targets(targets, mode);
    };
  }
}

std::uint64_t PrivacyService::now() const { return area_.now_ms(); }

std::expected<RunningPrograms, CoreError> PrivacyService::running(const CancellationProbe& probe) const {
  auto snapshot = deps_.running_processes(probe);
  if (!snapshot) {
    if (probe && probe()) return std::unexpected(shared::error::operation_cancelled_core_error());
    return std::unexpected(service_failure(snapshot.error()));
  }
  return RunningPrograms(std::move(*snapshot), deps_.process_arguments);
}

// --- slots -----------------------------------------------------------------------------

std::expected<void, CoreError> PrivacyService::store_session(PrivacyScanSession session) {
  base::sync::PoisonableMutex::Lock lock(session_mutex_);
  if (!lock.usable()) return std::unexpected(service_failure("privacy scan session is unavailable"));
  session_ = std::move(session);
  return {};
}

std::expected<PrivacyScanSession, CoreError> PrivacyService::load_session() {
  base::sync::PoisonableMutex::Lock lock(session_mutex_);
  if (!lock.usable()) return std::unexpected(service_failure("privacy scan session is unavailable"));
  if (!session_) return std::unexpected(service_invalid("privacy scan session has expired"));
  return *session_;
}

std::expected<void, CoreError> PrivacyService::clear_session() {
  base::sync::PoisonableMutex::Lock lock(session_mutex_);
  if (!lock.usable()) return std::unexpected(service_failure("privacy scan session is unavailable"));
  session_.reset();
  return {};
}

// The plan's own refusals: a request naming another plan drops the held one as well, so that a
// page holding a stale identifier cannot leave a plan behind that it never reviewed.
std::expected<PrivacyExecutionPlanRecord, CoreError> PrivacyService::take_plan(const std::string& plan_id) {
  auto taken = plans_.take(plan_id, now());
  if (taken) return std::move(*taken);
  if (taken.error() == operations::PendingPlanRefusal::replaced) {
    plans_.clear();
    return std::unexpected(service_invalid("privacy execution plan does not match"));
  }
  return std::unexpected(service_invalid("privacy execution plan has expired"));
}

void PrivacyService::note_closed_sources(const std::string& plan_id,
                                         const std::vector<PrivacyBrowserCloseRequirement>& closed) {
  const std::scoped_lock lock(closed_mutex_);
  if (closed_plan_ != plan_id) {
    closed_plan_ = plan_id;
    closed_owners_.clear();
  }
  for (const auto& requirement : closed) {
    for (const auto& owner : requirement.owners) {
      if (std::ranges::find(closed_owners_, owner) == closed_owners_.end()) closed_owners_.push_back(owner);
    }
  }
}

std::vector<PrivacySourceOwner> PrivacyService::closed_owners(const std::string& plan_id) {
  const std::scoped_lock lock(closed_mutex_);
  return closed_plan_ == plan_id ? closed_owners_ : std::vector<PrivacySourceOwner>{};
}

void PrivacyService::break_slots_for_tests() { session_mutex_.mark_broken(); }

namespace {

std::expected<void, CoreError> validate_browser_request(const std::string& plan_id,
                                                        const std::vector<std::string>& source_ids) {
  if (plan_id.size() < 16 || plan_id.size() > 128)
    return std::unexpected(service_invalid("privacy plan identifier is invalid"));
  const std::set<std::string> distinct(source_ids.begin(), source_ids.end());
  if (source_ids.empty() || distinct.size() != source_ids.size()) {
    return std::unexpected(service_invalid("privacy browser process selection is invalid"));
  }
  return {};
}

}  // namespace

std::expected<std::vector<PrivacyBrowserCloseRequirement>, CoreError> PrivacyService::check_plan(
    const std::string& plan_id, const std::vector<std::string>& source_ids) {
  auto held = plans_.look(plan_id);
  if (!held) {
    return std::unexpected(service_invalid(held.error() == operations::PendingPlanRefusal::replaced
                                               ? "privacy execution plan does not match"
                                               : "privacy execution plan has expired"));
  }
  const PrivacyExecutionPlan* plan = &held->plan;
  if (plan->expires_at_ms < now()) return std::unexpected(service_invalid("privacy execution plan has expired"));
  std::vector<PrivacyBrowserCloseRequirement> chosen;
  for (const auto& id : source_ids) {
    const auto found =
        std::ranges::find(plan->browser_close_requirements, id, &PrivacyBrowserCloseRequirement::source_id);
    if (found == plan->browser_close_requirements.end()) {
      return std::unexpected(service_invalid("privacy browser process request contains an unknown source"));
    }
    chosen.push_back(*found);
  }
  return chosen;
}

// --- scan ------------------------------------------------------------------------------

namespace {

struct ScanState {
  std::string key;
  PrivacyTimeRange range = PrivacyTimeRange::allTime;
  std::uint64_t scanned_at_ms = 0;
  CancellationProbe probe;
  std::vector<PrivacyScanItem> items;
  std::map<std::string, PrivacySourceRecord> sources;
};

struct BrowserInputs {
  const BrowserPrivacySource& browser;
  const BrowserPrivacyProfile& profile;
  bool running = false;
};

PrivacySourceOwner browser_owner(const BrowserPrivacySource& browser, const BrowserPrivacyProfile& profile) {
  PrivacySourceOwner owner;
  owner.process_names = browser.process_names;
  owner.program_files = browser.program_files;
  owner.family = browser.family;
  if (!profile.process_folder.empty()) {
    owner.profile_folder = profile.process_folder;
    owner.profile_name = profile.name;
  }
  return owner;
}

PrivacyScanItem browser_item(const ScanState& scan, const BrowserInputs& in, Kind kind, Cap capability,
                             std::uint64_t count, std::uint64_t bytes) {
  PrivacyScanItem item;
  item.token = source_token(scan.key, in.browser.id, in.profile.id, kind);
  item.source_id = in.browser.id;
  item.source_name = in.browser.label;
  item.profile_id = in.profile.id;
  item.profile_name = in.profile.name;
  item.kind = kind;
  item.capability = capability;
  item.item_count = count;
  item.estimated_bytes = bytes;
  item.requires_browser_close = true;
  return new_privacy_scan_item(std::move(item));
}

// On this host opening a database never fails for a lock: a browser's hold shows when the count
// finds the file, and then its snapshot, busy. Such a database keeps an identity of its path, size
// and time, since its content is the browser's to change until the browser is closed.
void add_browser_database_source(ScanState& scan, const BrowserInputs& in, std::vector<fs::path> databases, Kind kind) {
  BrowserDatabaseTarget target{kind, scan.range, in.browser.family, scan.scanned_at_ms, databases.front(), false, {}};
  target.companions.assign(databases.begin() + 1, databases.end());
  BrowserDatabaseScanFacts facts;
  facts.range_supported = !counts_for_all_time_only(kind) || scan.range == PrivacyTimeRange::allTime;
  facts.browser_running = in.running;
  auto fingerprint = database_fingerprint(target);
  facts.fingerprinted = fingerprint.has_value();
  facts.fingerprint_permission_denied = !fingerprint && fingerprint.error().code == CoreErrorCode::PermissionDenied;
  facts.count = BrowserCountResult::notRun;
  if (fingerprint && facts.range_supported) {
    auto count = review_database_target(target);
    if (count) {
      facts.count = BrowserCountResult::counted;
      facts.item_count = count->items;
      facts.cleanable = count->cleanable;
      if (!count->cleanable) {
        base::log::info(kPrivacyServiceLogTarget, "privacy_source_form_unsupported",
                        {{"source_id", in.browser.id}, {"kind", kind_log_name(kind)}, {"item_count", count->items}});
      }
    } else if (is_resource_busy(count.error())) {
      facts.count = BrowserCountResult::busy;
      target.deferred_identity = true;
      auto deferred = database_fingerprint(target);
      facts.deferred_identity_taken = deferred.has_value();
      if (deferred) fingerprint = std::move(*deferred);
    } else {
      facts.count = count.error().code == CoreErrorCode::PermissionDenied ? BrowserCountResult::permissionDenied
                                                                          : BrowserCountResult::failed;
    }
  }
  const auto state = browser_database_scan_state(facts);
  target.deferred_identity = state.deferred_identity;
  // A row deletion frees no space in the file (its pages stay in it), so none is promised.
  auto item = browser_item(scan, in, kind, state.capability, facts.item_count, 0);
  if (state.keeps_record) {
    scan.sources.insert_or_assign(item.token, PrivacySourceRecord{item.token, item, *fingerprint,
                                                                  browser_owner(in.browser, in.profile),
                                                                  std::move(target), {}});
  }
  scan.items.push_back(std::move(item));
}

void add_browser_file_source(ScanState& scan, const BrowserInputs& in, const std::vector<fs::path>& paths, Kind kind) {
  if (paths.empty()) return;
  auto digest = privacy_directory_fingerprint(paths, scan.probe);
  Cap capability = Cap::unavailable;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  if (!digest) {
    capability = digest.error().code == CoreErrorCode::PermissionDenied ? Cap::permissionRequired : Cap::unavailable;
  } else {
    count = digest->item_count;
    bytes = digest->total_bytes;
    if (scan.range != PrivacyTimeRange::allTime) {
      capability = Cap::unsupported;
    } else {
      capability = count == 0 ? Cap::empty : in.running ? Cap::browserRunning : Cap::ready;
    }
  }
  auto item = browser_item(scan, in, kind, capability, count, bytes);
  if (digest) {
    scan.sources.insert_or_assign(item.token, PrivacySourceRecord{item.token, item, digest->fingerprint,
                                                                  browser_owner(in.browser, in.profile), FileEntriesTarget{paths}, {}});
  }
  scan.items.push_back(std::move(item));
}

Cap browser_coverage(const std::vector<PrivacyScanItem>& items, const std::string& source_id, std::uint64_t& total) {
  total = 0;
  std::set<Cap> seen;
  for (const auto& item : items) {
    if (item.source_id != source_id) continue;
    total = saturating_add(total, item.item_count);
    seen.insert(item.capability);
  }
  for (const Cap first : {Cap::schemaUnsupported, Cap::permissionRequired, Cap::unavailable, Cap::browserRunning}) {
    if (seen.contains(first)) return first;
  }
  return total == 0 ? Cap::empty : Cap::ready;
}

std::optional<std::string> icon_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return base::text::lossy_utf8(path->native());
}

bool item_order(const PrivacyScanItem& a, const PrivacyScanItem& b) {
  if (a.category != b.category) return a.category < b.category;
  if (a.source_name != b.source_name) return a.source_name < b.source_name;
  if (a.profile_name != b.profile_name) return a.profile_name < b.profile_name;  // none first
  return a.kind < b.kind;
}

}  // namespace

std::expected<PrivacyScanResult, CoreError> PrivacyService::scan(
    PrivacyTimeRange range, const std::function<void(const PrivacyScanProgress&)>& progress) {
  auto guard = area_.coordinator().begin_operation(shared::operations::OperationKind::privacy_scan);
  if (!guard) return std::unexpected(guard.error());
  if (auto cleared = clear_session(); !cleared) return std::unexpected(cleared.error());
  plans_.clear();
  const auto started = std::chrono::steady_clock::now();
  ScanState scan;
  scan.range = range;
  scan.scanned_at_ms = now();
  const std::stop_token stop = guard->cancellation_token();
  scan.probe = [stop] { return stop.stop_requested(); };
  const auto emit = [&](PrivacyScanStage stage, std::optional<std::string> name, std::uint64_t done,
                        std::uint64_t total) {
    if (progress) progress({stage, std::move(name), done, total});
  };
  emit(PrivacyScanStage::discovering, std::nullopt, 0, 0);

  auto inventory = deps_.platform->scan_privacy_traces(scan.probe);
  if (!inventory) return std::unexpected(shared::error::core_error_from_platform_error(inventory.error()));
  auto index = running(scan.probe);
  if (!index) return std::unexpected(index.error());
  const auto cancelled = [&] { return stop.stop_requested(); };
  if (cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());

  scan.key = std::to_string(guard->operation_id()) + ":" + std::to_string(scan.scanned_at_ms);
  const std::uint64_t total =
      inventory->browsers.size() + inventory->applications.size() + inventory->system_sources.size();
  std::uint64_t completed = 0;
  std::vector<PrivacySourceCoverage> coverage;

  for (const auto& browser : inventory->browsers) {
    emit(PrivacyScanStage::browser, browser.label, completed, total);
    for (const auto& profile : browser.profiles) {
      if (cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
      const BrowserInputs in{browser, profile, owner_runs(*index, browser_owner(browser, profile))};
      if (profile.history_database) {
        add_browser_database_source(scan, in, {*profile.history_database}, Kind::browsingHistory);
        if (browser.family != BrowserFamily::Safari) {
          add_browser_database_source(scan, in, {*profile.history_database}, Kind::downloadHistory);
        }
        if (browser.family == BrowserFamily::Chromium) {
          add_browser_database_source(scan, in, {*profile.history_database}, Kind::searchHistory);
        }
      }
      struct DatabaseRow {
        const std::optional<fs::path>* database;
        const std::optional<fs::path>* account;
        Kind kind;
      };
      const std::optional<fs::path> none;
      const std::array<DatabaseRow, 7> databases{{
          {&profile.cookie_database, &none, Kind::cookies},
          {&profile.permission_store, &none, Kind::sitePermissions},
          {&profile.password_store, &profile.account_password_store, Kind::savedPasswords},
          {&profile.form_data_database, &profile.account_form_data_database, Kind::autofillData},
          {&profile.top_sites_database, &none, Kind::frequentlyVisitedSites},
          {&profile.shortcuts_database, &none, Kind::addressBarShortcuts},
          {&profile.favicon_database, &none, Kind::websiteIcons},
      }};
      for (const auto& row : databases) {
        std::vector<fs::path> files;
        for (const auto* file : {row.database, row.account}) {
          if (*file) files.push_back(**file);
        }
        if (!files.empty()) add_browser_database_source(scan, in, std::move(files), row.kind);
      }
      add_browser_file_source(scan, in, profile.session_paths, Kind::sessions);
      add_browser_file_source(scan, in, profile.cache_paths, Kind::browserCache);
      add_browser_file_source(scan, in, profile.site_storage_paths, Kind::siteStorage);
    }
    std::uint64_t count = 0;
    const Cap capability = browser_coverage(scan.items, browser.id, count);
    coverage.push_back({browser.id, browser.label, icon_text(browser.executable_path), capability, count});
    ++completed;
  }

  for (const auto& application : inventory->applications) {
    emit(PrivacyScanStage::application, application.label, completed, total);
    PrivacySourceOwner owner;
    owner.process_names = application.executables;
    const bool application_running = owner_runs(*index, owner);
    std::vector<Cap> states;
    std::uint64_t application_total = 0;
    for (const auto& source : application.sources) {
      if (cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
      const Kind kind = application_kind(source.data_kind);
      const bool unsupported_range = scan.range != PrivacyTimeRange::allTime && source.all_time_only;
      Cap state = Cap::empty;
      std::uint64_t count = 0;
      std::uint64_t bytes = 0;
      std::optional<std::string> fingerprint;
      PrivacySourceTarget target = FileEntriesTarget{source.paths};
      if (source.availability != SourceAvailability::available) {
        state = unsupported_range                                                ? Cap::unsupported
                : source.availability == SourceAvailability::permission_required ? Cap::permissionRequired
                                                                                 : Cap::unavailable;
      } else if (unsupported_range) {
        state = Cap::unsupported;
      } else if (!source.paths.empty()) {
        // One unreadable source is reported on its own; the scan goes on.
        auto digest = privacy_directory_fingerprint(source.paths, scan.probe);
        if (digest) {
          fingerprint = digest->fingerprint;
          count = digest->item_count;
          bytes = digest->total_bytes;
          state = count == 0 ? Cap::empty : Cap::ready;
        } else {
          state = digest.error().code == CoreErrorCode::PermissionDenied ? Cap::permissionRequired : Cap::unavailable;
        }
      } else if (source.native_trace == ApplicationTraceKind::None) {
        fingerprint = "empty";
      } else {
        fingerprint = source.revision;
        count = source.item_count;
        state = count == 0 ? Cap::empty : Cap::ready;
        target = ApplicationSourceTarget{source.native_trace};
      }
      const Cap capability = (state == Cap::ready || state == Cap::empty) && count != 0 && application_running
                                 ? Cap::applicationRunning
                                 : state;
      PrivacyScanItem item;
      item.token = source_token(scan.key, application.id, "", kind);
      item.source_id = application.id;
      item.source_name = application.label;
      item.kind = kind;
      item.capability = capability;
      item.item_count = count;
      item.estimated_bytes = bytes;
      item.requires_browser_close = !application.executables.empty();
      item = new_privacy_scan_item(std::move(item));
      if (fingerprint) {
        scan.sources.insert_or_assign(item.token,
                                      PrivacySourceRecord{item.token, item, *fingerprint, owner, std::move(target), {}});
      }
      states.push_back(capability);
      application_total = saturating_add(application_total, count);
      scan.items.push_back(std::move(item));
    }
    coverage.push_back({application.id, application.label, icon_text(application.icon_path),
                        combine_privacy_capability_states(states, application_total), application_total});
    ++completed;
  }

  for (const auto& source : inventory->system_sources) {
    emit(PrivacyScanStage::system, source.label, completed, total);
    const Cap capability = !source.supported || (source.all_time_only && scan.range != PrivacyTimeRange::allTime)
                               ? Cap::unsupported
                           : source.item_count == 0 ? Cap::empty
                                                    : Cap::ready;
    coverage.push_back({source.id, source.label, std::nullopt, capability, source.item_count});
    if (source.supported) {
      const Kind kind = system_kind(source.kind);
      PrivacyScanItem item;
      item.token = source_token(scan.key, source.id, "", kind);
      item.source_id = source.id;
      item.source_name = source.label;
      item.kind = kind;
      item.capability = capability;
      item.item_count = source.item_count;
      std::optional<std::string> fingerprint;
      if (!source.paths.empty()) {
        auto digest = system_paths_fingerprint(source.kind, source.paths, scan.probe);
        if (digest) {
          std::optional<std::string> revision;
          if (!source.revision.empty()) revision = source.revision;
          fingerprint = privacy_trace_identity(digest->fingerprint, revision);
          item.estimated_bytes = digest->total_bytes;
        } else if (digest.error().code == CoreErrorCode::OperationCancelled) {
          return std::unexpected(digest.error());
        } else {
          // One unreadable source is reported on its own; the scan goes on.
          item.capability =
              digest.error().code == CoreErrorCode::PermissionDenied ? Cap::permissionRequired : Cap::unavailable;
          coverage.back().capability = item.capability;
        }
      } else {
        fingerprint = source.revision;
      }
      item = new_privacy_scan_item(std::move(item));
      if (fingerprint) {
        scan.sources.insert_or_assign(
            item.token,
            PrivacySourceRecord{
                item.token,
                item,
                *fingerprint,
                {},
                SystemSourceTarget{source.kind, !source.paths.empty() && !source.revision.empty(), source.paths},
                {}});
      }
      scan.items.push_back(std::move(item));
    }
    ++completed;
  }

  emit(PrivacyScanStage::finalizing, std::nullopt, total, total);
  // Counting may leave a database's "-wal" and "-shm" files behind (a WAL
  // database read without them): what the user reviews is the state after
  // every count. A database that cannot be read again is reported alone.
  // Every file and folder a clear would touch is bound to the one the scan found (a link where one
  // is expected is refused): a profile swapped for a link to a copy later is not the one reviewed.
  for (auto it = scan.sources.begin(); it != scan.sources.end();) {
    const auto* database = std::get_if<BrowserDatabaseTarget>(&it->second.target);
    auto identities = read_privacy_path_identities(it->second.target);
    if (identities) it->second.identities = std::move(*identities);
    if (database == nullptr && identities) {
      ++it;
      continue;
    }
    if (identities) {
      if (auto refreshed = database_fingerprint(*database)) {
        it->second.fingerprint = std::move(*refreshed);
        ++it;
        continue;
      }
    }
    const auto shown = std::ranges::find(scan.items, it->first, &PrivacyScanItem::token);
    if (shown != scan.items.end()) {
      shown->capability = Cap::unavailable;
      *shown = new_privacy_scan_item(std::move(*shown));
    }
    it = scan.sources.erase(it);
  }
  for (std::size_t i = 0; i < inventory->browsers.size(); ++i) {
    coverage[i].capability = browser_coverage(scan.items, coverage[i].source_id, coverage[i].item_count);
  }
  std::ranges::stable_sort(scan.items, item_order);
  PrivacyScanResult result;
  result.revision = session_revision(scan.sources);
  result.scan_id = digest_hex("privacy-scan:" + scan.key + ":" + result.revision);
  result.time_range = range;
  result.scanned_at_ms = scan.scanned_at_ms;
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  result.items = std::move(scan.items);
  result.coverage = std::move(coverage);
  if (auto stored = store_session(PrivacyScanSession{result, std::move(scan.sources), guard->operation_id()});
      !stored) {
    return std::unexpected(stored.error());
  }
  base::log::info(kPrivacyServiceLogTarget, "privacy_scan_completed",
                  {{"operation_id", guard->operation_id()},
                   {"source_count", result.coverage.size()},
                   {"candidate_count", result.items.size()},
                   {"elapsed_ms", result.elapsed_ms}});
  guard->mark_completed();
  return result;
}

// --- details -----------------------------------------------------------------------------

std::expected<PrivacyDetailsPage, CoreError> PrivacyService::details(const PrivacyDetailsRequest& request) {
  if (request.limit == 0 || request.limit > 200 || request.offset > 100'000) {
    return std::unexpected(service_invalid("privacy detail page is outside the supported range"));
  }
  auto session = load_session();
  if (!session) return std::unexpected(session.error());
  if (session->result.scan_id != request.scan_id)
    return std::unexpected(service_invalid("privacy scan session has expired"));
  const auto found = session->sources.find(request.token);
  if (found == session->sources.end()) return std::unexpected(service_invalid("privacy detail token is unknown"));
  const PrivacySourceRecord& record = found->second;
  const std::uint32_t rows_wanted = request.limit + 1;
  base::log::info(kPrivacyServiceLogTarget, "privacy_details_requested",
                  {{"source_id", record.item.source_id},
                   {"kind", kind_log_name(record.item.kind)},
                   {"offset", request.offset},
                   {"limit", request.limit}});
  PrivacyDetailsPresentation presentation = PrivacyDetailsPresentation::list;
  const auto platform_rows = [&](auto rows) -> std::expected<std::vector<PrivacyDetailEntry>, CoreError> {
    if (!rows) return std::unexpected(shared::error::core_error_from_platform_error(rows.error()));
    std::vector<PrivacyDetailEntry> out;
    for (const auto& row : *rows) out.push_back({privacy_detail_label(row.label), row.item_count});
    if (out.empty()) presentation = PrivacyDetailsPresentation::aggregateOnly;
    return out;
  };
  auto rows = std::visit(
      [&](const auto& target) -> std::expected<std::vector<PrivacyDetailEntry>, CoreError> {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, BrowserDatabaseTarget>) {
          return database_target_details(target, request.offset, rows_wanted);
        } else if constexpr (std::is_same_v<T, FileEntriesTarget>) {
          return read_privacy_root_entries(target.paths, request.offset, rows_wanted);
        } else if constexpr (std::is_same_v<T, SystemSourceTarget>) {
          if (!target.paths.empty()) {
            return read_privacy_system_source_details(target.kind, target.paths, request.offset, rows_wanted);
          }
          return platform_rows(deps_.platform->read_privacy_registry_details(target.kind, request.offset, rows_wanted));
        } else {
          return platform_rows(deps_.platform->read_recent_item_details(target.key, request.offset, rows_wanted));
        }
      },
      record.target);
  if (!rows) return std::unexpected(rows.error());
  show_platform_paths(*deps_.platform, touched_paths(record.target), *rows);
  PrivacyDetailsPage page;
  page.scan_id = request.scan_id;
  page.token = request.token;
  page.total_item_count = record.item.item_count;
  page.presentation = presentation;
  if (rows->size() > request.limit) {
    rows->resize(request.limit);
    page.next_offset = saturating_add(request.offset, request.limit);
  }
  page.entries = std::move(*rows);
  base::log::info(kPrivacyServiceLogTarget, "privacy_details_loaded",
                  {{"source_id", record.item.source_id},
                   {"kind", kind_log_name(record.item.kind)},
                   {"presentation", presentation == PrivacyDetailsPresentation::list ? "List" : "AggregateOnly"},
                   {"entry_count", page.entries.size()},
                   {"has_more", page.next_offset.has_value()}});
  return page;
}

// --- plans ---------------------------------------------------------------------------------

namespace {

// The programs to close first: those running when the scan looked, and those that started since
// (else the run would only be held back by them, with nothing offered to close).
std::vector<PrivacyBrowserCloseRequirement> close_requirements(const std::vector<PrivacySourceRecord>& records,
                                                               const RunningPrograms* running_now) {
  std::map<std::string, PrivacyBrowserCloseRequirement> groups;
  std::map<std::string, std::set<std::string>> names;
  for (const auto& record : records) {
    const bool ran_at_scan =
        record.item.capability == Cap::browserRunning || record.item.capability == Cap::applicationRunning;
    const bool runs_now =
        running_now != nullptr && record.item.requires_browser_close && running_now->runs(record.owner);
    if (!ran_at_scan && !runs_now) continue;
    auto& group = groups[record.item.source_id];
    if (group.source_id.empty()) {
      group.source_id = record.item.source_id;
      group.source_name = record.item.source_name;
    }
    for (const auto& name : record.owner.process_names) names[group.source_id].insert(last_component(name));
    if (std::ranges::find(group.owners, record.owner) == group.owners.end()) group.owners.push_back(record.owner);
  }
  std::vector<PrivacyBrowserCloseRequirement> out;
  for (auto& [id, group] : groups) {
    group.processes.assign(names[id].begin(), names[id].end());
    out.push_back(std::move(group));
  }
  return out;
}

}  // namespace

std::expected<PrivacyExecutionPlan, CoreError> PrivacyService::prepare(const std::string& scan_id,
                                                                       const std::vector<std::string>& tokens) {
  const std::uint64_t began = now();
  if (tokens.empty() || tokens.size() > 256)
    return std::unexpected(service_invalid("privacy selection count is invalid"));
  if (std::set<std::string>(tokens.begin(), tokens.end()).size() != tokens.size()) {
    return std::unexpected(service_invalid("privacy selection contains duplicate tokens"));
  }
  auto guard = area_.coordinator().begin_operation(shared::operations::OperationKind::privacy_execution);
  if (!guard) return std::unexpected(guard.error());
  auto session = load_session();
  if (!session) return std::unexpected(session.error());
  if (session->result.scan_id != scan_id) return std::unexpected(service_invalid("privacy scan session has expired"));
  std::vector<PrivacySourceRecord> records;
  for (const auto& token : tokens) {
    const auto found = session->sources.find(token);
    if (found == session->sources.end())
      return std::unexpected(service_invalid("privacy selection contains an unknown token"));
    const auto& item = found->second.item;
    const bool recommendation_ok = item.recommendation == PrivacyRecommendation::recommended ||
                                   item.recommendation == PrivacyRecommendation::manual;
    const bool capability_ok = item.capability == Cap::browserRunning || item.capability == Cap::applicationRunning ||
                               (item.capability == Cap::ready && item.item_count > 0);
    if (!recommendation_ok || !capability_ok)
      return std::unexpected(service_invalid("privacy selection is not actionable"));
    records.push_back(found->second);
  }
  std::ranges::sort(records, {}, &PrivacySourceRecord::token);
  PrivacyExecutionPlan plan;
  plan.scan_id = session->result.scan_id;
  plan.created_at_ms = now();
  plan.expires_at_ms = saturating_add(plan.created_at_ms, kPrivacyPlanLifetimeMs);
  plan.plan_id = privacy_plan_id(session->result.scan_id, session->result.revision, plan.expires_at_ms, records);
  const auto running_now = running({});
  plan.browser_close_requirements = close_requirements(records, running_now ? &*running_now : nullptr);
  plan.requires_browser_close = !plan.browser_close_requirements.empty();
  for (const auto& record : records) {
    const auto& item = record.item;
    plan.items.push_back({record.token, item.source_id, item.source_name, item.profile_name, item.kind, item.impact,
                          item.item_count, item.estimated_bytes, item.requires_browser_close,
                          item.synchronization_may_propagate});
  }
  plans_.put(plan.plan_id, plan.expires_at_ms, {plan, std::move(records), session->result.time_range});
  const std::uint64_t finished = now();
  base::log::info(kPrivacyServiceLogTarget, "privacy_plan_prepared",
                  {{"operation_id", guard->operation_id()},
                   {"item_count", plan.items.size()},
                   {"expires_in_ms", kPrivacyPlanLifetimeMs},
                   {"elapsed_ms", finished > began ? finished - began : 0}});
  guard->mark_completed();
  return plan;
}

// --- browsers ------------------------------------------------------------------------------

std::expected<PrivacyBrowserStatus, CoreError> PrivacyService::browser_status(
    const std::string& plan_id, const std::vector<std::string>& source_ids) {
  if (auto valid = validate_browser_request(plan_id, source_ids); !valid) return std::unexpected(valid.error());
  const auto started = std::chrono::steady_clock::now();
  auto requirements = check_plan(plan_id, source_ids);
  if (!requirements) return std::unexpected(requirements.error());
  auto index = running({});
  if (!index) return std::unexpected(index.error());
  PrivacyBrowserStatus status;
  for (const auto& requirement : *requirements) {
    auto names = running_names(*index, requirement);
    status.running_process_count += names.size();
    status.targets.push_back({requirement.source_id, std::move(names)});
  }
  status.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (status.running_process_count > 0) {
    base::log::debug(kPrivacyServiceLogTarget, "privacy_browser_status_refreshed",
                     {{"source_count", source_ids.size()},
                      {"running_process_count", status.running_process_count},
                      {"elapsed_ms", status.elapsed_ms}});
  } else {
    base::log::info(kPrivacyServiceLogTarget, "privacy_browser_status_cleared",
                    {{"source_count", source_ids.size()}, {"elapsed_ms", status.elapsed_ms}});
  }
  return status;
}

std::expected<shared::processes::ApplicationCloseResult, CoreError> PrivacyService::close_browsers(
    const std::string& plan_id, const std::vector<std::string>& source_ids,
    shared::processes::ApplicationCloseMode mode) {
  if (auto valid = validate_browser_request(plan_id, source_ids); !valid) return std::unexpected(valid.error());
  auto guard = area_.coordinator().begin_operation(shared::operations::OperationKind::application_close);
  if (!guard) return std::unexpected(guard.error());
  auto requirements = check_plan(plan_id, source_ids);
  if (!requirements) return std::unexpected(requirements.error());
  if (requirements->size() > shared::processes::kMaximumCloseTargets) {
    return std::unexpected(service_invalid("the application close target count is invalid"));
  }
  auto before = running({});
  if (!before) return std::unexpected(before.error());
  // Exactly the processes the status showed are asked to close, each by its identity: another
  // profile's browser, or another program of the same name, is never touched. An owner known only by
  // its names is handed over by those names, which the close counts but never signals.
  std::vector<shared::processes::ApplicationCloseTarget> targets;
  for (const auto& requirement : *requirements) {
    shared::processes::ApplicationCloseTarget target;
    target.target_id = requirement.source_id;
    for (const auto& owner : requirement.owners) {
      if (owner.program_files.empty()) {
        for (const auto& name : owner.process_names) {
          if (std::ranges::find(target.image_names, name) == target.image_names.end()) {
            target.image_names.push_back(name);
          }
        }
        continue;
      }
      for (const auto* process : before->processes_of(owner)) {
        if (target.identities.size() == shared::processes::kMaximumCloseTargetIdentities) break;
        if (std::ranges::find(target.identities, process->identity) == target.identities.end()) {
          target.identities.push_back(process->identity);
        }
      }
    }
    if (!target.identities.empty() || !target.image_names.empty()) targets.push_back(std::move(target));
  }
  // Noted before the close is asked for: whatever it answers, these programs may have ended since.
  note_closed_sources(plan_id, *requirements);
  shared::processes::ApplicationCloseResult closed;
  closed.mode = mode;
  if (!targets.empty()) {
    auto asked = deps_.close_applications(targets, mode);
    if (!asked) return std::unexpected(asked.error());
    closed = std::move(*asked);
  }
  // The answer is what runs now, by the same rule: a target is completed only when none of its
  // processes remains, whatever the close itself reported.
  auto after = running({});
  shared::processes::ApplicationCloseResult answer;
  answer.mode = mode;
  answer.elapsed_ms = closed.elapsed_ms;
  for (const auto& requirement : *requirements) {
    shared::processes::ApplicationCloseTargetResult target{requirement.source_id,
                                                           shared::processes::ApplicationCloseTargetStatus::Completed,
                                                           0,
                                                           0,
                                                           {}};
    const auto asked = std::ranges::find(closed.targets, requirement.source_id,
                                         &shared::processes::ApplicationCloseTargetResult::target_id);
    if (asked != closed.targets.end()) {
      target = *asked;
      target.remaining_processes.clear();
    }
    if (after) {
      for (const auto* process : requirement_processes(*after, requirement)) {
        target.remaining_processes.push_back(process->image_name);
      }
    } else if (asked != closed.targets.end()) {
      target.remaining_processes = asked->remaining_processes;
      if (target.remaining_processes.empty() && target.matched_process_count > 0) {
        target.status = shared::processes::ApplicationCloseTargetStatus::Failed;
      }
    }
    if (!target.remaining_processes.empty()) target.status = shared::processes::ApplicationCloseTargetStatus::Failed;
    answer.matched_process_count += target.matched_process_count;
    answer.requested_process_count += target.requested_process_count;
    answer.remaining_process_count += target.remaining_processes.size();
    answer.failed_target_count += target.status == shared::processes::ApplicationCloseTargetStatus::Failed ? 1 : 0;
    answer.targets.push_back(std::move(target));
  }
  base::log::info(kPrivacyServiceLogTarget, "privacy_browser_close_finished",
                  {{"operation_id", guard->operation_id()},
                   {"source_count", source_ids.size()},
                   {"remaining_process_count", answer.remaining_process_count},
                   {"failed_target_count", answer.failed_target_count}});
  guard->mark_completed();
  return answer;
}

// --- execution -------------------------------------------------------------------------------

namespace {

CoreError may_have_changed(CoreError error) {
  error.mutation_state = MutationState::MayHaveChanged;
  return error;
}

// The platform clear of a source kept outside files. A cleared clipboard history is scanned
// again: what the rescan still finds was not cleared, whatever the platform confirmed.
std::expected<std::uint64_t, PrivacySourceFailure> clear_native_system_source(const PrivacySourcePlatform& platform,
                                                                              const PrivacySourceRecord& record,
                                                                              SystemPrivacySourceKind kind) {
  auto cleared = platform.clear_system_privacy_traces(kind);
  if (!cleared)
    return std::unexpected(PrivacySourceFailure{shared::error::core_error_from_platform_error(cleared.error()), 0});
  if (!*cleared) {
    return std::unexpected(
        PrivacySourceFailure{may_have_changed(service_failure("privacy native action verification failed")), 0});
  }
  if (kind != SystemPrivacySourceKind::ClipboardHistory) return record.item.item_count;
  auto rescan = platform.scan_privacy_traces([] { return false; });
  if (!rescan) {
    return std::unexpected(
        PrivacySourceFailure{may_have_changed(shared::error::core_error_from_platform_error(rescan.error())), 0});
  }
  const auto found = std::ranges::find_if(rescan->system_sources, [](const SystemPrivacySource& source) {
    return source.kind == SystemPrivacySourceKind::ClipboardHistory && source.supported;
  });
  if (found == rescan->system_sources.end()) {
    return std::unexpected(PrivacySourceFailure{
        may_have_changed(service_failure("privacy native action post-verification is unavailable")), 0});
  }
  return record.item.item_count > found->item_count ? record.item.item_count - found->item_count : 0;
}

// The recent-items folders are emptied of their shortcuts here, never by the platform; the
// recent document history then also has its registry list cleared when it has one.
std::expected<std::uint64_t, PrivacySourceFailure> clear_recent_items(
    const PrivacySourcePlatform& platform, const SystemSourceTarget& target,
    const std::shared_ptr<filesystem::permanent_delete::DeletionJournal>& journal) {
  auto removed = remove_recent_item_shortcuts(target.paths, journal);
  if (!removed)
    return std::unexpected(PrivacySourceFailure{removed.error().error, removed.error().confirmed_affected_count});
  if (target.kind != SystemPrivacySourceKind::RecentDocumentHistory || !target.native_revision) return *removed;
  auto cleared = platform.clear_system_privacy_traces(SystemPrivacySourceKind::RecentDocumentHistory);
  if (!cleared) {
    auto error = shared::error::core_error_from_platform_error(cleared.error());
    if (*removed > 0) error = may_have_changed(std::move(error));
    return std::unexpected(PrivacySourceFailure{std::move(error), *removed});
  }
  if (!*cleared) {
    return std::unexpected(PrivacySourceFailure{
        may_have_changed(service_failure("recent document registry verification failed")), *removed});
  }
  return *removed;
}

}  // namespace

std::expected<std::uint64_t, PrivacySourceFailure> execute_privacy_source(
    const PrivacySourcePlatform& platform, const PrivacySourceRecord& record,
    const std::shared_ptr<filesystem::permanent_delete::DeletionJournal>& journal) {
  using SourceFailure = PrivacySourceFailure;
  return std::visit(
      [&](const auto& target) -> std::expected<std::uint64_t, SourceFailure> {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, BrowserDatabaseTarget>) {
          std::uint64_t total = 0;
          for (const auto& database : target_databases(target)) {
            auto cleaned =
                clean_browser_privacy_database(database, target.family, target.kind, target.range, target.reference_ms);
            if (!cleaned) {
              // A database cleared before this one is cleared for certain.
              CoreError error = cleaned.error();
              if (total > 0) error.mutation_state = MutationState::MayHaveChanged;
              return std::unexpected(SourceFailure{std::move(error), total});
            }
            total = saturating_add(total, *cleaned);
          }
          return total;
        } else if constexpr (std::is_same_v<T, FileEntriesTarget>) {
          auto removed = remove_privacy_trace_entries(target.paths, journal);
          if (!removed)
            return std::unexpected(SourceFailure{removed.error().error, removed.error().confirmed_affected_count});
          return *removed;
        } else if constexpr (std::is_same_v<T, SystemSourceTarget>) {
          // A recent-document list kept by the platform alone (the Linux desktop's one file) is the
          // platform's to clear; the recent-items folders are emptied here.
          if ((target.kind == SystemPrivacySourceKind::RecentItems ||
               target.kind == SystemPrivacySourceKind::RecentDocumentHistory) &&
              (!target.paths.empty() || target.native_revision)) {
            return clear_recent_items(platform, target, journal);
          }
          if (!target.paths.empty()) {
            auto removed = remove_privacy_trace_entries(target.paths, journal);
            if (!removed) {
              return std::unexpected(SourceFailure{removed.error().error, removed.error().confirmed_affected_count});
            }
            return *removed > 0 ? record.item.item_count : 0;
          }
          return clear_native_system_source(platform, record, target.kind);
        } else {
          auto cleared = platform.clear_application_traces(target.key);
          if (!cleared)
            return std::unexpected(SourceFailure{shared::error::core_error_from_platform_error(cleared.error()), 0});
          if (!*cleared) {
            return std::unexpected(SourceFailure{
                may_have_changed(service_failure("application privacy native action verification failed")), 0});
          }
          return record.item.item_count;
        }
      },
      record.target);
}

namespace {

// Why a source was not cleared. The name is the reason code the history and the page keep; code
// branches on the value.
enum class SourceFailure : std::uint8_t {
  browserRunning,
  sourceChanged,
  partiallyCleared,
  outcomeUncertain,
  operationFailed,
  operationCancelled,
  preflightBlocked,
};

std::string_view source_failure_name(SourceFailure why) {
  static constexpr std::array<std::string_view, 7> kNames{"browserRunning",   "sourceChanged",      "partiallyCleared",
                                                          "outcomeUncertain", "operationFailed",    "operationCancelled",
                                                          "preflightBlocked"};
  return kNames[static_cast<std::size_t>(why)];
}

operations::ItemFailure source_failure(SourceFailure why, bool may_have_changed = false) {
  return operations::ItemFailure::because(why, std::string(source_failure_name(why)), may_have_changed);
}

void log_item_failure(std::uint64_t operation_id, const PrivacySourceRecord& record, std::string_view stage,
                      std::string_view reason, const CoreError* error, std::uint64_t confirmed) {
  std::string detail = error == nullptr ? std::string("none") : error->diagnostic.substr(0, 8192);
  base::log::warn(kPrivacyServiceLogTarget, "privacy_item_failed",
                  {{"operation_id", operation_id},
                   {"source_id", record.item.source_id},
                   {"kind", kind_log_name(record.item.kind)},
                   {"stage", stage},
                   {"reason", reason},
                   {"mutation_state", error != nullptr && error->mutation_state == MutationState::MayHaveChanged
                                          ? "may_have_changed"
                                          : "not_attempted"},
                   {"confirmed_affected_count", confirmed},
                   {"error_detail", detail}});
}

PrivacyExecutionItemResult outcome(const PrivacySourceRecord& record, PrivacyClearStatus status, std::uint64_t affected,
                                   bool verified, std::optional<std::string> reason) {
  return {record.token, status, affected, verified, std::move(reason)};
}

history::OperationRecord history_record(const std::string& plan_id, PrivacyTimeRange range,
                                        const std::vector<PrivacySourceRecord>& records,
                                        const std::vector<PrivacyExecutionItemResult>& outcomes,
                                        std::uint64_t started_ms, std::uint64_t finished_ms) {
  history::PrivacyCleanupOperationDetails details;
  details.plan_id = plan_id;
  details.time_range = range;
  for (std::size_t i = 0; i < std::min(records.size(), outcomes.size()); ++i) {
    details.items.push_back({records[i].item.source_id, records[i].item.kind, outcomes[i].affected_item_count,
                             outcomes[i].status, outcomes[i].failure_reason, records[i].item.source_name,
                             records[i].item.profile_name});
  }
  return history::build_privacy_cleanup_operation_record(std::move(details), started_ms, finished_ms);
}

}  // namespace

std::optional<PrivacyScanResult> PrivacyService::reconcile(const std::string& scan_id,
                                                           const std::vector<PrivacyExecutionItemResult>& outcomes,
                                                           std::uint64_t operation_id) {
  auto session = load_session();
  if (!session) {
    base::log::warn(kPrivacyServiceLogTarget, "privacy_scan_reconcile_skipped",
                    {{"operation_id", operation_id},
                     {"reason", "session_unavailable"},
                     {"error_detail", session.error().diagnostic}});
    return std::nullopt;
  }
  if (session->result.scan_id != scan_id) {
    base::log::warn(kPrivacyServiceLogTarget, "privacy_scan_reconcile_skipped",
                    {{"operation_id", operation_id}, {"reason", "scan_id_mismatch"}});
    return std::nullopt;
  }
  std::set<std::string> done;
  for (const auto& o : outcomes) {
    if (o.verified && (o.status == PrivacyClearStatus::cleared || o.status == PrivacyClearStatus::unchanged)) {
      done.insert(o.token);
    }
  }
  for (const auto& token : done) session->sources.erase(token);
  auto& result = session->result;
  for (auto& item : result.items) {
    if (!done.contains(item.token)) continue;
    item.capability = Cap::empty;
    item.item_count = 0;
    item.estimated_bytes = 0;
    item.selected_by_default = false;
    item.requires_browser_close = false;
  }
  for (auto& entry : result.coverage) {
    std::vector<Cap> states;
    std::uint64_t total = 0;
    for (const auto& item : result.items) {
      if (item.source_id != entry.source_id) continue;
      states.push_back(item.capability);
      total = saturating_add(total, item.item_count);
    }
    entry.item_count = total;
    entry.capability = combine_privacy_capability_states(states, total);
  }
  result.revision = session_revision(session->sources);
  result.scan_id =
      digest_hex("privacy-reconciled-scan:" + scan_id + ":" + result.revision + ":" + std::to_string(now()));
  PrivacyScanResult copy = result;
  if (auto stored = store_session(std::move(*session)); !stored) {
    base::log::warn(kPrivacyServiceLogTarget, "privacy_scan_reconcile_publish_failed",
                    {{"operation_id", operation_id}, {"error_detail", stored.error().diagnostic}});
    return std::nullopt;
  }
  return copy;
}

std::expected<PrivacyExecutionResult, CoreError> PrivacyService::execute(
    const std::string& plan_id, const std::vector<std::string>& excluded_source_ids,
    const std::function<void(const PrivacyExecutionProgress&)>& progress) {
  if (plan_id.size() < 16 || plan_id.size() > 128)
    return std::unexpected(service_invalid("privacy plan identifier is invalid"));
  const std::set<std::string> excluded(excluded_source_ids.begin(), excluded_source_ids.end());
  if (excluded.size() > 256 || excluded.size() != excluded_source_ids.size()) {
    return std::unexpected(service_invalid("privacy execution source exclusions are invalid"));
  }
  // The sources the run will carry out are read from the held plan without taking it: a run the
  // coordinator refuses (busy, or cancelled while queued) leaves the plan for another attempt. Once
  // the operation has begun the plan is taken, and leaves its slot whatever follows.
  std::vector<PrivacySourceRecord> sources;
  if (auto held = plans_.look(plan_id)) {
    for (auto& source : held->sources) {
      if (!excluded.contains(source.item.source_id)) sources.push_back(std::move(source));
    }
  }
  PrivacyExecutionPlanRecord record;
  const auto take_run_plan = [&]() -> std::expected<void, CoreError> {
    auto taken = take_plan(plan_id);
    if (!taken) return std::unexpected(taken.error());
    record = std::move(*taken);
    for (const auto& id : excluded) {
      if (std::ranges::find(record.plan.browser_close_requirements, id,
                            &PrivacyBrowserCloseRequirement::source_id) == record.plan.browser_close_requirements.end()) {
        return std::unexpected(service_invalid("privacy execution excludes an unauthorized source"));
      }
    }
    // The identifier seals the sources, so the plan read before the start is the one taken; a
    // different one would have been prepared in between and is refused like another identifier.
    std::vector<std::string> kept;
    for (const auto& source : record.sources) {
      if (!excluded.contains(source.item.source_id)) kept.push_back(source.token + ":" + source.fingerprint);
    }
    const bool same = std::ranges::equal(kept, sources, {}, {}, [](const PrivacySourceRecord& source) {
      return source.token + ":" + source.fingerprint;
    });
    if (!same) return std::unexpected(service_invalid("privacy execution plan does not match"));
    return {};
  };

  // Run-local state, shared by the steps.
  std::uint64_t started_ms = 0;
  std::uint64_t operation_id = 0;
  bool blocked = false;
  std::map<fs::path, std::string> database_fingerprints;
  // Sources re-read at the start of the run because their owner has ended since the scan, by token.
  std::map<std::string, PrivacySourceRecord> refreshed;
  const auto as_run = [&](const PrivacySourceRecord& listed) -> const PrivacySourceRecord& {
    const auto found = refreshed.find(listed.token);
    return found == refreshed.end() ? listed : found->second;
  };
  std::map<std::string, std::uint64_t> confirmed_counts;
  // What each source of a database shared with another source held before the run changed anything, by token.
  std::map<std::string, std::uint64_t> counts_before;
  std::vector<PrivacyExecutionItemResult> outcomes;
  std::optional<PrivacyScanResult> reconciled;
  const auto send = [&](PrivacyExecutionStage stage, const PrivacySourceRecord* current) {
    if (!progress) return;
    PrivacyExecutionProgress event;
    event.stage = stage;
    if (current != nullptr) {
      event.current_token = current->token;
      event.current_source_name = current->item.source_name;
      event.current_kind = current->item.kind;
    }
    event.completed_item_count = outcomes.size();
    event.total_item_count = sources.size();
    for (const auto& o : outcomes) {
      event.affected_item_count = saturating_add(event.affected_item_count, o.affected_item_count);
      event.completed_items.push_back({o.token, o.status});
    }
    const std::uint64_t current_ms = now();
    event.elapsed_ms = current_ms > started_ms ? current_ms - started_ms : 0;
    progress(event);
  };

  using Item = PrivacySourceRecord;
  using Done = PrivacyExecutionItemResult;
  operations::OperationSteps<Item, Done> steps;
  steps.kind = shared::operations::OperationKind::privacy_execution;
  steps.log_target = kPrivacyServiceLogTarget;
  steps.history_failed_event = "privacy_history_save_failed";
  steps.history_failed_fields = [](const operations::OperationFacts&, std::string_view, std::string error) {
    return std::vector<base::log::Field>{{"error", error}};
  };
  steps.preflight = [&](const operations::OperationFacts& facts, std::span<const Item> items,
                        const std::stop_token& stop) -> std::expected<operations::PreflightVerdicts, CoreError> {
    started_ms = facts.started_at_ms;
    operation_id = facts.operation_id;
    if (auto taken = take_run_plan(); !taken) return std::unexpected(taken.error());
    send(PrivacyExecutionStage::validating, nullptr);
    auto index = running({});
    if (!index) return std::unexpected(index.error());
    // A source whose owner ran at the scan could not be read reliably then (a locked database is
    // known only by its size and time) and its owner writes to it until it ends; so does an owner
    // started after the scan, until the page had it closed for this plan. Once the owner has ended,
    // what it left behind is the state this run compares with and clears; an owner still running
    // blocks the run below.
    const auto closed = closed_owners(plan_id);
    std::uint64_t refreshed_count = 0;
    for (const auto& item : items) {
      const bool ran_at_scan =
          item.item.capability == Cap::browserRunning || item.item.capability == Cap::applicationRunning;
      const bool closed_for_run = std::ranges::find(closed, item.owner) != closed.end();
      if (!ran_at_scan && !closed_for_run) continue;
      if (owner_runs(*index, item.owner)) continue;
      PrivacySourceRecord current = item;
      if (auto* database = std::get_if<BrowserDatabaseTarget>(&current.target)) database->deferred_identity = false;
      auto fingerprint = read_fingerprint(*deps_.platform, current);
      if (!fingerprint) {
        if (ran_at_scan) return std::unexpected(fingerprint.error());
        // Read fine at the scan: kept as reviewed, so the check below reports it changed.
        continue;
      }
      current.fingerprint = std::move(*fingerprint);
      current.item.capability = Cap::ready;
      refreshed.insert_or_assign(current.token, std::move(current));
      refreshed_count = saturating_add(refreshed_count, 1);
    }
    if (refreshed_count > 0 || !excluded.empty()) {
      base::log::info(kPrivacyServiceLogTarget, "privacy_execution_selection_refreshed",
                      {{"operation_id", operation_id},
                       {"refreshed_candidate_count", refreshed_count},
                       {"excluded_source_count", static_cast<std::uint64_t>(excluded.size())}});
    }
    operations::PreflightVerdicts verdicts(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& item = as_run(items[i]);
      std::optional<SourceFailure> reason;
      if (stop.stop_requested()) {
        reason = SourceFailure::operationCancelled;
      } else if (owner_runs(*index, item.owner)) {
        reason = SourceFailure::browserRunning;
      } else if (auto current = read_fingerprint(*deps_.platform, item);
                 !current || *current != item.fingerprint || !identities_unchanged(item.identities)) {
        reason = SourceFailure::sourceChanged;
      }
      if (reason) {
        log_item_failure(operation_id, item, "preflight", source_failure_name(*reason), nullptr, 0);
        verdicts[i] = source_failure(*reason);
        blocked = true;
      }
    }
    if (blocked) {
      for (auto& verdict : verdicts) {
        if (!verdict) verdict = source_failure(SourceFailure::preflightBlocked);
      }
    } else {
      std::map<fs::path, std::size_t> kinds_of_database;
      for (const auto& listed : items) {
        const Item& item = as_run(listed);
        if (const auto* target = std::get_if<BrowserDatabaseTarget>(&item.target)) {
          database_fingerprints.insert_or_assign(target->database, item.fingerprint);
          kinds_of_database[target->database] += 1;
        }
      }
      // Cleaning one kind of a database may take rows of another kind with it (a history's pages
      // take their search terms): what each kind holds before the first change is what the run
      // removes of it, whichever source of the run comes first.
      for (const auto& listed : items) {
        const Item& item = as_run(listed);
        const auto* target = std::get_if<BrowserDatabaseTarget>(&item.target);
        if (target == nullptr || kinds_of_database[target->database] < 2) continue;
        if (auto counted = count_database_target(*target)) {
          counts_before.insert_or_assign(item.token, *counted);
        }
      }
    }
    return verdicts;
  };
  steps.item_started = [&](const Item& item) {
    if (!blocked) send(PrivacyExecutionStage::cleaning, &item);
  };
  steps.apply = [&](const Item& listed, const std::stop_token&) -> std::expected<Done, operations::ItemFailure> {
    const Item& item = as_run(listed);
    auto index = running({});
    if (!index) {
      log_item_failure(operation_id, item, "process_check", "operation_failed", &index.error(), 0);
      return std::unexpected(source_failure(SourceFailure::operationFailed));
    }
    if (owner_runs(*index, item.owner)) {
      log_item_failure(operation_id, item, "execution", "browser_running", nullptr, 0);
      return std::unexpected(source_failure(SourceFailure::browserRunning));
    }
    std::string expected_fingerprint = item.fingerprint;
    const auto* database = std::get_if<BrowserDatabaseTarget>(&item.target);
    if (database != nullptr) {
      if (const auto found = database_fingerprints.find(database->database); found != database_fingerprints.end()) {
        expected_fingerprint = found->second;
      }
    }
    if (auto current = read_fingerprint(*deps_.platform, item);
        !current || *current != expected_fingerprint || !identities_unchanged(item.identities)) {
      log_item_failure(operation_id, item, "execution", "source_changed", nullptr, 0);
      return std::unexpected(source_failure(SourceFailure::sourceChanged));
    }
    auto executed = execute_privacy_source(*deps_.platform, item, deps_.deletion_journal);
    if (!executed) {
      const auto& failure = executed.error();
      const bool uncertain = failure.error.mutation_state == MutationState::MayHaveChanged;
      const SourceFailure reason = failure.confirmed > 0 ? SourceFailure::partiallyCleared
                                   : uncertain           ? SourceFailure::outcomeUncertain
                                                         : SourceFailure::operationFailed;
      log_item_failure(operation_id, item, "mutation_or_verification", source_failure_name(reason), &failure.error,
                       failure.confirmed);
      confirmed_counts[item.token] = failure.confirmed;
      return std::unexpected(source_failure(reason, failure.confirmed > 0 || uncertain));
    }
    // Another data kind of the same database is then compared with the state this run left.
    if (database != nullptr) {
      if (auto refreshed = database_fingerprint(*database)) {
        database_fingerprints.insert_or_assign(database->database, *refreshed);
      }
    }
    // The cleaning found only what an earlier source of the run left and verified the kind empty:
    // the rest was removed by this run too, and is counted here, as confirmed.
    std::uint64_t affected = *executed;
    if (const auto before = counts_before.find(item.token); before != counts_before.end()) {
      affected = std::max(affected, before->second);
    }
    return outcome(item, affected > 0 ? PrivacyClearStatus::cleared : PrivacyClearStatus::unchanged, affected, true,
                   std::nullopt);
  };
  steps.cancelled = [&](const Item& item) {
    return outcome(item, PrivacyClearStatus::cancelled, 0, false,
                   std::string(source_failure_name(SourceFailure::operationCancelled)));
  };
  const auto result_of = [&](const Item& item, const std::expected<Done, operations::ItemFailure>& result) {
    if (result) return *result;
    const std::string& reason = result.error().text;
    const auto why = result.error().area_reason<SourceFailure>();
    const bool cancelled = why == SourceFailure::operationCancelled || why == SourceFailure::preflightBlocked;
    const auto confirmed = confirmed_counts.find(item.token);
    return outcome(item, cancelled ? PrivacyClearStatus::cancelled : PrivacyClearStatus::failed,
                   confirmed == confirmed_counts.end() ? 0 : confirmed->second, false, reason);
  };
  // A source the process stopped in may be partly cleared.
  steps.interrupted = [&](const Item& item) {
    return outcome(item, PrivacyClearStatus::failed, 0, false,
                   std::string(source_failure_name(SourceFailure::outcomeUncertain)));
  };
  steps.item_finished = [&](const Item& item, const std::expected<Done, operations::ItemFailure>& result) {
    outcomes.push_back(result_of(item, result));
  };
  steps.settle = [&](const operations::OperationFacts&, std::span<const Item>,
                     const operations::OperationOutcome<Done>&) -> std::expected<void, CoreError> {
    send(PrivacyExecutionStage::finalizing, nullptr);
    return {};
  };
  steps.history = [&](const operations::OperationFacts& facts, std::span<const Item> items,
                      const operations::OperationOutcome<Done>& ran) {
    std::vector<Item> reached;
    std::vector<PrivacyExecutionItemResult> results;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!ran.items[i]) continue;
      reached.push_back(items[i]);
      results.push_back(result_of(items[i], *ran.items[i]));
    }
    return history_record(plan_id, record.time_range, reached, results, facts.started_at_ms, facts.finished_at_ms);
  };
  steps.batch_line = [&](const operations::OperationFacts& facts, std::span<const Item>,
                         const operations::OperationOutcome<Done>& ran) -> std::optional<operations::BatchLine> {
    std::uint64_t affected = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t cancelled_count = 0;
    std::uint64_t partial_count = 0;
    std::uint64_t uncertain_count = 0;
    for (const auto& o : outcomes) {
      affected = saturating_add(affected, o.affected_item_count);
      failed_count += o.status == PrivacyClearStatus::failed ? 1 : 0;
      cancelled_count += o.status == PrivacyClearStatus::cancelled ? 1 : 0;
    }
    for (const auto& item : ran.items) {
      if (!item || item->has_value()) continue;
      const auto why = item->error().area_reason<SourceFailure>();
      partial_count += why == SourceFailure::partiallyCleared ? 1 : 0;
      uncertain_count += why == SourceFailure::outcomeUncertain ? 1 : 0;
    }
    if (blocked) {
      return operations::BatchLine{
          base::log::Level::Warn,
          "privacy_execution_preflight_blocked",
          {{"operation_id", facts.operation_id}, {"failed_count", failed_count}, {"cancelled_count", cancelled_count}}};
    }
    reconciled = reconcile(record.plan.scan_id, outcomes, facts.operation_id);
    return operations::BatchLine{base::log::Level::Info,
                                 "privacy_execution_completed",
                                 {{"operation_id", facts.operation_id},
                                  {"affected_count", affected},
                                  {"failed_count", failed_count},
                                  {"cancelled_count", cancelled_count},
                                  {"partial_failure_count", partial_count},
                                  {"uncertain_failure_count", uncertain_count},
                                  {"scan_reconciled", reconciled.has_value()}}};
  };

  auto ran = operations::run_operation<Item, Done>(steps, sources, area_);
  if (!ran) return std::unexpected(ran.error());

  PrivacyExecutionResult result;
  result.plan_id = plan_id;
  result.items = std::move(outcomes);
  for (const auto& o : result.items) {
    result.affected_item_count = saturating_add(result.affected_item_count, o.affected_item_count);
    result.failed_item_count += o.status == PrivacyClearStatus::failed ? 1 : 0;
  }
  if (blocked) {
    if (auto session = load_session(); session && session->result.scan_id == record.plan.scan_id) {
      result.scan = session->result;
    }
  } else {
    result.scan = std::move(reconciled);
  }
  return result;
}

}  // namespace quillmere::core::privacy
