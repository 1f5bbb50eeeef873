// Programs run through a host, started for real, read from /proc as the monitor reads them and
// quit through the monitor's quit service.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/host/clock_for_tests.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/processes/application_quit.h"
#include "core/system_resources/memory_summary.h"
#include "platform/system_resources/resource_sources.h"
#include "test_support/temp_folder.h"

extern char** environ;

namespace quillmere::core::system_resources {
namespace {

namespace fs = std::filesystem;
namespace processes = shared::processes;

// The dynamic loader this test program runs under, found among its own mappings.
std::optional<fs::path> own_loader() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const fs::path file(line.substr(slash));
    if (sources::program_host_kind(file) == sources::ProgramHostKind::Launcher) return file;
  }
  return std::nullopt;
}

std::optional<fs::path> first_existing(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) return fs::path(path);
  }
  return std::nullopt;
}

// A child started in `folder` with its input on a pipe nobody writes to; killed and reaped at the
// end whatever the test's outcome.
class Child {
 public:
  Child(std::vector<std::string> command_line, const fs::path& folder, int input) {
    std::vector<char*> argv;
    for (auto& argument : command_line) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    if (::posix_spawn(&pid_, argv.front(), &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // Waits for the child to end and answers the signal that ended it (0 when none did).
  int ending_signal() {
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
  int status_ = 0;
};

struct Entry {
  std::string id;
  std::string name;
  bool can_quit = false;
};

// The entries the monitor shows for these children, by child: the machine's memory reading,
// grouped as the monitor groups it (only these processes and this program's own are kept, so the
// list of the largest never leaves them out).
std::vector<Entry> entries_of(const std::vector<pid_t>& children) {
  const auto snapshot = sources::read_system_memory_counters(true);
  if (!snapshot || !snapshot->processes) return {};
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::vector<sources::ProcessMemory> kept;
  for (const auto& process : *snapshot->processes) {
    const bool child = std::find(children.begin(), children.end(), static_cast<pid_t>(process.pid)) != children.end();
    if (child || process.pid == own) kept.push_back(process);
  }
  const auto summary = summarize_memory_applications(kept, own);
  std::vector<Entry> entries;
  for (const pid_t child : children) {
    const auto process = std::find_if(kept.begin(), kept.end(),
                                      [&](const auto& p) { return p.pid == static_cast<std::uint32_t>(child); });
    if (process == kept.end()) return {};
    const auto id = processes::process_application_of(processes::quit_candidate_of(*process)).identity;
    const auto shown = std::find_if(summary.applications.begin(), summary.applications.end(),
                                    [&](const MemoryApplication& application) { return application.id == id; });
    if (shown == summary.applications.end()) return {};
    entries.push_back({shown->id, shown->name, shown->can_quit});
  }
  return entries;
}

TEST(HostedProgramsQuitTest, QuittingOneProgramOfAHostLeavesItsOtherRunsGoing) {
  const auto loader = own_loader();
  if (!loader) GTEST_SKIP() << "this program runs without a dynamic loader";
  const auto python = first_existing({"/usr/bin/python3"});
  const auto awk = first_existing({"/usr/bin/gawk", "/usr/bin/mawk", "/usr/bin/awk", "/bin/awk"});
  test_support::TempFolder folder;
  // Programs this test owns: two copies of sleep, unknown to anything else on the machine.
  for (const char* name : {"first", "second"}) {
    fs::copy_file("/bin/sleep", folder.path() / name);
    fs::permissions(folder.path() / name, fs::perms::owner_all);
  }
  const std::string first = (folder.path() / "first").string();
  const std::string second = (folder.path() / "second").string();
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  struct Pair {
    std::string what;
    std::vector<std::string> quit;
    std::vector<std::string> kept;
    std::string quit_name;  // empty: not checked
    bool available = true;
  };
  const std::string code = "import time; time.sleep(60)  # ";
  const std::vector<Pair> pairs{
      {"a program through the loader and the same file run directly",
       {loader->string(), first, "60"},
       {first, "60"},
       "first"},
      {"two programs through the loader", {loader->string(), first, "60"}, {loader->string(), second, "60"}, "first"},
      {"python through the loader with two codes",
       {loader->string(), python.value_or("").string(), "-c", code + "A"},
       {loader->string(), python.value_or("").string(), "-c", code + "B"},
       "",  // named after the python version installed
       python.has_value()},
      {"awk with two programs",
       {awk.value_or("").string(), "{ n++ } # A"},
       {awk.value_or("").string(), "{ n-- } # B"},
       "",
       awk.has_value()},
  };
  std::size_t ran = 0;
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.what);
    if (!pair.available) continue;
    ++ran;
    Child quit(pair.quit, folder.path(), input[0]);
    Child kept(pair.kept, folder.path(), input[0]);
    ASSERT_GT(quit.pid(), 0);
    ASSERT_GT(kept.pid(), 0);
    const auto entries = entries_of({quit.pid(), kept.pid()});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].id, entries[1].id) << "one entry for two programs";
    EXPECT_TRUE(entries[0].can_quit) << entries[0].name;
    if (!pair.quit_name.empty()) {
      EXPECT_EQ(entries[0].name, pair.quit_name);
    }

    const auto status = processes::quit_application_by_identity(
        entries[0].id, processes::application_quit_port(operations::testing::own_processes_port(platform::host::testing::ClockForTests{}.clock())));
    ASSERT_TRUE(status.has_value()) << status.error().diagnostic;
    EXPECT_EQ(*status, sources::ApplicationQuitStatus::Requested);
    EXPECT_EQ(quit.ending_signal(), SIGTERM);
    EXPECT_TRUE(kept.running()) << "the other run of the host was ended too";
  }
  ::close(input[0]);
  ::close(input[1]);
  EXPECT_GE(ran, 2u);
}

}  // namespace
}  // namespace quillmere::core::system_resources
