#include "platform/host/child_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/clock_for_tests.h"
#include "platform/host/piped_child.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::platform::host {
namespace {

namespace fs = std::filesystem;

// Descriptors this process holds without close-on-exec, as a page's connection or another
// child's pipe would be: a low one and one far up the table.
class StrayDescriptors {
 public:
  StrayDescriptors() {
    if (::pipe(low_) != 0) low_[0] = low_[1] = -1;
    high_ = ::fcntl(low_[0], F_DUPFD, 200);
  }
  ~StrayDescriptors() {
    for (const int fd : {low_[0], low_[1], high_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  StrayDescriptors(const StrayDescriptors&) = delete;
  StrayDescriptors& operator=(const StrayDescriptors&) = delete;
  [[nodiscard]] bool held() const { return low_[1] > 2 && high_ >= 200; }
  [[nodiscard]] int writer() const { return low_[1]; }
  [[nodiscard]] int reader() const { return low_[0]; }
  [[nodiscard]] int stray() const { return high_; }

 private:
  int low_[2] = {-1, -1};
  int high_ = -1;
};

// The descriptors of `pid` ("3 -> pipe:[1234]") once it runs `sleep` with nothing but its standard
// three; what it held last when it never got there. The program's own start opens files for a
// moment (its locale), so one look is not enough.
std::vector<std::string> descriptors_of_sleep(pid_t pid) {
  const fs::path folder = fs::path("/proc") / std::to_string(pid);
  std::vector<std::string> listed;
  EXPECT_TRUE(test_support::wait_until([&] {
    std::ifstream comm(folder / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "sleep") return false;
    listed.clear();
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder / "fd", error)) {
      listed.push_back(entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), error).string());
    }
    return listed.size() == 3 && std::all_of(listed.begin(), listed.end(), [](const std::string& line) {
             return line.size() > 1 && line[0] >= '0' && line[0] <= '2' && line[1] == ' ';
           });
  })) << "the child never held just its three standard descriptors";
  return listed;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

pid_t forked_sleep() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    keep_only_standard_descriptors_across_exec();
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  return pid;
}

pid_t spawned_sleep() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (close_inherited_descriptors(actions) != 0) return -1;
  char program[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {program, seconds, nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

TEST(ChildDescriptors, AStartedProgramHoldsOnlyItsStandardDescriptors) {
  StrayDescriptors stray;
  ASSERT_TRUE(stray.held());
  std::optional<PipedChild> piped;
  const std::vector<std::pair<std::string, std::function<pid_t()>>> starters{
      {"fork, then exec", forked_sleep},
      {"posix_spawn", spawned_sleep},
      {"a piped child",
       [&] {
         auto started = PipedChild::start("/bin/sleep", {"60"}, testing::ClockForTests{}.clock());
         if (!started) return pid_t{-1};
         piped.emplace(std::move(*started));
         return static_cast<pid_t>(piped->pid());
       }},
  };
  for (const auto& [what, start] : starters) {
    SCOPED_TRACE(what);
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    const auto listed = descriptors_of_sleep(pid);
    EXPECT_EQ(listed.size(), 3u) << ::testing::PrintToString(listed);
    if (piped) {
      piped->terminate();
      (void)piped->wait_for_exit(std::chrono::seconds(5));
      piped.reset();
    } else {
      end(pid);
    }
  }
}

// Descriptors are closed by the exec, not before it: a child whose exec fails still reports
// through its own pipe.
TEST(ChildDescriptors, AChildUsesItsOwnDescriptorsUntilItRunsTheProgram) {
  StrayDescriptors report;
  ASSERT_TRUE(report.held());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    keep_only_standard_descriptors_across_exec();
    char program[] = "/nonexistent/program";
    char* argv[] = {program, nullptr};
    ::execve(argv[0], argv, environ);
    const int failure = errno;
    (void)!::write(report.writer(), &failure, sizeof failure);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  int failure = 0;
  ASSERT_EQ(::read(report.reader(), &failure, sizeof failure), static_cast<ssize_t>(sizeof failure));
  EXPECT_EQ(failure, ENOENT);
  // The marking stayed in the child: this process's own descriptor is as it was.
  EXPECT_EQ(::fcntl(report.writer(), F_GETFD) & FD_CLOEXEC, 0);
}

// A child that never execs keeps the two descriptors it names and nothing else above standard
// error: another start's pipe end, inherited by the fork, is gone from it.
TEST(ChildDescriptors, AChildThatNeverExecsKeepsOnlyTheDescriptorsItNames) {
  StrayDescriptors pipe;
  ASSERT_TRUE(pipe.held());
  int other[2];
  ASSERT_EQ(::pipe(other), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close_descriptors_but(pipe.writer(), pipe.reader());
    const int seen[4] = {::fcntl(pipe.reader(), F_GETFD) >= 0, ::fcntl(pipe.stray(), F_GETFD) >= 0,
                         ::fcntl(other[0], F_GETFD) >= 0, ::fcntl(other[1], F_GETFD) >= 0};
    (void)!::write(pipe.writer(), seen, sizeof seen);
    ::_exit(0);
  }
  ::close(other[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  int seen[4] = {-1, -1, -1, -1};
  ASSERT_EQ(::read(pipe.reader(), seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  EXPECT_EQ(seen[0], 1) << "the kept reader was closed";
  EXPECT_EQ(seen[1], 0) << "a descriptor above both kept ones stayed open";
  EXPECT_EQ(seen[2], 0) << "another pipe's reader stayed open";
  EXPECT_EQ(seen[3], 0) << "another pipe's writer stayed open";
  ::close(other[0]);
}

}  // namespace
}  // namespace quillmere::platform::host
