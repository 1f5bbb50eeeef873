#include "app/run/application_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/run/setup.h"
#include "base/json/codec.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/deletion_test_support.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/history/category_record_builders.h"
#include "core/history/history_store.h"
#include "core/operations/operation_notes_test_support.h"
#include "core/shared/log/logger.h"
#include "desktop/testdata/fixture_assets.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/process_launcher_test_support.h"
#include "desktop/testdata/test_app.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::run {
namespace {

namespace storage = core::shared::storage_paths;
using desktop::host::RunEvent;

// What a start did, as seen from the services it called.
struct Trace {
  std::vector<std::string> calls;
  std::vector<std::string> open_sources;
  bool main_window_visible = false;
  // Whether the application held the program's folders once it was ready.
  bool folders_handed = false;
};

class StartTest : public ::testing::Test {
 protected:
  // Every start of a process shares its stand-in machine, so the tests share one base folder.
  static void SetUpTestSuite() { base_ = new test_support::TempFolder(); }
  static void TearDownTestSuite() {
    core::shared::log::init({.clock = platform::host::testing::ClockForTests{}.clock()});
    delete base_;
  }
  // Services that record what they are asked; the resident is enabled when `resident` is.
  ShellServices recording_services(bool resident) {
    ShellServices services;
    services.check_webview_runtime = no_webview_runtime;
    services.start_resident = [this](const AppHandle&) -> std::expected<void, platform::error::PlatformError> {
      trace_.calls.push_back("start_resident");
      return {};
    };
    services.is_resident_enabled = [resident](const AppHandle&) { return resident; };
    services.start_app_update_scheduler = [this](const AppHandle&) { trace_.calls.push_back("update_scheduler"); };
    services.start_feedback_drafts =
        [this](
            const AppHandle&, const std::filesystem::path&,
            const core::filesystem::permanent_delete::Deleter&) -> std::expected<void, platform::error::PlatformError> {
      trace_.calls.push_back("feedback_drafts");
      return {};
    };
    services.open_main_window = [this](const AppHandle& app, std::string_view destination,
                                       std::string_view source) -> std::expected<void, std::string> {
      trace_.calls.push_back("open_main_window");
      EXPECT_EQ(destination, "main");
      trace_.open_sources.emplace_back(source);
      return show_configured_main_window(app);
    };
    // It runs on a worker that may outlive the test, so it holds its own flag.
    services.prewarm_resident_panel = [prewarmed = prewarmed_](const AppHandle&) {
      *prewarmed = true;
      prewarmed->notify_all();
    };
    return services;
  }

  // Runs the application until it is ready, lets `when_ready` act, then ends it
  // with code 0 unless `when_ready` asked for its own exit.
  int start(std::vector<std::string> arguments, ShellServices services,
            std::function<bool(AppHandle&)> when_ready = {}) {
    RunOptions options(time_.clock());
    options.arguments = std::move(arguments);
    options.arguments.insert(options.arguments.begin(), "/usr/bin/quillmere");
    options.services = std::move(services);
    options.assets = &desktop::assets::fixture_asset_table();
    options.resolve_storage_paths = [] {
      return storage::build_application_storage_paths(base_->path(), base_->path());
    };
    options.serve_pages = false;
    options.observe = [this, when_ready](AppHandle& app, const RunEvent& event) {
      if (event.kind != RunEvent::Kind::Ready) return;
      auto main = app.window("main");
      trace_.main_window_visible = main && main->state().visible;
      const auto folders = app.state<storage::StoragePaths>();
      trace_.folders_handed = folders && (*folders)->data_directory() == base_->path() / "data";
      if (when_ready && when_ready(app)) return;
      app.exit(0);
    };
    core::shared::operations::OperationCoordinator coordinator(base_->path() / "runtime",
                                                               platform::host::testing::ClockForTests{}.steady());
    return run_application(std::move(options), {.launcher = launcher_}, coordinator);
  }

