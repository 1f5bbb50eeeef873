// Runs the entry and the built executable: which argument lists a helper mode claims, the
// process status it ends with, and that a refused helper touches no file.

#include "app/entry/process_entry.h"
#include "app/entry/helper_table.h"
#include "test_support/death_test_style.h"
#include "test_support/other_account.h"
#include "test_support/temp_folder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
// "NAME=value" entries for HOME and the XDG variables, none at all when it names none); its
// standard output and error are collected. `as_account` starts it as that account instead. A
// program still running when the run's patience has passed is killed.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& arguments, const fs::path& folder,
                 const std::optional<std::vector<std::string>>& folders = std::nullopt,
                 const test_support::LocalAccount* as_account = nullptr) {
    std::vector<std::string> argv_text;
    if (as_account != nullptr) {
      argv_text = {"/usr/bin/setpriv", "--reuid=" + std::to_string(as_account->uid()),
                   "--regid=" + std::to_string(as_account->gid()), "--clear-groups", "--"};
    }
    argv_text.emplace_back(QUILLMERE_EXECUTABLE);
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view item(*entry);
      if (item.starts_with("HOME=") || item.starts_with("XDG_")) continue;
      const auto given = [&](const std::string& entry) {
        return item.starts_with(entry.substr(0, entry.find('=') + 1));
      };
      if (folders && std::any_of(folders->begin(), folders->end(), given)) continue;
      env_text.emplace_back(item);
    }
    if (!folders) {
      env_text.push_back("HOME=" + folder.string());
      // Each kind of folder apart, as on a real system; none exists until the program makes it.
      for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
        env_text.push_back(std::string(name) + "=" + (folder / name).string());
      }
    } else {
      env_text.insert(env_text.end(), folders->begin(), folders->end());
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

// Folders another local account could steer although every base folder is root's own: an
// application folder that account made in a shared sticky folder (as "/tmp" is) before the start,
// one anyone may write in, and a base folder reached through that account's link to root's own
// folder, which the account could re-point once the start had looked. Each is refused with its
// name before anything is made, so no lock, socket or document of root's ever lands there.
TEST(ProcessEntry, StartedWithAnApplicationFolderAnotherAccountCanSteerItMakesNothingAndEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another account needs root";
  const test_support::LocalAccount other("s");
  ASSERT_TRUE(other.valid()) << "useradd failed";
  const std::string uid = std::to_string(other.uid());
  struct Case {
    const char* name;
    const char* variable;    // the variable whose folder is shared
    bool app_folder_theirs;  // the "app.quillmere.desktop" in the shared folder is theirs (else root's, or a link)
    const char* says;        // what the refusal says of it
  };
  const Case cases[] = {
      {"their application folder in the shared runtime folder", "XDG_RUNTIME_DIR", true,
       "belongs to another account (uid "},
      {"their application folder in the shared data folder", "XDG_DATA_HOME", true, "belongs to another account (uid "},
      {"root's application folder, open to everyone's writes", "XDG_CONFIG_HOME", false,
       "can be written by other accounts than its owner"},
      {"their link to root's own data folder", "XDG_DATA_HOME", false, "is reached through "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempFolder folder;
    const fs::path own = folder.path() / "root";
    const fs::path shared = folder.path() / "shared";
    fs::create_directories(own / c.variable);
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const bool link = std::string_view(c.says).starts_with("is reached through");
    fs::path base = shared;
    fs::path judged = shared / "app.quillmere.desktop";
    if (link) {
      base = shared / "data";
      fs::create_directory_symlink(own / c.variable, base);
      ASSERT_EQ(::lchown(base.c_str(), other.uid(), other.gid()), 0);
      judged = base;
    } else {
      fs::create_directory(judged);
      fs::permissions(judged, fs::perms::all);
      if (c.app_folder_theirs) ASSERT_EQ(::chown(judged.c_str(), other.uid(), other.gid()), 0);
    }
    std::vector<std::string> folders = {"HOME=" + own.string()};
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      folders.push_back(std::string(name) + "=" + (std::string_view(name) == c.variable ? base : own / name).string());
    }
    const auto before = entries_below(folder.path());

    RunningProgram program({}, own, folders);
    const ProcessResult result = program.finish(false);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.standard_output.find("application_started"), std::string::npos) << result.standard_output;
    const std::string named =
        "Quillmere will not start: " + (base / "app.quillmere.desktop").string() + " (" + c.variable + ") " + c.says;
    EXPECT_NE(result.standard_output.find(named), std::string::npos) << result.standard_output;
    if (link) {
      EXPECT_NE(result.standard_output.find(c.says + base.string() + ", a link of another account (uid " + uid + ")"),
                std::string::npos)
          << result.standard_output;
    } else if (c.app_folder_theirs) {
      EXPECT_NE(result.standard_output.find(c.says + uid + ")"), std::string::npos) << result.standard_output;
    } else {
      EXPECT_NE(result.standard_output.find("(" + judged.string() + ", mode 0777)"), std::string::npos)
          << result.standard_output;
    }
    EXPECT_NE(result.standard_output.find("start_refused_foreign_folder variable=" + std::string(c.variable) +
                                          " folder=" + (base / "app.quillmere.desktop").string() +
                                          " entry=" + judged.string()),
              std::string::npos)
        << result.standard_output;
    EXPECT_EQ(entries_below(folder.path()), before);
  }
}

