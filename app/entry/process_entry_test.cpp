// Runs the built executable: which argument lists a helper mode claims, the
// process status it ends with, and that a refused helper touches no file.

#include "app/entry/process_entry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmere::app::entry {
namespace {

namespace fs = std::filesystem;

struct ProcessResult {
  int status = -1;
  std::string standard_output;
};

// Starts the program with `arguments` after the program path, in an empty
// folder that also serves as its home and data folders.
ProcessResult run_program(const std::vector<std::string>& arguments, const fs::path& folder) {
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
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    env_text.push_back(std::string(name) + "=" + folder.string());
  }
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  ProcessResult result;
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "could not start " << argv[0];
    return result;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.standard_output.append(buffer, n);
  ::close(pipe_fds[0]);
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillmere-entry-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

constexpr int kWindowApplication = -2;

TEST(ProcessEntry, ArgumentTable) {
  struct Case {
    std::vector<std::string> arguments;
    int expected;  // the process status, or kWindowApplication when no helper claims the list
  };
  const std::vector<Case> cases = {
      {{}, kWindowApplication},
      {{"--background"}, kWindowApplication},
      {{"--background", "--quillmere-system-settings-helper-v2"}, kWindowApplication},
      {{"--QUILLMERE-DISK-CLEANUP-HELPER-V2"}, kWindowApplication},
      {{"--taskbar-layout-helper-x"}, kWindowApplication},
      {{"--quillmere-startup-helper"}, kWindowApplication},
      // Ill-formed text is not valid text, so the startup family does not claim it.
      {{"--quillmere-startup-helper-\xff"}, kWindowApplication},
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
  for (const Case& c : cases) {
    const std::string label = c.arguments.empty() ? "(none)" : c.arguments.front();
    TempFolder folder;
    const ProcessResult result = run_program(c.arguments, folder.path());
    const bool started = result.standard_output.find("application_started") != std::string::npos;
    if (c.expected == kWindowApplication) {
      EXPECT_TRUE(started) << label;
      EXPECT_EQ(result.status, 0) << label;
    } else {
      EXPECT_FALSE(started) << label;
      EXPECT_EQ(result.status, c.expected) << label;
      EXPECT_TRUE(fs::is_empty(folder.path())) << label;
    }
  }
}

TEST(ProcessEntryDeathTest, InternalFatalErrorsEndWith101OnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string program = "quillmere";
  std::string cleanup = "--quillmere-disk-cleanup-helper-v2";
  char* helper_argv[] = {program.data(), cleanup.data(), nullptr};
  char* plain_argv[] = {program.data(), nullptr};

  HelperTable broken;
  broken.disk_cleanup = [](const Arguments&) -> std::optional<RunStep> { throw std::runtime_error("parser broke"); };
  EXPECT_EXIT(process_main(2, helper_argv, broken, [] { return 0; }), ::testing::ExitedWithCode(101),
              "internal fatal error: parser broke");

  EXPECT_EXIT(process_main(1, plain_argv, {}, []() -> int { throw std::logic_error("context failed"); }),
              ::testing::ExitedWithCode(101), "context failed");

  EXPECT_EXIT(
      {
        install_process_handlers();
        process_main(1, plain_argv, {}, [] {
          std::thread([] { throw std::runtime_error("worker failed"); }).join();
          return 0;
        });
      },
      ::testing::ExitedWithCode(101), "worker failed");
}

}  // namespace
}  // namespace quillmere::app::entry
