#include "core/privacy/privacy_models.h"

namespace quillmere::core::privacy {

BrowserKindSupport browser_kind_support(BrowserDatabaseFamily family, PrivacyDataKind kind) noexcept {
  using enum PrivacyDataKind;
  using S = BrowserKindSupport;
  switch (family) {
    case BrowserDatabaseFamily::Chromium:
      switch (kind) {
        case browsingHistory:
        case downloadHistory:
        case cookies:
        case searchHistory:
        case addressBarShortcuts:
          return S::anyRange;
        case websiteIcons:
        case frequentlyVisitedSites:
        case savedPasswords:
        case autofillData:
          return S::allTimeOnly;
        default:
          return S::none;
      }
    case BrowserDatabaseFamily::Firefox:
      switch (kind) {
        case browsingHistory:
        case downloadHistory:
        case cookies:
          return S::anyRange;
        case sitePermissions:
        case savedPasswords:
        case autofillData:
          return S::allTimeOnly;
        default:
          return S::none;
      }
    case BrowserDatabaseFamily::Safari:
      return kind == browsingHistory ? S::anyRange : S::none;
  }
  return S::none;
}

bool counts_for_all_time_only(PrivacyDataKind kind) noexcept {
  for (const auto family :
       {BrowserDatabaseFamily::Chromium, BrowserDatabaseFamily::Firefox, BrowserDatabaseFamily::Safari}) {
    if (browser_kind_support(family, kind) == BrowserKindSupport::allTimeOnly) return true;
  }
  return false;
}

PrivacyCapabilityState browser_source_state(PrivacyDataKind kind, PrivacyTimeRange range,
                                            const BrowserCountOutcome& outcome) noexcept {
  if (range != PrivacyTimeRange::allTime && counts_for_all_time_only(kind)) return PrivacyCapabilityState::unsupported;
  if (outcome.count_failed) return PrivacyCapabilityState::schemaUnsupported;
  if (outcome.item_count == 0) return PrivacyCapabilityState::empty;
  return outcome.browser_running ? PrivacyCapabilityState::browserRunning : PrivacyCapabilityState::ready;
}

BrowserDatabaseScanState browser_database_scan_state(const BrowserDatabaseScanFacts& facts) noexcept {
  using Cap = PrivacyCapabilityState;
  if (!facts.fingerprinted) {
    return {facts.fingerprint_permission_denied ? Cap::permissionRequired : Cap::unavailable, false, false};
  }
  if (!facts.range_supported) return {Cap::unsupported, true, false};
  switch (facts.count) {
    case BrowserCountResult::busy:
      if (!facts.deferred_identity_taken) return {Cap::unavailable, false, false};
      return {facts.browser_running ? Cap::browserRunning : Cap::schemaUnsupported, true, true};
    case BrowserCountResult::permissionDenied:
      return {Cap::permissionRequired, true, false};
    case BrowserCountResult::temporaryFolderUnusable:
      return {Cap::temporaryFolderUnavailable, false, false};
    case BrowserCountResult::failed:
    case BrowserCountResult::notRun:
      return {Cap::schemaUnsupported, true, false};
    case BrowserCountResult::counted:
      break;
  }
  if (facts.item_count == 0) return {Cap::empty, true, false};
  if (!facts.cleanable) return {Cap::schemaUnsupported, true, false};
  return {facts.browser_running ? Cap::browserRunning : Cap::ready, true, false};
}

}  // namespace quillmere::core::privacy
