#include "platform/linux/processes/process_control_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::system_resources {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr std::uint32_t kSelf = 1;

ProcessControlRecord record(std::uint32_t pid, std::string name, std::optional<fs::path> path = std::nullopt,
                            ProcessOwnerClass owner = ProcessOwnerClass::CurrentSession) {
  return ProcessControlRecord{{pid, pid * 10ull}, std::move(name), std::move(path), owner, 0, {}, 0, {}, 0, {}, {}};
}

// A machine whose snapshots are given in advance; the last one repeats.
class ScriptedMachine {
 public:
  explicit ScriptedMachine(std::deque<std::expected<ProcessControlSnapshot, error::PlatformError>> snapshots)
      : snapshots_(std::move(snapshots)) {}

  std::map<std::uint32_t, ProcessCloseAttempt> close_answers;
  std::vector<std::uint32_t> asked;
  int captures = 0;

  ProcessView port() {
    ProcessView port(clock_.clock());
    port.capture_snapshot = [this] {
      ++captures;
      auto next = snapshots_.front();
      if (snapshots_.size() > 1) snapshots_.pop_front();
      return next;
    };
    port.request_close = [this](const ProcessControlRecord& process, ProcessCloseMode) {
      asked.push_back(process.identity.pid);
      const auto found = close_answers.find(process.identity.pid);
      return found != close_answers.end() ? found->second
                                          : ProcessCloseAttempt{ProcessCloseAttemptStatus::Requested, 0, {}};
    };
    port.current_pid = kSelf;
    return port;
  }

 private:
  std::deque<std::expected<ProcessControlSnapshot, error::PlatformError>> snapshots_;
  // Each pause of a close moves it on at once.
  platform::host::testing::ClockForTests clock_;
};

// The control's lines, one a line.
class CapturedControlLog {
 public:
  std::string text() const {
    std::string out;
    for (const auto& message : log_.messages()) out += message + "\n";
    return out;
  }

 private:
  test_support::LogCapture log_;
};

TEST(ProcessNameKeysTest, KeysOfNamesAndPaths) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"Code.EXE", {"code.exe", "code"}},
      {"C:\\Tools\\App.Exe", {"app.exe", "app"}},
      {"/usr/lib/firefox/Firefox", {"firefox"}},
      {".exe", {".exe", ""}},
      {"..", {""}},
      {"python", {"python"}},
      {"ÄPFEL.EXE", {"äpfel.exe", "äpfel"}},
  };
  for (const auto& test_case : cases) EXPECT_EQ(process_image_name_keys(test_case.name), test_case.keys);

  std::set<std::string> names;
  extend_process_name_keys_from_names({"Code.exe", "code.EXE"}, names);
  EXPECT_EQ(names, (std::set<std::string>{"code", "code.exe"}));
  std::set<std::string> from_paths;
  extend_process_name_keys_from_paths({"/opt/App.Exe", "/", "/opt/.."}, from_paths);
  EXPECT_EQ(from_paths, (std::set<std::string>{"app", "app.exe"}));
}

TEST(ProcessOwnerTest, OwnerClassesFromUserAndLoginSession) {
  using linux::processes::ProcProcess;
  const auto process = [](std::optional<std::uint32_t> uid, std::optional<std::uint32_t> session) {
    ProcProcess result;
    result.identity = {7, 70};
    result.name = "tool";
    result.uid = uid;
    result.login_session = session;
    return result;
  };
  const std::vector<ProcProcess> processes{process(1000, 3), process(1000, 4), process(1000, 4294967295u),
                                           process(0, 3), process(std::nullopt, 3)};
  std::vector<ProcessOwnerClass> classes;
  for (const auto& record : process_control_records_from(processes, 1000, 3)) classes.push_back(record.owner_class);
  EXPECT_THAT(classes, ElementsAre(ProcessOwnerClass::CurrentSession, ProcessOwnerClass::SameUserOtherSession,
                                   ProcessOwnerClass::CurrentSession, ProcessOwnerClass::ForeignUser,
                                   ProcessOwnerClass::UnknownOwner));
}

