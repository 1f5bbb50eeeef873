#include "platform/command/controlled_command.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/host/clock_for_tests.h"
#include "test_support/fake_clock.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::command {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = ControlledCommandErrorKind;
using namespace std::chrono_literals;

fs::path write_script(const test_support::TempFolder& folder, std::string_view name, std::string_view body) {
  const auto path = folder.write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

ControlledExecutable identified(const fs::path& path) {
  auto executable = identify_controlled_executable(path);
  EXPECT_TRUE(executable.has_value()) << path;
  return executable.value_or(ControlledExecutable{});
}

// A clock whose every reading is `step` later than the one before and whose pauses return at once;
// it reads `steady` when given, so that a test decides when its time moves.
host::Clock clock_reading(host::MonotonicClock steady) {
  return host::Clock(std::move(steady), test_support::FakeSystemClock{}.function(),
                     [](std::chrono::nanoseconds, std::stop_token) { return true; });
}

// The run's clock stands still while the child runs (a time-out never comes of itself); the pauses
// of the drain after the child's end move it on.
ControlledCommandRequest request_for(const ControlledExecutable& executable, std::vector<std::string> arguments,
                                     std::chrono::nanoseconds timeout = test_support::patience(),
                                     host::Clock clock = host::testing::ClockForTests{}.clock()) {
  ControlledCommandRequest request{.options = {.stdout_limit = 1 << 20,
                                               .stderr_limit = 1 << 20,
                                               .timeout = timeout,
                                               .clock = std::move(clock)}};
  request.command_id = "test-command";
  request.executable = executable;
  request.arguments = std::move(arguments);
  return request;
}

ControlledExecutable shell() { return identified("/bin/sh"); }

// Waits (at most the run's patience) for a process that is not our child to end. The reaper of an
// orphan may be slow (or absent in a container): a zombie counts as gone, as a process
// descriptor reports it.
bool process_gone(pid_t pid) {
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (descriptor < 0) return errno == ESRCH;
  pollfd ended{descriptor, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(test_support::patience().count()));
  } while (ready < 0 && errno == EINTR);
  ::close(descriptor);
  return ready == 1;
}

TEST(ControlledExecutableTest, IdentifiesOnlyAbsoluteRegularExecutableFiles) {
  test_support::TempFolder folder;
  const auto script = write_script(folder, "tool", "exit 0");
  const auto plain = folder.write("plain.txt", "data");
  fs::create_directory(folder.path() / "dir");
  fs::create_symlink(script, folder.path() / "link");

  struct Case {
    fs::path path;
    bool accepted;
  };
  const Case cases[] = {
      {script, true},
      {folder.path() / "link", true},  // resolved to the file it names
      {"tool", false},                 // relative
      {folder.path() / "missing", false},
      {folder.path() / "dir", false},
      {plain, false},  // no execute bit
      {"/dev/null", false},
  };
  for (const auto& test_case : cases) {
    const auto result = identify_controlled_executable(test_case.path);
    EXPECT_EQ(result.has_value(), test_case.accepted) << test_case.path;
    if (!result) {
      EXPECT_EQ(result.error(), Kind::InvalidExecutable) << test_case.path;
    }
  }
  EXPECT_EQ(identify_controlled_executable(folder.path() / "link")->canonical_path, fs::canonical(script));
}

TEST(ControlledCommandTest, CapturesOutputAndReportsExitCodeAsResult) {
  auto request = request_for(shell(), {"-c", "printf 'out'; printf 'error!' >&2; exit 3"});
  const auto output = run_controlled_command(request);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_bytes, "out");
  EXPECT_EQ(output->stderr_bytes, "error!");
  EXPECT_EQ(output->stderr_byte_count, 6u);
  EXPECT_EQ(output->exit_code, 3);
}

TEST(ControlledCommandTest, PassesArgumentsWithoutAShell) {
  test_support::TempFolder folder;
  const auto marker = folder.path() / "marker";
  const std::string hostile = "$(touch " + marker.string() + "); `touch " + marker.string() + "` | ; &";
  const auto output = run_controlled_command(request_for(identified("/bin/echo"), {hostile, "two words"}));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_bytes, hostile + " two words\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ControlledCommandTest, RunsAScriptThroughItsIdentifiedFile) {
  test_support::TempFolder folder;
  const auto script = write_script(folder, "hello", "echo \"hello $1\"");
  const auto output = run_controlled_command(request_for(identified(script), {"world"}));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_bytes, "hello world\n");
}

