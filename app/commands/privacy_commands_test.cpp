#include "app/commands/privacy_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "app/commands/command_test_support.h"
#include "app/commands/running_program_test_support.h"
#include "core/history/records.h"
#include "core/operations/area_services_for_tests.h"
#include "core/privacy/browser_database_test_support.h"
#include "core/privacy/privacy_platform.h"
#include "core/privacy/privacy_refusals.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/processes/application_close.h"
#include "core/shared/processes/running_process_index.h"
#include "platform/system_resources/process_control.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_environment_variable.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;
namespace fx = core::privacy::testing;
using nlohmann::json;

// A program standing in for a running browser: a copy of the system shell installed where a
// distribution puts the browser's own program file, started with the browser's arguments after a
// script that keeps it running. Killed at the end of the test at the latest.
class BrowserProcess : public testing::RunningProgram {
 public:
  BrowserProcess(const fs::path& program, const std::vector<std::string>& arguments,
                 const std::string& script = "while :; do sleep 1; done")
      : RunningProgram(program, shell_arguments(program, arguments, script)) {}

 private:
  // The copied shell runs `script`, with the browser's own arguments on its command line.
  static std::vector<std::string> shell_arguments(const fs::path& program, const std::vector<std::string>& arguments,
                                                  const std::string& script) {
    std::vector<std::string> words{"-c", script, program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }
};

// The page's calls over a home with a Chromium profile (History with the
// cascade tables, Cookies) and a Firefox profile (places in WAL mode without
// its -wal and -shm), read by the Linux sources; the one installed program is
// the test's own "chromium".
class PrivacyCommands : public ::testing::Test {
 protected:
  PrivacyCommands() {
    const auto home = home_.path();
    const auto chromium = home / ".config/chromium/Default";
    fs::create_directories(chromium);
    fx::run_sql(chromium / "History", fx::kChromiumHistory);
    fx::run_sql(chromium / "History", fx::kChromiumHistoryCascade);
    fx::run_sql(chromium / "Cookies", fx::kChromiumCookies);
    const auto firefox = home / ".mozilla/firefox/abc.default";
    fs::create_directories(firefox);
    std::ofstream(home / ".mozilla/firefox/profiles.ini") << "[Profile0]\nName=default\nPath=abc.default\n";
    fx::run_sql(firefox / "places.sqlite", "PRAGMA journal_mode=WAL;");
    fx::run_sql(firefox / "places.sqlite", fx::kFirefoxPlaces);
    history_ = chromium / "History";
    places_ = firefox / "places.sqlite";
    // As on Debian: the command users start is a script that runs the browser's own program file.
    program_ = programs_.path() / "lib/chromium/chromium";
    fs::create_directories(program_.parent_path());
    fs::copy_file("/bin/sh", program_);
    launcher_ = programs_.path() / "bin/chromium";
    fs::create_directories(launcher_.parent_path());
    std::ofstream(launcher_) << "#!/bin/sh\nexec " << program_.string() << " \"$@\"\n";
    fs::permissions(launcher_, fs::perms::owner_all);

    core::privacy::LinuxPrivacyFolders folders;
    folders.home = home;
    folders.config_home = home / ".config";
    folders.cache_home = home / ".cache";
    folders.data_home = home / ".local/share";
    folders.zsh_folder = home;
    folders.program_folders = {programs_.path() / "bin"};
    folders.library_folders = {programs_.path() / "lib"};
    platform_ = core::privacy::linux_privacy_sources(folders);

    core::privacy::PrivacyServiceDependencies deps{.windows = platform::windows::api::WindowsApi(area_.area().time())};
    deps.platform = platform_.get();
    area_.set_now_ms(fx::kNowMs);
    // The area's view of what runs holds only the programs this test started: a browser the user
    // (or another test) runs on this machine is neither seen nor closed.
    deps.close_applications = [this, &port = area_.area().processes()](const auto& targets, auto mode) {
      platform::system_resources::ProcessCloseTimings timings;
      timings.poll_interval = std::chrono::milliseconds(20);
      timings.settle = std::chrono::milliseconds(100);
      timings.graceful_deadline = graceful_deadline_;
      // A killed process is gone at the next look on a quiet machine, but a busy one can take
      // longer than the program's two seconds to show it: the run's patience bounds it, and the
      // polling still ends once it is gone.
      timings.force_deadline = test_support::patience();
      return core::shared::processes::close_application_targets(targets, mode, port, timings);
    };
    register_privacy_commands(harness_.registry(),
                              {std::make_shared<core::privacy::PrivacyService>(std::move(deps), area_.area())});
    listen("privacy-scan-progress");
    listen("privacy-execution-progress");
  }

  testing::CommandAnswer call(const std::string& name, const json& request) {
    return harness_.call(name, {{"request", request}});
  }
  json ok(const std::string& name, const json& request) {
    auto answer = call(name, request);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.value;
  }
  static std::string token(const json& scan, std::string_view source, std::string_view kind) {
    for (const auto& item : scan["items"]) {
      if (item["sourceId"] == source && item["kind"] == kind) return item["token"];
    }
    ADD_FAILURE() << "no item " << source << " " << kind;
    return {};
  }
  // The payloads of one event so far, as the page receives them, and forgets them.
  std::vector<std::string> events(const std::string& name) {
    std::lock_guard lock(events_mutex_);
    auto taken = std::move(events_[name]);
    events_[name].clear();
    return taken;
  }
  void listen(const std::string& name) {
    harness_.app().handle().listen_any(name, [this, name](const std::string&, const std::string& payload) {
      std::lock_guard lock(events_mutex_);
      events_[name].push_back(payload);
    });
  }

