#include "app/resident/monitoring_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/commands/command_test_support.h"
#include "app/commands/running_program_test_support.h"
#include "app/resident/resident_runtime.h"
#include "app/resident/tray_host.h"
#include "core/operations/area_services_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/process.h"
#include "core/shared/processes/application_quit.h"
#include "core/system_resources/memory_summary.h"
#include "desktop/plugins/autostart.h"
#include "platform/system_resources/resource_sources.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::app::resident {
namespace {

namespace fs = std::filesystem;
using commands::testing::CommandHarness;
using commands::testing::shown_identity_of;

class ResidentMonitoringCommandsTest : public ::testing::Test {
 protected:
  ResidentMonitoringCommandsTest() {
    register_resident_monitoring_commands(harness.registry(), core::operations::testing::own_processes_port(platform::host::testing::ClockForTests{}.clock()));
  }
  CommandHarness harness;
};

// A resident's sampling runs on the clock it is started with: the test moves it on, a tenth of a
// second at each look, for the processor's second sample and the next reading to fall due.
TEST_F(ResidentMonitoringCommandsTest, ReadingsOfThisMachineArriveUnderRisingRevisions) {
  platform::host::testing::ClockForTests time;
  const auto before_start = harness.call("monitoring_get_reading");
  ASSERT_FALSE(before_start.ok);
  EXPECT_EQ(before_start.value["code"], "operationFailed");

  test_support::LogCapture log;
  ASSERT_TRUE(start_resident(harness.app().handle(), {.clock = time.clock()}).has_value());
  const auto ready = [](std::string_view metric) {
    return [metric](const test_support::CapturedLine& line) {
      return line.message.starts_with("resident_metric_state") &&
             line.message.find("metric=" + std::string(metric)) != std::string::npos &&
             line.message.find("to=Ready") != std::string::npos;
    };
  };
  ASSERT_TRUE(log.wait_for(ready("Memory"), test_support::patience()));
  const auto first = harness.call("monitoring_get_reading");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_TRUE(first.text.starts_with(R"({"revision":)")) << first.text;
  EXPECT_EQ(first.value["schemaVersion"], 3);
  EXPECT_EQ(first.value["memory"]["status"], "ready");
  const auto& memory = first.value["memory"]["value"]["memory"];
  EXPECT_GT(memory["totalBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(memory["usedBytes"].get<std::uint64_t>() + memory["freeBytes"].get<std::uint64_t>(),
            memory["totalBytes"].get<std::uint64_t>());
  EXPECT_EQ(first.value["volumes"][0]["system"], true);

  ASSERT_TRUE(test_support::wait_until(
      [&] {
        time.advance(std::chrono::milliseconds(100));
        const auto states = log.events("resident_metric_state");
        return std::ranges::any_of(states, [](const std::string& state) {
          return state.find("metric=Cpu") != std::string::npos && state.find("to=Ready") != std::string::npos;
        });
      },
      test_support::patience(), std::chrono::milliseconds(20)));
  // The next reading, not the one at hand: on a busy machine the processor can be ready before the
  // first call, and both calls then answer the same reading.
  const auto first_revision = first.value["revision"].get<std::uint64_t>();
  auto second = harness.call("monitoring_get_reading");
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        time.advance(std::chrono::milliseconds(100));
        second = harness.call("monitoring_get_reading");
        return second.ok && second.value["revision"].get<std::uint64_t>() > first_revision;
      },
      test_support::patience(), std::chrono::milliseconds(20)))
      << second.text;
  const double percent = second.value["cpu"]["value"]["usedPercent"].get<double>();
  EXPECT_GE(percent, 0.0);
  EXPECT_LE(percent, 100.0);

  const auto refreshed = harness.call("monitoring_refresh");
  EXPECT_TRUE(refreshed.ok);
  EXPECT_EQ(refreshed.text, "null");
  // The loops hold the application; they are stopped before the application goes.
  stop_resident(harness.app().handle());
}