// The child must not inherit what the caller's thread blocks or ignores, and a program the
// kernel refuses to start is a spawn failure, not an exit code.
TEST(ControlledCommandTest, TheChildStartsWithDefaultSignalsOrIsReportedAsNotStarted) {
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR2);
  sigset_t previous_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_action {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous_action), 0);
  const auto output = run_controlled_command(request_for(identified("/bin/cat"), {"/proc/self/status"}));
  ::sigaction(SIGUSR1, &previous_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_TRUE(output.has_value());
  EXPECT_THAT(output->stdout_bytes, HasSubstr("SigBlk:\t0000000000000000\n"));
  EXPECT_THAT(output->stdout_bytes, HasSubstr("SigIgn:\t0000000000000000\n"));

  test_support::TempFolder folder;
  const auto garbage = folder.write("garbage", std::string("\x7f"
                                                           "ELF not really a program"));
  fs::permissions(garbage, fs::perms::owner_all);
  const auto refused = run_controlled_command(request_for(identified(garbage), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Kind::SpawnFailed);
}

TEST(ControlledCommandTest, RefusesAnExecutableThatChangedSinceItWasIdentified) {
  test_support::TempFolder folder;
  const auto marker = folder.path() / "ran";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    Kind expected;
  };
  const Case cases[] = {
      {"rewritten", [&](const fs::path& p) { write_script(folder, p.filename().string(), "touch " + marker.string()); },
       Kind::ExecutableChanged},
      {"replaced by rename",
       [&](const fs::path& p) {
         const auto other = write_script(folder, "other", "touch " + marker.string());
         fs::rename(other, p);
       },
       Kind::ExecutableChanged},
      {"made non-executable", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read); },
       Kind::InvalidExecutable},
      {"removed", [](const fs::path& p) { fs::remove(p); }, Kind::InvalidExecutable},
  };
  for (const auto& test_case : cases) {
    const auto script = write_script(folder, "tool-" + std::to_string(&test_case - cases), "exit 0");
    const auto executable = identified(script);
    // The file clock moves on first, so a rewrite shows in the times too.
    ASSERT_TRUE(test_support::wait_until([&] {
      return fs::last_write_time(folder.write("clock-probe", "x")) > fs::last_write_time(script);
    }));
    test_case.change(script);
    const auto output = run_controlled_command(request_for(executable, {}));
    ASSERT_FALSE(output.has_value()) << test_case.name;
    EXPECT_EQ(output.error(), test_case.expected) << test_case.name;
    EXPECT_FALSE(fs::exists(marker)) << test_case.name;
  }
}

TEST(ControlledCommandTest, TimeOutKillsTheWholeProcessGroup) {
  test_support::TempFolder folder;
  const auto pid_file = folder.path() / "pid";
  // The command's clock moves only once the shell has noted its child, so a busy machine cannot end
  // the run before there is a grandchild to end; from then on each reading is an hour later, so the
  // time-out comes even when the shell noted its child before the run read its deadline.
  int hours_after = 0;
  const auto request = request_for(shell(), {"-c", "sleep 100000 & echo $! > " + pid_file.string() + "; wait"}, 300ms,
                                   clock_reading([&pid_file, &hours_after] {
                                     pid_t noted = 0;
                                     std::ifstream(pid_file) >> noted;
                                     return host::MonotonicTime{} + std::chrono::hours(noted > 0 ? ++hours_after : 0);
                                   }));
  const auto output = run_controlled_command(request);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), Kind::TimedOut);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(ControlledCommandTest, StraysHoldingTheOutputEndWithTheRun) {
  test_support::TempFolder folder;
  const auto pid_file = folder.path() / "pid";
  // A stray left running would hold the run until its time-out: the run would end timed out.
  const auto output = run_controlled_command(
      request_for(shell(), {"-c", "sleep 100000 & echo $! > " + pid_file.string() + "; echo done"}));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->stdout_bytes, "done\n");
  EXPECT_EQ(output->exit_code, 0);
  pid_t stray = 0;
  std::ifstream(pid_file) >> stray;
  ASSERT_GT(stray, 0);
  EXPECT_TRUE(process_gone(stray));
}