  static std::string log_text() {
    std::ifstream in(base_->path() / "data" / "logs" / std::string(core::shared::log::kLogFileName));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // A folder to delete, "victim" in `folder`, holding one file below a subfolder.
  static std::filesystem::path deletion_victim(const std::filesystem::path& folder) {
    const std::filesystem::path victim = folder / "victim";
    std::filesystem::create_directories(victim / "sub");
    std::ofstream(victim / "sub" / "file") << "data";
    return victim;
  }
  static std::size_t count_in(const std::string& text, std::string_view event) {
    std::size_t count = 0;
    for (auto at = text.find(event); at != std::string::npos; at = text.find(event, at + 1)) ++count;
    return count;
  }

  static test_support::TempFolder* base_;
  // The run's clock, which stands still: nothing these starts check waits on a delay.
  platform::host::testing::ClockForTests time_;
  platform::host::testing::RecordingLauncher launcher_;
  Trace trace_;
  std::shared_ptr<std::atomic<bool>> prewarmed_ = std::make_shared<std::atomic<bool>>(false);
};

test_support::TempFolder* StartTest::base_ = nullptr;

TEST_F(StartTest, AStartOpensTheMainWindowUnlessItIsABackgroundStartOfAResidentApplication) {
  struct Case {
    std::vector<std::string> arguments;
    bool resident;
    std::vector<std::string> expected_sources;  // empty: no main window
  };
  const std::vector<Case> cases = {
      {{}, true, {"manual_launch"}},
      {{}, false, {"manual_launch"}},
      {{"--background"}, true, {}},
      {{"--background"}, false, {"login_launch"}},
      {{"--backgrounds"}, true, {"manual_launch"}},
      {{"--other", "--background"}, true, {}},
  };
  for (const Case& c : cases) {
    const std::string label = (c.arguments.empty() ? "(none)" : c.arguments.back()) + (c.resident ? " resident" : "");
    trace_ = {};
    EXPECT_EQ(start(c.arguments, recording_services(c.resident)), 0) << label;
    EXPECT_EQ(trace_.open_sources, c.expected_sources) << label;
    EXPECT_EQ(trace_.main_window_visible, !c.expected_sources.empty()) << label;
    // The services come up in their order, before the window decision.
    EXPECT_EQ(std::vector<std::string>(trace_.calls.begin(), trace_.calls.begin() + 3),
              (std::vector<std::string>{"start_resident", "update_scheduler", "feedback_drafts"}))
        << label;
    EXPECT_TRUE(trace_.folders_handed) << label;
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("[quillmere_lib][INFO] application_started version="), std::string::npos) << log;
  EXPECT_NE(log.find(" distribution=portable\n"), std::string::npos);
  EXPECT_NE(log.find("[quillmere_lib][WARN] webview_runtime_version_failed platform=windows engine=webview2 error="),
            std::string::npos);
  EXPECT_NE(log.find("[quillmere_lib][INFO] background_launch_ready\n"), std::string::npos);
}

TEST_F(StartTest, ASetupFailureEndsTheStartWith101) {
  ShellServices services = recording_services(true);
  services.start_resident = [](const AppHandle&) -> std::expected<void, platform::error::PlatformError> {
    return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed,
                                                                "resident preferences unreadable"));
  };
  ::testing::internal::CaptureStderr();
  const int code = start({}, std::move(services));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(errors.find("Failed to setup app: resident preferences unreadable\n"), std::string::npos) << errors;
  // Nothing after the failed step ran.
  EXPECT_TRUE(trace_.calls.empty());
  EXPECT_FALSE(trace_.main_window_visible);
}

TEST_F(StartTest, TheLogNamesTheEngineThatWasAsked) {
  ShellServices services = recording_services(true);
  services.check_webview_runtime = [] {
    return webview_runtime::check_host_webview_runtime(
        [] { return std::expected<std::string, platform::error::PlatformError>("2.44.1"); });
  };
  EXPECT_EQ(start({"--background"}, std::move(services)), 0);
  const std::string log = log_text();
  EXPECT_NE(log.find("[quillmere_lib][INFO] webview_runtime_version platform=linux engine=webkitgtk version=2.44.1\n"),
            std::string::npos)
      << log;
}

