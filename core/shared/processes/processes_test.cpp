#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/shared/hash/blake3_hasher.h"
#include "core/shared/processes/application_close.h"
#include "core/shared/processes/application_quit.h"
#include "core/shared/processes/running_process_index.h"
#include "platform/host/clock_for_tests.h"

namespace quillmere::core::shared::processes {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::system_resources;

pp::ProcessControlRecord record(std::uint32_t pid, std::string name, std::optional<fs::path> path) {
  return pp::ProcessControlRecord{{pid, pid * 7ull},
                                  std::move(name),
                                  std::move(path),
                                  pp::ProcessOwnerClass::CurrentSession,
                                  0,
                                  {},
                                  0,
                                  {},
                                  0,
                                  {},
                                  {}};
}

// A machine that always shows the same processes and whose close requests always get through.
struct StillMachine {
  std::expected<pp::ProcessControlSnapshot, platform::error::PlatformError> snapshot;
  int captures = 0;
  // Each pause of a close moves it on at once.
  platform::host::testing::ClockForTests clock{};

  pp::ProcessView port() {
    pp::ProcessView port(clock.clock());
    port.capture_snapshot = [this] {
      ++captures;
      return snapshot;
    };
    port.request_close = [](const pp::ProcessControlRecord&, pp::ProcessCloseMode) {
      return pp::ProcessCloseAttempt{pp::ProcessCloseAttemptStatus::Requested, 0, {}};
    };
    port.current_pid = 1;
    return port;
  }
};

ApplicationCloseTarget target(std::string id, std::vector<fs::path> paths) {
  return ApplicationCloseTarget{std::move(id), {}, std::move(paths), {}};
}

TEST(CloseApplicationTargetsTest, RefusesInvalidBatchesBeforeClosingAnything) {
  std::vector<ApplicationCloseTarget> distinct_too_many;
  for (int index = 0; index < 65; ++index) distinct_too_many.push_back(target(std::to_string(index), {"/x"}));
  ApplicationCloseTarget crowded{"crowded", std::vector<std::string>(100, "a"), std::vector<fs::path>(29, "/a"), {}};
  struct Case {
    std::vector<ApplicationCloseTarget> targets;
    std::string refusal;
  };
  const Case cases[] = {
      {{}, "the application close target count is invalid"},
      {distinct_too_many, "the application close target count is invalid"},
      {{target(" ", {"/x"})}, "the application close target identity is invalid"},
      {{target(std::string(129, 'a'), {"/x"})}, "the application close target identity is invalid"},
      {{target("same", {"/x"}), target("same", {"/y"})}, "the application close target identity is invalid"},
      {{target("empty", {})}, "the application close process identity count is invalid"},
      {{crowded}, "the application close process identity count is invalid"},
  };
  for (const auto& test_case : cases) {
    StillMachine machine{pp::ProcessControlSnapshot{}};
    const auto result = close_application_targets(test_case.targets, ApplicationCloseMode::Graceful, machine.port());
    ASSERT_FALSE(result.has_value()) << test_case.refusal;
    EXPECT_EQ(result.error(), error::make_core_error(error::CoreErrorCode::InvalidInput, test_case.refusal));
    EXPECT_EQ(machine.captures, 0);
  }
  StillMachine machine{pp::ProcessControlSnapshot{}};
  EXPECT_TRUE(
      close_application_targets({target(std::string(128, 'a'), {"/x"})}, ApplicationCloseMode::Graceful, machine.port())
          .has_value());
}

TEST(CloseApplicationTargetsTest, RemainingProcessesFailTheTargetInEitherMode) {
  const pp::ProcessControlSnapshot stubborn{record(10, "editor", "/opt/editor")};
  const std::vector<ApplicationCloseTarget> targets{target("editor", {"/opt/editor"}), target("idle", {"/opt/idle"})};
  const pp::ProcessCloseTimings fast{std::chrono::milliseconds(10), std::chrono::milliseconds(20),
                                     std::chrono::milliseconds(100), std::chrono::milliseconds(100)};

  StillMachine graceful_machine{stubborn};
  const auto graceful =
      close_application_targets(targets, ApplicationCloseMode::Graceful, graceful_machine.port(), fast);
  ASSERT_TRUE(graceful.has_value());
  EXPECT_EQ(graceful->failed_target_count, 1u);
  EXPECT_EQ(graceful->targets[0].status, ApplicationCloseTargetStatus::Failed);
  EXPECT_EQ(graceful->targets[1].status, ApplicationCloseTargetStatus::Completed);
  EXPECT_EQ(graceful->remaining_process_count, 1u);

  StillMachine force_machine{stubborn};
  const auto force_started = force_machine.clock.now();
  const auto forced = close_application_targets(targets, ApplicationCloseMode::Force, force_machine.port(), fast);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(forced->failed_target_count, 1u);
  EXPECT_EQ(forced->targets[0].status, ApplicationCloseTargetStatus::Failed);
  EXPECT_EQ(forced->targets[1].status, ApplicationCloseTargetStatus::Completed);
  // The time the close took is read on the port's clock, which its waits moved past the deadline.
  EXPECT_EQ(forced->elapsed_ms,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(force_machine.clock.now() - force_started).count()));
  EXPECT_GE(forced->elapsed_ms, 100u);

