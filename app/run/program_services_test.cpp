#include "app/run/program_services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/command_test_support.h"
#include "app/commands/inline_commands.h"
#include "app/run/setup.h"
#include "app/commands/running_program_test_support.h"
#include "core/cleanup/special_cleaners.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/processes/application_quit.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "core/system_settings/service.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/fake_clock.h"
#include "test_support/log_capture.h"
#include "test_support/run_tool.h"
#include "test_support/scoped_environment_variable.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::run {
namespace {

// What a test's program starts from: a clock only the test moves (a close's looks for its ended
// processes run to their deadline at once; the test waits for its own children to end) and the
// test's own processes, then whatever `change` sets.
ProgramOptions program_options(const std::function<void(ProgramOptions&)>& change = {}) {
  const auto clock = platform::host::testing::ClockForTests{}.clock();
  ProgramOptions options{.clock = clock,
                         .processes = core::operations::testing::own_processes_port(clock),
                         .windows = platform::windows::api::WindowsApi(clock)};
  if (change) change(options);
  return options;
}


using core::cleanup::CleanupActionKind;
using core::cleanup::CleanupActionStatus;
using core::cleanup::CleanupReasonCode;
using core::cleanup::CleanupRuleGroup;
using core::cleanup::CleanupRuleScanResult;
using core::cleanup::fallback_special_cleaner_previews;
using core::cleanup::ScanItemStatus;

// The program's registry is the order the scan previews and lists the cleaners in.
TEST(SpecialCleanerRegistry, ListsEveryCleanerInTheScanOrderWithTheProjectRulesLast) {
  const std::vector<std::string> expected{
      "special.conda-cache",
      "special.docker-build-cache",
      "special.ai-model-hugging-face",
      "special.ai-model-whisper",
      "special.ai-model-pytorch",
      "special.ai-cache-pytorch-hub-repositories",
      "special.ai-model-modelscope",
      "special.ai-model-keras",
      "special.ai-model-openai-clip",
      "special.ai-model-tensorflow-hub",
      "special.ai-model-lm-studio",
      "special.ai-model-ollama",
      "special.ai-model-coqui-tts",
      "special.ai-model-gpt4all",
      "special.ai-model-jan",
      "special.codex-archived-sessions",
      "special.rust-toolchains",
      "special.macos-universal-binaries",
      "special.dropbox-cache",
      "special.windows-recycle-bin",
      "special.windows-system-logs",
      "special.windows-internet-cache",
      "special.windows-delivery-optimization",
      "special.windows-defender-cache",
      "special.windows-update-cleanup",
      "special.windows-previous-installations",
  };
  const auto services = build_program_services(program_options());
  const auto cleaners = services->special_cleaners.cleaners();
  std::vector<std::string> ids;
  for (const auto& cleaner : cleaners) ids.push_back(cleaner->id());
  ASSERT_GT(ids.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  for (auto it = ids.begin() + static_cast<std::ptrdiff_t>(expected.size()); it != ids.end(); ++it) {
    EXPECT_FALSE(it->starts_with("special.")) << *it;
  }

  const auto universal = services->special_cleaners.find("special.macos-universal-binaries");
  const auto record = universal->preview({.clock = platform::host::testing::ClockForTests{}.clock()});
  EXPECT_EQ(record.status, ScanItemStatus::not_applicable);
  EXPECT_EQ(record.group, CleanupRuleGroup::application_optimization);
  EXPECT_FALSE(record.available);
  const auto result = universal->execute(
      {.deleter = services->area.deleter(), .clock = platform::host::testing::ClockForTests{}.clock()});
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::cleanerUnavailable);
  EXPECT_EQ(result.action_kind, CleanupActionKind::optimize);

  // A preview thread that failed lists every cleaner in its own group.
  const auto fallback = fallback_special_cleaner_previews(cleaners);
  ASSERT_EQ(fallback.size(), cleaners.size());
  const std::vector<std::pair<std::string, CleanupRuleGroup>> groups{
      {"special.conda-cache", CleanupRuleGroup::development},
      {"special.docker-build-cache", CleanupRuleGroup::container},
      {"special.ai-model-jan", CleanupRuleGroup::ai},
      {"special.rust-toolchains", CleanupRuleGroup::development},
      {"special.macos-universal-binaries", CleanupRuleGroup::application_optimization},
      {"special.dropbox-cache", CleanupRuleGroup::application},
      {"special.windows-update-cleanup", CleanupRuleGroup::system},
      {ids.back(), CleanupRuleGroup::project},
  };
  for (const auto& [id, group] : groups) {
    const auto found = std::ranges::find(fallback, id, &CleanupRuleScanResult::rule_id);
    ASSERT_NE(found, fallback.end()) << id;
    EXPECT_EQ(found->group, group) << id;
    EXPECT_EQ(found->status, ScanItemStatus::limited) << id;
  }
  const auto recommended = [&](std::string_view id) {
    return std::ranges::find(fallback, id, &CleanupRuleScanResult::rule_id)->recommended_selected;
  };
  EXPECT_TRUE(recommended("special.dropbox-cache"));
  EXPECT_TRUE(recommended("special.windows-system-logs"));
  EXPECT_FALSE(recommended("special.windows-recycle-bin"));
  EXPECT_FALSE(recommended("special.rust-toolchains"));
}

// Every group that begins long operations is handed the program's one coordinator: while an
// operation of a kind runs there, the group's command is refused as busy, and the shell's cancel
// command reaches the running operation.
TEST(ProgramServices, EveryAreaBeginsItsOperationsOnTheProgramsCoordinator) {
  using core::shared::operations::OperationKind;
  test_support::TempFolder runtime;
  const auto services = build_program_services(program_options());
  services->coordinator.set_runtime_folder_provider(
      [folder = runtime.path()]() -> std::expected<std::filesystem::path, core::shared::error::CoreError> {
        return folder;
      });
  commands::testing::CommandHarness harness;
  commands::register_inline_commands(harness.registry(), services->coordinator, {.launcher = *services->launcher});
  register_program_commands(harness.registry(), *services);

  const std::string folder = runtime.path().string();
  const struct {
    OperationKind kind;
    std::string command;
    nlohmann::json args;
  } rows[] = {
      {OperationKind::analysis,
       "analyze_path",
       {{"path", folder}, {"refresh", true}, {"excludedPaths", nlohmann::json::array()}}},
      {OperationKind::large_files,
       "find_large_files",
       {{"roots", {folder}},
        {"minimumBytes", 0},
        {"scanMode", "complete"},
        {"excludedPaths", nlohmann::json::array()}}},
      {OperationKind::cleanup_scan, "scan_cleanup_candidates", nlohmann::json::object()},
      {OperationKind::startup_scan, "scan_startup_catalog", nlohmann::json::object()},
      {OperationKind::system_settings_scan, "scan_system_settings", nlohmann::json::object()},
      {OperationKind::system_maintenance_scan, "scan_system_maintenance", nlohmann::json::object()},
      {OperationKind::application_scan, "scan_application_uninstall_catalog", nlohmann::json::object()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    auto running = services->coordinator.begin_operation(row.kind);
    ASSERT_TRUE(running) << running.error().diagnostic;
    const auto busy = harness.call(row.command, row.args);
    EXPECT_FALSE(busy.ok);
    EXPECT_NE(busy.text.find("operationBusy"), std::string::npos) << busy.text;
  }

  auto analysis = services->coordinator.begin_operation(OperationKind::analysis);
  ASSERT_TRUE(analysis);
  EXPECT_TRUE(harness.call("cancel_analysis").ok);
  EXPECT_TRUE(analysis->is_cancelled());
}

// The program's one clock is the one its areas' waits, throttles and stamps read, the process
// view's included: a test that hands the program its clock moves them all.
TEST(ProgramServices, TheAreasReadTheProgramsClock) {
  platform::host::testing::ClockForTests clock;
  const auto services = build_program_services({.clock = clock.clock(),
                                                .processes = core::operations::testing::own_processes_port(clock.clock()),
                                                .windows = platform::windows::api::WindowsApi(clock.clock())});
  clock.advance(std::chrono::hours(3));
  EXPECT_EQ(services->area.time().now(), clock.now());
  EXPECT_EQ(services->area.processes().clock().now(), clock.now());
  EXPECT_EQ(services->area.time().wall_now(), clock.wall_now());
  // A close's pause between its looks is the program's pause: on the test's clock it takes no time.
  const auto before = clock.now();
  services->area.processes().clock().pause(std::chrono::milliseconds(250));
  EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(250));
}

// A program built as the start builds it, its commands registered, its operations' lock files in a
// folder of its own.
struct RegisteredProgram {
  test_support::TempFolder runtime;
  std::unique_ptr<ProgramServices> services;
  commands::testing::CommandHarness harness;
  explicit RegisteredProgram(ProgramOptions options = program_options()) : services(build_program_services(std::move(options))) {
    services->coordinator.set_runtime_folder_provider(
        [folder = runtime.path()]() -> std::expected<std::filesystem::path, core::shared::error::CoreError> {
          return folder;
        });
    // The start names the deletion journal's file (in the program's data folder) before any command.
    SetupInputs start(services->options.clock);
    start.resolve_storage_paths = [folder = runtime.path()] {
      return core::shared::storage_paths::build_application_storage_paths(folder, folder);
    };
    start.deletion_journal = services->deletion_journal;
    EXPECT_TRUE(setup_application_storage_paths(start));
    register_program_commands(harness.registry(), *services);
  }
};

// Each program keeps its own results: a scan id one program answered names nothing in another
// built in the same process, for every command that reads a kept result, and the first program
// still serves it.
TEST(ProgramServices, TwoProgramsInOneProcessKeepTheirOwnResults) {
  test_support::TempFolder tree;
  tree.write("a/copy.bin", std::string(4096, 'x'));
  tree.write("b/copy.bin", std::string(4096, 'x'));
  RegisteredProgram first;
  RegisteredProgram second;
  const std::string root = tree.path().string();
  const auto large = first.harness.call(
      "find_large_files",
      {{"roots", {root}}, {"minimumBytes", 0}, {"scanMode", "complete"}, {"excludedPaths", nlohmann::json::array()}});
  ASSERT_TRUE(large.ok) << large.text;
  const auto duplicates = first.harness.call(
      "find_duplicate_files", {{"locations", nlohmann::json::array({{{"path", root}, {"mode", "cleanable"}}})},
                               {"minimumBytes", 0},
                               {"excludedPaths", nlohmann::json::array()}});
  ASSERT_TRUE(duplicates.ok) << duplicates.text;
  ASSERT_EQ(duplicates.value.at("groups").size(), 1u) << duplicates.text;
  const auto duplicate_entry = duplicates.value.at("groups")[0].at("entries")[0];

  const struct {
    std::string command;
    nlohmann::json args;
  } reads[] = {
      {"filter_large_files", {{"scanId", large.value.at("scanId")}, {"minimumBytes", 0}}},
      {"get_duplicate_file_groups", {{"scanId", duplicates.value.at("scanId")}, {"offset", 0}, {"limit", 10}}},
      {"delete_duplicate_files_permanently",
       {{"scanId", duplicates.value.at("scanId")},
        {"candidates", nlohmann::json::array({{{"path", duplicate_entry.at("path")},
                                               {"expectedBytes", 4096},
                                               {"expectedModifiedAtMs", duplicate_entry.at("modifiedAtMs")}}})}}},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.command);
    test_support::LogCapture logs;
    const auto elsewhere = second.harness.call(read.command, read.args);
    EXPECT_FALSE(elsewhere.ok);
    EXPECT_EQ(
        elsewhere.value,
        nlohmann::json({{"code", "operationFailed"}, {"details", {{"operation", read.command}}}, {"retryable", true}}));
    const auto failed = logs.events("command_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("result session expired"), std::string::npos) << failed[0];
  }
  EXPECT_TRUE(std::filesystem::exists(tree.path() / "a/copy.bin"));
  EXPECT_TRUE(std::filesystem::exists(tree.path() / "b/copy.bin"));
  for (const auto& read : {reads[0], reads[1]}) {
    SCOPED_TRACE(read.command);
    EXPECT_TRUE(first.harness.call(read.command, read.args).ok);
  }
}

// A duplicate scan says that its roots have no change-journal position (no volume here keeps one)
// and still keeps its digests for a rescan, as each digest serves only the file it was made from. A
// deletion forgets the digests of the scans whose folders it touched, and only those.
TEST(ProgramServices, ADuplicateDeletionForgetsTheCachedDigestsOfTheScansItTouchedOnly) {
  test_support::TempFolder tree;
  for (const char* name : {"a/1.bin", "a/2.bin"}) tree.write(name, std::string(4096, 'a'));
  for (const char* name : {"b/1.bin", "b/2.bin", "b/3.bin"}) tree.write(name, std::string(4096, 'b'));
  RegisteredProgram program;
  test_support::LogCapture log;
  struct Scan {
    nlohmann::json found;
    std::string finished;
  };
  const auto scan = [&](std::string_view folder) {
    log.clear();
    const auto found = program.harness.call(
        "find_duplicate_files", {{"locations", {{{"path", (tree.path() / folder).string()}, {"mode", "cleanable"}}}},
                                 {"minimumBytes", 0},
                                 {"excludedPaths", nlohmann::json::array()}});
    EXPECT_TRUE(found.ok) << found.text;
    const auto finished = log.events("duplicate_scan_finished");
    EXPECT_EQ(finished.size(), 1u);
    return Scan{found.value, finished.empty() ? std::string() : finished[0]};
  };
  const auto has = [](const Scan& s, std::string_view key) { return s.finished.find(key) != std::string::npos; };

  const Scan a = scan("a");
  const auto token_lines = [&] {
    std::vector<std::string> found;
    for (const auto& line : log.lines()) {
      if (line.message.starts_with("duplicate_hash_cache_token_unavailable")) {
        EXPECT_EQ(line.target, "quillmere_core::storage::duplicates::cache_validation");
        EXPECT_EQ(line.level, base::log::Level::Info);
        found.push_back(line.message);
      }
    }
    return found;
  };
  EXPECT_EQ(token_lines(), std::vector<std::string>{"duplicate_hash_cache_token_unavailable operation_id=" +
                                                    a.found.at("scanId").dump() + " reason=unsupported"});
  EXPECT_TRUE(has(a, " sample_cache_hits=0 ")) << a.finished;
  const Scan b = scan("b");
  EXPECT_TRUE(has(b, " sample_cache_hits=0 ")) << b.finished;

  nlohmann::json third;
  for (const auto& entry : b.found.at("groups")[0].at("entries")) {
    if (entry.at("path").get<std::string>().ends_with("3.bin")) third = entry;
  }
  ASSERT_FALSE(third.is_null()) << b.found;
  const auto deleted = program.harness.call(
      "delete_duplicate_files_permanently",
      {{"scanId", b.found.at("scanId")},
       {"candidates",
        {{{"path", third.at("path")}, {"expectedBytes", 4096}, {"expectedModifiedAtMs", third.at("modifiedAtMs")}}}},
       {"entryKeys", {third.at("entryKey")}}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  ASSERT_EQ(deleted.value.at("removedPaths").size(), 1u) << deleted.text;

  const Scan a_again = scan("a");
  EXPECT_TRUE(has(a_again, " cache_snapshot_found=1 ")) << a_again.finished;
  EXPECT_TRUE(has(a_again, " sample_cache_hits=2 ")) << a_again.finished;
  const Scan b_again = scan("b");
  EXPECT_TRUE(has(b_again, " sample_cache_hits=0 ")) << b_again.finished;
  EXPECT_TRUE(has(b_again, " sample_read_bytes=8192 ")) << b_again.finished;
}

// Whatever asks what runs asks the program's one view of it, which in a test holds only what the
// test started. A cleaner whose tool must be closed counts a process of the tool (known by the file
// it runs) only when the view holds it, and Quit closes only the view's run of a program: runs of
// the same files that the test did not start, as the user or another test program would, are
// neither counted nor closed.
TEST(ProgramServices, WhatRunsIsWhatTheProgramsViewSees) {
  using commands::testing::RunningProgram;
  using commands::testing::UnrelatedProgram;
  test_support::TempFolder home;
  const test_support::ScopedEnvironmentVariable home_variable("HOME", home.path().c_str());
  const test_support::ScopedEnvironmentVariable data_home("XDG_DATA_HOME", nullptr);
  const test_support::ScopedEnvironmentVariable config_home("XDG_CONFIG_HOME", nullptr);
  const test_support::ScopedEnvironmentVariable ollama_models("OLLAMA_MODELS", nullptr);
  home.write(".dropbox/info.json", R"({"personal":{"path":")" + (home.path() / "Dropbox").string() + R"("}})");
  home.write("Dropbox/.dropbox.cache/old/part", std::string(300, 'd'));
  home.write(".ollama/models/blobs/sha256-1", std::string(500, 'm'));
  home.write(".ollama/models/manifests/model", "{}");
  test_support::TempFolder programs;
  const auto program = [&](std::string_view name) {
    const auto path = programs.path() / name;
    std::filesystem::copy_file("/bin/sleep", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  const struct {
    std::string cleaner;
    std::filesystem::path tool;
    std::vector<std::string> running;
  } cleaners[] = {
      {"special.dropbox-cache", program("dropbox"), {"Dropbox.exe"}},
      {"special.ai-model-ollama", program("ollama"), {"Ollama", "ollama"}},
  };
  const auto quit_me = program("quit-me");
  std::string identity;

  auto options = program_options();
  const auto services = build_program_services(options);
  commands::testing::CommandHarness harness;
  register_program_commands(harness.registry(), *services);
  const auto quit = [&] {
    const auto answer = harness.call("monitoring_quit_application", {{"applicationId", identity}});
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.text;
  };

  std::vector<std::unique_ptr<UnrelatedProgram>> elsewhere;
  for (const auto& row : cleaners) elsewhere.push_back(std::make_unique<UnrelatedProgram>(row.tool));
  elsewhere.push_back(std::make_unique<UnrelatedProgram>(quit_me));
  for (const auto& unrelated : elsewhere) ASSERT_TRUE(unrelated->running());
  // The program the user sees in the memory view, as it runs elsewhere.
  identity = commands::testing::shown_identity_of(elsewhere.back()->pid());
  ASSERT_EQ(identity.size(), 64u);
  for (const auto& row : cleaners) {
    SCOPED_TRACE(row.cleaner + ", run elsewhere");
    const auto preview = services->special_cleaners.find(row.cleaner)->preview({.clock = platform::host::testing::ClockForTests{}.clock()});
    EXPECT_EQ(preview.status, ScanItemStatus::found);
    EXPECT_EQ(preview.running_processes, std::vector<std::string>{});
  }
  EXPECT_EQ(quit(), R"("unavailable")");

  std::vector<std::unique_ptr<RunningProgram>> own;
  for (const auto& row : cleaners) own.push_back(std::make_unique<RunningProgram>(row.tool));
  for (const auto& row : cleaners) {
    SCOPED_TRACE(row.cleaner + ", run by the test");
    const auto preview = services->special_cleaners.find(row.cleaner)->preview({.clock = platform::host::testing::ClockForTests{}.clock()});
    EXPECT_EQ(preview.status, ScanItemStatus::requires_close);
    EXPECT_EQ(preview.running_processes, row.running);
  }
  RunningProgram quit_me_run(quit_me);
  ASSERT_TRUE(quit_me_run.running());
  EXPECT_EQ(quit(), R"("requested")");
  EXPECT_TRUE(quit_me_run.wait_ended());
  for (const auto& unrelated : elsewhere) {
    EXPECT_TRUE(unrelated->running()) << "a run the test did not start was closed";
  }
}

// Under the Windows presentation the analysis and the large-file scan of a drive root read its
// volume's file layout from the machine; a folder below the root, a program presenting this host
// and a volume that refuses the layout query walk the folders instead, with the same answer.
TEST(ProgramServices, ADriveRootIsReadFromItsVolumesLayoutUnderTheWindowsPresentation) {
  platform::windows::api::standin::StandinTestMachine machine;
  test_support::TempFolder drive;
  drive.write("Users/ana/report.doc", std::string(250'000, 'r'));
  drive.write("Users/ana/notes.txt", std::string(1200, 'n'));
  drive.write("top.log", "log");
  // The large-file floor counts blocks on disk: these are all allocated.
  for (const auto& [relative, bytes] : {std::pair{"Media/film.mkv", 60 << 20}, std::pair{"backup.img", 51 << 20}}) {
    const auto file = drive.write(relative, "");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
    ::close(fd);
  }
  ASSERT_TRUE((*machine).map_drive("D:", drive.path()));
  const std::string root = std::filesystem::canonical(drive.path()).string();

  struct Program : RegisteredProgram {
    using RegisteredProgram::RegisteredProgram;
    // The answer without what differs between two scans of one tree.
    nlohmann::json analyse(const std::string& path) {
      const auto answer =
          harness.call("analyze_path", {{"path", path}, {"refresh", true}, {"excludedPaths", nlohmann::json::array()}});
      EXPECT_TRUE(answer.ok) << answer.text;
      nlohmann::json kept = {{"totalBytes", answer.value.at("totalBytes")},
                             {"skippedCount", answer.value.at("skippedCount")},
                             {"childCount", answer.value.at("childCount")},
                             {"fileCount", answer.value.at("fileCount")}};
      for (const auto& entry : answer.value.at("entries")) {
        kept["entries"].push_back({entry.at("name"), entry.at("bytes"), entry.at("fileCount")});
      }
      return kept;
    }
    nlohmann::json large_files(const std::string& path) {
      const auto answer = harness.call("find_large_files", {{"roots", {path}},
                                                            {"minimumBytes", 0},
                                                            {"scanMode", "complete"},
                                                            {"excludedPaths", nlohmann::json::array()}});
      EXPECT_TRUE(answer.ok) << answer.text;
      nlohmann::json paths = nlohmann::json::array();
      for (const auto& entry : answer.value.at("entries")) paths.push_back(entry.at("path"));
      return paths;
    }
  };
  Program windows(program_options([&](ProgramOptions& options) {
    options.windows_presented = true;
    options.windows = (*machine).api();
  }));
  Program host(program_options([&](ProgramOptions& options) { options.windows = (*machine).api(); }));

  test_support::LogCapture log;
  const auto walked = host.analyse(root);
  const auto walked_files = host.large_files(root);
  EXPECT_EQ(walked_files.size(), 2u) << walked_files;
  EXPECT_TRUE(log.events("windows_file_layout_analysis_finished").empty());
  EXPECT_TRUE(log.events("windows_file_layout_scan_finished").empty());

  EXPECT_EQ(windows.analyse(root), walked);
  EXPECT_EQ(log.events("windows_file_layout_analysis_finished").size(), 1u);
  EXPECT_EQ(log.events("analysis_fast_scan_finished").size(), 1u);
  EXPECT_EQ(windows.large_files(root), walked_files);
  EXPECT_EQ(log.events("windows_file_layout_scan_finished").size(), 1u);
  windows.analyse(root + "/Users");
  EXPECT_EQ(log.events("windows_file_layout_analysis_finished").size(), 1u);

  ASSERT_TRUE((*machine).extensions().volumes().set_fault("D:", "queryFileLayout", 1));
  EXPECT_EQ(windows.analyse(root), walked);
  const auto fallback = log.events("windows_file_layout_analysis_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(fallback[0].starts_with(
      "windows_file_layout_analysis_fallback reason=query_file_layout error=query_file_layout:1 elapsed_ms="))
      << fallback[0];
  EXPECT_EQ(windows.large_files(root), walked_files);
  EXPECT_EQ(log.events("windows_file_layout_scan_fallback").size(), 1u);
  EXPECT_EQ(log.events("windows_file_layout_analysis_finished").size(), 1u);

  // The drive and its folders are named as the machine names them, however they were asked for,
  // and a folder the page was given is opened by its key with that name beside it.
  const auto drive_root = windows.harness.call(
      "analyze_path", {{"path", "d:"}, {"refresh", false}, {"excludedPaths", nlohmann::json::array()}});
  ASSERT_TRUE(drive_root.ok) << drive_root.text;
  EXPECT_EQ(drive_root.value.at("root"), "D:\\");
  EXPECT_EQ(drive_root.value.at("rootKey"), root);
  const auto users =
      std::ranges::find(drive_root.value.at("entries"), "Users", [](const auto& e) { return e.at("name"); });
  ASSERT_NE(users, drive_root.value.at("entries").end());
  EXPECT_EQ(users->at("path"), "D:\\Users");
  const auto opened = windows.harness.call("analyze_path", {{"path", "D:\\Users"},
                                                            {"pathKey", users->at("entryKey")},
                                                            {"refresh", false},
                                                            {"excludedPaths", nlohmann::json::array()}});
  ASSERT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(opened.value.at("root"), "D:\\Users");
  EXPECT_EQ(opened.value.at("entries").at(0).at("path"), "D:\\Users\\ana");
  // The host's own text beside the key is not what the page was shown.
  EXPECT_FALSE(windows.harness
                   .call("analyze_path", {{"path", root + "/Users"},
                                          {"pathKey", users->at("entryKey")},
                                          {"refresh", false},
                                          {"excludedPaths", nlohmann::json::array()}})
                   .ok);
  // A program presenting this host names its folders as the host does.
  const auto own = host.harness.call("analyze_path",
                                     {{"path", root}, {"refresh", false}, {"excludedPaths", nlohmann::json::array()}});
  ASSERT_TRUE(own.ok) << own.text;
  EXPECT_EQ(own.value.at("root"), root);
}

using test_support::run_git;

// A repository and a copy of it in the home folder the program was given, and an installer saved
// twice: the duplicate scan of the home compares neither repository's ".git" (each counted once
// among the skipped, and listed with why) nor the program files a broad root holds, and deleting
// every copy it offers leaves both repositories whole.
TEST(ProgramServices, TheDuplicateScanOfTheHomeLeavesRepositoriesAndProgramFilesOut) {
  test_support::TempFolder tree;
  const auto home = std::filesystem::canonical(tree.path()) / "home" / "ana";
  const auto original = home / "Projects" / "C";
  const auto twin = home / "Projects" / "D";
  tree.write("home/ana/Projects/C/README", std::string(3000, 'r'));
  tree.write("home/ana/Projects/C/src/main.c", std::string(5000, 'm'));
  ASSERT_EQ(run_git(original, {"init", "-q"}), 0);
  ASSERT_EQ(run_git(original, {"add", "."}), 0);
  ASSERT_EQ(run_git(original, {"commit", "-q", "-m", "first"}), 0);
  ASSERT_EQ(run_git(original, {"gc", "-q"}), 0);
  std::filesystem::copy(original, twin, std::filesystem::copy_options::recursive);
  std::vector<std::string> packs;
  for (const auto& entry : std::filesystem::directory_iterator(twin / ".git/objects/pack")) {
    if (entry.path().extension() == ".pack") packs.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(packs.size(), 1u);
  tree.write("home/ana/Downloads/setup.bin", std::string(7000, 'b'));
  tree.write("home/ana/Desktop/setup.bin", std::string(7000, 'b'));

  RegisteredProgram program(program_options([&](ProgramOptions& options) { options.home = home.string(); }));
  auto& harness = program.harness;

  test_support::LogCapture log;
  const auto found =
      harness.call("find_duplicate_files", {{"locations", {{{"path", home.string()}, {"mode", "cleanable"}}}},
                                            {"minimumBytes", 0},
                                            {"excludedPaths", nlohmann::json::array()}});
  ASSERT_TRUE(found.ok) << found.text;
  std::vector<std::vector<std::string>> groups;
  for (const auto& group : found.value.at("groups")) {
    std::vector<std::string> paths;
    for (const auto& entry : group.at("entries")) paths.push_back(entry.at("path").get<std::string>());
    groups.push_back(paths);
  }
  std::ranges::sort(groups);
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{(original / "README").string(), (twin / "README").string()},
                                                           {(original / "src").string(), (twin / "src").string()}}));
  EXPECT_EQ(found.value.at("skippedCount"), 4);
  const auto skipped = harness.call("get_duplicate_file_skipped_entries", {{"scanId", found.value.at("scanId")}});
  ASSERT_TRUE(skipped.ok) << skipped.text;
  std::vector<std::pair<std::string, std::string>> reasons;
  for (const auto& entry : skipped.value.at("entries")) {
    reasons.emplace_back(entry.at("path").get<std::string>(), entry.at("reason").get<std::string>());
  }
  EXPECT_EQ(reasons,
            (std::vector<std::pair<std::string, std::string>>{{(home / "Desktop/setup.bin").string(), "skippedName"},
                                                              {(home / "Downloads/setup.bin").string(), "skippedName"},
                                                              {(original / ".git").string(), "hiddenFolder"},
                                                              {(twin / ".git").string(), "hiddenFolder"}}));
  const auto finished = log.events("duplicate_scan_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find(" skipped_count=4 "), std::string::npos) << finished[0];
  const auto walked = log.events("duplicate_candidate_enumeration_fallback");
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_TRUE(walked[0].ends_with(" reason=unsupported")) << walked[0];

  // Every copy offered beside the first of its group, as the page sends them.
  nlohmann::json candidates = nlohmann::json::array();
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& group : found.value.at("groups")) {
    for (std::size_t i = 1; i < group.at("entries").size(); ++i) {
      const auto& entry = group.at("entries")[i];
      candidates.push_back({{"path", entry.at("path")},
                            {"expectedBytes", entry.at("bytes")},
                            {"expectedModifiedAtMs", entry.at("modifiedAtMs")}});
      keys.push_back(entry.at("entryKey"));
    }
  }
  const auto deleted =
      harness.call("delete_duplicate_files_permanently",
                   {{"scanId", found.value.at("scanId")}, {"candidates", candidates}, {"entryKeys", keys}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_FALSE(std::filesystem::exists(twin / "README"));
  EXPECT_FALSE(std::filesystem::exists(twin / "src"));
  for (const auto& repository : {original, twin}) {
    EXPECT_TRUE(std::filesystem::exists(repository / ".git/objects/pack" / packs[0])) << repository;
    EXPECT_EQ(run_git(repository, {"fsck", "--no-progress"}), 0) << repository;
  }
  EXPECT_TRUE(std::filesystem::exists(home / "Downloads/setup.bin"));
  EXPECT_TRUE(std::filesystem::exists(home / "Desktop/setup.bin"));
}

// The user's own folders are never copies: a home whose Desktop holds only an album that is also in
// Pictures and in a backup folder shows the album's three copies, not "Desktop" beside the backup
// folder; a folder "user-dirs.dirs" names under another name is kept the same way, its file offered
// beside its twin's. A copy that cannot be deleted says why in the answer, in History and in the log.
TEST(ProgramServices, TheDuplicateScanOffersTheCopiesInsideTheUsersFoldersNotTheFolders) {
  test_support::TempFolder tree;
  const auto home = std::filesystem::canonical(tree.path()) / "home" / "ana";
  tree.write("home/ana/.config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  for (const char* album : {"Desktop/trip", "Pictures/trip", "Pictures/backup/trip"}) {
    tree.write(std::string("home/ana/") + album + "/beach.jpg", std::string(6000, 'b'));
    tree.write(std::string("home/ana/") + album + "/hills.jpg", std::string(7000, 'h'));
  }
  tree.write("home/ana/Papers/report.pdf", std::string(5000, 'r'));
  tree.write("home/ana/Old papers/report.pdf", std::string(5000, 'r'));

  test_support::TempFolder folders;
  RegisteredProgram program(program_options([&](ProgramOptions& options) {
    options.home = home.string();
    options.storage = core::shared::storage_paths::storage_paths_below(folders.path());
  }));
  auto& harness = program.harness;
  const auto found =
      harness.call("find_duplicate_files", {{"locations", {{{"path", home.string()}, {"mode", "cleanable"}}}},
                                            {"minimumBytes", 0},
                                            {"excludedPaths", nlohmann::json::array()}});
  ASSERT_TRUE(found.ok) << found.text;
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& group : found.value.at("groups")) {
    std::vector<std::string> paths;
    for (const auto& entry : group.at("entries")) paths.push_back(entry.at("path").get<std::string>());
    groups.emplace_back(group.at("kind").get<std::string>(), paths);
  }
  std::ranges::sort(groups);
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                        {"directory",
                         {(home / "Desktop/trip").string(), (home / "Pictures/backup/trip").string(),
                          (home / "Pictures/trip").string()}},
                        {"file", {(home / "Old papers/report.pdf").string(), (home / "Papers/report.pdf").string()}}}))
      << found.text;

  // The backup's album changes after the scan: its deletion fails and says why; the Desktop's goes.
  const auto album = std::ranges::find_if(found.value.at("groups"), [](const auto& g) { return g.at("kind") == "directory"; });
  ASSERT_NE(album, found.value.at("groups").end());
  tree.write("home/ana/Pictures/backup/trip/new.jpg", std::string(100, 'n'));
  nlohmann::json candidates = nlohmann::json::array();
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& entry : album->at("entries")) {
    if (entry.at("path") == (home / "Pictures/trip").string()) continue;
    candidates.push_back({{"path", entry.at("path")},
                          {"expectedBytes", entry.at("bytes")},
                          {"expectedModifiedAtMs", entry.at("modifiedAtMs")}});
    keys.push_back(entry.at("entryKey"));
  }
  test_support::LogCapture log;
  const auto deleted = harness.call("delete_duplicate_files_permanently",
                                    {{"scanId", found.value.at("scanId")}, {"candidates", candidates}, {"entryKeys", keys}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  const std::string changed = "the directory changed after scanning";
  EXPECT_EQ(deleted.value.at("removedPaths"), nlohmann::json::array({(home / "Desktop/trip").string()}));
  ASSERT_EQ(deleted.value.at("failed").size(), 1u) << deleted.text;
  EXPECT_EQ(deleted.value.at("failed")[0].at("path"), (home / "Pictures/backup/trip").string());
  EXPECT_EQ(deleted.value.at("failed")[0].at("message"), changed);
  EXPECT_TRUE(std::filesystem::exists(home / "Desktop"));
  EXPECT_TRUE(std::filesystem::exists(home / "Pictures/trip/beach.jpg"));
  const auto lines = log.events("duplicate_permanent_delete_item_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(changed), std::string::npos) << lines[0];

  const auto history = harness.call("list_history", nlohmann::json::object());
  ASSERT_TRUE(history.ok) << history.text;
  const std::string text = history.value.dump();
  const auto failed_item = nlohmann::json({{"path", (home / "Pictures/backup/trip").string()},
                                           {"status", "failed"},
                                           {"reason", changed}})
                               .dump();
  EXPECT_NE(text.find(failed_item), std::string::npos) << text;
}

// Under the Windows presentation the system drive's folder is a broad root: its program files are
// left out, as they are not in a folder below it, nor in the same folder scanned as this host's.
// Under the Windows presentation a folder left out of a large-file scan is typed as the root is,
// as the machine names it, and need not exist yet; this host's program refuses such a text as the
// relative path it is there.
TEST(ProgramServices, AFolderLeftOutOfALargeFileScanIsTypedAsTheWindowsMachineNamesIt) {
  platform::windows::api::standin::StandinTestMachine machine;
  test_support::TempFolder drive;
  for (const auto* relative : {"keep.img", "Excl/skip.img"}) {
    const auto file = drive.write(relative, "");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 51 << 20), 0);
    ::close(fd);
  }
  ASSERT_TRUE((*machine).map_drive("D:", drive.path()));
  const std::string root = std::filesystem::canonical(drive.path()).string();
  const auto find = [](RegisteredProgram& program, const std::string& root, const nlohmann::json& excluded) {
    return program.harness.call("find_large_files",
                                {{"roots", {root}}, {"minimumBytes", 0}, {"scanMode", "complete"}, {"excludedPaths", excluded}});
  };
  RegisteredProgram windows(program_options([&](ProgramOptions& options) {
    options.windows_presented = true;
    options.windows = (*machine).api();
  }));
  for (const auto& excluded : {nlohmann::json{"D:\\Excl"}, nlohmann::json{"d:\\excl", "D:\\Not there yet"}}) {
    const auto answer = find(windows, "D:\\", excluded);
    ASSERT_TRUE(answer.ok) << excluded << " " << answer.text;
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& entry : answer.value.at("entries")) paths.push_back(entry.at("path"));
    EXPECT_EQ(paths, nlohmann::json::array({root + "/keep.img"})) << excluded;
  }
  RegisteredProgram host(program_options([&](ProgramOptions& options) { options.windows = (*machine).api(); }));
  const auto refused = find(host, root, {"D:\\Excl"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.value("code", ""), "invalidInput") << refused.text;
}

// Under the Windows presentation the privacy scan asks the machine the view presents what runs,
// as the uninstall view does: the editor the machine's process list shows holds its history back,
// and one this host runs under the same name is not the machine's.
TEST(ProgramServices, ThePrivacyScanReadsWhatRunsOnTheWindowsMachine) {
  platform::windows::api::standin::StandinTestMachine machine("privacy_machine.json");
  test_support::TempFolder programs;
  const auto host_editor = programs.path() / "Code.exe";
  std::filesystem::copy_file("/bin/sleep", host_editor);
  commands::testing::RunningProgram beside(host_editor);
  ASSERT_TRUE(beside.running());
  const auto listing = [&](std::string_view processes) {
    const std::string script = "#!/bin/sh\nprintf '%s\\r\\n' " + std::string(processes) + "\n";
    ASSERT_TRUE((*machine).install_tool_script("C:\\Windows\\System32\\tasklist.exe", script));
  };
  RegisteredProgram windows(program_options([&](ProgramOptions& options) {
    options.windows_presented = true;
    options.windows = (*machine).api();
  }));
  const auto editor_history = [&]() -> nlohmann::json {
    const auto scanned = windows.harness.call("scan_privacy", {{"request", {{"timeRange", "allTime"}}}});
    EXPECT_TRUE(scanned.ok) << scanned.text;
    if (!scanned.ok) return nullptr;
    for (const auto& item : scanned.value.at("items")) {
      if (item.value("sourceId", "") == "vscode" && item.value("kind", "") == "editorLocalHistory") return item;
    }
    ADD_FAILURE() << "no editor history in " << scanned.text;
    return nullptr;
  };
  const struct {
    std::string_view processes;
    std::string_view capability;
  } cases[] = {
      {R"('"System","4"' '"Code.exe","4120"')", "applicationRunning"},
      {R"('"System","4"')", "ready"},
  };
  for (const auto& c : cases) {
    listing(c.processes);
    const auto item = editor_history();
    ASSERT_FALSE(item.is_null());
    EXPECT_EQ(item.at("capability"), c.capability) << c.processes << " " << item;
  }
}

// Under the Windows presentation the location menus offer the machine's drives, each with the
// space of the folder that holds it, and nothing of this host's mounts; the large-file finder and
// the folder browser start in the machine's user's home.
TEST(ProgramServices, TheLocationMenusOfferTheWindowsMachinesDrivesAndItsUsersHome) {
  platform::windows::api::standin::StandinTestMachine machine;
  test_support::TempFolder drive;
  ASSERT_TRUE((*machine).map_drive("D:", drive.path()));
  RegisteredProgram windows(program_options([&](ProgramOptions& options) {
    options.windows_presented = true;
    options.windows = (*machine).api();
  }));
  const auto listed = windows.harness.call("list_disks", nlohmann::json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  nlohmann::json shown = nlohmann::json::array();
  for (const auto& disk : listed.value) shown.push_back({disk.at("name"), disk.at("mountPoint")});
  EXPECT_EQ(shown, nlohmann::json::parse(R"([["C:", "C:\\"], ["D:", "D:\\"]])")) << listed.text;
  struct statvfs info {};
  ASSERT_EQ(::statvfs(drive.path().c_str(), &info), 0);
  EXPECT_EQ(listed.value.at(1).at("totalBytes"), static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize);
  for (const auto& disk : listed.value) {
    EXPECT_EQ(disk.at("usedBytes").get<std::uint64_t>() + disk.at("availableBytes").get<std::uint64_t>(),
              disk.at("totalBytes").get<std::uint64_t>())
        << disk;
  }
  const auto system = windows.harness.call("get_system_disk", nlohmann::json::object());
  ASSERT_TRUE(system.ok) << system.text;
  EXPECT_EQ(system.value.at("mountPoint"), "C:\\");

  const auto defaults = windows.harness.call("get_large_file_default_locations", nlohmann::json::object());
  ASSERT_TRUE(defaults.ok) << defaults.text;
  EXPECT_EQ(defaults.value.at("roots"), nlohmann::json::array({"C:\\Users\\standin"}));
  const auto home = (*machine).to_host_existing("C:\\Users\\standin");
  ASSERT_TRUE(home);
  const auto browsed = windows.harness.call("list_folders", {{"path", "~"}});
  ASSERT_TRUE(browsed.ok) << browsed.text;
  EXPECT_EQ(browsed.value.at("path"), home->string());

  // The deep cleanup's volume choice offers the same drives, and takes one as the listing names it.
  const auto scanned = windows.harness.call(
      "scan_cleanup_candidates",
      {{"scanScope", {{"mode", "selectedVolumes"}, {"volumeMountPoints", {"D:\\"}}}}, {"excludedPaths", nlohmann::json::array()}});
  EXPECT_TRUE(scanned.ok) << scanned.text;
}

TEST(ProgramServices, TheSystemDrivesFolderIsABroadRootUnderTheWindowsPresentation) {
  platform::windows::api::standin::StandinTestMachine machine;
  test_support::TempFolder drive;
  drive.write("Data/a/x.dll", std::string(4000, 'd'));
  drive.write("Data/b/x.dll", std::string(4000, 'd'));
  drive.write("Data/a/notes.txt", "the folders differ");
  ASSERT_TRUE((*machine).map_drive("C:", drive.path()));
  struct Program : RegisteredProgram {
    using RegisteredProgram::RegisteredProgram;
    // The number of groups and of skipped items.
    std::pair<std::size_t, std::uint64_t> scan(const std::string& path) {
      const auto answer =
          harness.call("find_duplicate_files", {{"locations", {{{"path", path}, {"mode", "cleanable"}}}},
                                                {"minimumBytes", 0},
                                                {"excludedPaths", nlohmann::json::array()}});
      EXPECT_TRUE(answer.ok) << answer.text;
      if (!answer.ok) return {};
      return {answer.value.at("groups").size(), answer.value.at("skippedCount").get<std::uint64_t>()};
    }
  };
  Program windows(program_options([&](ProgramOptions& options) {
    options.windows_presented = true;
    options.windows = (*machine).api();
  }));
  Program host(program_options([&](ProgramOptions& options) { options.windows = (*machine).api(); }));
  const std::string folder = std::filesystem::canonical(drive.path()).string();
  EXPECT_EQ(windows.scan("C:\\"), (std::pair<std::size_t, std::uint64_t>{0, 2}));
  EXPECT_EQ(windows.scan("C:\\Data"), (std::pair<std::size_t, std::uint64_t>{1, 0}));
  EXPECT_EQ(host.scan(folder), (std::pair<std::size_t, std::uint64_t>{1, 0}));
}

// Under the Windows presentation the presented profile's folders are the user's own: an album on
// its Desktop, in its Pictures and in a backup folder there is one group of the album's three
// copies, not "Desktop" beside the backup folder.
TEST(ProgramServices, ThePresentedProfilesFoldersAreNeverOfferedAsCopies) {
  platform::windows::api::standin::StandinTestMachine machine;
  test_support::TempFolder drive;
  for (const char* album :
       {"Users/standin/Desktop/trip", "Users/standin/Pictures/trip", "Users/standin/Pictures/backup/trip"}) {
    drive.write(std::string(album) + "/beach.jpg", std::string(6000, 'b'));
    drive.write(std::string(album) + "/hills.jpg", std::string(7000, 'h'));
  }
  ASSERT_TRUE((*machine).map_drive("C:", drive.path()));
  RegisteredProgram windows(program_options([&](ProgramOptions& options) {
    options.windows_presented = true;
    options.windows = (*machine).api();
  }));
  const auto answer = windows.harness.call(
      "find_duplicate_files", {{"locations", {{{"path", "C:\\Users\\standin"}, {"mode", "cleanable"}}}},
                               {"minimumBytes", 0},
                               {"excludedPaths", nlohmann::json::array()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  ASSERT_EQ(answer.value.at("groups").size(), 1u) << answer.text;
  const auto& album = answer.value.at("groups")[0];
  EXPECT_EQ(album.at("kind"), "directory");
  std::vector<std::string> names;
  for (const auto& entry : album.at("entries")) names.push_back(entry.at("parentPath").get<std::string>());
  EXPECT_EQ(names.size(), 3u) << answer.text;
  for (const auto& parent : names) EXPECT_TRUE(parent.ends_with("Desktop") || parent.ends_with("Pictures") ||
                                               parent.ends_with("backup")) << parent;
}

}  // namespace
}  // namespace quillmere::app::run