TEST_F(ResidentMonitoringCommandsTest, AChangedSettingsDocumentMakesTheMonitorReadAgain) {
  test_support::LogCapture log;
  ResidentStart start{.clock = platform::host::testing::ClockForTests{}.clock()};
  start.tray = false;
  // Nothing is read again on its own during the test: only a refresh reads memory anew.
  for (auto& period : start.timings.period) period = std::chrono::hours(1);
  for (auto& expiry : start.timings.expiry) expiry = std::chrono::hours(2);
  ASSERT_TRUE(start_resident(harness.app().handle(), start).has_value());
  ASSERT_TRUE(log.wait_for(
      [](const test_support::CapturedLine& line) {
        return line.message.starts_with("resident_metric_state") &&
               line.message.find("metric=Memory") != std::string::npos;
      },
      test_support::patience()));
  const auto revision = [&] { return harness.call("monitoring_get_reading").value["revision"].get<std::uint64_t>(); };
  const auto before = revision();

  ASSERT_TRUE(harness.app().handle().emit_text("store://change", R"({"key":"settings","value":{"language":"ja-JP"}})"));
  EXPECT_TRUE(test_support::wait_until([&] { return revision() != before; }, test_support::patience(),
                                       std::chrono::milliseconds(50)))
      << "no new reading followed the settings change";
  EXPECT_GT(revision(), before) << "the settings change was not followed by a new reading";
  stop_resident(harness.app().handle());
}

TEST_F(ResidentMonitoringCommandsTest, DisplayStatusAnswersWhatTheTaskbarWindowLastReported) {
  using display::ResidentDisplayStatus;
  EXPECT_EQ(harness.call("resident_get_display_status").text, R"("tray")") << "before the display exists";

  auto service = std::make_shared<display::TaskbarDisplayService>(display::DisplayServiceHooks{});
  harness.app().handle().manage(service);
  EXPECT_EQ(harness.call("resident_get_display_status").text, R"("tray")") << "before any report";
  const std::vector<std::pair<ResidentDisplayStatus, std::string>> reports{
      {ResidentDisplayStatus::taskbar, R"("taskbar")"},
      {ResidentDisplayStatus::noSpace, R"("noSpace")"},
      {ResidentDisplayStatus::unsupportedLayout, R"("unsupportedLayout")"},
      {ResidentDisplayStatus::shellUnavailable, R"("shellUnavailable")"},
      {ResidentDisplayStatus::tray, R"("tray")"},
  };
  for (const auto& [status, text] : reports) {
    service->set_display_status(status);
    const auto answer = harness.call("resident_get_display_status");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.text, text);
  }
}