  const auto json = application_close_result_to_json(*forced);
  EXPECT_EQ(json.dump(),
            R"({"mode":"force","matchedProcessCount":1,"requestedProcessCount":1,"remainingProcessCount":1,)"
            R"("failedTargetCount":1,"targets":[{"targetId":"editor","status":"failed","matchedProcessCount":1,)"
            R"("requestedProcessCount":1,"remainingProcesses":["editor"]},{"targetId":"idle","status":"completed",)"
            R"("matchedProcessCount":0,"requestedProcessCount":0,"remainingProcesses":[]}],"elapsedMs":)" +
                std::to_string(forced->elapsed_ms) + "}");

  StillMachine broken{std::unexpected(
      platform::error::make_platform_error(platform::error::PlatformErrorCode::Io, "process list unreadable"))};
  const auto failed = close_application_targets(targets, ApplicationCloseMode::Graceful, broken.port(), fast);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failed_target_count, 2u);
  EXPECT_EQ(failed->targets[0].matched_process_count, 0u);
}

TEST(ApplicationIdentityTest, RootsDigestsAndQuitRules) {
  struct RootCase {
    std::optional<fs::path> executable;
    std::optional<fs::path> root;
  };
  const RootCase roots[] = {
      {"/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/Foo.app"},
      {"/a/Outer.app/b/Inner.app/c", "/a/Outer.app"},
      {"/usr/bin/editor", "/usr/bin/editor"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& test_case : roots) EXPECT_EQ(application_root_of(test_case.executable), test_case.root);

  // One path tells nothing apart: its file, its mount namespace and the program a host runs do.
  const platform::host::ExecutableIdentity file{{1, 20}, 9};
  const auto editor = application_process_identity_digest(fs::path("/usr/bin/editor"), file, "", 5);
  EXPECT_EQ(editor.size(), 64u);
  EXPECT_EQ(editor, application_process_identity_digest(fs::path("/usr/bin/editor"), file, "", 6));
  const std::pair<std::string, std::string> others[] = {
      {"another path", application_process_identity_digest(fs::path("/usr/bin/viewer"), file, "", 5)},
      {"another device", application_process_identity_digest(fs::path("/usr/bin/editor"),
                                                             platform::host::ExecutableIdentity{{2, 20}, 9}, "", 5)},
      {"another inode", application_process_identity_digest(fs::path("/usr/bin/editor"),
                                                            platform::host::ExecutableIdentity{{1, 21}, 9}, "", 5)},
      {"another namespace", application_process_identity_digest(fs::path("/usr/bin/editor"),
                                                                platform::host::ExecutableIdentity{{1, 20}, 8}, "", 5)},
      {"a program it hosts", application_process_identity_digest(fs::path("/usr/bin/editor"), file, "x", 5)},
  };
  for (const auto& [what, digest] : others) EXPECT_NE(digest, editor) << what;
  EXPECT_EQ(application_process_identity_digest(std::nullopt, file, "", 42), hash::to_hex(hash::blake3("process:42")));
  EXPECT_EQ(application_process_identity_digest(fs::path("/usr/bin/editor"), std::nullopt, "", 42),
            hash::to_hex(hash::blake3("process:42")));

  struct QuitCase {
    fs::path root;
    std::optional<fs::path> own;
    bool can_quit;
  };
  const QuitCase quits[] = {
      {"/usr/bin/editor", "/usr/bin/quillmere", true},
      {"/usr/bin/quillmere", "/usr/bin/quillmere", false},
      {"/usr/bin/../bin/quillmere", "/usr/bin/quillmere", true},  // compared as written, component by component
      {"C:\\Tools\\App.EXE", std::nullopt, true},
      {"relative-tool", std::nullopt, false},
  };
  for (const auto& test_case : quits) {
    EXPECT_EQ(application_can_quit(test_case.root, test_case.own), test_case.can_quit) << test_case.root;
  }
}

TEST(QuitApplicationTest, ClosesExactlyTheProcessesOfTheIdentityThatStillRunIt) {
  using platform::host::ExecutableIdentity;
  using platform::host::ProcessIdentity;
  const ExecutableIdentity own_file{{1, 10}, 9};
  const ExecutableIdentity editor_file{{1, 20}, 9};
  // The same path in another mount namespace: another file.
  const ExecutableIdentity contained_editor{{5, 20}, 7};
  const std::vector<QuitCandidateProcess> processes{
      {100, "/usr/bin/quillmere", 1, std::nullopt, own_file},
      {200, "/usr/bin/editor", 2, std::nullopt, editor_file},
      {300, std::nullopt},
      {400, "/usr/bin/editor", 4, std::nullopt, editor_file},
      {500, "/usr/bin/editor", 5, std::nullopt, contained_editor},
      {600, "/usr/bin/editor", 6},
  };
  // Process 400 has started another program since the reading.
  auto now = processes;
  now[3].executable_identity = contained_editor;
  std::vector<std::uint32_t> closed;
  ApplicationQuitPort port(platform::host::testing::ClockForTests{}.clock());
  port.read_processes = [&] { return processes; };
  port.read_process = [&](const ProcessIdentity& identity) -> std::optional<QuitCandidateProcess> {
    for (const auto& process : now) {
      if (process.pid == identity.pid && process.start_time == identity.start_time) return process;
    }
    return std::nullopt;
  };
  port.close_processes = [&](const std::vector<ProcessIdentity>& identities, const pp::ProcessStillMatches& still) {
    for (const auto& identity : identities) {
      if (still(identity)) closed.push_back(identity.pid);
    }
    return ApplicationQuitStatus::Requested;
  };
  port.own_pid = 100;
  const auto identity_of = [](const QuitCandidateProcess& process) { return process_application_of(process).identity; };
  const auto editor = identity_of(processes[1]);
  std::string upper = editor;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string identity;
    std::optional<ApplicationQuitStatus> status;  // nothing: refused as invalid
    std::vector<std::uint32_t> closed;
  };
  const Case cases[] = {
      {editor, ApplicationQuitStatus::Requested, {200}},
      {identity_of(processes[4]), ApplicationQuitStatus::Requested, {500}},
      {identity_of(processes[0]), ApplicationQuitStatus::Unsupported, {}},
      {identity_of(processes[2]), ApplicationQuitStatus::Unsupported, {}},
      {identity_of(processes[5]), ApplicationQuitStatus::Unsupported, {}},  // its file is not known
      {std::string(64, 'a'), ApplicationQuitStatus::Unavailable, {}},
      {upper, ApplicationQuitStatus::Unavailable, {}},  // identities compare exactly
      {editor.substr(1), std::nullopt, {}},
      {"g" + editor.substr(1), std::nullopt, {}},
  };
  for (const auto& test_case : cases) {
    closed.clear();
    const auto result = quit_application_by_identity(test_case.identity, port);
    if (test_case.status) {
      ASSERT_TRUE(result.has_value()) << test_case.identity;
      EXPECT_EQ(*result, *test_case.status) << test_case.identity;
    } else {
      ASSERT_FALSE(result.has_value()) << test_case.identity;
      EXPECT_EQ(result.error(),
                error::make_core_error(error::CoreErrorCode::InvalidInput, "invalid application identity"));
    }
    EXPECT_EQ(closed, test_case.closed) << test_case.identity;
  }
  EXPECT_NE(identity_of(processes[4]), editor);
  EXPECT_NE(identity_of(processes[5]), editor);

  port.close_processes =
      [](const std::vector<ProcessIdentity>&,
         const pp::ProcessStillMatches&) -> std::expected<ApplicationQuitStatus, platform::error::PlatformError> {
    return std::unexpected(
        platform::error::make_platform_error(platform::error::PlatformErrorCode::AccessDenied, "denied"));
  };
  EXPECT_EQ(quit_application_by_identity(editor, port).error().code, error::CoreErrorCode::PermissionDenied);
}

