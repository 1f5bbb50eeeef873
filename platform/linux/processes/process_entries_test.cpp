#include "platform/linux/processes/process_entries.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::platform::linux::processes {
namespace {

// `/bin/sh -c <script>` in a process group of its own, killed with everything it started.
class StartedShell {
 public:
  explicit StartedShell(const char* script) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sh", nullptr, &attributes, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attributes);
  }
  ~StartedShell() { end(); }
  StartedShell(const StartedShell&) = delete;
  StartedShell& operator=(const StartedShell&) = delete;

  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Kills and reaps the shell: its id then names no process.
  void end() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = pid_;
    pid_ = -1;
  }
  [[nodiscard]] std::uint32_t ended_pid() const { return static_cast<std::uint32_t>(ended_); }

 private:
  pid_t pid_ = -1;
  pid_t ended_ = -1;
};

TEST(ProcessEntries, AnswerForALiveProcessAndFindNothingOfAnEndedOne) {
  StartedShell shell("exec sleep 100000");
  // Once the shell has become the sleep, its executable is no longer the shell.
  struct stat sleep_file {};
  ASSERT_EQ(::stat("/bin/sleep", &sleep_file), 0);
  const host::FileIdentity sleep_identity{static_cast<std::uint64_t>(sleep_file.st_dev),
                                          static_cast<std::uint64_t>(sleep_file.st_ino)};
  ASSERT_TRUE(test_support::wait_until([&] {
    const auto running = process_executable_file(shell.pid());
    return running && *running == sleep_identity;
  }));

  const auto stat = read_process_stat(shell.pid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->parent_pid, static_cast<std::uint32_t>(::getpid()));
  const auto listed = read_proc_process(shell.pid());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(stat->start_time, listed->identity.start_time);
  const auto status = read_process_status(shell.pid());
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\nUid:"), std::string::npos);

  shell.end();
  EXPECT_EQ(read_process_stat(shell.ended_pid()), std::unexpected(ProcessEntryFailure::Unreadable));
  EXPECT_EQ(read_process_status(shell.ended_pid()), std::nullopt);
  EXPECT_EQ(process_executable_file(shell.ended_pid()), std::unexpected(ENOENT));
  EXPECT_EQ(process_holds_socket(shell.ended_pid(), 1), false);
}

TEST(ProcessEntries, AProcessHoldsTheSocketsItHasOpenAndNoOthers) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  struct stat first {};
  struct stat second {};
  ASSERT_EQ(::fstat(ends[0], &first), 0);
  ASSERT_EQ(::fstat(ends[1], &second), 0);
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(process_holds_socket(self, first.st_ino), true);
  ::close(ends[1]);
  EXPECT_EQ(process_holds_socket(self, first.st_ino), true);
  EXPECT_EQ(process_holds_socket(self, second.st_ino), false);
  ::close(ends[0]);
  EXPECT_EQ(process_holds_socket(self, first.st_ino), false);
}

TEST(ProcessEntries, DescendantsAreEveryProcessBelowOneAndOnlyThose) {
  // The shell starts a sleep beside the one it becomes: a child and a grandchild of this test.
  StartedShell shell("sleep 100000 & exec sleep 100000");
  std::set<std::uint32_t> below_shell;
  ASSERT_TRUE(test_support::wait_until([&] {
    below_shell = descendant_processes(shell.pid());
    return below_shell.size() == 1;
  }));
  const auto below_test = descendant_processes(static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(below_test.contains(shell.pid()));
  EXPECT_TRUE(below_test.contains(*below_shell.begin()));
  EXPECT_FALSE(below_test.contains(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(descendant_processes(*below_shell.begin()).empty());
  shell.end();
  EXPECT_TRUE(descendant_processes(shell.ended_pid()).empty());
}

}  // namespace
}  // namespace quillmere::platform::linux::processes