TEST(ProcessSelectionTest, MatchesByPathWhenPathsAreGivenElseByName) {
  const ProcessControlSnapshot snapshot{
      record(kSelf, "app", "/opt/app/app"),                               // ourselves
      record(10, "app", "/opt/app/app"),                                  // the application
      record(11, "app", "/home/other/app"),                               // a stranger of the same name
      record(12, "app"),                                                  // image path unknown
      record(13, "app", "/opt/app/app", ProcessOwnerClass::ForeignUser),  // another user's
      record(14, "App.exe", "/opt/app/./app/"),                           // same path, other spelling
  };
  const auto pids = [&](const ProcessCloseTarget& target) {
    std::vector<std::uint32_t> result;
    for (const auto& process : select_close_target_processes(target, snapshot, kSelf)) {
      result.push_back(process.identity.pid);
    }
    return result;
  };
  EXPECT_THAT(pids({{}, {"/opt/app/app"}, {}}), ElementsAre(10, 12, 14));
  EXPECT_THAT(pids({{"APP"}, {}, {}}), ElementsAre(10, 11, 12, 14));
  EXPECT_THAT(pids({{}, {}, {{11, 110}}}), ElementsAre(11));
  EXPECT_THAT(pids({{}, {}, {{11, 999}}}), IsEmpty());  // same id, other start time
}

TEST(ProcessCloseTest, TargetChecksAndSnapshotFailures) {
  const auto failure = error::make_platform_error(error::PlatformErrorCode::Io, "process list unreadable");
  {
    ScriptedMachine machine({ProcessControlSnapshot{}});
    EXPECT_THAT(close_application_processes({}, ProcessCloseMode::Graceful, machine.port()), IsEmpty());
    EXPECT_EQ(machine.captures, 0);
  }
  {
    ScriptedMachine machine({ProcessControlSnapshot{record(10, "a", "/a")}});
    const auto results = close_application_processes({{{}, {"/a"}, {}}, {}, {{"b"}, {}, {}}},
                                                     ProcessCloseMode::Graceful, machine.port());
    ASSERT_EQ(results.size(), 3u);
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error(), error::make_platform_error(error::PlatformErrorCode::OperationFailed,
                                                             "application process target contains no identity"));
    EXPECT_TRUE(results[0].has_value());
    EXPECT_TRUE(results[2].has_value());
  }
  {
    ScriptedMachine machine({ProcessControlSnapshot{}});
    const auto results = close_application_processes({{}, {}}, ProcessCloseMode::Force, machine.port());
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(machine.captures, 0);
  }
  {
    // The third snapshot fails after attempts were made: every target with identity gets its error.
    ScriptedMachine machine({ProcessControlSnapshot{record(10, "a", "/a")},
                             ProcessControlSnapshot{record(10, "a", "/a")}, std::unexpected(failure)});
    const auto results =
        close_application_processes({{{}, {"/a"}, {}}, {}}, ProcessCloseMode::Graceful, machine.port());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].error(), failure);
    EXPECT_EQ(results[1].error().diagnostic, "application process target contains no identity");
    EXPECT_THAT(machine.asked, ElementsAre(10));
  }
}

TEST(ProcessCloseTest, ResultsCountMatchedRequestedAndRemaining) {
  CapturedControlLog log;
  const ProcessControlSnapshot first{record(4242, "b.exe", "/x/b.exe"), record(20, "a.exe", "/x/a.exe"),
                                     record(21, "b.exe", "/x/b.exe"), record(30, "gone", "/x/gone")};
  // 4242 and 21 stay (their requests failed with codes 5 and 2), 20 stays although asked, 30 exits.
  const ProcessControlSnapshot later{record(4242, "b.exe", "/x/b.exe"), record(20, "a.exe", "/x/a.exe"),
                                     record(21, "b.exe", "/x/b.exe")};
  ScriptedMachine machine({first, later});
  machine.close_answers[4242] = {ProcessCloseAttemptStatus::Failed, 5, "terminate_process"};
  machine.close_answers[21] = {ProcessCloseAttemptStatus::Failed, 2, "terminate_process"};
  const std::vector<ProcessCloseTarget> targets{
      {{}, {"/x/b.exe", "/x/a.exe", "/x/gone"}, {}}, {{}, {"/x/b.exe"}, {}},  // also matches 4242 and 21
  };
  const auto results = close_application_processes(targets, ProcessCloseMode::Force, machine.port());
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].has_value());
  EXPECT_EQ(results[0]->matched_process_count, 4u);
  EXPECT_EQ(results[0]->requested_process_count, 2u);  // 20 and 30
  EXPECT_THAT(results[0]->remaining_process_names, ElementsAre("a.exe", "b.exe"));
  EXPECT_EQ(results[1]->matched_process_count, 2u);
  EXPECT_THAT(results[1]->remaining_process_names, ElementsAre("b.exe"));
  EXPECT_THAT(machine.asked, ElementsAre(4242, 20, 21, 30));  // each process once

  const auto text = log.text();
  EXPECT_THAT(text, HasSubstr("windows_application_close_finished mode=force target_count=2"));
  EXPECT_THAT(text, HasSubstr("remaining_process_count=3 remaining_process_names=a.exe,b.exe "));
  EXPECT_THAT(text, HasSubstr("windows_application_close_incomplete"));
  EXPECT_THAT(text, HasSubstr("remaining_reasons=request_accepted_process_remained=1;terminate_process:2=1;"
                              "terminate_process:5=1"));
  EXPECT_THAT(text, HasSubstr("native_error_details=2=" + std::string(std::strerror(2)) + " (os error 2);5="));
}