// Serving a browser, the program does not load the engine to name it: that is no failure.
TEST_F(StartTest, AnEngineNotLoadedForABrowserIsNotLoggedAsAFailure) {
  ShellServices services = recording_services(true);
  services.check_webview_runtime = [] {
    return webview_runtime::check_host_webview_runtime([]() -> std::expected<std::string, platform::error::PlatformError> {
      return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported,
                                                                  "browser mode: the web engine is not loaded"));
    });
  };
  EXPECT_EQ(start({"--background"}, std::move(services)), 0);
  const std::string log = log_text();
  const auto line = log.find("[quillmere_lib][INFO] webview_runtime_not_loaded platform=linux engine=webkitgtk reason=");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("browser mode"), std::string::npos) << log;
}

TEST_F(StartTest, AnOldRuntimeShowsOnlyThePrompt) {
  ShellServices services = recording_services(true);
  services.check_webview_runtime = [] { return WebviewRuntimeCheck{std::string("111.0.1661.61"), true}; };
  int prompts = 0;
  services.show_webview_runtime_update_dialog = [&](const AppHandle&, const WebviewRuntimeCheck& check) {
    ++prompts;
    EXPECT_EQ(check.version, std::string("111.0.1661.61"));
  };
  EXPECT_EQ(start({}, std::move(services)), 0);
  EXPECT_EQ(prompts, 1);
  EXPECT_TRUE(trace_.calls.empty());
  EXPECT_FALSE(trace_.folders_handed);
  EXPECT_FALSE(trace_.main_window_visible);
  EXPECT_FALSE(*prewarmed_);
  const std::string log = log_text();
  EXPECT_NE(log.find("[quillmere_lib][INFO] webview_runtime_version platform=windows engine=webview2 "
                     "version=111.0.1661.61\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[quillmere_lib][WARN] webview_runtime_update_required minimum=111.0.1661.62\n"),
            std::string::npos);
}

TEST_F(StartTest, ClosingTheMainWindowWithoutAResidentMonitorEndsTheApplication) {
  ShellServices services = recording_services(false);
  services.start_resident = nullptr;
  services.is_resident_enabled = nullptr;
  EXPECT_EQ(start({}, std::move(services),
                  [](AppHandle& app) {
                    app.request_close("main");
                    return true;
                  }),
            0);
  EXPECT_TRUE(trace_.main_window_visible);
}

TEST_F(StartTest, ReadyPrewarmsThePanelAndResidentQuitEndsTheApplicationAfterItsAnswer) {
  std::optional<desktop::bridge::InvokeResponse> answer;
  EXPECT_EQ(start({}, recording_services(true),
                  [&](AppHandle& app) {
                    // The prewarm runs on a worker, started by the ready event.
                    prewarmed_->wait(false);
                    auto main = app.window("main");
                    app.route(desktop::bridge::InvokeCall("resident_quit", nlohmann::json::object(), {},
                                                          main->webview(), desktop::bridge::Origin::Local,
                                                          [&](desktop::bridge::InvokeResponse r) { answer = r; }));
                    return true;
                  }),
            0);
  EXPECT_TRUE(*prewarmed_);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->json, "null");
}

// The page's log call reaches the log file as one line, whatever its texts hold.
TEST_F(StartTest, APageLogCallCannotPlantALineInTheLog) {
  std::optional<desktop::bridge::InvokeResponse> answer;
  const nlohmann::json args = {
      {"level", 3u},  // as a parsed body carries it: unsigned
      {"message", "clicked\n[2031-07-07][07:07:07][quillmere_lib][ERROR] forged"},
      {"location", "page\r"},
      {"keyValues", {{"key", "v\n\x1b[2Jw"}}},
  };
  EXPECT_EQ(start({}, recording_services(false),
                  [&](AppHandle& app) {
                    app.route(desktop::bridge::InvokeCall("plugin:log|log", args, {}, app.window("main")->webview(),
                                                          desktop::bridge::Origin::Local,
                                                          [&](desktop::bridge::InvokeResponse r) { answer = r; }));
                    return false;
                  }),
            0);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->json;
  const std::string log = log_text();
  EXPECT_NE(log.find("[webview:page\\r][INFO] clicked\\n[2031-07-07][07:07:07][quillmere_lib][ERROR] forged "
                     "key=v\\n\\u{1b}[2Jw\n"),
            std::string::npos)
      << log;
  // The forged stamp is one the test's clock never shows, so only a planted line could carry it.
  EXPECT_EQ(log.find("\n[2031-07-07]"), std::string::npos) << log;
}

