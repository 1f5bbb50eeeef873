#include "core/system_resources/memory_release.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"

namespace quillmere::core::system_resources {
namespace {

constexpr std::string_view kBadRecord = "invalid_memory_release_preferences";
constexpr std::string_view kBadEntry = "invalid_memory_release_exclusion";

TEST(MemoryReleasePreferencesTest, ValidationAcceptsOnlyTheOfferedChoicesAndAbsoluteDistinctPaths) {
  struct Case {
    const char* what;
    void (*edit)(ReleasePreferences&);
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"defaults", [](ReleasePreferences&) {}, std::nullopt},
      {"threshold 0 releases at every interval", [](ReleasePreferences& p) { p.threshold_percent = 0; }, std::nullopt},
      {"interval 10", [](ReleasePreferences& p) { p.interval_minutes = 10; }, kBadRecord},
      {"threshold 75", [](ReleasePreferences& p) { p.threshold_percent = 75; }, kBadRecord},
      {"schema 2", [](ReleasePreferences& p) { p.schema_version = 2; }, kBadRecord},
      {"201 exclusions",
       [](ReleasePreferences& p) {
         for (int i = 0; i < 201; ++i) p.exclusions.push_back({"a", "/opt/a" + std::to_string(i)});
       },
       kBadRecord},
      {"200 exclusions",
       [](ReleasePreferences& p) {
         for (int i = 0; i < 200; ++i) p.exclusions.push_back({"a", "/opt/a" + std::to_string(i)});
       },
       std::nullopt},
      {"paths differing in case are two programs",
       [](ReleasePreferences& p) {
         p.exclusions = {{"A", "/opt/Tools/a"}, {"a", "/opt/tools/a"}};
       },
       std::nullopt},
      {"the same path twice",
       [](ReleasePreferences& p) {
         p.exclusions = {{"A", "/opt/a"}, {"B", "/opt/a"}};
       },
       kBadEntry},
      {"relative path",
       [](ReleasePreferences& p) {
         p.exclusions = {{"A", "tools/a"}};
       },
       kBadEntry},
      {"root alone",
       [](ReleasePreferences& p) {
         p.exclusions = {{"A", "/"}};
       },
       kBadEntry},
      {"drive path",
       [](ReleasePreferences& p) {
         p.exclusions = {{"A", "C:\\Tools\\a.exe"}};
       },
       kBadEntry},
      {"control character in path",
       [](ReleasePreferences& p) {
         p.exclusions = {{"A", "/opt/a\nb"}};
       },
       kBadEntry},
      {"C1 control in name",
       [](ReleasePreferences& p) {
         p.exclusions = {{"A\u0085B", "/opt/a"}};
       },
       kBadEntry},
      {"name of spaces only",
       [](ReleasePreferences& p) {
         p.exclusions = {{" \t\u3000", "/opt/a"}};
       },
       kBadEntry},
      {"name of 513 bytes",
       [](ReleasePreferences& p) {
         p.exclusions = {{std::string(513, 'n'), "/opt/a"}};
       },
       kBadEntry},
      {"path longer than the system allows",
       [](ReleasePreferences& p) {
         p.exclusions = {{"A", "/" + std::string(4096, 'p')}};
       },
       kBadEntry},
  };
  for (const auto& test : cases) {
    ReleasePreferences preferences;
    test.edit(preferences);
    EXPECT_EQ(validate_release_preferences(preferences), test.expected) << test.what;
  }
}

TEST(MemoryReleasePreferencesTest, StoredRecordsNeedEveryMemberAndNoOther) {
  const auto read = [](std::string_view text) { return base::json::read_json<ReleasePreferences>(text); };
  const auto stored =
      read(R"({"schemaVersion":1,"revision":4,"automatic":true,"intervalMinutes":30,"thresholdPercent":90,)"
           R"("skipForeground":false,"exclusions":[{"name":"Editor","path":"/usr/bin/editor"}]})");
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  EXPECT_EQ(stored->revision, 4u);
  EXPECT_EQ(stored->exclusions, (std::vector<ExcludedApplication>{{"Editor", "/usr/bin/editor"}}));
  EXPECT_EQ(base::json::write_json(*stored).value(),
            R"({"schemaVersion":1,"revision":4,"automatic":true,"intervalMinutes":30,"thresholdPercent":90,)"
            R"("skipForeground":false,"exclusions":[{"name":"Editor","path":"/usr/bin/editor"}]})");
  EXPECT_FALSE(read(R"({"schemaVersion":1,"revision":0,"automatic":false,"intervalMinutes":15,)"
                    R"("thresholdPercent":80,"skipForeground":true})"));
  EXPECT_FALSE(read(R"({"schemaVersion":1,"revision":0,"automatic":false,"intervalMinutes":15,)"
                    R"("thresholdPercent":80,"skipForeground":true,"exclusions":[],"extra":1})"));
}

TEST(MemoryReleasePreferencesTest, RenamingAnExclusionIsOneAddedAndOneRemoved) {
  const std::vector<ExcludedApplication> before{{"Editor", "/usr/bin/editor"}, {"Shell", "/bin/sh"}};
  const std::vector<ExcludedApplication> after{{"Shell", "/bin/sh"}, {"My editor", "/usr/bin/editor"}};
  EXPECT_EQ(exclusions_missing_from(after, before),
            (std::vector<ExcludedApplication>{{"My editor", "/usr/bin/editor"}}));
  EXPECT_EQ(exclusions_missing_from(before, after), (std::vector<ExcludedApplication>{{"Editor", "/usr/bin/editor"}}));
}

class ReleaseScheduleTest : public ::testing::Test {
 protected:
  ReleaseScheduleTest() {
    preferences.automatic = true;
    preferences.interval_minutes = 15;
  }
  // Ticks every 5 s from `from` to `to` (inclusive) and answers the times a release was due.
  std::vector<std::uint64_t> run(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> due;
    for (auto t = from; t <= to; t += 5) {
      if (advance_release_schedule(schedule, {t, 0}, preferences, generation)) due.push_back(t);
    }
    return due;
  }
  ReleasePreferences preferences;
  ReleaseSchedule schedule;
  std::uint64_t generation = 0;
};

TEST_F(ReleaseScheduleTest, ReleasesComeAFullIntervalAfterStartAndAfterEachRelease) {
  EXPECT_EQ(run(1000, 1000 + 2 * 900 + 10), (std::vector<std::uint64_t>{1900, 2800}));
}

TEST_F(ReleaseScheduleTest, AnyRunSaveOrSwitchPostponesTheNextReleaseAFullInterval) {
  EXPECT_TRUE(run(0, 600).empty());
  ++generation;  // a manual release 10 minutes in
  EXPECT_TRUE(run(605, 1500).empty());
  EXPECT_EQ(run(1505, 1505), (std::vector<std::uint64_t>{1505}));

  ++preferences.revision;  // a save just before the next one was due
  EXPECT_TRUE(run(1510, 2400).empty());
  EXPECT_EQ(run(2405, 2410), (std::vector<std::uint64_t>{2410}));

  preferences.automatic = false;
  EXPECT_TRUE(run(2415, 6000).empty());
  preferences.automatic = true;  // switched on by a save
  ++preferences.revision;
  EXPECT_TRUE(run(6005, 6900).empty());
  EXPECT_EQ(run(6905, 6905), (std::vector<std::uint64_t>{6905}));
}

TEST_F(ReleaseScheduleTest, ClockJumpsRearmInsteadOfReleasingAtOnce) {
  EXPECT_TRUE(run(0, 800).empty());
  // Asleep through the due time: no release on waking, a full interval after it.
  EXPECT_TRUE(run(5000, 5895).empty());
  EXPECT_EQ(run(5900, 5900), (std::vector<std::uint64_t>{5900}));
  // The clock set back.
  EXPECT_TRUE(run(100, 995).empty());
  EXPECT_EQ(run(1000, 1000), (std::vector<std::uint64_t>{1000}));
}

TEST_F(ReleaseScheduleTest, DueTimeNearTheEndOfTimeIsHeldAtTheLargestValue) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(advance_release_schedule(schedule, {most - 10, 5}, preferences, generation));
  EXPECT_EQ(schedule.due, (WallTime{most, 999'999'999}));
}