TEST(ProcessCloseTest, LateProcessesJoinOnlyAForcedClose) {
  const ProcessControlSnapshot first{record(10, "app", "/opt/app")};
  const ProcessControlSnapshot later{record(10, "app", "/opt/app"), record(11, "app", "/opt/app")};
  for (const auto mode : {ProcessCloseMode::Graceful, ProcessCloseMode::Force}) {
    ScriptedMachine machine({first, later});
    machine.close_answers[10] = {ProcessCloseAttemptStatus::Failed, 1, "terminate_process"};
    const auto results = close_application_processes({{{}, {"/opt/app"}, {}}}, mode, machine.port());
    ASSERT_TRUE(results[0].has_value());
    EXPECT_THAT(results[0]->remaining_process_names, ElementsAre("app"));
    if (mode == ProcessCloseMode::Graceful) {
      EXPECT_EQ(results[0]->matched_process_count, 1u);
      EXPECT_EQ(results[0]->requested_process_count, 0u);
      EXPECT_THAT(machine.asked, ElementsAre(10));
    } else {
      EXPECT_EQ(results[0]->matched_process_count, 2u);
      EXPECT_EQ(results[0]->requested_process_count, 1u);
      EXPECT_THAT(machine.asked, ElementsAre(10, 11));
    }
  }
}

TEST(ProcessCloseTest, ANameAloneNeverSignalsAnything) {
  const ProcessControlSnapshot snapshot{record(10, "app", "/opt/app"), record(11, "app", "/home/x/app"),
                                        record(12, "app", "/opt/app", ProcessOwnerClass::SameUserOtherSession)};
  for (const auto mode : {ProcessCloseMode::Graceful, ProcessCloseMode::Force}) {
    ScriptedMachine by_name({snapshot, ProcessControlSnapshot{}});
    const auto results = close_application_processes({{{"app"}, {}, {}}}, mode, by_name.port());
    EXPECT_THAT(by_name.asked, IsEmpty());
    EXPECT_EQ(results[0]->matched_process_count, 3u);
    EXPECT_EQ(results[0]->requested_process_count, 0u);

    // The exact identity is proof enough, but never for another session's process.
    ScriptedMachine by_identity({snapshot, ProcessControlSnapshot{}});
    close_application_processes({{{"app"}, {}, {{11, 110}, {12, 120}}}}, mode, by_identity.port());
    EXPECT_THAT(by_identity.asked, ElementsAre(11));
  }
}

