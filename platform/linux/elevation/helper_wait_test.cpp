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
#include <thread>

#include "platform/elevation/helper_exchange.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/fake_clock.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::platform::elevation {
namespace {

using namespace std::chrono_literals;

// A running `sh -c <script>`, pinned by a process descriptor and reaped at the end.
class Started {
 public:
  explicit Started(const char* script) {
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // A clock that stands still until a test moves it: the wait ends with the helper or the stop.
    helper_.now = host::testing::ClockForTests().steady();
    helper_.process_id = static_cast<std::uint32_t>(pid_);
    helper_.process.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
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
  [[nodiscard]] bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
  ElevatedHelperProcess helper_;
};

TEST(ElevatedHelperWait, EndsWithTheHelperOrAtItsLimitOrWhenCancelled) {
  {
    Started quick("exit 3");
    EXPECT_EQ(wait_for_helper_end(quick.helper(), test_support::patience(), {}), HelperEnd::ended);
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
  EXPECT_EQ(wait_for_helper_end(hung.helper(), test_support::patience(), stop.get_token()), HelperEnd::cancelled);
}

}  // namespace
}  // namespace quillmere::platform::elevation
