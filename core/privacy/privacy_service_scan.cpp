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

}  // namespace

std::expected<PrivacyScanResult, CoreError> PrivacyService::scan(
    PrivacyTimeRange range, const std::function<void(const PrivacyScanProgress&)>& progress) {
  auto guard = area_.coordinator().begin_operation(shared::operations::OperationKind::privacy_scan);
  if (!guard) return std::unexpected(guard.error());
  if (auto cleared = clear_session(); !cleared) return std::unexpected(cleared.error());
  plans_.clear();
  const auto started = area_.time().now();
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
        files = files_holding_kind(std::move(files), browser.family, row.kind);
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
        scan.sources.insert_or_assign(
            item.token, PrivacySourceRecord{item.token, item, *fingerprint, owner, std::move(target), {}});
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
  result.elapsed_ms = area_.time().elapsed_ms(started);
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

}  // namespace quillmere::core::privacy
