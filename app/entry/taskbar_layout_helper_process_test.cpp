// The taskbar-layout helper as the built program: request lines in on its
// standard input, reply lines out on its standard output, one helper at a time.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::app::entry {
namespace {

const std::string kRequest =
    R"({"version":1,"shell":656,"parent":656,"host":{"left":0,"top":1392,"right":2560,"bottom":1440},"width":96,"height":40,"gap":4,"edge":"Right"})"
    "\n";
const std::string kHostReply = "{\"version\":1,\"result\":{\"Err\":{\"stage\":\"Host\",\"code\":0}}}\n";

class Helper {
 public:
  explicit Helper(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), QUILLMERE_EXECUTABLE);
    std::vector<char*> argv;
    for (auto& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~Helper() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) (void)wait();
  }
  void send(const std::string& text) {
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line, up to and including its line feed, or what came before the output ended
  // ("" for a helper that ends without a reply). A helper that does neither within the run's
  // patience fails the test.
  std::string read_line() {
    const bool arrived = test_support::wait_until([&] {
      read_available();
      return ended_ || pending_.find('\n') != std::string::npos;
    });
    EXPECT_TRUE(arrived) << "the helper neither answered nor ended its output; it wrote '" << pending_ << "'";
    const auto end = pending_.find('\n');
    const std::size_t taken = end == std::string::npos ? pending_.size() : end + 1;
    std::string line = pending_.substr(0, taken);
    pending_.erase(0, taken);
    return line;
  }
  // What the helper has written so far and no line has taken, without waiting for more.
  std::string written_so_far() {
    read_available();
    return pending_;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void read_available() {
    char buffer[256];
    while (!ended_) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) return;
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
        return;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ended_ = false;
  std::string pending_;
};

TEST(TaskbarLayoutHelperProgram, AnswersEveryRequestAndEndsWithItsInput) {
  const test_support::TempFolder data;
  const std::string log = (data.path() / "logs" / "Quillmere.log").string();
  Helper helper({"--taskbar-layout-helper", log});
  helper.send(kRequest + kRequest);
  EXPECT_EQ(helper.read_line(), kHostReply);
  EXPECT_EQ(helper.read_line(), kHostReply);
  helper.close_input();
  EXPECT_EQ(helper.wait(), 0);
  // The log is never created by the helper.
  EXPECT_FALSE(std::filesystem::exists(log));

  Helper invalid({"--taskbar-layout-helper", log});
  invalid.send(R"({"version":2})"
               "\n" +
               kRequest);
  EXPECT_EQ(invalid.read_line(), "");
  EXPECT_EQ(invalid.wait(), 0);

  Helper misnamed({"--taskbar-layout-helper", (data.path() / "logs" / "quillmere.log").string()});
  EXPECT_EQ(misnamed.wait(), 2);
}

TEST(TaskbarLayoutHelperProgram, ASecondHelperWaitsForTheFirst) {
  const test_support::TempFolder data;
  const std::string log = (data.path() / "logs" / "Quillmere.log").string();
  Helper first({"--taskbar-layout-helper", log});
  first.send(kRequest);
  ASSERT_EQ(first.read_line(), kHostReply);
  Helper second({"--taskbar-layout-helper", log});
  second.send(kRequest);
  test_support::leave_time_for_what_must_not_happen();
  EXPECT_EQ(second.written_so_far(), "") << "the second helper answered while the first held the lock";
  first.close_input();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.read_line(), kHostReply);
  second.close_input();
  EXPECT_EQ(second.wait(), 0);
}

}  // namespace
}  // namespace quillmere::app::entry