// Started without HOME (as `env -i` or a service without a home starts it), the program takes its
// folders from its account's entry and makes its single-instance socket in the runtime folder it
// judged there: another account listening where a guessed folder would be
// ("/tmp/.cache/app.quillmere.desktop") never hears the start's arguments or working folder, and
// the program starts as the first instance of its account.
TEST(ProcessEntry, StartedWithoutAHomeItNeverHandsItsArgumentsToAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "making other accounts needs root";
  const test_support::TempFolder folder;
  const fs::path home = folder.path() / "user";
  const test_support::LocalAccount user("u", home);
  const test_support::LocalAccount other("o");
  ASSERT_TRUE(user.valid() && other.valid()) << "useradd failed";
  fs::create_directories(home / "tmp");
  for (const fs::path& owned : {home, home / "tmp"}) ASSERT_EQ(::chown(owned.c_str(), user.uid(), user.gid()), 0);
  fs::permissions(home, fs::perms::owner_all);
  fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // Where the guess would lie, made by the other account for everyone to reach.
  const fs::path guessed_cache = "/tmp/.cache";
  const bool made_cache = !fs::exists(guessed_cache);
  const fs::path guessed = guessed_cache / "app.quillmere.desktop";
  if (!made_cache && fs::exists(fs::symlink_status(guessed))) GTEST_SKIP() << guessed << " is in use";
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{made_cache ? guessed_cache : guessed};
  if (made_cache) {
    fs::create_directory(guessed_cache);
    fs::permissions(guessed_cache, fs::perms::all);
    ASSERT_EQ(::chown(guessed_cache.c_str(), other.uid(), other.gid()), 0);
  }
  int heard[2];
  ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
  const pid_t listener = ::fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    // The other account: a listener for every account, which passes on what it hears.
    ::close(heard[0]);
    if (::setresgid(other.gid(), other.gid(), other.gid()) != 0 ||
        ::setresuid(other.uid(), other.uid(), other.uid()) != 0)
      ::_exit(2);
    const fs::path socket_path = guessed / "single-instance.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::mkdir(guessed.c_str(), 0777) != 0 || ::chmod(guessed.c_str(), 0777) != 0 ||
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socket_path.c_str(), 0777) != 0 || ::listen(socket, 4) != 0 || ::write(heard[1], "ready\n", 6) != 6) {
      ::_exit(3);
    }
    for (;;) {
      const int peer = ::accept(socket, nullptr, nullptr);
      char buffer[4096];
      for (ssize_t got; peer >= 0 && (got = ::read(peer, buffer, sizeof buffer)) > 0;) {
        if (::write(heard[1], buffer, static_cast<std::size_t>(got)) != got) ::_exit(4);
      }
      if (peer >= 0) ::close(peer);
    }
  }
  ::close(heard[1]);
  std::string overheard;
  const auto read_heard = [&](bool wait) {
    char buffer[4096];
    pollfd readable{heard[0], POLLIN, 0};
    while (::poll(&readable, 1, wait ? static_cast<int>(test_support::patience().count()) : 0) > 0) {
      const ssize_t got = ::read(heard[0], buffer, sizeof buffer);
      if (got <= 0) break;
      overheard.append(buffer, static_cast<std::size_t>(got));
      if (wait) break;
    }
  };
  read_heard(true);
  ASSERT_EQ(overheard, "ready\n") << "the other account's listener did not start";

  {
    RunningProgram program({}, home, std::vector<std::string>{"TMPDIR=" + (home / "tmp").string()}, &user);
    EXPECT_TRUE(program.wait_for_output("browser_mode_ready url="));
    const ProcessResult result = program.finish(true);
    EXPECT_EQ(result.status, 0) << result.standard_output;
  }
  ::kill(listener, SIGKILL);
  ::waitpid(listener, nullptr, 0);
  read_heard(false);
  ::close(heard[0]);
  EXPECT_EQ(overheard, "ready\n") << "the other account heard the start";
  // The socket stood in the account's own runtime folder, below its home.
  EXPECT_TRUE(fs::is_directory(home / ".cache" / "app.quillmere.desktop" / "runtime"));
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