TEST_F(ResidentMonitoringCommandsTest, QuittingARunningChildByItsIdentityAsksItToClose) {
  test_support::TempFolder folder;
  const fs::path program = folder.path() / "quit-me";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  pid_t child = 0;
  std::string path_text = program.string();
  std::string seconds = "60";
  char* argv[] = {path_text.data(), seconds.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto identity = shown_identity_of(child);
  ASSERT_EQ(identity.size(), 64u);

  std::string upper = identity;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto upper_case = harness.call("monitoring_quit_application", {{"applicationId", upper}});
  ASSERT_TRUE(upper_case.ok) << upper_case.text;
  EXPECT_EQ(upper_case.text, R"("unavailable")");

  const auto quit = harness.call("monitoring_quit_application", {{"applicationId", identity}});
  ASSERT_TRUE(quit.ok) << quit.text;
  EXPECT_EQ(quit.text, R"("requested")");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  const auto gone = harness.call("monitoring_quit_application", {{"applicationId", identity}});
  EXPECT_EQ(gone.text, R"("unavailable")");
  const auto malformed = harness.call("monitoring_quit_application", {{"applicationId", identity.substr(1)}});
  ASSERT_FALSE(malformed.ok);
  EXPECT_EQ(malformed.value["details"]["operation"], "monitoring_quit_application");
}

// Quit reaches only what the program's view of what runs holds: a run of the same program that this
// test did not start (as a user or another test program would) is neither found nor closed.
TEST_F(ResidentMonitoringCommandsTest, QuitFindsAndClosesOnlyTheProcessesTheProgramsViewHolds) {
  test_support::TempFolder folder;
  const fs::path program = folder.path() / "quit-me";
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  commands::testing::UnrelatedProgram elsewhere(program);
  ASSERT_TRUE(elsewhere.running());
  const auto identity = shown_identity_of(elsewhere.pid());
  ASSERT_EQ(identity.size(), 64u);

  const auto alone = harness.call("monitoring_quit_application", {{"applicationId", identity}});
  ASSERT_TRUE(alone.ok) << alone.text;
  EXPECT_EQ(alone.text, R"("unavailable")");

  commands::testing::RunningProgram own(program);
  ASSERT_TRUE(own.running());
  const auto quit = harness.call("monitoring_quit_application", {{"applicationId", identity}});
  ASSERT_TRUE(quit.ok) << quit.text;
  EXPECT_EQ(quit.text, R"("requested")");
  EXPECT_TRUE(own.wait_ended());
  EXPECT_TRUE(elsewhere.running()) << "a run the test did not start was closed";
}

// In a process group of its own, so that the end of the test stops what the child started too: a
// shell's `sleep` left behind would hold the test's output open for its whole minute.
// `input`, when given, becomes its standard input; `added` is set in its environment.
pid_t spawn(std::vector<std::string> arguments, const fs::path& working_directory, int input = -1,
            const std::vector<std::string>& added = {}) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  auto environment = platform::host::environment_with(added);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  if (input >= 0) ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv.front(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? child : 0;
}

bool still_running(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, WNOHANG) == 0;
}