TEST(RunningProcessIndexTest, AnswersByPathAndByRuleName) {
  const auto index =
      build_running_process_index({record(1, "chrome", "/opt/google/chrome/chrome"),
                                   record(2, "Safari.app", std::nullopt), record(3, "Code.exe", std::nullopt)});
  EXPECT_EQ(index.process_count, 3u);
  EXPECT_TRUE(index.runs_executable("/opt/google/chrome/./chrome"));
  EXPECT_FALSE(index.runs_executable("/opt/google/chrome"));
  struct Case {
    std::string name;
    bool running;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Google\\Chrome\\chrome.EXE", true},
      {" chrome ", true},
      {"safari", true},
      {"code", true},
      {"/Applications/Code.app", true},
      {"firefox", false},
      {"", false},
  };
  for (const auto& test_case : cases)
    EXPECT_EQ(index.runs_process_named(test_case.name), test_case.running) << test_case.name;
}

// Which processes hold a rule's folders: those of its application (by the file they run) whose
// program works there, as its profile or else its home tells; only those shown to are closed.
TEST(RunningProcessIndexTest, AProcessHoldsARulesFoldersOnlyWhereItsProfileOrHomeIs) {
  const std::string home = "/home/ann";
  const std::optional<std::filesystem::path> this_home{home};
  const std::vector<std::string> folders{home + "/.cache/mozilla/firefox"};
  const std::vector<std::string> names{"firefox", "firefox-esr"};
  struct Case {
    std::string label;
    pp::ProcessControlRecord process;
    std::optional<std::vector<std::string>> arguments;
    std::optional<std::vector<std::string>> environment;
    // Not listed, listed but not to be signalled, or listed and closed by its identity.
    enum { elsewhere, held, identified } expected;
  };
  const auto firefox = [](std::uint32_t pid) { return record(pid, "firefox-esr", "/usr/lib/firefox-esr/firefox-esr"); };
  const std::vector<std::string> own_home{"HOME=" + home};
  const std::vector<std::string> other_home{"HOME=/home/bob"};
  const std::vector<Case> cases{
      {"this home's profile",
       firefox(10),
       {{"firefox-esr", "-profile", home + "/.mozilla/firefox/a.default"}},
       other_home,
       Case::identified},
      {"this home's profile under the configuration home",
       firefox(11),
       {{"firefox-esr", "--profile=" + home + "/.config/mozilla/firefox/a.default"}},
       other_home,
       Case::identified},
      {"another home's profile",
       firefox(12),
       {{"firefox-esr", "-profile", "/home/bob/.mozilla/firefox/b"}},
       own_home,
       Case::elsewhere},
      {"a profile folder of its own inside the home",
       firefox(13),
       {{"firefox-esr", "-profile", home + "/profiles/x"}},
       own_home,
       Case::elsewhere},
      {"the default profile of this home", firefox(14), {{"firefox-esr"}}, own_home, Case::identified},
      {"a named profile of this home", firefox(15), {{"firefox-esr", "-P", "work"}}, own_home, Case::identified},
      {"the default profile of another home", firefox(16), {{"firefox-esr"}}, other_home, Case::elsewhere},
      {"a cache home in this home",
       firefox(17),
       {{"firefox-esr"}},
       {{"HOME=/home/bob", "XDG_CACHE_HOME=" + home + "/.cache"}},
       Case::identified},
      // Homes above this one (a test home inside the user's own, the root of a service) are other
      // homes: what works there keeps its caches in that home's folders.
      {"the default profile of a home that holds this one",
       firefox(24),
       {{"firefox-esr"}},
       {{"HOME=/home"}},
       Case::elsewhere},
      {"the default profile of a service at the root", firefox(25), {{"firefox-esr"}}, {{"HOME=/"}}, Case::elsewhere},
      {"a profile folder that holds this home",
       firefox(26),
       {{"firefox-esr", "-profile", "/home"}},
       own_home,
       Case::elsewhere},
      {"a cache home that holds this home",
       firefox(27),
       {{"firefox-esr"}},
       {{"HOME=/home/bob", "XDG_CACHE_HOME=/home"}},
       Case::elsewhere},
      {"a relative profile folder", firefox(18), {{"firefox-esr", "-profile", "a.default"}}, own_home, Case::held},
      {"an unreadable command line", firefox(19), std::nullopt, own_home, Case::held},
      {"an unreadable environment", firefox(20), {{"firefox-esr"}}, std::nullopt, Case::held},
      {"a file that cannot be read", record(21, "firefox-esr", std::nullopt), {{"firefox-esr"}}, own_home, Case::held},
      {"another program of another name",
       record(22, "firefox-esr", "/usr/bin/python3"),
       {{"python3"}},
       own_home,
       Case::held},
      {"a program of another name",
       record(23, "thunderbird", "/usr/lib/thunderbird/thunderbird"),
       {{"thunderbird"}},
       own_home,
       Case::elsewhere},
  };
  for (const auto& test_case : cases) {
    auto index = build_running_process_index({test_case.process});
    index.read_arguments = [&](const pp::ProcessIdentity&) { return test_case.arguments; };
    index.read_environment = [&](const pp::ProcessIdentity&) { return test_case.environment; };
    const auto holders = index.processes_holding(names, folders, this_home);
    const auto found = holders.empty() ? Case::elsewhere : holders.front().identified ? Case::identified : Case::held;
    EXPECT_EQ(found, test_case.expected) << test_case.label;
    // The run's guard is held by the same processes.
    EXPECT_EQ(index.runs_process_named_for("firefox-esr", folders, this_home), found != Case::elsewhere)
        << test_case.label;
  }

  // A helper works where the browser that started it does, whatever its own words say.
  auto browser = firefox(30);
  auto helper = firefox(31);
  helper.parent_pid = 30;
  auto index = build_running_process_index({browser, helper});
  index.read_arguments = [&](const pp::ProcessIdentity& identity) {
    return std::optional<std::vector<std::string>>(
        identity.pid == 30 ? std::vector<std::string>{"firefox-esr", "-profile", "/home/bob/.mozilla/firefox/b"}
                           : std::vector<std::string>{"firefox-esr", "-contentproc"});
  };
  index.read_environment = [&](const pp::ProcessIdentity&) { return std::optional(own_home); };
  EXPECT_TRUE(index.processes_holding(names, folders, this_home).empty());
}

}  // namespace
}  // namespace quillmere::core::shared::processes
