#include "app/resident/memory_release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/commands/command_test_support.h"
#include "app/resident/monitoring_commands.h"
#include "app/resident/resident_runtime.h"
#include "core/operations/area_services_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "core/shared/log/bounded_text.h"
#include "desktop/plugins/store.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::app::resident {
namespace {

namespace fs = std::filesystem;
using commands::testing::CommandHarness;

constexpr std::string_view kDefaults =
    R"({"schemaVersion":1,"revision":0,"automatic":false,"intervalMinutes":15,"thresholdPercent":80,)"
    R"("skipForeground":true,"exclusions":[]})";

class MemoryReleaseCommandsTest : public ::testing::Test {
 protected:
  MemoryReleaseCommandsTest() {
    register_resident_monitoring_commands(harness.registry(), core::operations::testing::own_processes_port(platform::host::testing::ClockForTests{}.clock()));
    auto app = harness.app().handle();
    app.manage(std::make_shared<desktop::plugins::StoreRegistry>(app.paths().config));
  }
  ~MemoryReleaseCommandsTest() override { stop_resident(harness.app().handle()); }

  fs::path store_file() { return harness.app().handle().paths().config / "memory-release.json"; }
  void write_store(std::string_view text) {
    fs::create_directories(store_file().parent_path());
    std::ofstream(store_file()) << text;
  }
  std::string read_store() {
    std::ifstream in(store_file());
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void load() { load_memory_release_preferences(harness.app().handle()); }
  nlohmann::json save(const nlohmann::json& preferences) {
    auto answer = harness.call("memory_release_save_preferences", {{"preferences", preferences}});
    return answer.ok ? nlohmann::json(answer.text) : answer.value;
  }

  CommandHarness harness;
};

TEST_F(MemoryReleaseCommandsTest, PreferencesAreSavedUnderRisingRevisionsAndConflictsRefused) {
  load();
  const auto first = harness.call("memory_release_preferences");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text, kDefaults);

  test_support::LogCapture log;
  auto edited = first.value;
  edited["automatic"] = true;
  edited["intervalMinutes"] = 30;
  edited["exclusions"] = {{{"name", "Editor"}, {"path", "/usr/bin/editor"}}};
  const auto saved = harness.call("memory_release_save_preferences", {{"preferences", edited}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.text,
            R"({"schemaVersion":1,"revision":1,"automatic":true,"intervalMinutes":30,"thresholdPercent":80,)"
            R"("skipForeground":true,"exclusions":[{"name":"Editor","path":"/usr/bin/editor"}]})");
  EXPECT_EQ(harness.call("memory_release_preferences").text, saved.text);
  EXPECT_EQ(nlohmann::json::parse(read_store())["preferences"], saved.value);
  EXPECT_EQ(log.events("memory_release_exclusion_added").size(), 1u);

  // A second editor that read revision 0 loses; nothing changes.
  const auto stale = harness.call("memory_release_save_preferences", {{"preferences", edited}});
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["code"], "operationFailed");
  EXPECT_EQ(stale.value["details"]["operation"], "memory_release_save_preferences");
  EXPECT_EQ(log.events("resident_operation_failed").size(), 1u);
  EXPECT_NE(log.events("resident_operation_failed")[0].find("stage=memory_preferences_conflict"), std::string::npos);

  // Renaming the exclusion is one entry added and one removed.
  auto renamed = saved.value;
  renamed["exclusions"][0]["name"] = "My editor";
  ASSERT_TRUE(harness.call("memory_release_save_preferences", {{"preferences", renamed}}).ok);
  EXPECT_EQ(log.events("memory_release_exclusion_added").size(), 2u);
  EXPECT_EQ(log.events("memory_release_exclusion_removed").size(), 1u);

