#pragma once

// The closed enumerations that describe a privacy trace: what kind of data a
// source holds, what clearing it means for the user, how it is offered, in
// which state it is and how its details page is presented; and which data
// kinds each browser database family can count, list and clean. Their
// spellings and their order are written to the front end and to stored
// history files, so neither may change.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/json/record.h"
#include "core/history/records.h"
#include "core/privacy/privacy_sources.h"

namespace quillmere::core::privacy {

using history::PrivacyDataKind;
using history::PrivacyTimeRange;

// The database dialect of a browser source: the engine family of its profile.
using BrowserDatabaseFamily = BrowserFamily;

enum class PrivacyImpact : std::uint8_t { low, workflow, signOut, crossDevice, dataLoss, unknown };
enum class PrivacyRecommendation : std::uint8_t { recommended, manual, reviewOnly, unsupported };
enum class PrivacyCapabilityState : std::uint8_t {
  ready,
  empty,
  browserRunning,
  applicationRunning,
  permissionRequired,
  unsupported,
  schemaUnsupported,
  unavailable,
  // The temporary folder a database is copied into to be read cannot be used.
  temporaryFolderUnavailable,
};
enum class PrivacyDetailsPresentation : std::uint8_t { list, aggregateOnly };

// How a family handles a data kind: not at all, for every time range, or for all time only.
enum class BrowserKindSupport : std::uint8_t { none, anyRange, allTimeOnly };

[[nodiscard]] BrowserKindSupport browser_kind_support(BrowserDatabaseFamily family, PrivacyDataKind kind) noexcept;

// The kinds that some family counts for all time only: a browser source of one
// of them is not counted when another time range was chosen.
[[nodiscard]] bool counts_for_all_time_only(PrivacyDataKind kind) noexcept;

// The state of a browser database source after its count.
struct BrowserCountOutcome {
  bool count_failed = false;
  std::uint64_t item_count = 0;
  // The cleaning knows the form the data is kept in (see `BrowserDatabaseCount`).
  bool cleanable = true;
  bool browser_running = false;
};
[[nodiscard]] PrivacyCapabilityState browser_source_state(PrivacyDataKind kind, PrivacyTimeRange range,
                                                          const BrowserCountOutcome& outcome) noexcept;

// What the scan learnt of one browser database kind, and what it shows of it.
enum class BrowserCountResult : std::uint8_t {
  notRun,  // the file could not be fingerprinted, or the range is not supported
  counted,
  busy,  // the browser held the database busy or locked, on the file and on its snapshot
  permissionDenied,
  temporaryFolderUnusable,  // the copy the database is read on could not be made in the temporary folder
  failed,                   // any other failure: the database is not one the count can read
};
struct BrowserDatabaseScanFacts {
  bool fingerprinted = true;  // the file's own fingerprint was taken
  bool fingerprint_permission_denied = false;
  bool range_supported = true;
  BrowserCountResult count = BrowserCountResult::counted;
  std::uint64_t item_count = 0;
  // The cleaning knows the form the data is kept in (see `BrowserDatabaseCount`).
  bool cleanable = true;
  bool browser_running = false;
  // A busy database is identified by its path, size and time instead of its content.
  bool deferred_identity_taken = false;
};
struct BrowserDatabaseScanState {
  PrivacyCapabilityState capability = PrivacyCapabilityState::unavailable;
  // Whether the session keeps a record (details and plans need one), and under which identity.
  bool keeps_record = false;
  bool deferred_identity = false;
};
// A busy database shows browserRunning while the browser runs on the scanned profile (closing it
// is what helps), else schemaUnsupported; without a deferred identity it is unavailable. Data the
// cleaning could not clear is schemaUnsupported with its count, so that it is shown, not offered.
[[nodiscard]] BrowserDatabaseScanState browser_database_scan_state(const BrowserDatabaseScanFacts& facts) noexcept;

}  // namespace quillmere::core::privacy

namespace quillmere::base::json {

template <>
struct Enum<core::privacy::PrivacyImpact> {
  static constexpr std::string_view name = "PrivacyImpact";
  static constexpr std::array<std::string_view, 6> names{"low",         "workflow", "signOut",
                                                         "crossDevice", "dataLoss", "unknown"};
};
template <>
struct Enum<core::privacy::PrivacyRecommendation> {
  static constexpr std::string_view name = "PrivacyRecommendation";
  static constexpr std::array<std::string_view, 4> names{"recommended", "manual", "reviewOnly", "unsupported"};
};
template <>
struct Enum<core::privacy::PrivacyCapabilityState> {
  static constexpr std::string_view name = "PrivacyCapabilityState";
  static constexpr std::array<std::string_view, 9> names{"ready",
                                                         "empty",
                                                         "browserRunning",
                                                         "applicationRunning",
                                                         "permissionRequired",
                                                         "unsupported",
                                                         "schemaUnsupported",
                                                         "unavailable",
                                                         "temporaryFolderUnavailable"};
};
template <>
struct Enum<core::privacy::PrivacyDetailsPresentation> {
  static constexpr std::string_view name = "PrivacyDetailsPresentation";
  static constexpr std::array<std::string_view, 2> names{"list", "aggregateOnly"};
};

}  // namespace quillmere::base::json