// The exact close reads its one result, and signals a process only while it still runs what it
// was chosen for, asked right before its signal.
TEST(ProcessCloseTest, ExactCloseReadsItsOneResultAndSignalsOnlyWhatStillMatches) {
  struct Case {
    std::string what;
    ProcessControlSnapshot snapshot;
    std::optional<ProcessCloseAttempt> answer;
    bool still_matches;
    ApplicationQuitStatus expected;
    std::vector<std::uint32_t> signalled;
  };
  const Case cases[] = {
      {"gone", {}, std::nullopt, true, ApplicationQuitStatus::Unavailable, {}},
      {"running",
       {record(10, "app", "/opt/app"), record(11, "app", "/opt/app")},
       std::nullopt,
       true,
       ApplicationQuitStatus::Requested,
       {10}},
      {"refused",
       {record(10, "app", "/opt/app")},
       ProcessCloseAttempt{ProcessCloseAttemptStatus::Failed, 1, "request_close"},
       true,
       ApplicationQuitStatus::Unsupported,
       {10}},
      {"runs something else now",
       {record(10, "app", "/opt/app")},
       std::nullopt,
       false,
       ApplicationQuitStatus::Unsupported,
       {}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    ScriptedMachine machine({test_case.snapshot});
    if (test_case.answer) machine.close_answers[10] = *test_case.answer;
    std::vector<std::uint32_t> checked;
    const auto status = close_application_processes_exactly(
        {{10, 100}},
        [&](const ProcessIdentity& identity) {
          checked.push_back(identity.pid);
          return test_case.still_matches;
        },
        machine.port());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, test_case.expected);
    EXPECT_EQ(machine.asked, test_case.signalled);
    EXPECT_EQ(checked, test_case.snapshot.empty() ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{10});
  }
}

TEST(ProcessSnapshotTest, ListsThisHostsProcessNames) {
  const auto names = platform_capture_process_snapshot();
  ASSERT_TRUE(names.has_value());
  const auto own = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_NE(std::find(names->begin(), names->end(), own), names->end());
  const auto cancelled = platform_capture_process_snapshot_cancellable([] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, error::PlatformErrorCode::OperationFailed);
}

// Real processes: a tree of one application (a copy of the shell under its own path) whose child
// ignores SIGTERM, and a stranger that runs a copy of the same program under the same name.
class RealProcessCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = folder_.path() / "app" / "app";
    stranger_ = folder_.path() / "other" / "app";
    for (const auto& path : {app_, stranger_}) {
      fs::create_directories(path.parent_path());
      fs::copy_file("/bin/sh", path);
    }
  }
  void TearDown() override {
    // Whatever still runs a program of this test's folder goes, also when the test failed half-way.
    for (const auto& process : capture_process_control_snapshot().value_or(ProcessControlSnapshot{})) {
      if (process.image_path && process.image_path->native().starts_with(folder_.path().native())) {
        linux::processes::signal_process(process.identity, SIGKILL);
      }
    }
    for (const pid_t pid : started_) ::waitpid(pid, nullptr, 0);
  }
  pid_t start(const fs::path& program, const std::string& script, std::string flag = "-c") {
    std::string arg0 = program.string();
    std::string body = script;
    char* argv[] = {arg0.data(), flag.data(), body.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    started_.push_back(pid);
    return pid;
  }
  // The processes running `program`, less a copy a shell of it has just forked to start a command
  // (its loop's `sleep`): until that copy calls exec it runs the shell's program with the shell's
  // arguments, and a busy machine can show it at any look.
  std::size_t running(const fs::path& program) {
    const auto snapshot = capture_process_control_snapshot().value_or(ProcessControlSnapshot{});
    std::map<std::uint32_t, const ProcessControlRecord*> runs;
    for (const auto& process : snapshot) {
      if (process.image_path == program) runs.emplace(process.identity.pid, &process);
    }
    std::size_t count = 0;
    for (const auto& [pid, process] : runs) {
      const auto parent = runs.find(process->parent_pid);
      const bool forked_copy = parent != runs.end() && host::process_arguments(process->identity) ==
                                                           host::process_arguments(parent->second->identity);
      count += !forked_copy;
    }
    return count;
  }
  // Bounded by time, not by attempts: a snapshot can take long on a busy machine.
  bool wait_until(const std::function<bool()>& condition) {
    return test_support::wait_until(condition, test_support::patience(), 25ms);
  }
  void reap() {
    for (const pid_t pid : started_) ::waitpid(pid, nullptr, WNOHANG);
  }

  test_support::TempFolder folder_;
  fs::path app_;
  fs::path stranger_;
  std::vector<pid_t> started_;
  // The machine's processes on the test's clock. Each pause of a close first waits (with the test's
  // patience) for what the test expects the close's signals to bring about, `settled_`, then moves
  // the clock on by the pause: the deadlines are inputs the close spends at once, and its last look
  // sees the processes as the signals left them.
  ProcessView port() {
    const auto clock = clock_.clock();
    return host_process_control_port(platform::host::Clock(
        clock.steady(), clock.wall(), [this, clock](std::chrono::nanoseconds duration, std::stop_token stop) {
          if (settled_ && !wait_until(settled_)) {
            ADD_FAILURE() << "the close's signals did not bring about what the test expected before its next look";
            // Said once: the close's remaining looks need not each wait the patience out again.
            settled_ = nullptr;
          }
          return clock.pause(duration, std::move(stop));
        }));
  }

  platform::host::testing::ClockForTests clock_;
  std::function<bool()> settled_;
  ProcessCloseTimings timings_{100ms, 500ms, 3000ms, 5000ms};
};

