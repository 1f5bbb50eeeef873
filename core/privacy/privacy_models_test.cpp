#include "core/privacy/privacy_models.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace quillmere::core::privacy {
namespace {

using Family = BrowserDatabaseFamily;
using Kind = PrivacyDataKind;
using Range = PrivacyTimeRange;
using State = PrivacyCapabilityState;

TEST(PrivacyModelsTest, ValuesTravelByTheirCamelCaseNamesOnly) {
  EXPECT_EQ(base::json::write_json(State::schemaUnsupported), "\"schemaUnsupported\"");
  EXPECT_EQ(base::json::write_json(PrivacyImpact::signOut), "\"signOut\"");
  EXPECT_EQ(base::json::write_json(PrivacyRecommendation::reviewOnly), "\"reviewOnly\"");
  EXPECT_EQ(base::json::enum_log_text(PrivacyDetailsPresentation::aggregateOnly), "AggregateOnly");
  EXPECT_EQ(base::json::enum_log_text(Kind::browsingHistory), "BrowsingHistory");
  EXPECT_EQ(base::json::read_json<Kind>("\"browsingHistory\""), Kind::browsingHistory);
  EXPECT_FALSE(base::json::read_json<Kind>("\"BrowsingHistory\""));
  EXPECT_EQ(base::json::read_json<State>(R"({"browserRunning":null})"), State::browserRunning);
}

TEST(PrivacyModelsTest, SupportOfKindsByFamilyDecidesTheStateOfABrowserSource) {
  EXPECT_EQ(browser_kind_support(Family::Firefox, Kind::savedPasswords), BrowserKindSupport::allTimeOnly);
  EXPECT_EQ(browser_kind_support(Family::Safari, Kind::savedPasswords), BrowserKindSupport::none);
  EXPECT_EQ(browser_kind_support(Family::Chromium, Kind::sitePermissions), BrowserKindSupport::none);
  EXPECT_EQ(browser_kind_support(Family::Firefox, Kind::searchHistory), BrowserKindSupport::none);
  EXPECT_EQ(browser_kind_support(Family::Chromium, Kind::siteStorage), BrowserKindSupport::none);
  struct Case {
    Kind kind;
    Range range;
    BrowserCountOutcome outcome;
    State state;
  };
  const Case cases[] = {
      {Kind::autofillData, Range::today, {.count_failed = true}, State::unsupported},
      {Kind::autofillData, Range::allTime, {.item_count = 2, .browser_running = true}, State::browserRunning},
      {Kind::cookies, Range::today, {.count_failed = true}, State::schemaUnsupported},
      {Kind::cookies, Range::today, {}, State::empty},
      {Kind::cookies, Range::lastHour, {.item_count = 1}, State::ready},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_source_state(c.kind, c.range, c.outcome), c.state);
}

TEST(PrivacyModelsTest, ABusyDatabaseShowsTheRunningBrowserElseItsSchemaAndKeepsADeferredIdentity) {
  using Count = BrowserCountResult;
  struct Case {
    std::string_view name;
    BrowserDatabaseScanFacts facts;
    BrowserDatabaseScanState state;
  };
  const Case cases[] = {
      {"busy, the browser runs on the profile",
       {.count = Count::busy, .browser_running = true, .deferred_identity_taken = true},
       {State::browserRunning, true, true}},
      {"busy, no browser on the profile",
       {.count = Count::busy, .deferred_identity_taken = true},
       {State::schemaUnsupported, true, true}},
      {"busy, a folder or link in the database's place",
       {.count = Count::busy, .browser_running = true},
       {State::unavailable, false, false}},
      {"counted while the browser runs", {.item_count = 4, .browser_running = true}, {State::browserRunning, true, false}},
      {"counted", {.item_count = 4}, {State::ready, true, false}},
      {"nothing counted", {.browser_running = true}, {State::empty, true, false}},
      {"counted, in a form the cleaning does not know", {.item_count = 4, .cleanable = false},
       {State::schemaUnsupported, true, false}},
      {"nothing counted, in a form the cleaning does not know", {.cleanable = false}, {State::empty, true, false}},
      {"not a database the count reads", {.count = Count::failed}, {State::schemaUnsupported, true, false}},
      {"count refused", {.count = Count::permissionDenied}, {State::permissionRequired, true, false}},
      {"range not supported", {.range_supported = false, .count = Count::notRun}, {State::unsupported, true, false}},
      {"no fingerprint", {.fingerprinted = false, .count = Count::notRun}, {State::unavailable, false, false}},
      {"fingerprint refused",
       {.fingerprinted = false, .fingerprint_permission_denied = true, .count = Count::notRun},
       {State::permissionRequired, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = browser_database_scan_state(c.facts);
    EXPECT_EQ(state.capability, c.state.capability);
    EXPECT_EQ(state.keeps_record, c.state.keeps_record);
    EXPECT_EQ(state.deferred_identity, c.state.deferred_identity);
  }
}

}  // namespace
}  // namespace quillmere::core::privacy