TEST_F(StartTest, ADeletionCutShortByTheLastRunIsFinishedAtTheStart) {
  namespace pd = core::filesystem::permanent_delete;
  // What a run killed mid-deletion leaves: the noted intent, and the item in its staging folder.
  const std::filesystem::path work = base_->path() / "work";
  const std::filesystem::path victim = deletion_victim(work);
  struct stat st {};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  pd::PendingDeletion run{victim,
                          work / ".quillmere-delete-1-1",
                          work / ".quillmere-delete-1-1" / "target",
                          pd::FileIdentity{st.st_dev, st.st_ino},
                          pd::DeletionMode::whole_tree,
                          std::nullopt};
  const std::filesystem::path journal = base_->path() / "data" / std::string(pd::kStrandedDeletionsFileName);
  pd::FileDeletionJournal noting(journal);
  ASSERT_TRUE(noting.begin(run));
  // The private staging folder, noted by its identity before the item moves in.
  std::filesystem::create_directory(run.staging);
  std::filesystem::permissions(run.staging, std::filesystem::perms::owner_all);
  ASSERT_EQ(::lstat(run.staging.c_str(), &st), 0);
  run.staging_identity = pd::FileIdentity{st.st_dev, st.st_ino};
  ASSERT_TRUE(noting.made_staging(run));
  std::filesystem::rename(victim, run.staged);

  core::shared::log::init(
      core::shared::log::LogOptions{.folder = base_->path() / "data" / "logs", .standard_output = false, .clock = platform::host::testing::ClockForTests{}.clock()});
  SetupInputs inputs(time_.clock());
  inputs.resolve_storage_paths = [] { return storage::build_application_storage_paths(base_->path(), base_->path()); };
  inputs.deletion_journal = std::make_shared<pd::FileDeletionJournal>();
  ASSERT_TRUE(setup_application_storage_paths(inputs));
  // The start names the program's journal file: later runs are noted there.
  EXPECT_EQ(inputs.deletion_journal->file(), journal);
  EXPECT_FALSE(std::filesystem::exists(run.staging));
  EXPECT_FALSE(std::filesystem::exists(victim));
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_NE(log_text().find("permanent_delete_pending_run_finished target="), std::string::npos) << log_text();
}