  for (const auto& bad : {nlohmann::json{{"name", "Editor"}, {"path", "usr/bin/editor"}},
                          nlohmann::json{{"name", "  "}, {"path", "/usr/bin/editor"}}}) {
    auto invalid = harness.call("memory_release_preferences").value;
    invalid["exclusions"] = {bad};
    EXPECT_FALSE(harness.call("memory_release_save_preferences", {{"preferences", invalid}}).ok) << bad;
  }
  EXPECT_EQ(harness.call("memory_release_preferences").value["revision"], 2);
}

TEST_F(MemoryReleaseCommandsTest, AnUnreadableFileKeepsTheDefaultsAndIsNeverRewritten) {
  const std::string stored = R"({"preferences":{"schemaVersion":1,"revision":3,"automatic":true,"intervalMinutes":10,)"
                             R"("thresholdPercent":80,"skipForeground":true,"exclusions":[]}})";
  write_store(stored);
  test_support::LogCapture log;
  load();
  EXPECT_TRUE(log.events("memory_release_preferences_loaded").empty());
  const auto read = harness.call("memory_release_preferences");
  ASSERT_FALSE(read.ok);
  EXPECT_EQ(read.value["details"]["operation"], "memory_release_preferences");
  auto attempt = nlohmann::json::parse(kDefaults);
  EXPECT_FALSE(harness.call("memory_release_save_preferences", {{"preferences", attempt}}).ok);
  EXPECT_EQ(read_store(), stored);

  // A release by hand cannot know the exclusions: it fails without trimming anything.
  const auto released = harness.call("monitoring_release_memory");
  ASSERT_TRUE(released.ok);
  EXPECT_EQ(released.text, R"({"schemaVersion":1,"status":"failed","observedReductionBytes":null})");
  EXPECT_TRUE(log.events("memory_release_policy").empty());
  ASSERT_EQ(log.events("memory_release_finished").size(), 1u);
  EXPECT_NE(log.events("memory_release_finished")[0].find("status=Failed"), std::string::npos);
}

TEST_F(MemoryReleaseCommandsTest, AManualReleaseMeasuresAndAnswersUnsupportedHere) {
  write_store(R"({"preferences":{"schemaVersion":1,"revision":2,"automatic":true,"intervalMinutes":15,)"
              R"("thresholdPercent":0,"skipForeground":true,"exclusions":[{"name":"Shell","path":"/bin/sh"}]}})");
  load();
  const auto state = *harness.app().handle().state<MemoryReleaseState>();
  test_support::LogCapture log;
  // The page learns beforehand what pressing the button would answer.
  EXPECT_EQ(harness.call("memory_release_supported").text, "false");

  // A request while another release runs (holds the release lock) is answered at once.
  {
    std::lock_guard running(state->release_lock);
    const auto second = harness.call("monitoring_release_memory");
    EXPECT_EQ(second.text, R"({"schemaVersion":1,"status":"busy","observedReductionBytes":null})");
  }
  const auto first = harness.call("monitoring_release_memory");
  EXPECT_EQ(first.text, R"({"schemaVersion":1,"status":"unsupported","observedReductionBytes":null})");
  ASSERT_EQ(log.events("memory_release_policy").size(), 1u);
  const auto policy = log.events("memory_release_policy")[0];
  EXPECT_NE(policy.find("source=manual"), std::string::npos) << policy;
  EXPECT_NE(policy.find("exclusions=1"), std::string::npos) << policy;
  EXPECT_NE(policy.find("skip_foreground=false"), std::string::npos) << policy;
  EXPECT_EQ(log.events("memory_release_sample_window").size(), 1u);
  EXPECT_EQ(log.events("memory_release_native_failed").size(), 1u);
  EXPECT_EQ(log.events("memory_release_finished").size(), 1u);
  EXPECT_EQ(state->release_generation.load(), 1u);
}

TEST_F(MemoryReleaseCommandsTest, RunningApplicationsOfThisMachineIncludeThisProgram) {
  const auto listed = harness.call("memory_release_applications");
  ASSERT_TRUE(listed.ok) << listed.text;
  const auto self = fs::read_symlink("/proc/self/exe").string();
  bool found = false;
  for (const auto& entry : listed.value) {
    EXPECT_EQ(entry.size(), 2u);
    found = found || entry["path"] == self;
  }
  EXPECT_TRUE(found) << self;
}

TEST_F(MemoryReleaseCommandsTest, TheSettingsWindowIsOpenedOnceAndBroughtForward) {
  load();
  auto app = harness.app().handle();
  app.window("memory-settings")->update([](desktop::host::Window::State& state) {
    state.visible = false;
    state.minimized = true;
  });
  const auto opened = harness.call("memory_release_open_settings");
  ASSERT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(opened.text, "null");
  const auto state = app.window("memory-settings")->state();
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.minimized);
}