TEST_F(ResidentMonitoringCommandsTest, QuittingOneScriptOfAnInterpreterLeavesItsOtherScriptsAndShellsAlone) {
  test_support::TempFolder folder;
  for (const char* name : {"first.py", "second.py"}) {
    std::ofstream(folder.path() / name) << "import time\ntime.sleep(60)\n";
  }
  std::ofstream(folder.path() / "loop.sh") << "sleep 60\nexit 0\n";
  const pid_t first = spawn({"/usr/bin/python3", "first.py"}, folder.path());
  const pid_t second = spawn({"/usr/bin/python3", "second.py"}, folder.path());
  const pid_t shell = spawn({"/bin/sh", "loop.sh"}, folder.path());
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  ASSERT_NE(shell, 0);
  const auto first_id = shown_identity_of(first);
  const auto second_id = shown_identity_of(second);
  const auto shell_id = shown_identity_of(shell);
  ASSERT_EQ(first_id.size(), 64u);
  EXPECT_NE(first_id, second_id) << "two scripts of one interpreter are two entries";

  const auto shell_quit = harness.call("monitoring_quit_application", {{"applicationId", shell_id}});
  ASSERT_TRUE(shell_quit.ok) << shell_quit.text;
  EXPECT_EQ(shell_quit.text, R"("unsupported")");

  const auto quit = harness.call("monitoring_quit_application", {{"applicationId", first_id}});
  ASSERT_TRUE(quit.ok) << quit.text;
  EXPECT_EQ(quit.text, R"("requested")");
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(still_running(second)) << "the other script of the same interpreter runs on";
  EXPECT_TRUE(still_running(shell));

  for (const pid_t child : {second, shell}) {
    ::kill(-child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
}

// The entries the memory view shows for these processes, grouped as the monitor groups them (only
// these processes are kept, so the list of the largest never leaves one out), by process.
std::vector<core::system_resources::MemoryApplication> shown_entries(const std::vector<pid_t>& children) {
  const auto snapshot = platform::system_resources::read_system_memory_counters(true);
  if (!snapshot || !snapshot->processes) return {};
  std::vector<platform::system_resources::ProcessMemory> kept;
  for (const auto& process : *snapshot->processes) {
    if (std::find(children.begin(), children.end(), static_cast<pid_t>(process.pid)) != children.end()) {
      kept.push_back(process);
    }
  }
  const auto summary = core::system_resources::summarize_memory_applications(kept, 0);
  std::vector<core::system_resources::MemoryApplication> entries;
  for (const pid_t child : children) {
    const auto id = shown_identity_of(child);
    const auto shown = std::find_if(summary.applications.begin(), summary.applications.end(),
                                    [&](const auto& application) { return application.id == id; });
    if (shown == summary.applications.end()) return {};
    entries.push_back(*shown);
  }
  return entries;
}

// A child of `spawn` that reads the script `code` from its standard input.
pid_t spawn_reading(std::vector<std::string> arguments, const fs::path& folder, const std::string& code) {
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return 0;
  const pid_t child = spawn(std::move(arguments), folder, input[0]);
  ::close(input[0]);
  (void)!::write(input[1], code.data(), code.size());
  ::close(input[1]);
  return child;
}

// A program run from a memory file named "prog": python copies `program` into one and runs it
// from there, as a packer or a loader of downloaded code would.
pid_t spawn_from_memory(const std::string& program, const std::vector<std::string>& arguments, const fs::path& folder) {
  std::string code = "import os\nfd = os.memfd_create('prog')\nos.write(fd, open('" + program +
                     "', 'rb').read())\nos.execv('/proc/self/fd/%d' % fd, ['" + fs::path(program).filename().string() +
                     "'";
  for (const auto& argument : arguments) code += ", '" + argument + "'";
  code += "])\n";
  const pid_t child = spawn({"/usr/bin/python3", "-c", code}, folder);
  if (child == 0) return 0;
  const auto executable = fs::path("/proc") / std::to_string(child) / "exe";
  const bool runs = test_support::wait_until([&] {
    std::error_code error;
    return fs::read_symlink(executable, error).native().starts_with("/memfd:prog");
  });
  return runs ? child : 0;
}

// Programs nothing tells apart (two scripts read from the standard input or a descriptor in one
// folder; two programs run from memory files of one name) are each an entry of their own, and
// Quit is not offered for them: it would have to guess which processes the user meant.
TEST_F(ResidentMonitoringCommandsTest, ProgramsThatCannotBeToldApartAreSeparateEntriesThatQuitLeavesRunning) {
  test_support::TempFolder folder;
  const std::string first_script = "import time\ntime.sleep(60)  # first\n";
  const std::string second_script = "import time\ntime.sleep(61)  # second\n";
  const auto reading = [&](const char* script, bool first) {
    return spawn_reading({"/usr/bin/python3", script}, folder.path(), first ? first_script : second_script);
  };
  const auto from_memory = [&](bool first) {
    return first ? spawn_from_memory("/bin/sleep", {"60"}, folder.path())
                 : spawn_from_memory("/usr/bin/tail", {"-f", "/dev/null"}, folder.path());
  };
  struct Pair {
    std::string what;
    std::function<pid_t(bool first)> start;
  };
  const std::vector<Pair> pairs{
      {"two scripts read from the standard input", [&](bool first) { return reading("-", first); }},
      {"two scripts read through a descriptor", [&](bool first) { return reading("/dev/fd/0", first); }},
      {"two programs from memory files of one name", from_memory},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.what);
    const pid_t first = pair.start(true);
    const pid_t second = pair.start(false);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    const auto entries = shown_entries({first, second});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].id, entries[1].id) << "one entry for two programs: " << entries[0].name;
    for (const auto& entry : entries) {
      EXPECT_FALSE(entry.can_quit) << entry.name;
      const auto quit = harness.call("monitoring_quit_application", {{"applicationId", entry.id}});
      ASSERT_TRUE(quit.ok) << quit.text;
      EXPECT_EQ(quit.text, R"("unsupported")") << entry.name;
    }
    EXPECT_TRUE(still_running(first));
    EXPECT_TRUE(still_running(second));
    int status = 0;
    for (const pid_t child : {first, second}) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
}

