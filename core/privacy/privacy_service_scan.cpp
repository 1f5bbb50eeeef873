#include "core/privacy/privacy_service.h"

#include <array>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <stop_token>

#include "base/json/enum_names.h"
#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/text/utf8_text.h"
#include "core/history/category_record_builders.h"
#include "core/operations/operation_runner.h"
#include "core/operations/sealed_plans.h"
#include "core/privacy/privacy_service_steps.h"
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

}  // namespace

using namespace service_steps;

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
    } else if (is_snapshot_folder_unusable(count.error())) {
      facts.count = BrowserCountResult::temporaryFolderUnusable;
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
    scan.sources.insert_or_assign(
        item.token, PrivacySourceRecord{
                        item.token, item, *fingerprint, browser_owner(in.browser, in.profile), std::move(target), {}});
  }
  scan.items.push_back(std::move(item));
}

// A kind kept in more than one file (the account's own store beside the profile's) need not be in
// each: a release may leave the kind's tables out of one, and that file then holds none of it.
// When no file has them the kind is of a form the count does not know, and is shown so.
std::vector<fs::path> files_holding_kind(std::vector<fs::path> files, BrowserFamily family, Kind kind) {
  if (files.size() < 2) return files;
  std::vector<fs::path> holding;
  for (const auto& file : files) {
    // A file that cannot be read is kept, so that the count reports why.
    auto holds = browser_database_holds_kind(file, family, kind);
    if (!holds || *holds) holding.push_back(file);
  }
  return holding.empty() ? files : holding;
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
    scan.sources.insert_or_assign(item.token, PrivacySourceRecord{item.token,
                                                                  item,
                                                                  digest->fingerprint,
                                                                  browser_owner(in.browser, in.profile),
                                                                  FileEntriesTarget{paths},
                                                                  {}});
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
  for (const Cap first : {Cap::schemaUnsupported, Cap::permissionRequired, Cap::temporaryFolderUnavailable,
                          Cap::unavailable, Cap::browserRunning}) {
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

// One scan: the inventory it measures, the programs running when it looked, and the items, kept
// sources and coverage it builds as members; each stage of the scan a method. A cancellation
// asked for between sources ends it with nothing kept.
class PrivacyScanRun {
 public:
  using RunningLookup = std::function<std::expected<RunningPrograms, CoreError>(const CancellationProbe&)>;
  using Progress = std::function<void(const PrivacyScanProgress&)>;

  PrivacyScanRun(const PrivacySourcePlatform& platform, RunningLookup running, const operations::AreaServices& area,
                 const shared::operations::OperationGuard& guard, PrivacyTimeRange range, const Progress& progress)
      : platform_(platform),
        running_(std::move(running)),
        area_(area),
        progress_(progress),
        operation_id_(guard.operation_id()),
        stop_(guard.cancellation_token()),
        started_(area.time().now()) {
    scan_.range = range;
    scan_.scanned_at_ms = area.time().unix_ms();
    scan_.probe = [stop = stop_] { return stop.stop_requested(); };
  }
  PrivacyScanRun(const PrivacyScanRun&) = delete;
  PrivacyScanRun& operator=(const PrivacyScanRun&) = delete;

  // The session the scan leaves: its result and the sources a plan may later clear.
  std::expected<PrivacyScanSession, CoreError> run() {
    emit(PrivacyScanStage::discovering, std::nullopt, 0, 0);
    if (auto discovered = discover(); !discovered) return std::unexpected(discovered.error());
    for (const auto& browser : inventory_.browsers) {
      if (auto added = add_browser(browser); !added) return std::unexpected(added.error());
    }
    for (const auto& application : inventory_.applications) {
      if (auto added = add_application(application); !added) return std::unexpected(added.error());
    }
    for (const auto& source : inventory_.system_sources) {
      if (auto added = add_system_source(source); !added) return std::unexpected(added.error());
    }
    emit(PrivacyScanStage::finalizing, std::nullopt, total_, total_);
    bind_sources();
    return session();
  }

 private:
  // What an application's source holds, before it is shown as an item.
  struct ApplicationSourceState {
    Cap state = Cap::empty;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::optional<std::string> fingerprint;
    PrivacySourceTarget target;
  };

  void emit(PrivacyScanStage stage, std::optional<std::string> name, std::uint64_t done, std::uint64_t total) const {
    if (progress_) progress_({stage, std::move(name), done, total});
  }

  bool cancelled() const { return stop_.stop_requested(); }

  std::expected<void, CoreError> discover() {
    auto inventory = platform_.scan_privacy_traces(scan_.probe);
    if (!inventory) return std::unexpected(shared::error::core_error_from_platform_error(inventory.error()));
    inventory_ = std::move(*inventory);
    auto index = running_(scan_.probe);
    if (!index) return std::unexpected(index.error());
    index_.emplace(std::move(*index));
    if (cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
    scan_.key = std::to_string(operation_id_) + ":" + std::to_string(scan_.scanned_at_ms);
    total_ = inventory_.browsers.size() + inventory_.applications.size() + inventory_.system_sources.size();
    return {};
  }

  std::expected<void, CoreError> add_browser(const BrowserPrivacySource& browser) {
    emit(PrivacyScanStage::browser, browser.label, completed_, total_);
    for (const auto& profile : browser.profiles) {
      if (cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
      add_browser_profile(BrowserInputs{browser, profile, owner_runs(*index_, browser_owner(browser, profile))});
    }
    std::uint64_t count = 0;
    const Cap capability = browser_coverage(scan_.items, browser.id, count);
    coverage_.push_back({browser.id, browser.label, icon_text(browser.executable_path), capability, count});
    ++completed_;
    return {};
  }

  void add_browser_profile(const BrowserInputs& in) {
    const auto& profile = in.profile;
    const BrowserFamily family = in.browser.family;
    if (profile.history_database) {
      add_browser_database_source(scan_, in, {*profile.history_database}, Kind::browsingHistory);
      if (family != BrowserFamily::Safari) {
        add_browser_database_source(scan_, in, {*profile.history_database}, Kind::downloadHistory);
      }
      if (family == BrowserFamily::Chromium) {
        add_browser_database_source(scan_, in, {*profile.history_database}, Kind::searchHistory);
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
      files = files_holding_kind(std::move(files), family, row.kind);
      if (!files.empty()) add_browser_database_source(scan_, in, std::move(files), row.kind);
    }
    add_browser_file_source(scan_, in, profile.session_paths, Kind::sessions);
    add_browser_file_source(scan_, in, profile.cache_paths, Kind::browserCache);
    add_browser_file_source(scan_, in, profile.site_storage_paths, Kind::siteStorage);
  }

  std::expected<void, CoreError> add_application(const ApplicationPrivacyEntry& application) {
    emit(PrivacyScanStage::application, application.label, completed_, total_);
    PrivacySourceOwner owner;
    owner.process_names = application.executables;
    const bool application_running = owner_runs(*index_, owner);
    std::vector<Cap> states;
    std::uint64_t application_total = 0;
    for (const auto& source : application.sources) {
      if (cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
      auto measured = application_source_state(source);
      const Cap capability =
          (measured.state == Cap::ready || measured.state == Cap::empty) && measured.count != 0 && application_running
              ? Cap::applicationRunning
              : measured.state;
      const Kind kind = application_kind(source.data_kind);
      PrivacyScanItem item;
      item.token = source_token(scan_.key, application.id, "", kind);
      item.source_id = application.id;
      item.source_name = application.label;
      item.kind = kind;
      item.capability = capability;
      item.item_count = measured.count;
      item.estimated_bytes = measured.bytes;
      item.requires_browser_close = !application.executables.empty();
      item = new_privacy_scan_item(std::move(item));
      if (measured.fingerprint) {
        scan_.sources.insert_or_assign(
            item.token,
            PrivacySourceRecord{item.token, item, *measured.fingerprint, owner, std::move(measured.target), {}});
      }
      states.push_back(capability);
      application_total = saturating_add(application_total, measured.count);
      scan_.items.push_back(std::move(item));
    }
    coverage_.push_back({application.id, application.label, icon_text(application.icon_path),
                         combine_privacy_capability_states(states, application_total), application_total});
    ++completed_;
    return {};
  }

  ApplicationSourceState application_source_state(const ApplicationTraceSource& source) const {
    const bool unsupported_range = scan_.range != PrivacyTimeRange::allTime && source.all_time_only;
    ApplicationSourceState measured;
    measured.target = FileEntriesTarget{source.paths};
    if (source.availability != SourceAvailability::available) {
      measured.state = unsupported_range                                                ? Cap::unsupported
                       : source.availability == SourceAvailability::permission_required ? Cap::permissionRequired
                                                                                        : Cap::unavailable;
    } else if (unsupported_range) {
      measured.state = Cap::unsupported;
    } else if (!source.paths.empty()) {
      // One unreadable source is reported on its own; the scan goes on.
      auto digest = privacy_directory_fingerprint(source.paths, scan_.probe);
      if (digest) {
        measured.fingerprint = digest->fingerprint;
        measured.count = digest->item_count;
        measured.bytes = digest->total_bytes;
        measured.state = measured.count == 0 ? Cap::empty : Cap::ready;
      } else {
        measured.state =
            digest.error().code == CoreErrorCode::PermissionDenied ? Cap::permissionRequired : Cap::unavailable;
      }
    } else if (source.native_trace == ApplicationTraceKind::None) {
      measured.fingerprint = "empty";
    } else {
      measured.fingerprint = source.revision;
      measured.count = source.item_count;
      measured.state = measured.count == 0 ? Cap::empty : Cap::ready;
      measured.target = ApplicationSourceTarget{source.native_trace};
    }
    return measured;
  }

  std::expected<void, CoreError> add_system_source(const SystemPrivacySource& source) {
    emit(PrivacyScanStage::system, source.label, completed_, total_);
    const Cap capability = !source.supported || (source.all_time_only && scan_.range != PrivacyTimeRange::allTime)
                               ? Cap::unsupported
                           : source.item_count == 0 ? Cap::empty
                                                    : Cap::ready;
    coverage_.push_back({source.id, source.label, std::nullopt, capability, source.item_count});
    if (source.supported) {
      const Kind kind = system_kind(source.kind);
      PrivacyScanItem item;
      item.token = source_token(scan_.key, source.id, "", kind);
      item.source_id = source.id;
      item.source_name = source.label;
      item.kind = kind;
      item.capability = capability;
      item.item_count = source.item_count;
      std::optional<std::string> fingerprint;
      if (!source.paths.empty()) {
        auto digest = system_paths_fingerprint(source.kind, source.paths, scan_.probe);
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
          coverage_.back().capability = item.capability;
        }
      } else {
        fingerprint = source.revision;
      }
      item = new_privacy_scan_item(std::move(item));
      if (fingerprint) {
        scan_.sources.insert_or_assign(
            item.token,
            PrivacySourceRecord{
                item.token,
                item,
                *fingerprint,
                {},
                SystemSourceTarget{source.kind, !source.paths.empty() && !source.revision.empty(), source.paths},
                {}});
      }
      scan_.items.push_back(std::move(item));
    }
    ++completed_;
    return {};
  }

  // Counting may leave a database's "-wal" and "-shm" files behind (a WAL
  // database read without them): what the user reviews is the state after
  // every count. A database that cannot be read again is reported alone.
  // Every file and folder a clear would touch is bound to the one the scan found (a link where one
  // is expected is refused): a profile swapped for a link to a copy later is not the one reviewed.
  void bind_sources() {
    for (auto it = scan_.sources.begin(); it != scan_.sources.end();) {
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
      const auto shown = std::ranges::find(scan_.items, it->first, &PrivacyScanItem::token);
      if (shown != scan_.items.end()) {
        shown->capability = Cap::unavailable;
        *shown = new_privacy_scan_item(std::move(*shown));
      }
      it = scan_.sources.erase(it);
    }
    for (std::size_t i = 0; i < inventory_.browsers.size(); ++i) {
      coverage_[i].capability = browser_coverage(scan_.items, coverage_[i].source_id, coverage_[i].item_count);
    }
  }

  PrivacyScanSession session() {
    std::ranges::stable_sort(scan_.items, item_order);
    PrivacyScanResult result;
    result.revision = session_revision(scan_.sources);
    result.scan_id = digest_hex("privacy-scan:" + scan_.key + ":" + result.revision);
    result.time_range = scan_.range;
    result.scanned_at_ms = scan_.scanned_at_ms;
    result.elapsed_ms = area_.time().elapsed_ms(started_);
    result.items = std::move(scan_.items);
    result.coverage = std::move(coverage_);
    return PrivacyScanSession{std::move(result), std::move(scan_.sources), operation_id_};
  }

  const PrivacySourcePlatform& platform_;
  RunningLookup running_;
  const operations::AreaServices& area_;
  const Progress& progress_;
  std::uint64_t operation_id_ = 0;
  std::stop_token stop_;
  platform::host::MonotonicTime started_;
  ScanState scan_;
  PrivacySourceInventory inventory_;
  std::optional<RunningPrograms> index_;
  std::vector<PrivacySourceCoverage> coverage_;
  std::uint64_t total_ = 0;
  std::uint64_t completed_ = 0;
};

}  // namespace

std::expected<PrivacyScanResult, CoreError> PrivacyService::scan(
    PrivacyTimeRange range, const std::function<void(const PrivacyScanProgress&)>& progress) {
  auto guard = area_.coordinator().begin_operation(shared::operations::OperationKind::privacy_scan);
  if (!guard) return std::unexpected(guard.error());
  if (auto cleared = clear_session(); !cleared) return std::unexpected(cleared.error());
  plans_.clear();
  PrivacyScanRun run(
      *deps_.platform, [this](const CancellationProbe& probe) { return running(probe); }, area_, *guard, range,
      progress);
  auto session = run.run();
  if (!session) return std::unexpected(session.error());
  PrivacyScanResult result = session->result;
  if (auto stored = store_session(std::move(*session)); !stored) return std::unexpected(stored.error());
  base::log::info(kPrivacyServiceLogTarget, "privacy_scan_completed",
                  {{"operation_id", guard->operation_id()},
                   {"source_count", result.coverage.size()},
                   {"candidate_count", result.items.size()},
                   {"elapsed_ms", result.elapsed_ms}});
  guard->mark_completed();
  return result;
}

}  // namespace quillmere::core::privacy