TEST_F(RealProcessCloseTest, GracefulThenForcedCloseOfATreeLeavesTheStrangerAlone) {
  // Finite, so that nothing of the test outlives it for long even if it is killed; a start of
  // `sleep` a second, since each start costs the machine more than the test's checks.
  const std::string loop = "i=0; while [ $i -lt 60 ]; do sleep 1; i=$((i+1)); done";
  start(app_, app_.string() + " -c 'trap \"\" TERM; " + loop + "' & " + loop);
  start(stranger_, loop);
  ASSERT_TRUE(wait_until([&] { return running(app_) == 2 && running(stranger_) == 1; }));

  const auto port = this->port();
  // Named through a link, as an installer's shortcut might name it.
  fs::create_symlink(app_, folder_.path() / "app-link");
  const ProcessCloseTarget target{{}, {folder_.path() / "app-link"}, {}};
  CapturedControlLog log;
  // The parent answers its SIGTERM; the child ignores it and is not asked.
  settled_ = [&] { return running(app_) == 1; };
  auto graceful = close_application_processes({target}, ProcessCloseMode::Graceful, port, timings_);
  reap();
  ASSERT_TRUE(graceful[0].has_value());
  EXPECT_EQ(graceful[0]->matched_process_count, 2u);
  // The child ignores SIGTERM: nothing in it would receive the request, so it is not asked.
  EXPECT_EQ(graceful[0]->requested_process_count, 1u);
  EXPECT_THAT(graceful[0]->remaining_process_names, ElementsAre("app"));
  EXPECT_THAT(log.text(), HasSubstr("windows_application_close_pending mode=graceful remaining_process_count=1 "));
  EXPECT_THAT(log.text(), HasSubstr("remaining_reasons=top_level_window_unavailable=1 "));
  EXPECT_EQ(running(app_), 1u);

  // A name alone is not enough to force anything.
  settled_ = nullptr;
  close_application_processes({{{"app"}, {}, {}}}, ProcessCloseMode::Force, port, timings_);
  EXPECT_EQ(running(app_), 1u);

  settled_ = [&] { return running(app_) == 0; };
  auto forced = close_application_processes({target}, ProcessCloseMode::Force, port, timings_);
  ASSERT_TRUE(forced[0].has_value());
  EXPECT_EQ(forced[0]->requested_process_count, 1u);
  EXPECT_THAT(forced[0]->remaining_process_names, IsEmpty());
  EXPECT_TRUE(wait_until([&] { return running(app_) == 0; }));
  EXPECT_EQ(running(stranger_), 1u);
}

// The mask of a /proc/<pid>/status signal line ("SigCgt", "SigIgn") holds the signal.
bool status_mask_holds(pid_t pid, std::string_view line, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string text; std::getline(status, text);) {
    if (!text.starts_with(std::string(line) + ":")) continue;
    return (std::stoull(text.substr(line.size() + 1), nullptr, 16) >> (signal_number - 1)) & 1u;
  }
  return false;
}

// The first line of a /proc/<pid> file, or the rest of its line that starts with `key`.
std::string proc_field(pid_t pid, const std::string& file, std::string_view key = {}) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string text; std::getline(in, text);) {
    if (!text.starts_with(key)) continue;
    text.erase(0, key.size());
    text.erase(0, text.find_first_not_of(" \t"));
    return text;
  }
  return {};
}