TEST(ControlledCommandTest, OutputLimitsApplyToEachStream) {
  struct Case {
    std::string script;
    std::uint64_t stdout_limit;
    std::uint64_t stderr_limit;
    bool accepted;
  };
  const Case cases[] = {
      {"head -c 4096 /dev/zero", 4096, 16, true},  // exactly at the limit
      {"head -c 4097 /dev/zero", 4096, 16, false},
      {"head -c 200000 /dev/zero; sleep 100000", 1000, 16, false},  // stopped at once, not at the time-out
      {"head -c 17 /dev/zero >&2", 4096, 16, false},
  };
  for (const auto& test_case : cases) {
    auto request = request_for(shell(), {"-c", test_case.script});
    request.options.stdout_limit = test_case.stdout_limit;
    request.options.stderr_limit = test_case.stderr_limit;
    const auto output = run_controlled_command(request);
    EXPECT_EQ(output.has_value(), test_case.accepted) << test_case.script;
    if (output) {
      EXPECT_EQ(output->stdout_bytes.size(), test_case.stdout_limit);
    }
    if (!output) {
      EXPECT_EQ(output.error(), Kind::OutputLimitExceeded) << test_case.script;
    }
  }
}

TEST(ControlledCommandTest, AnEndlessTimeOutIsNoOverflow) {
  const auto output = run_controlled_command(request_for(shell(), {"-c", "exit 0"}, std::chrono::nanoseconds::max()));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->exit_code, 0);
}

TEST(ControlledCommandTest, CancellationBeforeTheStartRunsNothing) {
  test_support::TempFolder folder;
  const auto marker = folder.path() / "ran";
  auto request = request_for(shell(), {"-c", "touch " + marker.string()});
  request.cancellation = [] { return true; };
  const auto output = run_controlled_command(request);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), Kind::Cancelled);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ControlledCommandTest, CancellationWhileRunningStopsTheChild) {
  TempFolder folder;
  const auto started_signal = folder.path() / "started";
  ASSERT_EQ(::mkfifo(started_signal.c_str(), 0600), 0);
  std::atomic<bool> stop{false};
  auto request = request_for(shell(), {"-c", "echo started > \"$0\"; sleep 100000", started_signal.string()});
  request.cancellation = [&] { return stop.load(); };
  std::jthread canceller([&] {
    // Opening the pipe returns once the child has opened it: the child runs when the stop comes.
    std::ifstream(started_signal).get();
    stop = true;
  });
  const auto output = run_controlled_command(request);
  // Should the child never have opened the pipe, the canceller must not wait for it for good.
  if (const int writer = ::open(started_signal.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), Kind::Cancelled);  // not timed out: the stop ended the endless child
}