  test_support::TempFolder home_{"quillmere-privacy-home"};
  test_support::TempFolder programs_{"quillmere-privacy-programs"};
  test_support::TempFolder runtime_{"quillmere-privacy-runtime"};
  core::operations::testing::AreaServicesForTests area_{runtime_.path()};
  // A browser asked to close that does close is waited for as long as the run's patience allows;
  // a test that wants a close to give up shortens this.
  std::chrono::milliseconds graceful_deadline_ = test_support::patience();
  std::unique_ptr<core::privacy::PrivacySourcePlatform> platform_;
  // The records the history keeps, oldest first.
  std::vector<core::history::OperationRecord> saved() {
    auto records = area_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }

  fs::path history_, places_, program_, launcher_;
  testing::CommandHarness harness_;
  std::mutex events_mutex_;
  std::map<std::string, std::vector<std::string>> events_;
};

TEST_F(PrivacyCommands, ARunningBrowserBlocksTheRunUntilItIsClosedAndBothRunsAreRecorded) {
  BrowserProcess browser(program_, {});
  ASSERT_TRUE(browser.running());

  const auto scanned = call("scan_privacy", {{"timeRange", "allTime"}});
  ASSERT_TRUE(scanned.ok) << scanned.text;
  const json& scan = scanned.value;
  const auto visits = token(scan, "chromium", "browsingHistory");
  const auto firefox = token(scan, "firefox", "browsingHistory");
  for (const auto& item : scan["items"]) {
    if (item["token"] == visits) {
      EXPECT_EQ(item["capability"], "browserRunning") << item;
    }
  }
  // The coverage names the browser's icon by the executable the inventory found.
  EXPECT_NE(scanned.text.find(R"({"sourceId":"chromium","sourceName":"Chromium","iconPath":")" + launcher_.string() +
                              R"(","capability":"browserRunning","itemCount":12})"),
            std::string::npos)
      << scanned.text;
  const auto progress = events("privacy-scan-progress");
  ASSERT_GE(progress.size(), 2U);
  EXPECT_EQ(progress.front(), R"({"stage":"discovering","sourceName":null,"completedSources":0,"totalSources":0})");
  EXPECT_EQ(progress.back(), R"({"stage":"finalizing","sourceName":null,"completedSources":10,"totalSources":10})");

  // Details come from the scanned snapshot while the browser runs.
  const json page =
      ok("get_privacy_details", {{"scanId", scan["scanId"]}, {"token", visits}, {"offset", 0}, {"limit", 2}});
  EXPECT_EQ(page["totalItemCount"], 5);
  EXPECT_EQ(page["entries"].size(), 2U);
  EXPECT_EQ(page["nextOffset"], 2);

  const auto prepared = call("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {visits, firefox}}});
  ASSERT_TRUE(prepared.ok) << prepared.text;
  const json& plan = prepared.value;
  // The page names a source to close, never a program path.
  EXPECT_NE(
      prepared.text.find(
          R"("browserCloseRequirements":[{"sourceId":"chromium","sourceName":"Chromium","processes":["chromium"]}],)"
          R"("requiresConfirmation":true,"requiresBrowserClose":true})"),
      std::string::npos)
      << prepared.text;
  EXPECT_EQ(plan["expiresAtMs"], fx::kNowMs + 300'000);
  const auto status = call("refresh_privacy_browser_status", {{"planId", plan["planId"]}, {"sourceIds", {"chromium"}}});
  EXPECT_TRUE(status.text.starts_with(
      R"({"runningProcessCount":1,"targets":[{"sourceId":"chromium","runningProcesses":["chromium"]}],"elapsedMs":)"))
      << status.text;

  // Refused while the browser runs: nothing of either profile changes.
  const json blocked = ok("execute_privacy", {{"planId", plan["planId"]}, {"excludedSourceIds", json::array()}});
  EXPECT_EQ(blocked["affectedItemCount"], 0);
  for (const auto& item : blocked["items"]) {
    const bool chromium = item["token"] == visits;
    EXPECT_EQ(item.dump(), json({{"token", item["token"]},
                                 {"status", chromium ? "failed" : "cancelled"},
                                 {"affectedItemCount", 0},
                                 {"verified", false},
                                 {"failureReason", chromium ? "browserRunning" : "preflightBlocked"},
                                 {"leftItemCount", 0},
                                 {"leftReason", nullptr}})
                               .dump());
  }
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 5);
  EXPECT_EQ(fx::query_int(places_, "SELECT COUNT(*) FROM moz_historyvisits"), 10);

  // A used plan is gone; the page prepares again, closes the browser and runs.
  const auto stale =
      call("close_privacy_browsers", {{"planId", plan["planId"]}, {"sourceIds", {"chromium"}}, {"mode", "graceful"}});
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["details"]["operation"], "close_privacy_browsers") << stale.text;
  const json again = ok("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {visits, firefox}}});
  const json closed =
      ok("close_privacy_browsers", {{"planId", again["planId"]}, {"sourceIds", {"chromium"}}, {"mode", "graceful"}});
  EXPECT_EQ(closed["targets"][0]["targetId"], "chromium") << closed;
  EXPECT_EQ(closed["remainingProcessCount"], 0) << closed;
  ASSERT_TRUE(browser.wait_ended());
  EXPECT_EQ(ok("refresh_privacy_browser_status",
               {{"planId", again["planId"]}, {"sourceIds", {"chromium"}}})["runningProcessCount"],
            0);

  (void)events("privacy-execution-progress");
  const json run = ok("execute_privacy", {{"planId", again["planId"]}, {"excludedSourceIds", json::array()}});
  EXPECT_EQ(run["failedItemCount"], 0) << run;
  for (const auto& item : run["items"]) {
    EXPECT_EQ(item["status"], "cleared") << item;
    EXPECT_EQ(item["verified"], true);
    EXPECT_TRUE(item["failureReason"].is_null());
  }
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);
  EXPECT_EQ(fx::query_int(places_, "SELECT COUNT(*) FROM moz_historyvisits WHERE visit_type <> 7"), 0);
  ASSERT_TRUE(run["scan"].is_object());
  const auto executed = events("privacy-execution-progress");
  ASSERT_EQ(executed.size(), 4U);  // validating, two sources, finalizing
  EXPECT_EQ(executed.front(),
            R"({"stage":"validating","currentToken":null,"currentSourceName":null,"currentKind":null,)"
            R"("completedItemCount":0,"totalItemCount":2,"affectedItemCount":0,"elapsedMs":0,"completedItems":[]})");
  EXPECT_EQ(json::parse(executed[1])["stage"], "cleaning");
  EXPECT_EQ(json::parse(executed.back())["completedItems"].size(), 2U);

  // Both runs are in the history; the second with what it removed.
  ASSERT_EQ(saved().size(), 2U);
  EXPECT_EQ(saved()[1].operation_id, "privacy-" + again["planId"].get<std::string>());
  EXPECT_EQ(saved()[1].affected_item_count, run["affectedItemCount"].get<std::uint64_t>());
}

