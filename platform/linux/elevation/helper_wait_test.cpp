// The bounded wait for an elevated helper's end, on real processes.

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string_view>
#include <thread>

#include "platform/elevation/helper_exchange.h"
#include "platform/host/clock_for_tests.h"
#include "platform/linux/elevation/patient_answer_test_support.h"
#include "test_support/fake_clock.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::platform::elevation {
namespace {

using namespace std::chrono_literals;

pid_t spawn_shell(const char* script) {
  const char* argv[] = {"/bin/sh", "-c", script, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

// A running `sh -c <script>`, pinned by a process descriptor and reaped at the end. Its clock
// stands still until a test moves it: a wait on it ends with the helper or the stop, and one that
// does not end within the test's patience fails the test.
class Started {
 public:
  explicit Started(const char* script)
      : pid_(spawn_shell(script)),
        helper_(static_cast<std::uint32_t>(pid_),
                host::UniqueDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))), clock_.steady()) {
    EXPECT_TRUE(helper_.process.is_open());
  }
  ~Started() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  const ElevatedHelperProcess& helper() const { return helper_; }
  void wait_on(host::MonotonicClock clock) { helper_.now = std::move(clock); }
  // The wait for this helper's end on its own clock, bounded by the test's patience.
  HelperEnd patient_wait(std::string_view what, const std::stop_token& stop) {
    helper_.now = clock_.steady();
    return patience_fixtures::answer_within_patience(
        clock_, what, [&] { return wait_for_helper_end(helper_, test_support::patience(), stop); });
  }
  [[nodiscard]] bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

 private:
  host::testing::ClockForTests clock_;
  pid_t pid_ = -1;
  ElevatedHelperProcess helper_;
};

TEST(ElevatedHelperWait, EndsWithTheHelperOrAtItsLimitOrWhenCancelled) {
  {
    Started quick("exit 3");
    EXPECT_EQ(quick.patient_wait("the quick helper's end", {}), HelperEnd::ended);
  }
  // The shell becomes the sleep: a sleep forked beside it would outlive the kill at the end and
  // hold the test's output open.
  Started hung("exec sleep 100000");
  {
    // The limit is read on the helper's clock: the wait goes on while the clock stands short of it
    // and ends once the test moves the clock there, the helper still running.
    test_support::FakeSteadyClock clock;
    hung.wait_on(clock.function());
    std::atomic<bool> returned{false};
    auto waited = std::async(std::launch::async, [&] {
      const auto end = wait_for_helper_end(hung.helper(), 300ms, {});
      returned = true;
      return end;
    });
    EXPECT_TRUE(test_support::wait_until([&] { return clock.reads() > 0; }));
    clock.advance(299ms);
    const auto moved = clock.reads();
    EXPECT_TRUE(test_support::wait_until([&] { return clock.reads() > moved + 1; }));
    EXPECT_FALSE(returned.load());
    clock.advance(1ms);
    EXPECT_EQ(waited.get(), HelperEnd::timed_out);
    EXPECT_TRUE(hung.running());
  }
  std::stop_source stop;
  std::jthread canceller([&stop] {
    // The user cancels while the wait is most likely under way; before it, it must end the same.
    test_support::play_slow_peer(200ms);
    stop.request_stop();
  });
  EXPECT_EQ(hung.patient_wait("the cancelled wait's end", stop.get_token()), HelperEnd::cancelled);
}

}  // namespace
}  // namespace quillmere::platform::elevation
