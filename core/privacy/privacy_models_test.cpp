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

}  // namespace
}  // namespace quillmere::core::privacy