// A browser started after the scan writes to the profile; the page has it closed for the plan, and
// the run reads the profile again and clears what the browser left, instead of calling it changed.
TEST_F(PrivacyCommands, ABrowserStartedAfterTheScanIsClosedAndItsProfileIsClearedAsItLeftIt) {
  const json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  const auto visits = token(scan, "chromium", "browsingHistory");
  BrowserProcess browser(program_, {});
  ASSERT_TRUE(browser.running());
  fx::run_sql(history_, "INSERT INTO visits VALUES (9, 1, 13344473200000000, 3, 0, 1);");

  const json plan = ok("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {visits}}});
  ASSERT_EQ(plan["requiresBrowserClose"], true) << plan;
  const json closed =
      ok("close_privacy_browsers", {{"planId", plan["planId"]}, {"sourceIds", {"chromium"}}, {"mode", "graceful"}});
  EXPECT_EQ(closed["remainingProcessCount"], 0) << closed;
  ASSERT_TRUE(browser.wait_ended());

  const json run = ok("execute_privacy", {{"planId", plan["planId"]}, {"excludedSourceIds", json::array()}});
  EXPECT_EQ(run["items"][0].dump(), json({{"token", visits},
                                          {"status", "cleared"},
                                          {"affectedItemCount", 6},
                                          {"verified", true},
                                          {"failureReason", nullptr},
                                          {"leftItemCount", 0},
                                          {"leftReason", nullptr}})
                                        .dump());
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);
  ASSERT_EQ(saved().size(), 1U);
  EXPECT_EQ(saved()[0].affected_item_count, 6U);
  EXPECT_EQ(saved()[0].failed_item_count, 0U);
}

