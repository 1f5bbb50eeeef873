#include "platform/windows/taskbar/layout_helper_client.h"

#include "base/log/log.h"

namespace quillmere::platform::windows::taskbar {

namespace {

constexpr std::string_view kReservationLogTarget = "quillmere_lib::resident::taskbar_display::reservation";

}  // namespace

std::optional<HelperTime> HelperExit::at() const {
  std::lock_guard lock(mutex_);
  return at_;
}

void HelperExit::set(HelperTime when) {
  std::lock_guard lock(mutex_);
  at_ = when;
}

struct LayoutHelperSession::Shared {
  struct Latest {
    Request request;
    std::optional<LayoutResult> outcome;
    HelperTime sent_at{};
  };

  // The queue of capacity one between the window's thread and the talking thread.
  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::optional<Request> queued;
  bool sender_gone = false;
  bool receiver_gone = false;

  mutable std::mutex latest_mutex;
  Latest latest;

  std::shared_ptr<HelperExit> exit = std::make_shared<HelperExit>();
  std::unique_ptr<HelperProcess> process;
  Now now;
  HelperWaits waits;
  std::jthread thread;

  ~Shared() {
    if (thread.joinable()) thread.join();
  }

  std::optional<Request> next_request() {
    std::unique_lock lock(queue_mutex);
    queue_ready.wait(lock, [&] { return queued.has_value() || sender_gone; });
    // What was queued before the stop is still sent.
    std::optional<Request> next = std::exchange(queued, std::nullopt);
    return next;
  }

  LayoutResult exchange(const Request& request) {
    const auto line = request_line(request);
    if (!line) return failure(FailureStage::protocol);
    if (auto written = process->write_line(*line); !written) return failure(FailureStage::channel, written.error());
    const auto reply = process->read_line(waits.reply);
    if (!reply) return failure(FailureStage::channel);
    return exchange_outcome(read_reply(*reply));
  }

  void watch() {
    while (const auto request = next_request()) {
      const HelperTime sent_at = now();
      const LayoutResult outcome = exchange(*request);
      {
        std::lock_guard lock(latest_mutex);
        latest = {*request, outcome, sent_at};
      }
      if (ends_conversation(outcome)) break;
    }
    {
      std::lock_guard lock(queue_mutex);
      receiver_gone = true;
    }
    process->close_input();
    auto status = process->wait_for_exit(waits.exit);
    if (!status) {
      // A helper that does not end is ended: the window must not wait for it for good.
      process->terminate();
      status = process->wait_for_exit(waits.exit);
    }
    // Set in every case, so a window waiting for the room to come back never waits forever.
    exit->set(now());
    base::log::info(kReservationLogTarget, "resident_taskbar_layout_helper_stopped",
                    {{"pid", process->pid()}, {"status", status.value_or("wait_failed")}});
  }
};

LayoutHelperSession::LayoutHelperSession(std::shared_ptr<Shared> shared, std::uint32_t pid, Now now)
    : shared_(std::move(shared)), pid_(pid), now_(std::move(now)) {}

std::expected<std::unique_ptr<LayoutHelperSession>, Failure> LayoutHelperSession::start(
    HelperLauncher& launcher, const std::optional<std::filesystem::path>& log_folder, Now now, HelperWaits waits) {
  if (!log_folder) return std::unexpected(failure(FailureStage::spawn));
  auto process = launcher.start(*log_folder / "Quillmere.log");
  if (!process) return std::unexpected(process.error());
  auto shared = std::make_shared<Shared>();
  const std::uint32_t pid = (*process)->pid();
  shared->process = std::move(*process);
  shared->now = now;
  shared->waits = waits;
  base::log::info(kReservationLogTarget, "resident_taskbar_layout_helper_started", {{"pid", pid}});
  shared->thread = std::jthread([raw = shared.get()] { raw->watch(); });
  return std::unique_ptr<LayoutHelperSession>(new LayoutHelperSession(std::move(shared), pid, std::move(now)));
}

LayoutHelperSession::~LayoutHelperSession() {
  if (!stopped_) (void)stop();
}

std::optional<LayoutResult> LayoutHelperSession::request(const Request& request) {
  {
    std::lock_guard lock(shared_->queue_mutex);
    if (shared_->receiver_gone) return failure(FailureStage::channel);
    // A full queue drops the offer: the same request comes again on the next refresh.
    if (!shared_->queued) {
      shared_->queued = request;
      shared_->queue_ready.notify_one();
    }
  }
  std::lock_guard lock(shared_->latest_mutex);
  const auto& latest = shared_->latest;
  if (!latest.outcome || !(latest.request == request)) return std::nullopt;
  if (now_() - latest.sent_at >= kReplyFreshFor) return std::nullopt;
  return latest.outcome;
}

bool LayoutHelperSession::has_fresh_reservation(std::uint64_t shell, std::uint64_t parent) const {
  std::lock_guard lock(shared_->latest_mutex);
  const auto& latest = shared_->latest;
  return latest.outcome && std::holds_alternative<Bounds>(*latest.outcome) && latest.request.shell == shell &&
         latest.request.parent == parent && now_() - latest.sent_at < kReplyFreshFor;
}

std::optional<LayoutResult> LayoutHelperSession::last_outcome() const {
  std::lock_guard lock(shared_->latest_mutex);
  return shared_->latest.outcome;
}

StoppedHelper LayoutHelperSession::stop() {
  stopped_ = true;
  {
    std::lock_guard lock(shared_->queue_mutex);
    shared_->sender_gone = true;
  }
  shared_->queue_ready.notify_one();
  StoppedHelper stopped{shared_->exit, now_(), shared_};
  shared_.reset();
  return stopped;
}

}  // namespace quillmere::platform::windows::taskbar