TEST(MemoryReleaseMeasurementTest, ReductionIsNeverNegativeAndNeedsBothWindows) {
  EXPECT_EQ(observed_reduction(900, 700), 200u);
  EXPECT_EQ(observed_reduction(700, 900), 0u);
  EXPECT_EQ(observed_reduction(std::nullopt, 700), std::nullopt);
  EXPECT_EQ(observed_reduction(900, std::nullopt), std::nullopt);
}

TEST(MemoryReleaseApplicationsTest, OneEntryPerExecutableSortedByName) {
  using platform::system_resources::ProcessMemory;
  const std::vector<ProcessMemory> processes{
      {10, "zeta", std::filesystem::path("/usr/bin/zeta"), 1},
      {11, "Alpha", std::filesystem::path("/opt/alpha/alpha"), 1},
      {12, "alpha-helper", std::filesystem::path("/opt/alpha/alpha"), 1},
      {13, "kworker", std::nullopt, 0},
      {14, "", std::filesystem::path("/usr/bin/nameless"), 1},
      {15, "alpha", std::filesystem::path("/opt/Alpha/alpha"), 1},
  };
  EXPECT_EQ(running_applications(processes),
            (std::vector<ExcludedApplication>{
                {"alpha", "/opt/Alpha/alpha"}, {"Alpha", "/opt/alpha/alpha"}, {"zeta", "/usr/bin/zeta"}}));
}

}  // namespace
}  // namespace quillmere::core::system_resources