// The children the test starts through `spawn`; whatever of them still runs at the end is killed
// together with what it started.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    for (const pid_t child : running_) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  pid_t start(std::vector<std::string> arguments, const fs::path& working_directory,
              const std::vector<std::string>& added = {}) {
    const pid_t child = spawn(std::move(arguments), working_directory, -1, added);
    if (child != 0) running_.push_back(child);
    return child;
  }
  // Whether `child` ends by SIGTERM, waiting for it at most the patience.
  bool ended_by_sigterm(pid_t child) {
    int status = 0;
    pid_t reaped = 0;
    // -1: already reaped, by a check that found it no longer running.
    test_support::wait_until([&] { return (reaped = ::waitpid(child, &status, WNOHANG)) != 0; },
                             test_support::patience(), std::chrono::milliseconds(10));
    if (reaped != 0) std::erase(running_, child);
    return reaped == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  }

 private:
  std::vector<pid_t> running_;
};

// Whether `child` comes to run `program` (its starter, a shell or unshare, gives way to it) and runs
// it still.
bool comes_to_run(pid_t child, const fs::path& program) {
  const auto executable = fs::path("/proc") / std::to_string(child) / "exe";
  return test_support::wait_until(
             [&] {
               std::error_code error;
               return fs::read_symlink(executable, error) == program || ::kill(child, 0) != 0;
             },
             test_support::patience(), std::chrono::milliseconds(10)) &&
         fs::read_symlink(executable) == program;
}

// Quits the entry: it is asked to close and `ended` ends, while `running` (when given) runs on.
void quit_ends_only(CommandHarness& harness, Children& children, const core::system_resources::MemoryApplication& entry,
                    pid_t ended, pid_t running = 0) {
  const auto quit = harness.call("monitoring_quit_application", {{"applicationId", entry.id}});
  ASSERT_TRUE(quit.ok) << quit.text;
  EXPECT_EQ(quit.text, R"("requested")");
  EXPECT_TRUE(children.ended_by_sigterm(ended)) << entry.name;
  if (running != 0) {
    EXPECT_TRUE(still_running(running)) << "Quit of one program ended another at its path";
  }
}

// One path names two programs: one runs in a mount namespace of its own (as a container runs its
// programs, as root or as a user through a user namespace), where another file is mounted over it.
// They are two entries, and Quit ends only the chosen one.
TEST_F(ResidentMonitoringCommandsTest, OnePathInTwoMountNamespacesIsTwoProgramsAndQuitEndsOnlyTheChosenOne) {
  const fs::path python = fs::canonical("/usr/bin/python3");
  struct Namespace {
    std::string what;
    std::vector<std::string> unshare;
  };
  const Namespace namespaces[] = {
      {"a mount namespace", {"/usr/bin/unshare", "--mount", "--propagation", "private"}},
      {"a user's mount namespace", {"/usr/bin/unshare", "--map-root-user", "--mount", "--propagation", "private"}},
  };
  struct Program {
    std::string what;
    bool script;
  };
  const Program programs[] = {{"a program", false}, {"a script", true}};
  for (const auto& space : namespaces) {
    for (const auto& program : programs) {
      SCOPED_TRACE(space.what + ", " + program.what);
      test_support::TempFolder folder;
      const fs::path shared = folder.path() / (program.script ? "shared.py" : "shared");
      const fs::path other = folder.path() / (program.script ? "other.py" : "other");
      for (const auto& file : {shared, other}) {
        if (program.script) {
          std::ofstream(file) << "import time\ntime.sleep(60)  # " << file.filename().string() << "\n";
        } else {
          fs::copy_file("/bin/sleep", file);
          fs::permissions(file, fs::perms::owner_all);
        }
      }
      const std::vector<std::string> command = program.script
                                                   ? std::vector<std::string>{python.string(), shared.string()}
                                                   : std::vector<std::string>{shared.string(), "60"};
      const fs::path runs = program.script ? python : fs::canonical(shared);
      std::vector<std::string> contained = space.unshare;
      for (const std::string part : {"/bin/sh", "-c", R"(mount --bind "$1" "$2" && shift 2 && exec "$@")", "sh"}) {
        contained.push_back(part);
      }
      contained.push_back(other.string());
      contained.push_back(shared.string());
      contained.insert(contained.end(), command.begin(), command.end());

      Children children;
      const pid_t outside = children.start(command, folder.path());
      const pid_t inside = children.start(contained, folder.path());
      ASSERT_NE(outside, 0);
      ASSERT_NE(inside, 0);
      ASSERT_TRUE(comes_to_run(outside, runs));
      if (!comes_to_run(inside, runs)) GTEST_SKIP() << "this machine makes no mount namespaces";
      const auto entries = shown_entries({outside, inside});
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_NE(entries[0].id, entries[1].id) << "one entry for two programs at one path";
      EXPECT_EQ(entries[0].icon_path, entries[1].icon_path);
      for (const auto& entry : entries) EXPECT_TRUE(entry.can_quit) << entry.name;

      quit_ends_only(harness, children, entries[1], inside, outside);
      quit_ends_only(harness, children, entries[0], outside);
    }
  }
}