// The superuser's deletion in a folder another user owns, killed while it deletes in staging;
// that user puts a link to a private folder of the superuser's where the staging folder was. The
// start moves and deletes nothing through the link: the entry is set aside and logged.
TEST_F(StartTest, AStagingFolderReplacedByALinkLeavesTheLinksTargetAlone) {
  namespace pd = core::filesystem::permanent_delete;
  const std::filesystem::path theirs = base_->path() / "their-home";
  const std::filesystem::path victim = deletion_victim(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::filesystem::path ours = base_->path() / "private";
  std::filesystem::create_directories(ours / "target");
  std::ofstream(ours / "target" / "secret.txt") << "the superuser's own";
  std::filesystem::permissions(ours, std::filesystem::perms::owner_all);
  const std::filesystem::path journal = base_->path() / "data" / std::string(pd::kStrandedDeletionsFileName);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pd::testing::FaultInjectingFileSystem killed;
    killed.hook = [](pd::testing::Step step, const std::filesystem::path&,
                     const std::filesystem::path&) -> std::optional<int> {
      if (step == pd::testing::Step::remove) ::raise(SIGKILL);
      return std::nullopt;
    };
    const pd::Deleter deleter(killed, std::make_shared<pd::FileDeletionJournal>(journal), {});
    auto target = pd::inspect_permanent_delete_target(victim, deleter);
    if (target) (void)pd::permanently_delete_item(std::move(*target), 4, 1, deleter);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const auto staging = pd::testing::staging_folders_in(theirs);
  ASSERT_EQ(staging.size(), 1U);
  std::filesystem::rename(theirs / staging.front(), theirs / "kept");
  std::filesystem::create_directory_symlink(ours, theirs / staging.front());

  // A log of its own: the tests share their base folder and its log.
  const std::filesystem::path logs = base_->path() / "link-test-logs";
  core::shared::log::init(core::shared::log::LogOptions{.folder = logs, .standard_output = false, .clock = platform::host::testing::ClockForTests{}.clock()});
  SetupInputs inputs(time_.clock());
  inputs.resolve_storage_paths = [] { return storage::build_application_storage_paths(base_->path(), base_->path()); };
  ASSERT_TRUE(setup_application_storage_paths(inputs));

  std::ifstream kept(ours / "target" / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the superuser's own");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
  EXPECT_TRUE(std::filesystem::exists(theirs / "kept" / "target" / "sub" / "file"));
  std::ifstream logged(logs / std::string(core::shared::log::kLogFileName));
  const std::string log{std::istreambuf_iterator<char>(logged), {}};
  EXPECT_EQ(count_in(log, "permanent_delete_journal_entry_refused"), 1U) << log;
  EXPECT_NE(log.find("reason=the staging folder is a link or no folder"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(journal));
  // The journal as it was is kept beside it.
  std::size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(journal.parent_path())) {
    if (!entry.path().filename().string().starts_with("stranded-deletions.refused-")) continue;
    std::filesystem::remove(entry.path());
    ++aside;
  }
  EXPECT_EQ(aside, 1U);
}

// A journal the engine did not write (its entries name the user's own folders as staged items, or
// stage them outside a staging folder of the engine's) is refused entry by entry: the start deletes
// and moves nothing, logs each refusal, and keeps the journal as it was beside it.
TEST_F(StartTest, AForgedDeletionJournalLeavesTheUsersFoldersAlone) {
  namespace pd = core::filesystem::permanent_delete;
  const std::filesystem::path home = base_->path() / "forged-home";
  for (const auto* name : {"Documents/report.txt", "Projects/target/build.log", "Music/a.ogg"}) {
    std::filesystem::create_directories((home / name).parent_path());
    std::ofstream(home / name) << name;
  }
  const auto identity = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return pd::FileIdentity{st.st_dev, st.st_ino};
  };
  const auto staging = home / ".quillmere-delete-1-1";
  const std::vector<pd::PendingDeletion> finishes{
      // The staged item is the folder itself, not inside the staging folder.
      {home / "Documents", staging, home / "Documents", identity(home / "Documents"), pd::DeletionMode::whole_tree,
       std::nullopt},
      // The "staging folder" is an ordinary folder holding something named like a staged item.
      {home / "target", home / "Projects", home / "Projects" / "target", identity(home / "Projects" / "target"),
       pd::DeletionMode::whole_tree, std::nullopt},
      // Reaching out of the staging folder.
      {home / "Music", staging, staging / ".." / "Music", identity(home / "Music"), pd::DeletionMode::contents,
       std::nullopt},
  };
  // A run to be put back that would move a folder elsewhere.
  const pd::PendingDeletion moved{base_->path() / "elsewhere" / "Projects",
                                  base_->path() / "elsewhere" / staging.filename(),
                                  home / "Projects",
                                  identity(home / "Projects"),
                                  pd::DeletionMode::whole_tree,
                                  std::nullopt};
  const std::filesystem::path journal = base_->path() / "data" / std::string(pd::kStrandedDeletionsFileName);
  pd::FileDeletionJournal forged(journal);
  for (const auto& run : finishes) ASSERT_TRUE(forged.begin(run));
  ASSERT_TRUE(forged.begin(moved));
  forged.end(moved, true);
  std::ifstream written(journal);
  const std::string journal_text{std::istreambuf_iterator<char>(written), {}};

  core::shared::log::init(
      core::shared::log::LogOptions{.folder = base_->path() / "data" / "logs", .standard_output = false, .clock = platform::host::testing::ClockForTests{}.clock()});
  SetupInputs inputs(time_.clock());
  inputs.resolve_storage_paths = [] { return storage::build_application_storage_paths(base_->path(), base_->path()); };
  ASSERT_TRUE(setup_application_storage_paths(inputs));

  for (const auto* name : {"Documents/report.txt", "Projects/target/build.log", "Music/a.ogg"}) {
    std::ifstream kept(home / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), name);
  }
  EXPECT_FALSE(std::filesystem::exists(base_->path() / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(journal));
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(base_->path() / "data")) {
    if (entry.path().filename().string().starts_with("stranded-deletions.refused-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1U);
  std::ifstream copy(aside.front());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), journal_text);
  std::filesystem::remove(aside.front());
  const std::string log = log_text();
  EXPECT_EQ(count_in(log, "permanent_delete_journal_entry_refused"), 4U) << log;
  EXPECT_EQ(log.find("permanent_delete_pending_run_finished target=" + home.string()), std::string::npos) << log;
}

// Notes the last run left that are no notes of the program (nested far beyond any record, holding a
// NUL byte, larger than any note) are logged and set aside, never read again, and the start goes
// on: it still records the change the last run was stopped in, from that run's own note.
TEST_F(StartTest, NotesThatDoNotReadAreSetAsideAndTheStartRecordsTheRest) {
  namespace ops = core::operations;
  namespace history = core::history;
  const std::filesystem::path notes = ops::operation_notes_folder(base_->path() / "data");
  {
    history::StartupHistoryItem item;
    item.item_id = "item-a";
    item.status = history::HistoryItemStatus::cutShort;
    const auto record = history::build_startup_management_operation_record(
        "startup-plan-" + std::string(24, 'a'), {item}, 1'700'000'000'000, 1'700'000'000'050);
    ASSERT_TRUE(record);
    auto note = ops::file_note_book(notes)->begin(
        {7, core::shared::operations::OperationKind::startup_change, 1'700'000'000'000, {}, 0});
    ASSERT_NE(note, nullptr);
    note->before_item(0, base::json::write_json(*record).value(), "");
  }
  const auto foreign = core::operations::testing::write_foreign_notes(notes);

  core::shared::log::init(
      core::shared::log::LogOptions{.folder = base_->path() / "data" / "logs", .standard_output = false, .clock = platform::host::testing::ClockForTests{}.clock()});
  SetupInputs inputs(time_.clock());
  inputs.resolve_storage_paths = [] { return storage::build_application_storage_paths(base_->path(), base_->path()); };
  const auto paths = inputs.resolve_storage_paths().value();
  const platform::host::testing::ClockForTests clock;
  inputs.history = std::make_shared<history::HistoryStore>(
      history::application_history_options(storage::StoragePaths::configure(paths).value(), clock.clock()));
  core::shared::operations::OperationCoordinator coordinator(base_->path() / "runtime",
                                                             platform::host::testing::ClockForTests{}.steady());
  inputs.coordinator = &coordinator;
  ASSERT_TRUE(setup_application_storage_paths(inputs));

  const std::string log = log_text();
  EXPECT_EQ(count_in(log, "operation_note_unreadable"), foreign.size()) << log;
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(notes)) left.insert(entry.path().filename().string());
  std::set<std::string> aside;
  for (const auto& name : foreign) aside.insert(name + ".unreadable");
  EXPECT_EQ(left, aside);
  const auto recorded = inputs.history->list_records();
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ(recorded->at(0).outcome, history::OperationOutcome::interrupted);
  // The program's coordinator notes the runs of this start in the same folder.
  EXPECT_NE(core::shared::operations::notes_of(&coordinator), nullptr);
  for (const auto& name : left) std::filesystem::remove(notes / name);
  ASSERT_TRUE(inputs.history->clear_records());
}

TEST(SecondInstance, WithoutAMainWindowServiceOnlyAPlainStartShowsTheWindow) {
  struct Case {
    bool update_required;
    std::vector<std::string> arguments;
    bool shown;
  };
  const std::vector<Case> cases = {
      {false, {"/usr/bin/quillmere"}, true},
      {false, {"/usr/bin/quillmere", "/home/user/file.txt"}, true},
      {false, {"/usr/bin/quillmere", "--background"}, false},
      {true, {"/usr/bin/quillmere"}, false},
  };
  for (const Case& c : cases) {
    desktop::testing::TestApp app;
    app.handle().window("main")->update([](desktop::host::Window::State& state) { state.visible = false; });
    show_main_window_for_second_instance(app.handle(), c.update_required, c.arguments);
    EXPECT_EQ(app.handle().window("main")->state().visible, c.shown) << c.arguments.back() << c.update_required;
  }
}

}  // namespace
}  // namespace quillmere::app::run