// The processes running the program file behind the launcher, of this user, started for the scanned
// profile (or for none named), together with the helpers they started: the same ones are shown as
// running, block the run and are closed, and a close answers "completed" only when none remains.
TEST_F(PrivacyCommands, OnlyTheProfilesOwnBrowserProcessesCountAndAreClosed) {
  const auto browser_processes = [this](pid_t parent) {
    std::vector<std::uint32_t> found;
    auto snapshot = platform::system_resources::capture_process_control_snapshot();
    if (!snapshot) return found;
    for (const auto& process : *snapshot) {
      if (process.image_path == program_ && (parent == 0 || process.parent_pid == static_cast<std::uint32_t>(parent))) {
        found.push_back(process.identity.pid);
      }
    }
    return found;
  };
  const auto wait_for_helper = [&](pid_t parent) {
    return test_support::wait_until([&] { return !browser_processes(parent).empty(); }, test_support::patience(),
                                    std::chrono::milliseconds(20));
  };

  // Another profile's browser neither blocks the scanned profile nor is closed with it.
  BrowserProcess other(program_, {"--user-data-dir=" + (home_.path() / "other-profile").string()});
  ASSERT_TRUE(other.running());
  json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  const auto capability = [&](const json& result, const std::string& wanted) {
    for (const auto& item : result["items"]) {
      if (item["token"] == wanted) return item["capability"].get<std::string>();
    }
    return std::string("none");
  };
  EXPECT_EQ(capability(scan, token(scan, "chromium", "browsingHistory")), "ready");

  // This profile's browser, started through a link to the home, with a helper of its own.
  fs::create_directory_symlink(home_.path(), programs_.path() / "home-link");
  BrowserProcess mine(program_, {"--user-data-dir=" + (programs_.path() / "home-link/.config/chromium").string()},
                      R"("$0" -c 'while :; do sleep 1; done' "$0" --type=renderer & while :; do sleep 1; done)");
  ASSERT_TRUE(wait_for_helper(mine.pid()));
  const auto helpers = browser_processes(mine.pid());
  scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  const auto visits = token(scan, "chromium", "browsingHistory");
  EXPECT_EQ(capability(scan, visits), "browserRunning");
  const json plan = ok("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {visits}}});
  const json status = ok("refresh_privacy_browser_status", {{"planId", plan["planId"]}, {"sourceIds", {"chromium"}}});
  EXPECT_EQ(status["targets"][0]["runningProcesses"], json::array({"chromium"})) << status;

  json closed =
      ok("close_privacy_browsers", {{"planId", plan["planId"]}, {"sourceIds", {"chromium"}}, {"mode", "graceful"}});
  EXPECT_EQ(closed["targets"][0]["status"], "completed") << closed;
  EXPECT_EQ(closed["matchedProcessCount"], 2) << closed;  // the browser and its helper
  EXPECT_EQ(closed["remainingProcessCount"], 0) << closed;
  EXPECT_TRUE(mine.wait_ended());
  for (const auto helper : helpers) {
    EXPECT_EQ(std::ranges::count(browser_processes(0), helper), 0) << "helper " << helper << " still runs";
  }
  EXPECT_TRUE(other.running());

  // A browser that ignores the request to close is named as still running, never "completed".
  BrowserProcess stubborn(program_, {}, "trap '' TERM; while :; do sleep 1; done");
  ASSERT_TRUE(stubborn.running());
  // It never closes, so the close gives up at its deadline, spent here on purpose.
  graceful_deadline_ = std::chrono::milliseconds(1500);
  closed =
      ok("close_privacy_browsers", {{"planId", plan["planId"]}, {"sourceIds", {"chromium"}}, {"mode", "graceful"}});
  EXPECT_EQ(closed["targets"][0]["status"], "failed") << closed;
  EXPECT_EQ(closed["targets"][0]["remainingProcesses"], json::array({"chromium"})) << closed;
  EXPECT_EQ(closed["failedTargetCount"], 1) << closed;
  EXPECT_TRUE(stubborn.running());
  closed = ok("close_privacy_browsers", {{"planId", plan["planId"]}, {"sourceIds", {"chromium"}}, {"mode", "force"}});
  EXPECT_EQ(closed["targets"][0]["status"], "completed") << closed;
  EXPECT_TRUE(stubborn.wait_ended());
  EXPECT_TRUE(other.running());

  const json run = ok("execute_privacy", {{"planId", plan["planId"]}, {"excludedSourceIds", json::array()}});
  EXPECT_EQ(run["items"][0]["status"], "cleared") << run;
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);
}