TEST(AutomaticMemorySampleTest, AnUnusableSampleIsLoggedAsItWasRead) {
  namespace sources = platform::system_resources;
  using Sample = std::expected<sources::NativeMemorySnapshot, platform::error::PlatformError>;
  const std::string skipped = "memory_release_automatic_skipped reason=sample_unavailable error=";
  sources::ProcessMemory shell{.pid = 7, .name = "sh \"x\"\\", .executable = "/bin/sh", .resident_bytes = 4096};
  sources::ProcessMemory unnamed{.pid = 8, .name = "tab\t", .executable = std::nullopt, .resident_bytes = 0};
  const struct {
    Sample sample;
    std::string error;
  } cases[] = {
      {sources::NativeMemorySnapshot{.used_bytes = 5, .free_bytes = 6, .swap_used_bytes = 7, .processes = std::nullopt},
       "Ok(NativeMemorySnapshot { total_bytes: 0, used_bytes: 5, free_bytes: 6, swap_used_bytes: 7, processes: [] })"},
      {sources::NativeMemorySnapshot{.processes = std::vector{shell, unnamed}},
       "Ok(NativeMemorySnapshot { total_bytes: 0, used_bytes: 0, free_bytes: 0, swap_used_bytes: 0, processes: "
       "[ProcessMemory { pid: 7, name: \"sh \\\"x\\\"\\\\\", executable: Some(\"/bin/sh\"), resident_bytes: 4096 }, "
       "ProcessMemory { pid: 8, name: \"tab\\t\", executable: None, resident_bytes: 0 }] })"},
      {std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed,
                                                            "system memory counters are unavailable")),
       "Err(PlatformError { diagnostic: \"system memory counters are unavailable\", mutation_state: NotAttempted, "
       "code: OperationFailed })"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    EXPECT_FALSE(automatic_sample_usable(c.sample));
    EXPECT_EQ(log.messages(), std::vector<std::string>{skipped + c.error});
  }

  // A long process list is cut where every long text in a line is.
  test_support::LogCapture log;
  EXPECT_FALSE(automatic_sample_usable(
      sources::NativeMemorySnapshot{.processes = std::vector<sources::ProcessMemory>(200, shell)}));
  const auto line = log.messages().at(0);
  EXPECT_TRUE(line.ends_with(core::shared::log::kTruncationMarker)) << line;
  EXPECT_EQ(line.size(),
            skipped.size() + core::shared::log::kBoundedTextCharacters + core::shared::log::kTruncationMarker.size());

  log.clear();
  EXPECT_TRUE(automatic_sample_usable(sources::NativeMemorySnapshot{.total_bytes = 1, .processes = std::nullopt}));
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
TEST(AutomaticMemorySampleTest, BelowTheThresholdTheSkipCarriesTheFigureAsComputed) {
  namespace sources = platform::system_resources;
  const struct {
    std::uint64_t used;
    std::uint8_t threshold;
    bool reached;
    std::string line;
  } cases[] = {
      {795, 80, false,
       "memory_release_automatic_skipped reason=below_threshold used_percent=79.5 threshold=80 revision=3"},
      {1, 100, false,
       "memory_release_automatic_skipped reason=below_threshold used_percent=0.1 threshold=100 revision=3"},
      {800, 80, true, ""},
      {0, 0, true, ""},
  };
  for (const auto& c : cases) {
    core::system_resources::ReleasePreferences preferences;
    preferences.threshold_percent = c.threshold;
    preferences.revision = 3;
    test_support::LogCapture log;
    EXPECT_EQ(automatic_threshold_reached(
                  sources::NativeMemorySnapshot{.total_bytes = 1000, .used_bytes = c.used, .processes = std::nullopt},
                  preferences),
              c.reached)
        << c.used;
    EXPECT_EQ(log.messages(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

}  // namespace quillmere::app::resident
