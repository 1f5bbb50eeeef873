#include "app/resident/resident_preferences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/commands/command_test_support.h"
#include "app/resident/monitoring_commands.h"
#include "app/resident/resident_runtime.h"
#include "core/operations/area_services_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "desktop/plugins/store.h"
#include "test_support/log_capture.h"

namespace quillmere::app::resident {
namespace {

namespace fs = std::filesystem;
using commands::testing::CommandHarness;

std::string read_text_file(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

constexpr std::string_view kResidentDefaults =
    R"({"schemaVersion":8,"revision":0,"enabled":true,"showIcon":true,"windowsDisplayMode":"taskbar",)"
    R"("taskbarPosition":"auto","taskbarBackground":true,"taskbarCompact":false,"menuBarCompact":false,)"
    R"("usageColors":true,"usageWarningPercent":70,"usageCriticalPercent":90,"metrics":[)"
    R"({"id":"cpu","enabled":true},{"id":"memory","enabled":true},{"id":"disk","enabled":false},)"
    R"({"id":"network","enabled":false}],"networkInterface":null,"diskVolume":null})";

class ResidentPreferencesTest : public ::testing::Test {
 protected:
  ResidentPreferencesTest() {
    register_resident_monitoring_commands(harness.registry(), core::operations::testing::own_processes_port(platform::host::testing::ClockForTests{}.clock()));
    auto app = harness.app().handle();
    app.manage(std::make_shared<desktop::plugins::StoreRegistry>(app.paths().config));
  }
  ~ResidentPreferencesTest() override { stop_resident(harness.app().handle()); }

  fs::path store_file() { return harness.app().handle().paths().config / "resident.json"; }
  void write_store(std::string_view text) {
    fs::create_directories(store_file().parent_path());
    std::ofstream(store_file()) << text;
  }
  std::string read_store() { return read_text_file(store_file()); }
  void start() {
    harness.app().webview("main")->add_listener("resident-preferences");
    ASSERT_TRUE(start_resident(harness.app().handle(), {.clock = platform::host::testing::ClockForTests{}.clock()}).has_value());
  }
  commands::testing::CommandAnswer save(const nlohmann::json& preferences) {
    return harness.call("resident_save_preferences", {{"preferences", preferences}});
  }
  std::vector<std::string> events() {
    std::vector<std::string> seen;
    auto view = harness.app().webview("main");
    while (auto message = view->pop(view->generation(), std::chrono::milliseconds(0))) {
      auto parsed = nlohmann::json::parse(*message);
      if (parsed.value("event", "") == "resident-preferences") seen.push_back(parsed["payload"].dump());
    }
    return seen;
  }

  CommandHarness harness;
};

TEST_F(ResidentPreferencesTest, SavesWriteTheFileUnderRisingRevisionsAndRefuseStaleCopies) {
  start();
  const auto first = harness.call("resident_get_preferences");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text, kResidentDefaults);
  EXPECT_FALSE(fs::exists(store_file())) << "nothing is written at start";

  test_support::LogCapture log;
  auto edited = first.value;
  edited["metrics"] = {{{"id", "network"}, {"enabled", true}}, {{"id", "network"}, {"enabled", false}}};
  edited["networkInterface"] = "eth0";
  const auto saved = save(edited);
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.text,
            R"({"schemaVersion":8,"revision":1,"enabled":true,"showIcon":true,"windowsDisplayMode":"taskbar",)"
            R"("taskbarPosition":"auto","taskbarBackground":true,"taskbarCompact":false,"menuBarCompact":false,)"
            R"("usageColors":true,"usageWarningPercent":70,"usageCriticalPercent":90,"metrics":[)"
            R"({"id":"network","enabled":true},{"id":"cpu","enabled":false},{"id":"memory","enabled":false},)"
            R"({"id":"disk","enabled":false}],"networkInterface":"eth0","diskVolume":null})");
  EXPECT_EQ(harness.call("resident_get_preferences").text, saved.text);
  EXPECT_EQ(read_store(), R"({
  "preferences": {
    "diskVolume": null,
    "enabled": true,
    "menuBarCompact": false,
    "metrics": [
      {
        "enabled": true,
        "id": "network"
      },
      {
        "enabled": false,
        "id": "cpu"
      },
      {
        "enabled": false,
        "id": "memory"
      },
      {
        "enabled": false,
        "id": "disk"
      }
    ],
    "networkInterface": "eth0",
    "revision": 1,
    "schemaVersion": 8,
    "showIcon": true,
    "taskbarBackground": true,
    "taskbarCompact": false,
    "taskbarPosition": "auto",
    "usageColors": true,
    "usageCriticalPercent": 90,
    "usageWarningPercent": 70,
    "windowsDisplayMode": "taskbar"
  }
})");
  EXPECT_EQ(fs::status(store_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(events().empty()) << "the save's answer is the only news of the record";
  ASSERT_EQ(log.events("resident_preferences_saved").size(), 1u);
  EXPECT_NE(log.events("resident_preferences_saved")[0].find(
                "enabled=true revision=1 show_icon=true metrics=[Network] mode=Taskbar position=Auto"),
            std::string::npos)
      << log.events("resident_preferences_saved")[0];

  // A second editor that read revision 0 loses, and so does a record out of bounds; nothing changes.
  const auto file = read_store();
  auto out_of_bounds = saved.value;
  out_of_bounds["usageWarningPercent"] = 90;
  for (const auto& [request, failure] :
       {std::pair{edited, "preferences_conflict"}, std::pair{out_of_bounds, "preferences_invalid"}}) {
    const auto refused = save(request);
    ASSERT_FALSE(refused.ok) << failure;
    EXPECT_EQ(refused.value["code"], "operationFailed");
    EXPECT_EQ(refused.value["details"]["operation"], "resident_save_preferences");
    EXPECT_EQ(refused.value["retryable"], true);
    EXPECT_NE(log.events("resident_operation_failed").back().find(std::string("stage=") + failure), std::string::npos);
  }
  EXPECT_EQ(read_store(), file);
  EXPECT_EQ(harness.call("resident_get_preferences").text, saved.text);
  EXPECT_TRUE(events().empty());

  // A key the record does not have is refused by the command layer, naming it.
  auto unknown = saved.value;
  unknown["showMemory"] = true;
  const auto rejected = save(unknown);
  ASSERT_FALSE(rejected.ok);
  EXPECT_NE(rejected.text.find("showMemory"), std::string::npos) << rejected.text;
}

TEST_F(ResidentPreferencesTest, TurningTheMonitorOffIsRefusedWhenTheMainWindowCannotBeBroughtUp) {
  // Once the monitor is gone the main window is the only way back; this harness has no main
  // window definition, so turning it off must leave everything as it was.
  start();
  test_support::LogCapture log;
  auto off = nlohmann::json::parse(kResidentDefaults);
  off["enabled"] = false;
  const auto refused = save(off);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["details"]["operation"], "resident_save_preferences");
  ASSERT_EQ(log.events("resident_operation_failed").size(), 1u);
  EXPECT_NE(log.events("resident_operation_failed")[0].find("stage=preferences_foreground"), std::string::npos);
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_EQ(harness.call("resident_get_preferences").text, kResidentDefaults);
}

TEST(ResidentState, ASavedRecordThatTurnsTheMonitorOffClearsTheReadingUnderANewRevision) {
  ResidentState state(true);
  core::system_resources::MonitoringReading reading;
  reading.observed_at_ms = 7;
  const auto published = state.publish(reading);
  auto on = state.preferences();
  on.revision = 1;
  state.replace_preferences(on);
  EXPECT_EQ(state.latest_reading().revision, published) << "a record that keeps the monitor on keeps the reading";
  auto off = on;
  off.enabled = false;
  off.revision = 2;
  state.replace_preferences(off);
  EXPECT_FALSE(state.enabled());
  EXPECT_EQ(state.latest_reading().revision, published + 1);
  EXPECT_EQ(state.latest_reading().observed_at_ms, 0u);
  EXPECT_FALSE(state.sampling_plan(0).metrics[0].active);
}

TEST_F(ResidentPreferencesTest, StoredDocumentsAreReadAtStartAndOnlyReadableOnesAreEverReplaced) {
  auto bad = nlohmann::json::parse(kResidentDefaults);
  bad["usageCriticalPercent"] = 101;
  bad["revision"] = 5;
  const auto out_of_range = nlohmann::json{{"preferences", bad}}.dump();
  struct Case {
    const char* name;
    std::string stored;
    std::string loaded;  // the record in force after start, as answered
    bool replaceable;
    bool warned = false;  // "resident_preferences_invalid" at start
  } cases[] = {
      {"layout 1", R"({"preferences":{"schemaVersion":1,"enabled":true,"showMemory":true}})",
       R"({"schemaVersion":8,"revision":0,"enabled":true,"showIcon":true,"windowsDisplayMode":"tray",)"
       R"("taskbarPosition":"right","taskbarBackground":true,"taskbarCompact":false,"menuBarCompact":false,)"
       R"("usageColors":true,"usageWarningPercent":70,"usageCriticalPercent":90,"metrics":[)"
       R"({"id":"cpu","enabled":false},{"id":"memory","enabled":true},{"id":"disk","enabled":false},)"
       R"({"id":"network","enabled":false}],"networkInterface":null,"diskVolume":null})",
       true},
      {"a newer layout", R"({"preferences":{"schemaVersion":9,"enabled":false}})", std::string(kResidentDefaults),
       false, true},
      {"no layout", R"({"preferences":{"enabled":false}})", std::string(kResidentDefaults), false, true},
      {"thresholds out of range", out_of_range, std::string(kResidentDefaults), false, true},
      {"not JSON", "{preferences", std::string(kResidentDefaults), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness fresh;
    register_resident_monitoring_commands(fresh.registry(), core::operations::testing::own_processes_port(platform::host::testing::ClockForTests{}.clock()));
    auto app = fresh.app().handle();
    app.manage(std::make_shared<desktop::plugins::StoreRegistry>(app.paths().config));
    const auto file = app.paths().config / "resident.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << c.stored;
    test_support::LogCapture log;
    ASSERT_TRUE(start_resident(app, {.clock = platform::host::testing::ClockForTests{}.clock()}).has_value());
    const auto lines = log.lines();
    const bool warned = std::any_of(lines.begin(), lines.end(), [](const test_support::CapturedLine& line) {
      return line.target == "quillmere_lib::resident::preferences" &&
             line.message.starts_with("resident_preferences_invalid");
    });
    if (c.warned || c.replaceable) {
      EXPECT_EQ(warned, c.warned);
    }
    const auto loaded = fresh.call("resident_get_preferences");
    EXPECT_EQ(loaded.text, c.loaded);
    EXPECT_EQ(read_text_file(file), c.stored) << "start writes nothing";

    const auto saved = fresh.call("resident_save_preferences", {{"preferences", loaded.value}});
    EXPECT_EQ(saved.ok, c.replaceable) << saved.text;
    if (!c.replaceable) {
      EXPECT_EQ(read_text_file(file), c.stored);
      EXPECT_EQ(fresh.call("resident_get_preferences").text, c.loaded);
    }
    stop_resident(app);
  }
}

TEST_F(ResidentPreferencesTest, FailuresOfTheFileNameTheirKindAndCode) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool at_start;  // the failure shows when the store is opened, not when it is written
    std::string line;
  } cases[] = {
      {"a folder at the file's name", [](const fs::path& file) { fs::create_directories(file); }, true,
       "stage=preferences_load io_kind=Some(IsADirectory) os_code=Some(21) error=could not read store file "},
      {"a folder the new copy cannot replace, made once the document was read",
       [](const fs::path& file) { fs::create_directories(file / "inner"); }, false,
       "stage=preferences_save io_kind=Some(IsADirectory) os_code=Some(21) error=could not replace "},
      {"a document that is no JSON", [](const fs::path& file) { std::ofstream(file) << "{preferences"; }, true,
       "stage=preferences_load io_kind=None os_code=None error=store file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness fresh;
    register_resident_monitoring_commands(fresh.registry(), core::operations::testing::own_processes_port(platform::host::testing::ClockForTests{}.clock()));
    auto app = fresh.app().handle();
    app.manage(std::make_shared<desktop::plugins::StoreRegistry>(app.paths().config));
    const auto file = app.paths().config / "resident.json";
    fs::create_directories(file.parent_path());
    if (c.at_start) c.plant(file);
    test_support::LogCapture log;
    ASSERT_TRUE(start_resident(app, {.clock = platform::host::testing::ClockForTests{}.clock()}).has_value());
    EXPECT_EQ(fresh.call("resident_get_preferences").text, kResidentDefaults);
    // This harness has no storage folders: the tray's own line about them is not this test's.
    const auto preference_lines = [&] {
      auto lines = log.events("resident_operation_failed");
      std::erase_if(lines, [](const std::string& line) { return !line.contains(" stage=preferences_"); });
      return lines;
    };
    if (!c.at_start) {
      EXPECT_TRUE(preference_lines().empty());
      c.plant(file);
      EXPECT_FALSE(
          fresh.call("resident_save_preferences", {{"preferences", nlohmann::json::parse(kResidentDefaults)}}).ok);
    }
    const auto lines = preference_lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("resident_operation_failed " + c.line)) << lines[0];
    stop_resident(app);
  }
}

}  // namespace
}  // namespace quillmere::app::resident