// Two runs of one path whose file was replaced between their starts (and deleted after, so both
// run a deleted file) run two files: two entries, and Quit ends only the chosen one.
TEST_F(ResidentMonitoringCommandsTest, RunsOfAPathWhoseFileWasReplacedAreTwoProgramsAndQuitEndsOnlyTheChosenOne) {
  for (const bool deleted_after : {false, true}) {
    SCOPED_TRACE(deleted_after ? "replaced, then deleted" : "replaced");
    test_support::TempFolder folder;
    const fs::path program = folder.path() / "tool";
    const auto install = [&] {
      fs::remove(program);
      fs::copy_file("/bin/sleep", program);
      fs::permissions(program, fs::perms::owner_all);
    };
    Children children;
    install();
    const pid_t first = children.start({program.string(), "60"}, folder.path());
    install();
    const pid_t second = children.start({program.string(), "61"}, folder.path());
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    if (deleted_after) fs::remove(program);

    const auto entries = shown_entries({first, second});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].id, entries[1].id) << "one entry for two files run from one path";
    for (const auto& entry : entries) EXPECT_TRUE(entry.can_quit) << entry.name;
    quit_ends_only(harness, children, entries[0], first, second);
    const auto again = harness.call("monitoring_quit_application", {{"applicationId", entries[0].id}});
    EXPECT_EQ(again.text, R"("unavailable")");
    EXPECT_TRUE(still_running(second));
  }
}

// Waits until `child` has made the file `marker`: it has read its program by then.
bool made(const fs::path& marker) {
  return test_support::wait_until([&] { return fs::exists(marker); }, test_support::patience(),
                                  std::chrono::milliseconds(10));
}

// A Python script that makes `<name>.ready` in its working folder once it runs, then waits.
std::string waiting_script(const std::string& name, bool holds_itself = false) {
  return std::string(holds_itself ? "held = open(__file__)\n" : "") + "open('" + name +
         ".ready', 'w').close()\nimport time\ntime.sleep(60)  # " + name + "\n";
}

