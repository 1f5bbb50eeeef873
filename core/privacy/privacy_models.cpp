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

}  // namespace quillmere::core::privacy
