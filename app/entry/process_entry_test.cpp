// Runs the entry and the built executable: which argument lists a helper mode claims, the
// process status it ends with, and that a refused helper touches no file.

#include "app/entry/process_entry.h"
#include "app/entry/helper_table.h"
#include "test_support/death_test_style.h"
#include "test_support/temp_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::app::entry {
namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int status = -1;
  std::string standard_output;
};

// The program started with `arguments` after the program path, in an empty
// folder that also holds its home and data folders (or in the folders `folders` names, as
// "NAME=value" entries for HOME and the XDG variables); its standard output and error are
// collected. A program still running when the run's patience has passed is killed.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& arguments, const fs::path& folder,
                 const std::vector<std::string>& folders = {}) {
    std::vector<std::string> argv_text = {QUILLMERE_EXECUTABLE};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view item(*entry);
      if (item.starts_with("HOME=") || item.starts_with("XDG_")) continue;
      env_text.emplace_back(item);
    }
    if (folders.empty()) {
      env_text.push_back("HOME=" + folder.string());
      // Each kind of folder apart, as on a real system; none exists until the program makes it.
      for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
        env_text.push_back(std::string(name) + "=" + (folder / name).string());
      }
    } else {
      env_text.insert(env_text.end(), folders.begin(), folders.end());
    }
    env_text.emplace_back("QUILLMERE_BROWSER_MODE=1");
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    output_fd_ = pipe_fds[0];
    if (spawned != 0) {
      ADD_FAILURE() << "could not start " << argv[0];
      pid_ = -1;
    }
  }
  ~RunningProgram() {
    if (pid_ > 0) (void)finish(true);
    if (output_fd_ >= 0) ::close(output_fd_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads until the output holds `marker`; false when the output ends first or the run's
  // patience passes.
  bool wait_for_output(std::string_view marker) {
    const auto holds = [&] { return result_.standard_output.find(marker) != std::string::npos; };
    return test_support::wait_until([&] { return read_available() || holds(); }) && holds();
  }

  // Asks the program to end when `terminate` is set, reads the rest and waits for it. A program
  // whose output has not ended within the run's patience is killed.
  ProcessResult finish(bool terminate) {
    if (pid_ <= 0) return result_;
    if (terminate) ::kill(pid_, SIGTERM);
    if (!output_ended_ && !test_support::wait_until([&] { return read_available(); })) {
      ADD_FAILURE() << "the program did not end in time";
      ::kill(pid_, SIGKILL);
    }
    int wait_status = 0;
    ::waitpid(pid_, &wait_status, 0);
    pid_ = -1;
    result_.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result_;
  }

 private:
  // Takes what the output holds without waiting for more; true once the output has ended.
  bool read_available() {
    char buffer[4096];
    while (!output_ended_) {
      pollfd readable{output_fd_, POLLIN, 0};
      if (::poll(&readable, 1, 0) <= 0) return false;
      const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
      if (n <= 0) {
        output_ended_ = true;
        break;
      }
      result_.standard_output.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int output_fd_ = -1;
  bool output_ended_ = false;
  ProcessResult result_;
};

// Runs the program to its end. The window application runs until it is asked
// to end: once its output holds `stop_after`, it gets SIGTERM.
ProcessResult run_program(const std::vector<std::string>& arguments, const fs::path& folder,
                          std::string_view stop_after = {}) {
  RunningProgram program(arguments, folder);
  if (!stop_after.empty()) program.wait_for_output(stop_after);
  return program.finish(!stop_after.empty());
}

constexpr int kWindowApplication = -2;

struct ArgumentCase {
  std::vector<std::string> arguments;
  int expected;  // the process status, or kWindowApplication when no helper claims the list
  // Whether the program is also started with the list. Every list a helper claims is: the
  // status and the files left are those of the whole process. Each start of the window
  // application costs a whole application start, so two stand for the rest.
  bool started = true;
  // What the started program writes on its standard output or error.
  const char* says = nullptr;
};

const std::vector<ArgumentCase> kArgumentCases = {
    {{}, kWindowApplication},
    {{"--background"}, kWindowApplication, false},
    // A path a launcher hands on is no switch: the run ignores it as before.
    {{"/home/someone/file.txt"}, kWindowApplication, false},
    // A helper switch anywhere but second, or not quite one, is a switch the program does not
    // know: it says so and ends, as it does for any other.
    {{"--background", "--quillmere-system-settings-helper-v2"}, 2, true, "unknown switch '--quillmere-system-"},
    {{"--QUILLMERE-DISK-CLEANUP-HELPER-V2"}, 2, false},
    {{"--taskbar-layout-helper-x"}, 2, false},
    {{"--quillmere-startup-helper"}, 2, false},
    // Ill-formed text is not valid text, so the startup family does not claim it; it is written
    // back escaped.
    {{"--quillmere-startup-helper-\xff"}, 2, true, "unknown switch '--quillmere-startup-helper-\\xff'"},
    {{"--versoin"}, 2, true, "Try 'quillmere --help'"},
    // The switches and their meaning on standard output, wherever the request stands.
    {{"--help"}, 0, true, "Usage: quillmere [--background]\n"},
    {{"--background", "-h"}, 0, true, "  --background  start with the window hidden"},
    {{"--quillmere-startup-helper-v3"}, 70},
    {{"--quillmere-startup-helper-v4"}, 70},
    {{"--quillmere-startup-helper-v4x"}, 70},
    {{"--quillmere-elevation-helper-v2"}, 70},
    {{"--quillmere-elevation-helper"}, 70},
    {{"--quillmere-elevation-helper\xff"}, 70},
    {{"--quillmere-system-settings-helper-v2"}, 70},
    {{"--quillmere-system-maintenance-helper-v4"}, 70},
    {{"--quillmere-disk-cleanup-helper-v2"}, 70},
    // 65,623 (stage 1, code 87) keeps its low 8 bits.
    {{"--quillmere-application-record-helper-v1"}, 87},
    {{"--taskbar-layout-helper"}, 2},
};

// Each list a case apart: most start the sanitized program, so the run spreads them over its
// processes.
class ProcessEntryArguments : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ProcessEntryArguments, ArgumentTable) {
  const ArgumentCase& c = kArgumentCases[GetParam()];
  const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
  // The list goes through the program's own entry and helpers in this process first: none of
  // these lists makes a helper wait for input or write a file.
  {
    const HelperTable helpers = installed_helpers();
    Arguments arguments = {"quillmere"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    std::vector<char*> argv;
    for (auto& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    const Arguments offered = arguments;
    bool window = false;
    const int status =
        process_main(static_cast<int>(offered.size()), argv.data(), helpers, [&](const Arguments& received) {
          window = true;
          EXPECT_EQ(received, offered);
          return 0;
        });
    EXPECT_EQ(window, c.expected == kWindowApplication) << label;
    EXPECT_EQ(status, window ? 0 : c.expected) << label;
  }
  if (!c.started) return;

  // The start in its own folder.
  const test_support::TempFolder folder;
  RunningProgram program(c.arguments, folder.path());
  const bool window = c.expected == kWindowApplication;
  if (window) program.wait_for_output("application_started");
  const ProcessResult result = program.finish(window);
  const bool application_started = result.standard_output.find("application_started") != std::string::npos;
  if (window) {
    EXPECT_TRUE(application_started) << label;
    EXPECT_EQ(result.status, 0) << label;
  } else {
    EXPECT_FALSE(application_started) << label;
    EXPECT_EQ(result.status, c.expected) << label;
    EXPECT_TRUE(fs::is_empty(folder.path())) << label;
    if (c.says != nullptr) {
      EXPECT_NE(result.standard_output.find(c.says), std::string::npos) << result.standard_output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, ProcessEntryArguments, ::testing::Range<std::size_t>(0, kArgumentCases.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // The case's number, then its list with every other character as '_'.
                           std::string name = std::to_string(info.param);
                           for (const std::string& argument : kArgumentCases[info.param].arguments) {
                             name += '_';
                             for (const char c : argument) {
                               const bool plain =
                                   (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                               name += plain ? c : '_';
                             }
                           }
                           return name;
                         });

// Every entry below `folder`, with its owner: what a start left there.
std::map<fs::path, uid_t> entries_below(const fs::path& folder) {
  std::map<fs::path, uid_t> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    found.emplace(entry.path(), status.st_uid);
  }
  return found;
}

// Started as root with folders of another account (as `sudo -E` leaves the user's home and
// runtime folder), the program would leave files there their owner cannot change and follow that
// owner's links: it says so on standard error and in its log, and ends before it makes a folder, a
// socket or a file anywhere.
TEST(ProcessEntry, StartedByOneAccountWithAnothersFoldersItMakesNothingAndEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    const char* variable;  // the folder named in the message
    std::function<std::vector<std::string>(const fs::path& own, const fs::path& theirs)> folders;
  };
  const auto xdg = [](const fs::path& base) {
    std::vector<std::string> named;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      named.push_back(std::string(name) + "=" + (base / name).string());
    }
    return named;
  };
  const std::vector<Case> cases = {
      {"their home, the base folders below it", "HOME",
       [&](const fs::path&, const fs::path& theirs) {
         auto named = xdg(theirs);
         named.push_back("HOME=" + theirs.string());
         return named;
       }},
      {"their home, the base folders its defaults", "HOME",
       [](const fs::path&, const fs::path& theirs) { return std::vector<std::string>{"HOME=" + theirs.string()}; }},
      {"root's home, their runtime folder", "XDG_RUNTIME_DIR",
       [&](const fs::path& own, const fs::path& theirs) {
         auto named = xdg(own);
         named.back() = "XDG_RUNTIME_DIR=" + theirs.string();
         named.push_back("HOME=" + own.string());
         return named;
       }},
      {"root's home, a configuration folder not made yet in theirs", "XDG_CONFIG_HOME",
       [&](const fs::path& own, const fs::path& theirs) {
         auto named = xdg(own);
         named[2] = "XDG_CONFIG_HOME=" + (theirs / ".config").string();
         named.push_back("HOME=" + own.string());
         return named;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder folder;
    const fs::path own = folder.path() / "root";
    const fs::path theirs = folder.path() / "user";
    fs::create_directories(own);
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
    const auto before = entries_below(folder.path());

    const auto folders = c.folders(own, theirs);
    RunningProgram program({}, own, folders);
    const ProcessResult result = program.finish(false);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.standard_output.find("application_started"), std::string::npos) << result.standard_output;
    EXPECT_NE(result.standard_output.find("Quillmere will not start: " + theirs.string()), std::string::npos)
        << result.standard_output;
    EXPECT_NE(result.standard_output.find("(" + std::string(c.variable) + ") belongs to another account (uid 65534)"),
              std::string::npos)
        << result.standard_output;
    EXPECT_NE(result.standard_output.find("start_refused_foreign_folder variable=" + std::string(c.variable)),
              std::string::npos)
        << result.standard_output;
    EXPECT_EQ(entries_below(folder.path()), before);
  }
}

#if __has_include("desktop/plugins/single_instance.h")
TEST(ProcessEntry, LaterStartsHandOverToTheRunningInstanceAndEnd) {
  test_support::TempFolder folder;
  RunningProgram first({}, folder.path());
  ASSERT_TRUE(first.wait_for_output("browser_mode_ready url="));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--background"}}) {
    const ProcessResult later = run_program(arguments, folder.path());
    EXPECT_EQ(later.status, 0);
    // The later start never became an application of its own.
    EXPECT_EQ(later.standard_output.find("browser_mode_ready"), std::string::npos) << later.standard_output;
  }
  const ProcessResult result = first.finish(true);
  EXPECT_EQ(result.status, 0);
  // Its main window's state is kept for the next start.
  EXPECT_TRUE(fs::exists(folder.path() / "XDG_CONFIG_HOME" / "app.quillmere.desktop" / ".window-state.json"));
}
#endif

TEST(ProcessEntryDeathTest, InternalFatalErrorsEndWith101OnStandardError) {
  GTEST_FLAG_SET(death_test_style, test_support::death_test_style());
  std::string program = "quillmere";
  std::string cleanup = "--quillmere-disk-cleanup-helper-v2";
  char* helper_argv[] = {program.data(), cleanup.data(), nullptr};
  char* plain_argv[] = {program.data(), nullptr};

  HelperTable broken;
  broken.disk_cleanup = [](const Arguments&) -> std::optional<RunStep> { throw std::runtime_error("parser broke"); };
  EXPECT_EXIT(process_main(2, helper_argv, broken, [](const Arguments&) { return 0; }), ::testing::ExitedWithCode(101),
              "internal fatal error: parser broke");

  EXPECT_EXIT(
      process_main(1, plain_argv, {}, [](const Arguments&) -> int { throw std::logic_error("context failed"); }),
      ::testing::ExitedWithCode(101), "context failed");

  EXPECT_EXIT(
      {
        install_process_handlers();
        process_main(1, plain_argv, {}, [](const Arguments&) {
          std::thread([] { throw std::runtime_error("worker failed"); }).join();
          return 0;
        });
      },
      ::testing::ExitedWithCode(101), "worker failed");
}

}  // namespace
}  // namespace quillmere::app::entry