TEST(ControlledCommandTest, IsolatedEnvironmentKeepsOnlyTheAllowList) {
  ::setenv("QUILLMERE_TEST_SECRET", "do-not-pass", 1);
  ::setenv("LD_PRELOAD_QUILLMERE_TEST", "x", 1);
  ::setenv("HOME", "/home/tester", 1);
  auto request = request_for(identified("/usr/bin/env"), {});

  request.environment = EnvironmentPolicy::Isolated;
  const auto isolated = run_controlled_command(request);
  ASSERT_TRUE(isolated.has_value());
  EXPECT_THAT(isolated->stdout_bytes, Not(HasSubstr("QUILLMERE_TEST_SECRET")));
  EXPECT_THAT(isolated->stdout_bytes, Not(HasSubstr("LD_PRELOAD_QUILLMERE_TEST")));
  EXPECT_THAT(isolated->stdout_bytes, HasSubstr("HOME=/home/tester\n"));
  EXPECT_THAT(isolated->stdout_bytes, HasSubstr("PATH=" + std::string(kIsolatedSystemPath) + "\n"));

  // A tool's own settings pass when the caller names them, once each; PATH stays the system's.
  ::setenv("QUILLMERE_TEST_TOOL_HOME", "/opt/tool", 1);
  request.kept_variables = {"QUILLMERE_TEST_TOOL_HOME", "HOME", "PATH", "QUILLMERE_TEST_UNSET"};
  const auto kept = run_controlled_command(request);
  ASSERT_TRUE(kept.has_value());
  EXPECT_THAT(kept->stdout_bytes, HasSubstr("QUILLMERE_TEST_TOOL_HOME=/opt/tool\n"));
  EXPECT_THAT(kept->stdout_bytes, Not(HasSubstr("QUILLMERE_TEST_SECRET")));
  EXPECT_THAT(kept->stdout_bytes, Not(HasSubstr("QUILLMERE_TEST_UNSET")));
  EXPECT_EQ(kept->stdout_bytes.find("HOME=/home/tester"), kept->stdout_bytes.rfind("HOME=/home/tester"));
  EXPECT_EQ(kept->stdout_bytes.find("PATH="), kept->stdout_bytes.rfind("PATH="));
  EXPECT_THAT(kept->stdout_bytes, HasSubstr("PATH=" + std::string(kIsolatedSystemPath) + "\n"));
  request.kept_variables.clear();
  ::unsetenv("QUILLMERE_TEST_TOOL_HOME");

  request.environment = EnvironmentPolicy::Inherit;
  const auto inherited = run_controlled_command(request);
  ASSERT_TRUE(inherited.has_value());
  EXPECT_THAT(inherited->stdout_bytes, HasSubstr("QUILLMERE_TEST_SECRET=do-not-pass"));
  ::unsetenv("QUILLMERE_TEST_SECRET");
  ::unsetenv("LD_PRELOAD_QUILLMERE_TEST");
}

TEST(ControlledCommandTest, LogsCompletionsAndFailuresButNotCancellations) {
  test_support::LogCapture log;
  ASSERT_TRUE(run_controlled_command(request_for(shell(), {"-c", "exit 0"})).has_value());
  ASSERT_TRUE(run_controlled_command(request_for(shell(), {"-c", "echo oops >&2; exit 2"})).has_value());
  // Each reading of this clock is an hour on: the endless child's run times out at its first look.
  ASSERT_FALSE(
      run_controlled_command(request_for(shell(), {"-c", "sleep 100000"}, 100ms, host::testing::clock_stepping_by(1h)))
          .has_value());
  auto cancelled = request_for(shell(), {"-c", "exit 0"});
  cancelled.cancellation = [] { return true; };
  ASSERT_FALSE(run_controlled_command(cancelled).has_value());

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, base::log::Level::Info);
  EXPECT_THAT(lines[0].message, HasSubstr("controlled_command_finished command_id=test-command"));
  EXPECT_EQ(lines[1].level, base::log::Level::Warn);
  EXPECT_THAT(lines[1].message, HasSubstr("exit_code=Some(2) terminal_error=None stderr=oops\n"));
  EXPECT_THAT(lines[2].message, HasSubstr("exit_code=None terminal_error=Some(TimedOut)"));
}

TEST(ControlledCommandTest, FindsProgramsOnTheSystemPathOnly) {
  const auto found = find_system_executable("sh");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->canonical_path.is_absolute());
  EXPECT_FALSE(find_system_executable("../bin/sh").has_value());
  EXPECT_FALSE(find_system_executable("quillmere-no-such-program").has_value());
}

}  // namespace
}  // namespace quillmere::platform::command

namespace quillmere::platform::command {
namespace {

// Input larger than a pipe holds reaches the child whole while its output is drained; a child
// that stops reading early ends the run without a signal reaching this process.
TEST(ControlledCommandInputTest, StandardInputIsWrittenWhileOutputIsDrained) {
  const std::string input(1 << 20, 'i');
  auto request = request_for(identified("/bin/sh"), {"-c", "wc -c; cat >/dev/null"});
  request.standard_input = input;
  const auto whole = run_controlled_command(request);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->stdout_bytes, "1048576\n");
  EXPECT_TRUE(whole->standard_input_written);

  auto early = request_for(identified("/bin/sh"), {"-c", "head -c 10 >/dev/null; echo done"});
  early.standard_input = input;
  const auto stopped = run_controlled_command(early);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->stdout_bytes, "done\n");
  EXPECT_FALSE(stopped->standard_input_written);
}

}  // namespace
}  // namespace quillmere::platform::command
