#include "platform/linux/processes/proc_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/temp_folder.h"

namespace quillmere::platform::linux::processes {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

TEST(ProcStatTest, ReadsParentAndStartTimeWhateverTheCommandName) {
  const std::string tail = " S 1 7 7 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765 1000 10";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> start_time;
  };
  const Case cases[] = {
      {"42 (sleep)" + tail, 98765},
      {"42 (a (b) c) d)" + tail, 98765},  // parentheses and spaces in the name
      {"42 (x)\n", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& test_case : cases) {
    const auto stat = parse_proc_stat(test_case.text);
    ASSERT_EQ(stat.has_value(), test_case.start_time.has_value()) << test_case.text;
    if (stat) {
      EXPECT_EQ(stat->start_time, *test_case.start_time);
      EXPECT_EQ(stat->parent_pid, 1u);
    }
  }
}

TEST(ProcProcessesTest, ReadsACraftedProcessFolder) {
  test_support::TempFolder proc;
  const std::string stat_tail = " S 1 7 7 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 555 1000 10\n";
  // An application with a long name: comm would cut it to 15 bytes.
  proc.write("100/stat", "100 (a-very-long-appl)" + stat_tail);
  proc.write("100/status", "Name:\ta-very-long-appl\nUid:\t1000\t1000\t1000\t1000\n");
  proc.write("100/sessionid", "3");
  proc.write("100/cmdline", std::string("/opt/tools/a-very-long-application-name\0--flag\0", 48));
  fs::create_symlink("/opt/tools/a-very-long-application-name (deleted)", proc.path() / "100/exe");
  // Another user's process: the executable cannot be read, argv[0] names it.
  proc.write("200/stat", "200 (python3)" + stat_tail);
  proc.write("200/status", "Uid:\t0\t0\t0\t0\n");
  proc.write("200/cmdline", std::string("/usr/bin/python3\0script.py\0", 27));
  // A program started from a memory file: its executable names no file a person knows.
  proc.write("300/stat", "300 (binary_backend)" + stat_tail);
  proc.write("300/cmdline", std::string("line_io_tools/binary_backend\0--uid\0", 35));
  fs::create_symlink("/memfd:sealed-91173221a7ea (deleted)", proc.path() / "300/exe");
  // A kernel thread: neither executable nor command line.
  proc.write("2/stat", "2 (kthreadd)" + stat_tail);
  proc.write("2/cmdline", "");
  proc.write("self/stat", "not a process");

  const auto processes = read_proc_processes(proc.path());
  ASSERT_TRUE(processes.has_value());
  ASSERT_EQ(processes->size(), 3u);
  const auto& app = (*processes)[0];
  EXPECT_EQ(app.identity, (ProcessIdentity{100, 555}));
  EXPECT_EQ(app.name, "a-very-long-application-name");
  EXPECT_EQ(app.executable_path, fs::path("/opt/tools/a-very-long-application-name"));
  EXPECT_TRUE(app.executable_deleted);
  EXPECT_EQ(app.uid, 1000u);
  EXPECT_EQ(app.login_session, 3u);
  const auto& script = (*processes)[1];
  EXPECT_EQ(script.name, "python3");
  EXPECT_FALSE(script.executable_path.has_value());
  EXPECT_NE(script.executable_error, 0);
  EXPECT_EQ((*processes)[2].name, "binary_backend");

  EXPECT_FALSE(read_proc_processes(proc.path() / "missing").has_value());
}

TEST(ProcProcessesTest, AProcessGoesByTheNameItsUserKnows) {
  using namespace std::string_view_literals;
  struct Case {
    const char* what;
    std::optional<fs::path> executable;
    std::string_view cmdline;
    std::string_view command;
    std::string expected;
  };
  const Case cases[] = {
      {"an executable", "/usr/lib/firefox/firefox", "", "Web Content", "firefox"},
      {"started from memory", "/memfd:sealed-91173221a7ea", "line_io_tools/binary_backend\0--uid\0"sv,
       "memfd:sealed-91", "binary_backend"},
      {"started from memory, command line cleared", "/memfd:sealed-91173221a7ea", "", "backend", "backend"},
      // A file replaced by an update keeps the name its user knows, whatever the process calls itself.
      {"replaced by an update", "/opt/app/a-long-editor-name", "", "a-long-editor-n", "a-long-editor-name"},
      {"executable unreadable", std::nullopt, "/usr/bin/python3\0job.py\0"sv, "python3", "python3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_display_name(c.executable, c.cmdline, c.command), c.expected) << c.what;
  }
  EXPECT_EQ(proc_stat_command("42 (a (b) c) S 1"), "a (b) c");
  EXPECT_EQ(proc_stat_command("garbage"), "");
}

TEST(ProcProcessesTest, SeesItselfWithItsExecutable) {
  const auto self = read_proc_process(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->executable_path, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(self->uid, ::getuid());
}

TEST(SignalProcessTest, SignalsOnlyTheIdentifiedProcess) {
  pid_t child = 0;
  char arg0[] = "sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  const auto process = read_proc_process(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(process.has_value());

  auto stale = process->identity;
  stale.start_time += 1;  // the same id as a recycled process would have it
  EXPECT_EQ(signal_process(stale, SIGTERM).outcome, SignalOutcome::IdentityChanged);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "a stale identity must not reach the process";
  // An exec keeps the id and the start time: a process that runs another file than the one seen is
  // not the one seen.
  EXPECT_EQ(signal_process(process->identity, SIGTERM, fs::path("/usr/bin/another-program")).outcome,
            SignalOutcome::IdentityChanged);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "another program's file must not reach the process";

  EXPECT_EQ(signal_process(process->identity, SIGTERM, process->executable_path).outcome, SignalOutcome::Sent);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(signal_process(process->identity, SIGTERM).outcome, SignalOutcome::Gone);
}

}  // namespace
}  // namespace quillmere::platform::linux::processes
