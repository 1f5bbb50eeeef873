#include "core/applications/uninstall/native_uninstall_wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/log/log.h"

namespace quillmere::core::applications::uninstall {

namespace {

namespace native = platform::windows::uninstall;
using native::NativeUninstallErrorKind;

constexpr std::string_view kUninstallWaitLog = "quillmere_core::applications::uninstall::windows";

// The one message from the worker to the waiting side; either may go first.
struct UninstallWaitChannel {
  std::mutex mutex;
  // Waited on with the caller's stop, so a cancelled wait ends without looking at a clock.
  std::condition_variable_any arrived;
  std::optional<NativeUninstallOutcome> message;
  bool closed = false;
  // The waiting side is gone: nothing of it may be called any more.
  bool left = false;
};

std::string_view uninstall_wait_outcome_text(const NativeUninstallOutcome& outcome) {
  if (!outcome) return "failed";
  switch (*outcome) {
    case NativeUninstallAnswer::user_cancelled:
      return "cancelled";
    case NativeUninstallAnswer::detached:
      return "detached";
    default:
      return "completed";
  }
}

void run_native_uninstall_worker(const std::shared_ptr<UninstallWaitChannel>& channel, NativeUninstallCommand target,
                                 std::string application_id, std::string plan_id, const NativeUninstallRunner& runner,
                                 const UninstallerStarted& on_started, const std::stop_token& shutdown,
                                 const platform::host::Clock& clock) {
  const auto started = clock.now();
  base::log::info(kUninstallWaitLog, "application_uninstall_native_started",
                  {{"application_id", application_id}, {"plan_id", plan_id}});
  NativeUninstallOutcome outcome = std::unexpected(ApplicationUninstallFailureReason::nativeInstallerFailed);
  const auto ran = runner(target, shutdown, [&](std::uint32_t pid) {
    const std::scoped_lock lock(channel->mutex);
    if (!channel->left && on_started) on_started(pid);
  });
  if (ran.abandoned) {
    outcome = NativeUninstallAnswer::detached;
  } else if (ran.verdict) {
    outcome = *ran.verdict ? NativeUninstallAnswer::completed_restart_required : NativeUninstallAnswer::completed;
  } else if (const auto reason = failure_reason_of(ran.verdict.error())) {
    const auto& error = ran.verdict.error();
    base::log::warn(kUninstallWaitLog, "application_uninstall_native_execution_failed",
                    {{"application_id", application_id},
                     {"plan_id", plan_id},
                     {"platform_error", std::string(native::native_uninstall_error_name(error.kind))},
                     {"native_code", error.native_code ? std::to_string(*error.native_code) : std::string("none")}});
    outcome = std::unexpected(*reason);
  } else {
    base::log::info(kUninstallWaitLog, "application_uninstall_native_execution_cancelled",
                    {{"reason", "native_user_cancelled"}});
    outcome = NativeUninstallAnswer::user_cancelled;
  }
  base::log::info(kUninstallWaitLog, "application_uninstall_native_finished",
                  {{"application_id", application_id},
                   {"plan_id", plan_id},
                   {"outcome", std::string(uninstall_wait_outcome_text(outcome))},
                   {"elapsed_ms", clock.elapsed_ms(started)}});
  const std::scoped_lock lock(channel->mutex);
  channel->message = outcome;
  channel->arrived.notify_all();
}

}  // namespace

std::optional<ApplicationUninstallFailureReason> failure_reason_of(const native::NativeUninstallError& error) {
  using R = ApplicationUninstallFailureReason;
  switch (error.kind) {
    case NativeUninstallErrorKind::user_cancelled:
      return std::nullopt;
    case NativeUninstallErrorKind::registration_changed:
      return R::componentChanged;
    case NativeUninstallErrorKind::removal_unconfirmed:
      return R::removalUnconfirmed;
    case NativeUninstallErrorKind::launch_unconfirmed:
      return R::verificationFailed;
    case NativeUninstallErrorKind::native_failure_after_removal:
      return R::nativeInstallerFailedAfterRemoval;
    case NativeUninstallErrorKind::unsupported:
    case NativeUninstallErrorKind::requires_elevation:
    case NativeUninstallErrorKind::native_failure:
      return R::nativeInstallerFailed;
  }
  return R::nativeInstallerFailed;
}

UninstallWorkerThreads::~UninstallWorkerThreads() {
  const std::scoped_lock lock(mutex_);
  for (Worker& worker : threads_) worker.stop.request_stop();
  for (Worker& worker : threads_) worker.thread.join();
}

std::optional<platform::error::PlatformError> UninstallWorkerThreads::start(
    std::function<void(const std::stop_token&)> work) {
  const std::scoped_lock lock(mutex_);
  std::erase_if(threads_, [](const Worker& worker) { return worker.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop;
  auto started = platform::host::NamedThread::start("native uninstall wait",
                                                    [work = std::move(work), done, token = stop.get_token()] {
                                                      work(token);
                                                      done->store(true);
                                                    });
  if (!started) return std::move(started.error());
  threads_.push_back({done, std::move(stop), std::move(*started)});
  return std::nullopt;
}

NativeUninstallOutcome wait_for_native_uninstaller(UninstallWorkerThreads& workers,
                                                   const NativeComponentInspection& inspection,
                                                   const std::string& plan_id, const std::stop_token& stop,
                                                   NativeUninstallRunner runner, UninstallerStarted started,
                                                   const platform::host::Clock& clock) {
  if (!inspection.target) return std::unexpected(ApplicationUninstallFailureReason::componentUnavailable);
  if (!runner) return std::unexpected(ApplicationUninstallFailureReason::nativeInstallerFailed);
  auto channel = std::make_shared<UninstallWaitChannel>();
  {
    auto failure = workers.start([channel, target = *inspection.target, application_id = inspection.application_id,
                                  plan_id, runner = std::move(runner),
                                  started = std::move(started), clock](const std::stop_token& shutdown) mutable {
      // A worker that throws still closes the channel, so the waiting side never takes it for a success.
      try {
        run_native_uninstall_worker(channel, std::move(target), std::move(application_id), std::move(plan_id), runner,
                                    started, shutdown, clock);
      } catch (...) {
      }
      const std::scoped_lock lock(channel->mutex);
      channel->closed = true;
      channel->arrived.notify_all();
    });
    if (failure) {
      base::log::warn(kUninstallWaitLog, "application_uninstall_wait_worker_start_failed",
                      {{"error", failure->diagnostic}});
      return std::unexpected(ApplicationUninstallFailureReason::nativeInstallerFailed);
    }
  }
  std::unique_lock lock(channel->mutex);
  const auto leave = [&](NativeUninstallOutcome outcome) {
    channel->left = true;
    return outcome;
  };
  channel->arrived.wait(lock, stop, [&] { return channel->message.has_value() || channel->closed; });
  if (channel->message) return leave(*channel->message);
  if (channel->closed) return leave(std::unexpected(ApplicationUninstallFailureReason::nativeInstallerFailed));
  base::log::info(kUninstallWaitLog, "application_uninstall_wait_detached", {{"reason", "user_cancelled"}});
  return leave(NativeUninstallAnswer::detached);
}

}  // namespace quillmere::core::applications::uninstall