// What one run loads decides what it is: `python3 -m tool` from one folder with two search paths
// runs two files, and a build of the interpreter under a name of its own ("python3.11-dbg") runs
// two scripts as the interpreter does. Each is an entry of its own, and Quit ends only the one.
TEST_F(ResidentMonitoringCommandsTest, RunsThatLoadTwoFilesAreTwoProgramsAndQuitEndsOnlyTheChosenOne) {
  test_support::TempFolder folder;
  for (const std::string name : {"first", "second"}) {
    fs::create_directories(folder.path() / name);
    std::ofstream(folder.path() / name / "tool.py") << waiting_script(name);
    std::ofstream(folder.path() / (name + ".py")) << waiting_script(name);
  }
  const fs::path debug_build = folder.path() / "python3.11-dbg";
  fs::copy_file(fs::canonical("/usr/bin/python3"), debug_build);
  fs::permissions(debug_build, fs::perms::owner_all);
  struct Run {
    std::vector<std::string> command;
    std::vector<std::string> environment;
  };
  struct Pair {
    std::string what;
    Run quit;
    Run kept;
  };
  const std::vector<Pair> pairs{
      {"a module on two search paths",
       {{"/usr/bin/python3", "-m", "tool"}, {"PYTHONPATH=first"}},
       {{"/usr/bin/python3", "-m", "tool"}, {"PYTHONPATH=second"}}},
      {"a module named in one word with the options",
       {{"/usr/bin/python3", "-Bmtool"}, {"PYTHONPATH=" + (folder.path() / "first").string()}},
       {{"/usr/bin/python3", "-Bmtool"}, {"PYTHONPATH=" + (folder.path() / "second").string()}}},
      {"two scripts of a debug build of the interpreter",
       {{debug_build.string(), "first.py"}, {}},
       {{debug_build.string(), "second.py"}, {}}},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.what);
    for (const std::string name : {"first", "second"}) fs::remove(folder.path() / (name + ".ready"));
    Children children;
    const pid_t quit = children.start(pair.quit.command, folder.path(), pair.quit.environment);
    const pid_t kept = children.start(pair.kept.command, folder.path(), pair.kept.environment);
    ASSERT_NE(quit, 0);
    ASSERT_NE(kept, 0);
    ASSERT_TRUE(made(folder.path() / "first.ready"));
    ASSERT_TRUE(made(folder.path() / "second.ready"));
    const auto entries = shown_entries({quit, kept});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].id, entries[1].id) << "one entry for two programs: " << entries[0].name;
    for (const auto& entry : entries) EXPECT_TRUE(entry.can_quit) << entry.name;
    quit_ends_only(harness, children, entries[0], quit, kept);
  }
}

// A script reached through a deploy link that was re-pointed between two starts: the run that
// still holds its script is known by that file and can be quit alone; a run whose script the link
// no longer names, or that read it and closed it, cannot be told apart and is not quit.
TEST_F(ResidentMonitoringCommandsTest, RunsThroughARepointedLinkAreToldByTheFileTheyReadOrNotQuit) {
  for (const bool holds_script : {true, false}) {
    SCOPED_TRACE(holds_script ? "the scripts hold themselves open" : "the scripts were read and closed");
    test_support::TempFolder folder;
    for (const std::string name : {"first", "second"}) {
      fs::create_directories(folder.path() / "releases" / name);
      std::ofstream(folder.path() / "releases" / name / "app.py") << waiting_script(name, holds_script);
    }
    const fs::path current = folder.path() / "current";
    Children children;
    fs::create_directory_symlink("releases/first", current);
    const pid_t before = children.start({"/usr/bin/python3", "current/app.py"}, folder.path());
    ASSERT_NE(before, 0);
    ASSERT_TRUE(made(folder.path() / "first.ready"));
    fs::remove(current);
    fs::create_directory_symlink("releases/second", current);
    const pid_t after = children.start({"/usr/bin/python3", "current/app.py"}, folder.path());
    ASSERT_NE(after, 0);
    ASSERT_TRUE(made(folder.path() / "second.ready"));

    const auto entries = shown_entries({before, after});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].id, entries[1].id) << "one entry for two scripts at one path";
    EXPECT_FALSE(entries[0].can_quit) << "the link names another file than the one the first run read";
    const auto refused = harness.call("monitoring_quit_application", {{"applicationId", entries[0].id}});
    ASSERT_TRUE(refused.ok) << refused.text;
    EXPECT_EQ(refused.text, R"("unsupported")");
    if (holds_script) {
      EXPECT_TRUE(entries[1].can_quit);
      quit_ends_only(harness, children, entries[1], after, before);
    } else {
      // The second run started just after the link changed, which its start time cannot order
      // against the change: it is an entry of its own whether or not it is offered for quitting.
      EXPECT_TRUE(still_running(after));
    }
    EXPECT_TRUE(still_running(before));
  }
}

// Whether `child` holds `file` open.
bool holds_open(pid_t child, const fs::path& file) {
  std::error_code error;
  fs::directory_iterator descriptors(fs::path("/proc") / std::to_string(child) / "fd", error);
  for (; !error && descriptors != fs::directory_iterator(); descriptors.increment(error)) {
    std::error_code link_error;
    if (fs::read_symlink(descriptors->path(), link_error) == file) return true;
  }
  return false;
}