// A process that changed between the snapshot that chose it and its signal is not signalled, and
// its attempt says what changed. Each change is made for real after the snapshot was taken.
TEST_F(RealProcessCloseTest, AProcessChangedSinceItWasSeenIsNotSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "moving a process to another session or user needs root";
  const std::string loop = "i=0; while [ $i -lt 60 ]; do sleep 1; i=$((i+1)); done";
  struct Case {
    std::string what;
    std::function<pid_t()> start;
    // Makes the change and answers once it shows.
    std::function<bool(pid_t)> change;
    ProcessCloseMode mode;
    ProcessCloseAttempt expected;
  };
  const auto on_usr1 = [this](pid_t pid) {
    return wait_until([&] { return status_mask_holds(pid, "SigCgt", SIGUSR1); }) && ::kill(pid, SIGUSR1) == 0;
  };
  const std::vector<Case> cases{
      {"its login session",
       [&] { return start(app_, "trap 'echo 4242 > /proc/self/loginuid' USR1; " + loop); },
       [&](pid_t pid) {
         const auto before = proc_field(pid, "sessionid");
         return on_usr1(pid) && wait_until([&] { return proc_field(pid, "sessionid") != before; });
       },
       ProcessCloseMode::Force,
       {ProcessCloseAttemptStatus::Failed, 0, "process_session_changed"}},
      {"its user",
       [&] { return start("/usr/bin/perl", "$SIG{USR1} = sub { $< = 65534 }; sleep 1 for 1 .. 60", "-e"); },
       [&](pid_t pid) {
         return on_usr1(pid) && wait_until([&] { return proc_field(pid, "status", "Uid:").starts_with("65534"); });
       },
       ProcessCloseMode::Force,
       {ProcessCloseAttemptStatus::Failed, 0, "process_owner_changed"}},
      {"its end: it waits to be reaped",
       [&] { return start(app_, loop); },
       [&](pid_t pid) {
         return ::kill(pid, SIGKILL) == 0 && wait_until([&] {
                  const auto stat = proc_field(pid, "stat");
                  return stat.find(") Z ") != std::string::npos;
                });
       },
       ProcessCloseMode::Force,
       {ProcessCloseAttemptStatus::Failed, ESRCH, "invalid_process"}},
      {"nothing, but it ignores a graceful close",
       [&] { return start(app_, "trap '' TERM; " + loop); },
       [&](pid_t pid) { return wait_until([&] { return status_mask_holds(pid, "SigIgn", SIGTERM); }); },
       ProcessCloseMode::Graceful,
       {ProcessCloseAttemptStatus::NotAttempted, 0, "top_level_window_unavailable"}},
  };
  const auto port = this->port();
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.what);
    const pid_t pid = test_case.start();
    std::optional<ProcessControlRecord> seen;
    ASSERT_TRUE(wait_until([&] {
      for (const auto& process : capture_process_control_snapshot().value_or(ProcessControlSnapshot{})) {
        if (process.identity.pid == static_cast<std::uint32_t>(pid) && process.image_path) seen = process;
      }
      return seen.has_value();
    }));
    ASSERT_TRUE(test_case.change(pid));
    const auto attempt = port.request_close(*seen, test_case.mode);
    EXPECT_EQ(attempt.status, test_case.expected.status);
    EXPECT_EQ(attempt.native_code, test_case.expected.native_code);
    EXPECT_EQ(attempt.reason, test_case.expected.reason);
    ::kill(pid, SIGKILL);
  }
}

// A process the snapshot may not open (another user's, or one of ours that made itself
// non-dumpable) is listed without its file, and says why.
TEST(ProcessSnapshotTest, AProcessThatDoesNotOpenToUsNamesWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "looking as another user needs root";
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t looker = ::fork();
  ASSERT_GE(looker, 0);
  if (looker == 0) {
    ::close(channel[0]);
    std::string answer = "no snapshot";
    if (::setuid(65534) == 0) {
      if (const auto snapshot = capture_process_control_snapshot()) {
        for (const auto& process : *snapshot) {
          if (process.identity.pid != static_cast<std::uint32_t>(::getppid())) continue;
          answer = process.image_reason + ":" + std::to_string(process.image_native_code) + ":" +
                   std::to_string(process.image_path.has_value());
        }
      }
    }
    [[maybe_unused]] const auto written = ::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, count);
  ::close(channel[0]);
  ::waitpid(looker, nullptr, 0);
  EXPECT_EQ(answer, "open_process_identity:" + std::to_string(EACCES) + ":0");
}

}  // namespace
}  // namespace quillmere::platform::system_resources