// A profile swapped after the review for a link to a faithful copy (same names, sizes, times and
// content) is another profile: the run refuses it and neither the copy nor the original changes.
TEST_F(PrivacyCommands, AProfileSwappedForALinkAfterTheScanIsRefused) {
  const json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  const auto visits = token(scan, "chromium", "browsingHistory");
  const json plan = ok("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {visits}}});

  const auto profile = home_.path() / ".config/chromium/Default";
  const auto moved = home_.path() / "moved-profile";
  const auto copy = home_.path() / "copied-profile";
  fs::rename(profile, moved);
  fs::copy(moved, copy, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(moved)) {
    if (entry.is_regular_file()) {
      fs::last_write_time(copy / fs::relative(entry.path(), moved), fs::last_write_time(entry.path()));
    }
  }
  fs::create_directory_symlink(copy, profile);

  const json run = ok("execute_privacy", {{"planId", plan["planId"]}, {"excludedSourceIds", json::array()}});
  EXPECT_EQ(run["items"][0]["status"], "failed") << run;
  EXPECT_EQ(run["items"][0]["failureReason"], "sourceChanged") << run;
  EXPECT_EQ(fx::query_int(copy / "History", "SELECT COUNT(*) FROM visits"), 5);
  EXPECT_EQ(fx::query_int(moved / "History", "SELECT COUNT(*) FROM visits"), 5);
}

// A profile as recent releases lay it out: the form entries are in "Web Data", while the account's
// own "Account Web Data" has no form-entry table at all; the open tabs are kept twice, plainly in
// "Sessions" and encrypted in "Sessions_Encrypted". The account's file holds none of the entries
// (the kind is not of an unknown form for it), and clearing the tabs empties both folders.
TEST_F(PrivacyCommands, FormEntriesOutsideTheAccountsStoreAndBothTabCopiesAreFoundAndCleared) {
  const auto profile = history_.parent_path();
  fx::run_sql(profile / "Web Data",
              "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
              "CREATE TABLE autofill(name VARCHAR, value VARCHAR, value_lower VARCHAR, date_created INTEGER DEFAULT 0,"
              " date_last_used INTEGER DEFAULT 0, count INTEGER DEFAULT 1, PRIMARY KEY (name, value));"
              "INSERT INTO autofill(name, value, value_lower) VALUES ('email', 'u@a.example', 'u@a.example'),"
              " ('email', 'v@a.example', 'v@a.example'), ('city', 'Town', 'town');");
  fx::run_sql(profile / "Account Web Data",
              "CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);"
              "INSERT INTO meta VALUES ('version', '141');"
              "CREATE TABLE contact_info(guid VARCHAR PRIMARY KEY, use_count INTEGER NOT NULL DEFAULT 0);");
  for (const auto* folder : {"Sessions", "Sessions_Encrypted"}) {
    fs::create_directories(profile / folder);
    std::ofstream(profile / folder / "Session_13410000000000000") << "SNSS";
    std::ofstream(profile / folder / "Tabs_13410000000000000") << "SNSS";
  }

  const json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  const auto item = [&](std::string_view kind) {
    for (const auto& entry : scan["items"]) {
      if (entry["sourceId"] == "chromium" && entry["kind"] == kind) return entry;
    }
    ADD_FAILURE() << "no item " << kind;
    return json::object();
  };
  EXPECT_EQ(item("autofillData")["capability"], "ready") << scan;
  EXPECT_EQ(item("autofillData")["itemCount"], 3) << scan;
  EXPECT_EQ(item("sessions")["itemCount"], 4) << scan;
  const auto forms = token(scan, "chromium", "autofillData");
  const auto tabs = token(scan, "chromium", "sessions");

  const json page =
      ok("get_privacy_details", {{"scanId", scan["scanId"]}, {"token", forms}, {"offset", 0}, {"limit", 10}});
  EXPECT_EQ(page["entries"], json::parse(R"([{"label":"city","itemCount":1},{"label":"email","itemCount":2}])"))
      << page;

  const json plan = ok("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {forms, tabs}}});
  const json run = ok("execute_privacy", {{"planId", plan["planId"]}, {"excludedSourceIds", json::array()}});
  for (const auto& done : run["items"]) EXPECT_EQ(done["status"], "cleared") << run;
  EXPECT_EQ(fx::query_int(profile / "Web Data", "SELECT COUNT(*) FROM autofill"), 0);
  EXPECT_EQ(fx::query_int(profile / "Account Web Data", "SELECT COUNT(*) FROM contact_info"), 0);
  // The folders stay for the browser; what they held is gone.
  EXPECT_TRUE(fs::is_empty(profile / "Sessions"));
  EXPECT_TRUE(fs::is_empty(profile / "Sessions_Encrypted"));
}

TEST_F(PrivacyCommands, ShellHistoryDetailsShowEachCommandWithItsProgram) {
  std::ofstream(home_.path() / ".bash_history") << "ls -la\n\tgit\tstatus \r\n";
  std::ofstream(home_.path() / ".python_history") << "print(1)\n";
  const json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  const auto history = token(scan, "shell_history", "shellHistory");
  const auto page =
      call("get_privacy_details", {{"scanId", scan["scanId"]}, {"token", history}, {"offset", 0}, {"limit", 10}});
  ASSERT_TRUE(page.ok) << page.text;
  EXPECT_NE(
      page.text.find(R"x("presentation":"list","entries":[{"label":"Bash · ls -la","itemCount":1},)x"
                     R"x({"label":"Bash · git status","itemCount":1},{"label":"Python · print(1)","itemCount":1}])x"),
      std::string::npos)
      << page.text;
}

// zsh's history is a source beside bash's; bash's time lines ("#<seconds>", written when the shell
// keeps times) are no commands: the count, the rows shown and the clear agree on what is there.
TEST_F(PrivacyCommands, ZshHistoryIsASourceAndBashTimeLinesAreNoCommands) {
  std::ofstream(home_.path() / ".bash_history") << "#1700000000\nls\n#1700000060\ncd /srv\n#1700000120\n#1\n";
  std::ofstream(home_.path() / ".zsh_history") << ": 1700000000:0;ssh admin@example.org\nvim notes\n";
  const json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  const auto history = token(scan, "shell_history", "shellHistory");
  std::uint64_t counted = 0;
  for (const auto& item : scan["items"]) {
    if (item["token"] == history) counted = item["itemCount"];
  }
  EXPECT_EQ(counted, 4U);
  const json page =
      ok("get_privacy_details", {{"scanId", scan["scanId"]}, {"token", history}, {"offset", 0}, {"limit", 10}});
  std::vector<std::string> labels;
  for (const auto& entry : page["entries"]) labels.push_back(entry["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Bash · ls", "Bash · cd /srv", "zsh · ssh admin@example.org",
                                              "zsh · vim notes"}));
  const json plan = ok("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {history}}});
  const json run = ok("execute_privacy", {{"planId", plan["planId"]}, {"excludedSourceIds", json::array()}});
  EXPECT_EQ(run["items"][0]["status"], "cleared") << run;
  EXPECT_EQ(run["affectedItemCount"], 4) << run;
  EXPECT_FALSE(fs::exists(home_.path() / ".zsh_history"));
  EXPECT_FALSE(fs::exists(home_.path() / ".bash_history"));
}

// Runs a real interactive zsh in `home` on the commands given, until it exits: its history goes
// where its rc file says. False when zsh is not installed or did not end by itself.
bool run_interactive_zsh(const fs::path& home, const std::string& commands) {
  const fs::path zsh = "/usr/bin/zsh";
  if (!fs::exists(zsh)) return false;
  const fs::path input = home / ".zsh-commands";
  std::ofstream(input) << commands << "exit\n";
  std::vector<std::string> env_text{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TERM=dumb"};
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = zsh.string();
  std::string interactive = "-i";
  char* argv[] = {program.data(), interactive.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status);
}

// The history file zsh itself keeps, wherever its rc file points it (its own first-run setup writes
// `HISTFILE=~/.histfile`), is the shell history's: found, counted and cleared. A setting the rc
// file does not tell plainly names nothing, and the usual names are still read.
TEST_F(PrivacyCommands, TheHistoryFileZshKeepsIsFoundWhereItsRcFilePointsIt) {
  if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  struct Case {
    std::string rc;
    std::string kept;  // where zsh writes its history, relative to the home folder
    bool found;
  };
  const std::vector<Case> cases{
      {"# Lines configured by zsh-newuser-install\nHISTFILE=~/.histfile\nHISTSIZE=1000\nSAVEHIST=1000\n"
       "bindkey -e\n# End of lines configured by zsh-newuser-install\n",
       ".histfile", true},
      {"mkdir -p $HOME/.local/state/zsh\nexport HISTFILE=\"$HOME/.local/state/zsh/history\"\nSAVEHIST=500\n"
       "HISTSIZE=500\n",
       ".local/state/zsh/history", true},
      // Only running the file would tell this name: it is not read.
      {"mkdir -p ~/.state\nHISTFILE=~/.state/$(echo hist)\nSAVEHIST=500\nHISTSIZE=500\n", ".state/hist", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    for (const auto& entry : fs::directory_iterator(home_.path())) {
      if (entry.path().filename() != ".config" && entry.path().filename() != ".mozilla") fs::remove_all(entry.path());
    }
    std::ofstream(home_.path() / ".zshrc") << c.rc;
    ASSERT_TRUE(run_interactive_zsh(home_.path(), "echo one\nls /nonexistent-folder\n"));
    const fs::path kept = home_.path() / c.kept;
    ASSERT_TRUE(fs::exists(kept)) << "zsh kept no history at " << kept;
    const json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
    bool listed = false;
    for (const auto& item : scan["items"]) listed = listed || item["sourceId"] == "shell_history";
    EXPECT_EQ(listed, c.found) << scan.dump().substr(0, 800);
    if (!c.found) continue;
    const auto history = token(scan, "shell_history", "shellHistory");
    const json page =
        ok("get_privacy_details", {{"scanId", scan["scanId"]}, {"token", history}, {"offset", 0}, {"limit", 10}});
    std::vector<std::string> labels;
    for (const auto& entry : page["entries"]) labels.push_back(entry["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"Terminal · echo one", "Terminal · ls /nonexistent-folder",
                                                "Terminal · exit"}));
    const json plan = ok("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {history}}});
    const json run = ok("execute_privacy", {{"planId", plan["planId"]}, {"excludedSourceIds", json::array()}});
    EXPECT_EQ(run["items"][0]["status"], "cleared") << run;
    EXPECT_EQ(run["affectedItemCount"], 3) << run;
    EXPECT_FALSE(fs::exists(kept));
  }
}

// A profile the profile manager keeps in a folder of the user's choice (profiles.ini as
// `firefox-esr -CreateProfile "Custom DIR"` writes it: IsRelative=0, an absolute Path) is scanned
// and cleared like one below the profiles folder; one whose folder is a link is not a profile.
TEST_F(PrivacyCommands, AFirefoxProfileInAFolderOfTheUsersChoiceIsScannedAndCleared) {
  const fs::path custom = home_.path() / "Firefox Custom";
  fs::create_directories(custom);
  std::ofstream(custom / "times.json") << R"({"created":1700000000000,"firstUse":null})";
  fx::run_sql(custom / "places.sqlite", fx::kFirefoxPlaces);
  const fs::path elsewhere = programs_.path() / "linked-profile";
  fs::create_directories(elsewhere);
  fx::run_sql(elsewhere / "places.sqlite", fx::kFirefoxPlaces);
  fs::create_directory_symlink(elsewhere, home_.path() / "Linked");
  std::ofstream(home_.path() / ".mozilla/firefox/profiles.ini")
      << "[Profile2]\nName=Linked\nIsRelative=0\nPath=" << (home_.path() / "Linked").string()
      << "\n\n[Profile1]\nName=Custom\nIsRelative=0\nPath=" << custom.string()
      << "\n\n[Profile0]\nName=default\nIsRelative=1\nPath=abc.default\nDefault=1\n\n"
         "[General]\nStartWithLastProfile=1\nVersion=2\n";
  const json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  std::string visits;
  std::set<std::string> profiles;
  for (const auto& item : scan["items"]) {
    if (item["sourceId"] != "firefox" || item["kind"] != "browsingHistory") continue;
    profiles.insert(item["profileName"].get<std::string>());
    if (item["profileName"] == "Custom") {
      visits = item["token"];
      EXPECT_EQ(item["itemCount"], 7) << item;
    }
  }
  EXPECT_EQ(profiles, (std::set<std::string>{"Custom", "default"}));
  ASSERT_FALSE(visits.empty()) << scan.dump().substr(0, 800);
  const json plan = ok("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {visits}}});
  const json run = ok("execute_privacy", {{"planId", plan["planId"]}, {"excludedSourceIds", json::array()}});
  EXPECT_EQ(run["items"][0]["status"], "cleared") << run;
  EXPECT_EQ(fx::query_int(custom / "places.sqlite", "SELECT COUNT(*) FROM moz_historyvisits WHERE visit_type <> 7"), 0);
  EXPECT_EQ(fx::query_int(elsewhere / "places.sqlite", "SELECT COUNT(*) FROM moz_historyvisits"), 10);
  EXPECT_EQ(fx::query_int(places_, "SELECT COUNT(*) FROM moz_historyvisits"), 10);
}

// With a temporary folder that cannot be used (TMPDIR naming a folder that does not exist), the
// databases read on a copy (the Firefox profile's, kept in write-ahead mode) say so, with a log
// line naming the folder: never "Unknown format", and never offered for clearing.
TEST_F(PrivacyCommands, ATemporaryFolderThatCannotBeUsedIsSaidSoAndNamed) {
  const fs::path missing = runtime_.path() / "no-such-temporary-folder";
  test_support::ScopedEnvironmentVariable tmpdir("TMPDIR", missing.c_str());
  test_support::LogCapture log(base::log::Level::Warn);
  const json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  std::set<std::string> kinds;
  for (const auto& item : scan["items"]) {
    if (item["sourceId"] != "firefox") continue;
    if (item["kind"] == "browsingHistory" || item["kind"] == "downloadHistory") {
      EXPECT_EQ(item["capability"], "temporaryFolderUnavailable") << item;
      EXPECT_FALSE(item["selectedByDefault"].get<bool>()) << item;
      kinds.insert(item["kind"].get<std::string>());
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"browsingHistory", "downloadHistory"})) << scan.dump().substr(0, 800);
  for (const auto& entry : scan["coverage"]) {
    if (entry["sourceId"] == "firefox") EXPECT_EQ(entry["capability"], "temporaryFolderUnavailable") << entry;
  }
  const auto lines = log.lines();
  EXPECT_TRUE(std::ranges::any_of(lines,
                                  [&](const auto& line) {
                                    return line.message.find("privacy_database_snapshot_folder_unusable") !=
                                               std::string::npos &&
                                           line.message.find(missing.string()) != std::string::npos;
                                  }))
      << "no log line names " << missing;
  // The Chromium profile, read in place, is counted as ever.
  for (const auto& item : scan["items"]) {
    if (item["sourceId"] == "chromium" && item["kind"] == "browsingHistory") EXPECT_EQ(item["capability"], "ready");
  }
}

TEST_F(PrivacyCommands, RequestsAreReadStrictlyAndServiceRefusalsNameTheirCommand) {
  struct Case {
    std::string name;
    json args;
    bool command_error;  // else the framework's argument error
    std::string expected;
    std::string logged{};  // a command error's text in the log
  };
  const std::vector<Case> cases{
      {"scan_privacy", {{"request", {{"timeRange", "Today"}}}}, false, "unknown variant"},
      {"scan_privacy", {{"request", {{"timeRange", "today"}, {"extra", 1}}}}, false, "unknown field `extra`"},
      {"get_privacy_details",
       {{"request", {{"scanId", "s"}, {"token", "t"}, {"offset", 0}, {"limit", 1}, {"schemaVersion", 1}}}},
       false,
       "unknown field `schemaVersion`, expected one of `scanId`, `token`, `offset`, `limit`"},
      {"get_privacy_details",
       {{"request", {{"scanId", "s"}, {"token", "t"}, {"offset", 0}}}},
       false,
       "missing field `limit`"},
      {"get_privacy_details",
       {{"request", {{"scanId", "s"}, {"token", "t"}, {"offset", 0}, {"limit", 4294967296}}}},
       false,
       "u32"},
      {"close_privacy_browsers",
       {{"request", {{"planId", "p"}, {"sourceIds", json::array()}, {"mode", nullptr}}}},
       false,
       "string or map"},
      {"get_privacy_details",
       {{"request", {{"scanId", "s"}, {"token", "t"}, {"offset", 0}, {"limit", 5}}}},
       true,
       "get_privacy_details",
       "privacy scan session has expired"},
      {"execute_privacy",
       {{"request", {{"planId", "plan-0000000000000000"}, {"excludedSourceIds", json::array()}}}},
       true,
       "execute_privacy",
       "privacy execution plan has expired"},
      {"refresh_privacy_browser_status",
       {{"request", {{"planId", "plan-0000000000000000"}, {"sourceIds", {"x"}}}}},
       true,
       "refresh_privacy_browser_status",
       "privacy execution plan has expired"},
  };
  test_support::LogCapture log(base::log::Level::Error);
  for (const auto& c : cases) {
    log.clear();
    const auto answer = harness_.call(c.name, c.args);
    ASSERT_FALSE(answer.ok) << c.name << " " << c.args;
    if (c.command_error) {
      // The service's own words stay in the log.
      EXPECT_EQ(answer.text,
                R"({"code":"invalidInput","details":{"operation":")" + c.expected + R"("},"retryable":false})");
      EXPECT_EQ(log.events("command_failed"), std::vector<std::string>{"command_failed operation=" + c.expected +
                                                                       " code=InvalidInput error=" + c.logged});
    } else {
      EXPECT_NE(answer.text.find(c.expected), std::string::npos) << c.name << " " << c.args << " " << answer.text;
    }
  }
}

// Every refusal of a request made against a held scan and plan reaches the page as an answer
// naming its command, which the page is not told to try again, and the log with its own text; none
// changes anything. (Those with nothing held are read with the strict requests above.)
TEST_F(PrivacyCommands, EachRefusalAnswersItsTextAndChangesNothing) {
  using core::privacy::PrivacyRefusal;
  // A store the scan finds empty lists an item there is nothing to clear in.
  fx::run_sql(history_.parent_path() / "Cookies", "DELETE FROM cookies;");
  const json scan = ok("scan_privacy", {{"timeRange", "allTime"}});
  const auto visits = token(scan, "chromium", "browsingHistory");
  const auto idle = token(scan, "chromium", "cookies");
  const json plan = ok("prepare_privacy_execution", {{"scanId", scan["scanId"]}, {"tokens", {visits}}});
  const std::string held = plan["planId"];
  const std::string other(held.size(), '0');

  struct Case {
    PrivacyRefusal refusal;
    std::string text;  // as the log keeps it
    std::string command;
    json request;
  };
  // In this order: the exclusion of a source the plan does not wait for is found once the run has
  // taken the plan, so it comes last.
  const std::vector<Case> cases{
      {PrivacyRefusal::plan_id_invalid,
       "privacy plan identifier is invalid",
       "execute_privacy",
       {{"planId", "short"}, {"excludedSourceIds", json::array()}}},
      {PrivacyRefusal::exclusions_invalid,
       "privacy execution source exclusions are invalid",
       "execute_privacy",
       {{"planId", held}, {"excludedSourceIds", {"a", "a"}}}},
      {PrivacyRefusal::plan_mismatch,
       "privacy execution plan does not match",
       "refresh_privacy_browser_status",
       {{"planId", other}, {"sourceIds", {"chromium"}}}},
      {PrivacyRefusal::browser_selection_invalid,
       "privacy browser process selection is invalid",
       "refresh_privacy_browser_status",
       {{"planId", held}, {"sourceIds", json::array()}}},
      {PrivacyRefusal::unknown_browser_source,
       "privacy browser process request contains an unknown source",
       "close_privacy_browsers",
       {{"planId", held}, {"sourceIds", {"chromium"}}, {"mode", "force"}}},
      {PrivacyRefusal::detail_page_invalid,
       "privacy detail page is outside the supported range",
       "get_privacy_details",
       {{"scanId", scan["scanId"]}, {"token", visits}, {"offset", 0}, {"limit", 0}}},
      {PrivacyRefusal::unknown_detail_token,
       "privacy detail token is unknown",
       "get_privacy_details",
       {{"scanId", scan["scanId"]}, {"token", "unknown"}, {"offset", 0}, {"limit", 1}}},
      {PrivacyRefusal::selection_count_invalid,
       "privacy selection count is invalid",
       "prepare_privacy_execution",
       {{"scanId", scan["scanId"]}, {"tokens", json::array()}}},
      {PrivacyRefusal::duplicate_tokens,
       "privacy selection contains duplicate tokens",
       "prepare_privacy_execution",
       {{"scanId", scan["scanId"]}, {"tokens", {visits, visits}}}},
      {PrivacyRefusal::unknown_token,
       "privacy selection contains an unknown token",
       "prepare_privacy_execution",
       {{"scanId", scan["scanId"]}, {"tokens", {"nope"}}}},
      {PrivacyRefusal::not_actionable,
       "privacy selection is not actionable",
       "prepare_privacy_execution",
       {{"scanId", scan["scanId"]}, {"tokens", {idle}}}},
      {PrivacyRefusal::unauthorized_exclusion,
       "privacy execution excludes an unauthorized source",
       "execute_privacy",
       {{"planId", held}, {"excludedSourceIds", {"chromium"}}}},
  };
  test_support::LogCapture log(base::log::Level::Error);
  for (const auto& c : cases) {
    EXPECT_EQ(core::privacy::kPrivacyRefusals.text(c.refusal), c.text);
    log.clear();
    const auto answer = call(c.command, c.request);
    ASSERT_FALSE(answer.ok) << c.text;
    EXPECT_EQ(answer.text,
              R"({"code":"invalidInput","details":{"operation":")" + c.command + R"("},"retryable":false})");
    EXPECT_EQ(log.events("command_failed"),
              std::vector<std::string>{"command_failed operation=" + c.command + " code=InvalidInput error=" + c.text});
  }
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 5);
  EXPECT_TRUE(saved().empty());

  // Every reason is read here or above but the count of programs to close, which the page cannot
  // reach: a plan names one close target per source it waits on, far fewer than one close takes.
  std::set<PrivacyRefusal> read{PrivacyRefusal::session_expired, PrivacyRefusal::plan_expired,
                                PrivacyRefusal::close_target_count_invalid};
  for (const auto& c : cases) read.insert(c.refusal);
  EXPECT_EQ(read.size(), core::privacy::kPrivacyRefusalCount);
}

}  // namespace
}  // namespace quillmere::app::commands
