#pragma once

// The status window's side of the layout helper: it starts the helper, sends
// one request at a time from a thread of its own and keeps the latest reply,
// so the window's thread never waits on the helper. Every wait of that thread
// has a bound, so a hung helper is ended rather than waited for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/host/monotonic_clock.h"
#include "platform/windows/taskbar/layout_protocol.h"

namespace quillmere::platform::windows::taskbar {

// The steady time the client measures its waits and answers' age on.
using HelperTime = host::MonotonicTime;

// A stored answer counts only while the request it answers is younger than this.
inline constexpr std::chrono::seconds kReplyFreshFor{3};

struct HelperWaits {
  // Longer than the helper's own lock wait: a helper queued behind another still answers in time.
  std::chrono::milliseconds reply{std::chrono::seconds(40)};
  // After its input is closed the helper restores the taskbar and ends within this, or is ended.
  std::chrono::milliseconds exit{std::chrono::seconds(5)};
};

// A started helper as the client reaches it.
class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  [[nodiscard]] virtual std::uint32_t pid() const = 0;
  // Writes and flushes one line; the system's error number (0 when none) on failure.
  [[nodiscard]] virtual std::expected<void, std::int32_t> write_line(std::string_view line) = 0;
  // The next output line within `limit`; timed_out when none came.
  [[nodiscard]] virtual std::expected<std::string, LineError> read_line(std::chrono::milliseconds limit) = 0;
  virtual void close_input() = 0;
  // The exit status as text once the process has ended within `limit`; none otherwise.
  [[nodiscard]] virtual std::optional<std::string> wait_for_exit(std::chrono::milliseconds limit) = 0;
  // Ends a helper that did not end by itself.
  virtual void terminate() = 0;
};

class HelperLauncher {
 public:
  virtual ~HelperLauncher() = default;
  // Starts the program with "--taskbar-layout-helper" and `log_path`; a "Spawn" failure otherwise.
  [[nodiscard]] virtual std::expected<std::unique_ptr<HelperProcess>, Failure> start(
      const std::filesystem::path& log_path) = 0;
};

// When the helper was seen to have ended, and so to have given its room back.
class HelperExit {
 public:
  [[nodiscard]] std::optional<HelperTime> at() const;
  void set(HelperTime when);

 private:
  mutable std::mutex mutex_;
  std::optional<HelperTime> at_;
};

struct StoppedHelper;

// A conversation with a layout helper, as the window's refresh uses it.
class ReservationSession {
 public:
  virtual ~ReservationSession() = default;
  [[nodiscard]] virtual std::optional<LayoutResult> request(const Request& request) = 0;
  [[nodiscard]] virtual bool has_fresh_reservation(std::uint64_t shell, std::uint64_t parent) const = 0;
  [[nodiscard]] virtual StoppedHelper stop() = 0;
};

class LayoutHelperSession final : public ReservationSession {
 public:
  using Now = host::MonotonicClock;

  // Starts the helper and the thread that talks to it; the answers' age is measured on `now`.
  [[nodiscard]] static std::expected<std::unique_ptr<LayoutHelperSession>, Failure> start(
      HelperLauncher& launcher, const std::optional<std::filesystem::path>& log_folder, Now now,
      HelperWaits waits = {});
  LayoutHelperSession(const LayoutHelperSession&) = delete;
  LayoutHelperSession& operator=(const LayoutHelperSession&) = delete;
  // Stops the session the way stop() does.
  ~LayoutHelperSession() override;

  // Offers the request without waiting. The stored answer when it answers this
  // very request and is fresh; none (pending) otherwise; "Channel" when the
  // conversation has ended.
  [[nodiscard]] std::optional<LayoutResult> request(const Request& request) override;
  [[nodiscard]] bool has_fresh_reservation(std::uint64_t shell, std::uint64_t parent) const override;
  // Ends the conversation without waiting: the thread sends what is queued,
  // closes the helper's input and waits for it within its bounds.
  [[nodiscard]] StoppedHelper stop() override;

  [[nodiscard]] std::uint32_t pid() const { return pid_; }
  // The latest stored outcome, whatever request it answers: after the
  // conversation ended it tells why.
  [[nodiscard]] std::optional<LayoutResult> last_outcome() const;

  struct Shared;

 private:
  LayoutHelperSession(std::shared_ptr<Shared> shared, std::uint32_t pid, Now now);
  std::shared_ptr<Shared> shared_;
  std::uint32_t pid_ = 0;
  Now now_;
  bool stopped_ = false;
};

// What a stopped session leaves: the exit record and the stop time. It also
// owns the session's thread, which it joins when dropped; every wait of that
// thread is bounded, so the join is too.
struct StoppedHelper {
  std::shared_ptr<const HelperExit> exit;
  HelperTime stopped_at;
  std::shared_ptr<void> watcher;
};

}  // namespace quillmere::platform::windows::taskbar