// Feeds `script` to `child` through the named pipe `fifo` and waits until the script runs (it makes
// the file `marker` first). The pipe is held open until the child has it open too: a reader that
// comes after every writer has gone waits for the next writer.
bool feed(pid_t child, const fs::path& fifo, const std::string& script, const fs::path& marker) {
  int writer = -1;
  const auto wait = [](const std::function<bool()>& condition) {
    return test_support::wait_until(condition, test_support::patience(), std::chrono::milliseconds(10));
  };
  // Opening for writing fails until some process has the pipe open for reading.
  if (!wait([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; })) return false;
  const bool written = ::write(writer, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  const bool opened = wait([&] { return holds_open(child, fifo); });
  ::close(writer);
  return written && opened && wait([&] { return fs::exists(marker); });
}

// Two scripts fed to a shell or an interpreter through one named pipe have one command line and
// one working folder, and nothing on disk tells them apart: each is an entry of its own that Quit
// is not offered for and leaves running.
TEST_F(ResidentMonitoringCommandsTest, ScriptsFedThroughOneNamedPipeAreSeparateEntriesThatQuitLeavesRunning) {
  struct Host {
    std::string interpreter;
    std::function<std::string(const std::string& name)> script;
  };
  const Host hosts[] = {
      {"/bin/bash", [](const std::string& name) { return "echo > " + name + ".ready; sleep 60 # " + name + "\n"; }},
      {"/usr/bin/python3",
       [](const std::string& name) {
         return "open('" + name + ".ready', 'w').close()\nimport time\ntime.sleep(60)  # " + name + "\n";
       }},
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.interpreter);
    test_support::TempFolder folder;
    const fs::path fifo = folder.path() / "feed";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Children children;
    std::vector<pid_t> fed;
    for (const std::string name : {"first", "second"}) {
      const pid_t child = children.start({host.interpreter, "feed"}, folder.path());
      ASSERT_NE(child, 0);
      fed.push_back(child);
      ASSERT_TRUE(feed(child, fifo, host.script(name), folder.path() / (name + ".ready"))) << name;
    }
    const auto entries = shown_entries(fed);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].id, entries[1].id) << "one entry for two scripts: " << entries[0].name;
    for (const auto& entry : entries) {
      EXPECT_FALSE(entry.can_quit) << entry.name;
      const auto quit = harness.call("monitoring_quit_application", {{"applicationId", entry.id}});
      ASSERT_TRUE(quit.ok) << quit.text;
      EXPECT_EQ(quit.text, R"("unsupported")") << entry.name;
    }
    for (const pid_t child : fed) EXPECT_TRUE(still_running(child));
  }
}

TEST_F(ResidentMonitoringCommandsTest, AutostartWritesAndRemovesTheLogOnEntry) {
  test_support::TempFolder folder;
  const auto autostart = std::make_shared<desktop::plugins::Autostart>(
      folder.path() / "autostart", "app.quillmere.desktop", "Quillmere", "/opt/quillmere/quillmere",
      std::vector<std::string>{"--background"});
  harness.app().handle().manage(autostart);
  EXPECT_EQ(harness.call("resident_get_autostart").text, "false");
  ASSERT_TRUE(harness.call("resident_set_autostart", {{"enabled", true}}).ok);
  ASSERT_TRUE(fs::exists(autostart->entry()));
  std::ifstream entry(autostart->entry());
  const std::string text((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(text.find("Exec=/opt/quillmere/quillmere --background"), std::string::npos) << text;
  EXPECT_EQ(harness.call("resident_get_autostart").text, "true");
  ASSERT_TRUE(harness.call("resident_set_autostart", {{"enabled", false}}).ok);
  EXPECT_FALSE(fs::exists(autostart->entry()));
  EXPECT_EQ(harness.call("resident_get_autostart").text, "false");
  EXPECT_FALSE(harness.call("resident_set_autostart", {{"enabled", "yes"}}).ok);
}

}  // namespace
}  // namespace quillmere::app::resident
