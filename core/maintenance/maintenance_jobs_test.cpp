#include "core/maintenance/maintenance_jobs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "base/json/codec.h"
#include "core/operations/area_services_for_tests.h"
#include "core/operations/operation_notes_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::core::maintenance {
namespace {

using namespace std::chrono_literals;
using shared::error::CoreErrorCode;
using shared::operations::OperationCoordinator;
using shared::operations::OperationKind;
using JobStatus = SystemMaintenanceJobStatus;
using platform::error::PlatformError;
using platform::error::PlatformErrorCode;
using Phase = SystemMaintenancePhase;

constexpr std::string_view kPrompt = "Quillmere needs administrator permission to run this maintenance task";
constexpr std::string_view kDns = "windows.maintenance.dns-cache";
constexpr std::string_view kTime = "windows.maintenance.time-sync";
constexpr std::string_view kAudio = "windows.maintenance.audio-service";
constexpr std::string_view kExplorer = "windows.maintenance.explorer-cache";

// A platform run that blocks until the test lets the task finish.
class HeldRunner {
 public:
  using Result = std::expected<SystemMaintenanceTaskOutcome, PlatformError>;

  MaintenanceTaskRunner runner() {
    return [this](std::string_view task, const std::function<bool()>& cancelled, std::string_view prompt,
                  const std::function<void(const SystemMaintenanceProgress&)>& progress) -> Result {
      std::unique_lock lock(mutex_);
      running_.insert(std::string(task));
      prompts_.emplace_back(prompt);
      progress_[std::string(task)] = progress;
      changed_.notify_all();
      changed_.wait(lock, [&] { return results_.contains(std::string(task)) || (honour_cancel_ && cancelled()); });
      running_.erase(std::string(task));
      progress_.erase(std::string(task));
      changed_.notify_all();
      if (!results_.contains(std::string(task))) {
        return std::unexpected(platform::error::make_platform_error(PlatformErrorCode::UserCancelled, "stopped"));
      }
      auto result = results_.at(std::string(task));
      results_.erase(std::string(task));
      return result;
    };
  }
  void finish(std::string_view task, Result result) {
    std::lock_guard lock(mutex_);
    results_[std::string(task)] = std::move(result);
    changed_.notify_all();
  }
  void complete(std::string_view task,
                SystemMaintenanceMutationState mutation = SystemMaintenanceMutationState::changed) {
    finish(task, SystemMaintenanceTaskOutcome{std::string(task), mutation, true, false,
                                              SystemMaintenanceTaskStatus::completed});
  }
  bool wait_running(std::string_view task) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test_support::patience(), [&] { return running_.contains(std::string(task)); });
  }
  void report(std::string_view task, SystemMaintenanceProgress progress) {
    std::function<void(const SystemMaintenanceProgress&)> sink;
    {
      std::lock_guard lock(mutex_);
      sink = progress_.at(std::string(task));
    }
    sink(progress);
  }
  void wake() { changed_.notify_all(); }
  std::vector<std::string> prompts() {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  std::set<std::string> running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  bool honour_cancel_ = true;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> running_;
  std::vector<std::string> prompts_;
  std::map<std::string, Result> results_;
  std::map<std::string, std::function<void(const SystemMaintenanceProgress&)>> progress_;
};

class Events {
 public:
  SystemMaintenanceJobSink sink() {
    return [this](const SystemMaintenanceJob& job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);
      changed_.notify_all();
    };
  }
  std::vector<SystemMaintenanceJob> of(std::string_view execution_id) {
    std::lock_guard lock(mutex_);
    std::vector<SystemMaintenanceJob> out;
    for (const auto& job : jobs_) {
      if (job.execution_id == execution_id) out.push_back(job);
    }
    return out;
  }
  std::optional<SystemMaintenanceJob> wait_finished(std::string_view execution_id) {
    std::unique_lock lock(mutex_);
    std::optional<SystemMaintenanceJob> found;
    changed_.wait_for(lock, test_support::patience(), [&] {
      for (const auto& job : jobs_) {
        if (job.execution_id == execution_id && job.status == JobStatus::finished) found = job;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SystemMaintenanceJob> jobs_;
};

class MaintenanceJobsTest : public ::testing::Test {
 protected:
  void scan(std::map<std::string_view, SystemMaintenanceStatus> statuses = {}) {
    const auto scanned = scan_system_maintenance_catalog(
        coordinator_, catalog_,
        [&](std::span<const std::string> ids, const std::function<bool()>&)
            -> std::expected<std::vector<SystemMaintenanceTaskInspection>, PlatformError> {
          std::vector<SystemMaintenanceTaskInspection> out;
          for (const auto& id : ids) {
            const auto status = statuses.contains(id) ? statuses.at(id) : SystemMaintenanceStatus::available;
            out.push_back({id, id != kExplorer, status,
                           status == SystemMaintenanceStatus::unavailable
                               ? std::optional(SystemMaintenanceDiagnostic::check_failed)
                               : std::nullopt});
          }
          return out;
        },
        area_.area().time());
    ASSERT_TRUE(scanned);
    scan_id_ = scanned->scan_id;
  }
  std::expected<SystemMaintenanceJob, shared::error::CoreError> run(std::string_view task,
                                                                    std::string_view prompt = kPrompt) {
    return executions_.enqueue({scan_id_, std::string(task), std::string(prompt)}, events_.sink());
  }

  test_support::TempFolder folder_;
  operations::testing::AreaServicesForTests area_{folder_.path()};
  OperationCoordinator& coordinator_ = area_.coordinator();
  SystemMaintenanceCatalogSession catalog_;
  HeldRunner runner_;
  Events events_;
  SystemMaintenanceExecutions executions_{area_.area(), catalog_, runner_.runner()};
  std::string scan_id_;
};

TEST_F(MaintenanceJobsTest, RequestsAreCheckedAgainstTheCurrentCatalog) {
  scan_id_ = "system-maintenance-1-1";
  const auto before = run(kDns);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().diagnostic, "system maintenance catalog has not been scanned");
  scan({{kAudio, SystemMaintenanceStatus::healthy}, {kTime, SystemMaintenanceStatus::unavailable}});
  const std::string first_scan = scan_id_;
  scan({{kAudio, SystemMaintenanceStatus::healthy}, {kTime, SystemMaintenanceStatus::unavailable}});
  struct Case {
    const char* name;
    SystemMaintenanceExecutionRequest request;
    std::string text;
  } const cases[] = {
      {"no scan id", {"", std::string(kDns), std::string(kPrompt)}, "system maintenance execution request is invalid"},
      {"unknown task",
       {scan_id_, "windows.maintenance.DNS-cache", std::string(kPrompt)},
       "system maintenance execution request is invalid"},
      {"blank prompt", {scan_id_, std::string(kDns), " \t\u3000"}, "system maintenance execution request is invalid"},
      {"line break", {scan_id_, std::string(kDns), "one\ntwo"}, "system maintenance execution request is invalid"},
      {"long prompt",
       {scan_id_, std::string(kDns), std::string(240, 'x') + "\xC3\xA9"},
       "system maintenance execution request is invalid"},
      {"earlier scan",
       {first_scan, std::string(kDns), std::string(kPrompt)},
       "system maintenance catalog session has expired"},
      {"healthy", {scan_id_, std::string(kAudio), std::string(kPrompt)}, "system maintenance task is not executable"},
      {"unavailable",
       {scan_id_, std::string(kTime), std::string(kPrompt)},
       "system maintenance task is not executable"},
  };
  for (const Case& c : cases) {
    const auto refused = executions_.enqueue(c.request, events_.sink());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().diagnostic, c.text) << c.name;
    EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput) << c.name;
  }
  // 240 characters after trimming pass, and the platform gets the prompt with its blanks.
  const std::string padded = "  " + std::string(239, 'x') + "\xC3\xA9 ";
  const auto accepted = run(kDns, padded);
  ASSERT_TRUE(accepted) << accepted.error().diagnostic;
  ASSERT_TRUE(runner_.wait_running(kDns));
  EXPECT_EQ(runner_.prompts(), std::vector<std::string>{padded});
  const auto again = run(kDns);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, CoreErrorCode::OperationBusy);
  EXPECT_EQ(again.error().diagnostic, "the system maintenance task is already queued or running");
  runner_.complete(kDns);
  ASSERT_TRUE(events_.wait_finished(accepted->execution_id));
  const auto rerun = run(kDns);
  ASSERT_FALSE(rerun);
  EXPECT_EQ(rerun.error().diagnostic, "the system maintenance catalog must refresh before rerunning this task");
}

TEST_F(MaintenanceJobsTest, ElevatedJobsRunOneAtATimeAndNeverMoreThanTwoJobsRun) {
  scan();
  const auto dns = run(kDns);
  const auto time = run(kTime);
  const auto explorer = run(kExplorer);
  const auto audio = run(kAudio);
  ASSERT_TRUE(dns && time && explorer && audio);
  EXPECT_EQ(dns->status, JobStatus::running);
  EXPECT_EQ(dns->revision, 2U);
  EXPECT_FALSE(dns->cancelable) << "a started elevated recipe cannot be stopped safely";
  EXPECT_EQ(time->status, JobStatus::queued);
  EXPECT_EQ(explorer->status, JobStatus::running);
  EXPECT_TRUE(explorer->cancelable);
  EXPECT_EQ(audio->status, JobStatus::queued);
  ASSERT_TRUE(runner_.wait_running(kExplorer));
  ASSERT_TRUE(runner_.wait_running(kDns));
  EXPECT_EQ(runner_.running(), (std::set<std::string>{std::string(kDns), std::string(kExplorer)}));
  // The started job's sink saw it running with the revision the command answered.
  const auto dns_events = events_.of(dns->execution_id);
  ASSERT_EQ(dns_events.size(), 1U);
  EXPECT_EQ(dns_events[0], *dns);

  runner_.complete(kDns);
  ASSERT_TRUE(runner_.wait_running(kTime));
  const auto runtime = executions_.runtime();
  ASSERT_TRUE(runtime);
  ASSERT_EQ(runtime->executions.size(), 4U);
  EXPECT_EQ(runtime->executions[3].status, JobStatus::queued) << "audio waits for the other elevated job";
  runner_.complete(kExplorer);
  runner_.complete(kTime);
  ASSERT_TRUE(runner_.wait_running(kAudio));
  runner_.finish(kAudio, SystemMaintenanceTaskOutcome{std::string(kAudio), SystemMaintenanceMutationState::changed,
                                                      false, false, SystemMaintenanceTaskStatus::completed});
  const auto audio_end = events_.wait_finished(audio->execution_id);
  ASSERT_TRUE(audio_end);
  EXPECT_EQ(audio_end->result, (SystemMaintenanceTaskResult{std::string(kAudio), SystemMaintenanceTaskStatus::failed,
                                                            SystemMaintenanceMutationState::changed, false, false,
                                                            SystemMaintenanceFailureReason::verification_failed}));
  EXPECT_EQ(*base::json::write_json(*audio_end),
            "{\"executionId\":\"" + audio->execution_id + "\",\"scanId\":\"" + scan_id_ +
                "\",\"taskId\":\"windows.maintenance.audio-service\",\"revision\":3,\"status\":\"finished\","
                "\"cancelable\":false,\"queuedAtMs\":" +
                std::to_string(audio->queued_at_ms) + ",\"startedAtMs\":" + std::to_string(*audio_end->started_at_ms) +
                ",\"finishedAtMs\":" + std::to_string(*audio_end->finished_at_ms) +
                ",\"progress\":null,\"result\":{\"taskId\":\"windows.maintenance.audio-service\",\"status\":\"failed\","
                "\"mutationState\":\"changed\",\"verified\":false,\"requiresRestart\":false,"
                "\"failureReason\":\"verificationFailed\"}}");
}

TEST_F(MaintenanceJobsTest, CancellingFollowsTheJobsState) {
  scan();
  runner_.honour_cancel_ = true;
  const auto dns = run(kDns);
  const auto explorer = run(kExplorer);
  const auto time = run(kTime);
  ASSERT_TRUE(dns && explorer && time);
  ASSERT_TRUE(runner_.wait_running(kExplorer));

  const auto queued = executions_.cancel(time->execution_id);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, JobStatus::finished);
  EXPECT_EQ(queued->revision, 2U);
  EXPECT_EQ(queued->result->failure_reason, SystemMaintenanceFailureReason::user_cancelled);
  EXPECT_EQ(queued->result->mutation_state, SystemMaintenanceMutationState::not_changed);
  // Cancelled before it ran: the same request is accepted again.
  const auto retried = run(kTime);
  ASSERT_TRUE(retried) << retried.error().diagnostic;

  // A running elevated job is not stopped part-way: the refusal changes nothing.
  const auto before = executions_.runtime();
  const auto elevated = executions_.cancel(dns->execution_id);
  ASSERT_FALSE(elevated);
  EXPECT_EQ(elevated.error().diagnostic, "the running maintenance task cannot be cancelled safely");
  EXPECT_EQ(elevated.error().code, CoreErrorCode::InvalidInput);
  EXPECT_EQ(executions_.runtime(), before);

  const auto stopping = executions_.cancel(explorer->execution_id);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->status, JobStatus::cancelling);
  EXPECT_FALSE(stopping->cancelable);
  const auto twice = executions_.cancel(explorer->execution_id);
  ASSERT_FALSE(twice);
  runner_.wake();
  const auto stopped = events_.wait_finished(explorer->execution_id);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->result->failure_reason, SystemMaintenanceFailureReason::user_cancelled);
  const auto unchanged = executions_.cancel(explorer->execution_id);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *stopped);

  EXPECT_EQ(executions_.cancel(" ").error().diagnostic, "system maintenance execution identifier is required");
  EXPECT_EQ(executions_.cancel(" " + dns->execution_id).error().diagnostic, "system maintenance job is unknown");
  runner_.complete(kDns);
  const auto dns_end = events_.wait_finished(dns->execution_id);
  ASSERT_TRUE(dns_end);
  EXPECT_NE(dns_end->result->failure_reason, SystemMaintenanceFailureReason::user_cancelled);
  runner_.complete(kTime);
  ASSERT_TRUE(events_.wait_finished(retried->execution_id));
}

TEST_F(MaintenanceJobsTest, OnlyValidChangedProgressReachesTheSink) {
  scan();
  const auto dns = run(kDns);
  ASSERT_TRUE(dns);
  ASSERT_TRUE(runner_.wait_running(kDns));
  const SystemMaintenanceProgress invalid[] = {
      {Phase::checking_system_files, 0, 2, std::nullopt},
      {Phase::checking_system_files, 1, std::nullopt, std::nullopt},
      {Phase::checking_system_files, 3, 2, std::nullopt},
      {Phase::checking_system_files, std::nullopt, std::nullopt, 101},
  };
  test_support::LogCapture log;
  for (const auto& progress : invalid) runner_.report(kDns, progress);
  // Each dropped value is told with its error's code, and the task goes on.
  const auto dropped = log.events("system_maintenance_progress_update_failed");
  ASSERT_EQ(dropped.size(), 4U);
  EXPECT_TRUE(dropped[0].starts_with("system_maintenance_progress_update_failed operation_id=")) << dropped[0];
  EXPECT_NE(dropped[0].find(" execution_id=" + dns->execution_id +
                            " task_id=windows.maintenance.dns-cache code=Platform phase="),
            std::string::npos)
      << dropped[0];
  EXPECT_TRUE(dropped[0].ends_with(" current_step=0 total_steps=2 percent=none")) << dropped[0];
  EXPECT_TRUE(dropped[3].ends_with(" current_step=none total_steps=none percent=101")) << dropped[3];
  runner_.report(kDns, {Phase::repairing_component_image, 1, 2, 10});
  runner_.report(kDns, {Phase::repairing_component_image, 1, 2, 10});
  runner_.report(kDns, {Phase::verifying, std::nullopt, std::nullopt, std::nullopt});
  const auto events = events_.of(dns->execution_id);
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[1].revision, 3U);
  EXPECT_EQ(events[1].progress, (SystemMaintenanceJobProgress{Phase::repairing_component_image, 1, 2, 10}));
  EXPECT_EQ(events[2].revision, 4U);
  EXPECT_EQ(*base::json::write_json(*events[2].progress),
            R"({"phase":"verifying","currentStep":null,"totalSteps":null,"percent":null})");
  runner_.complete(kDns);
  ASSERT_TRUE(events_.wait_finished(dns->execution_id));
}

TEST_F(MaintenanceJobsTest, PlatformFailuresBecomeFailedResults) {
  scan();
  auto timed_out = platform::error::make_platform_error(PlatformErrorCode::OperationFailed, "took too long",
                                                        platform::error::MutationState::MayHaveChanged);
  timed_out.failure_reason = platform::error::PlatformFailureReason::TimedOut;
  struct Case {
    const char* name;
    HeldRunner::Result result;
    SystemMaintenanceMutationState mutation;
    SystemMaintenanceFailureReason reason;
  } const cases[] = {
      {"denied", std::unexpected(platform::error::make_platform_error(PlatformErrorCode::AccessDenied, "no")),
       SystemMaintenanceMutationState::not_changed, SystemMaintenanceFailureReason::permission_denied},
      {"unsupported", std::unexpected(platform::error::make_platform_error(PlatformErrorCode::Unsupported, "no")),
       SystemMaintenanceMutationState::not_changed, SystemMaintenanceFailureReason::unsupported},
      {"timed out", std::unexpected(timed_out), SystemMaintenanceMutationState::may_have_changed,
       SystemMaintenanceFailureReason::timed_out},
      {"another task", SystemMaintenanceTaskOutcome{"windows.maintenance.time-sync"},
       SystemMaintenanceMutationState::may_have_changed, SystemMaintenanceFailureReason::platform_failure},
  };
  for (const Case& c : cases) {
    const auto job = run(kDns);
    ASSERT_TRUE(job) << c.name << " " << job.error().diagnostic;
    ASSERT_TRUE(runner_.wait_running(kDns)) << c.name;
    runner_.finish(kDns, c.result);
    const auto finished = events_.wait_finished(job->execution_id);
    ASSERT_TRUE(finished) << c.name;
    EXPECT_EQ(finished->result->status, SystemMaintenanceTaskStatus::failed) << c.name;
    EXPECT_EQ(finished->result->mutation_state, c.mutation) << c.name;
    EXPECT_EQ(finished->result->failure_reason, c.reason) << c.name;
    if (c.mutation != SystemMaintenanceMutationState::not_changed) scan();
  }
}

TEST_F(MaintenanceJobsTest, FinishedJobsBeyondSixtyFourArePrunedOldestFirstAndSessionsRenew) {
  scan();
  std::vector<std::string> ids;
  std::set<std::string> sessions;
  for (int i = 0; i < 66; ++i) {
    const auto job = run(kDns);
    ASSERT_TRUE(job) << i << " " << job.error().diagnostic;
    ASSERT_TRUE(runner_.wait_running(kDns));
    runner_.finish(kDns,
                   std::unexpected(platform::error::make_platform_error(PlatformErrorCode::OperationFailed, "x")));
    ASSERT_TRUE(events_.wait_finished(job->execution_id));
    ids.push_back(job->execution_id);
    const auto dash = job->execution_id.rfind('-');
    EXPECT_EQ(job->execution_id.substr(dash + 1), std::to_string(i + 1));
    sessions.insert(job->execution_id.substr(0, dash));
  }
  // Each job ended its session, so each had a new one; numbering went on across them.
  EXPECT_EQ(sessions.size(), 66U);
  const auto held = run(kTime);
  ASSERT_TRUE(held);
  const auto runtime = executions_.runtime();
  ASSERT_TRUE(runtime);
  ASSERT_EQ(runtime->executions.size(), 65U);
  EXPECT_EQ(runtime->executions.front().execution_id, ids[2]);
  EXPECT_EQ(runtime->executions.back().status, JobStatus::running);
  runner_.complete(kTime);
  ASSERT_TRUE(events_.wait_finished(held->execution_id));
}

TEST_F(MaintenanceJobsTest, AWaitingRequestHoldsUpNeitherCancellationsNorTheRuntime) {
  scan();
  const auto explorer = run(kExplorer);
  ASSERT_TRUE(explorer);
  ASSERT_TRUE(runner_.wait_running(kExplorer));
  runner_.complete(kExplorer);
  ASSERT_TRUE(events_.wait_finished(explorer->execution_id));
  // A privacy clean-up holds file mutation: a new session has to wait for it.
  auto cleanup = coordinator_.begin_operation(OperationKind::privacy_execution);
  ASSERT_TRUE(cleanup);
  auto waiting = std::async(std::launch::async, [&] { return run(kDns); });
  EXPECT_EQ(waiting.wait_for(test_support::must_not_happen_window()), std::future_status::timeout);
  EXPECT_TRUE(executions_.runtime());
  EXPECT_TRUE(executions_.cancel(explorer->execution_id));
  cleanup->mark_completed();
  cleanup = std::unexpected(shared::error::operation_cancelled_core_error());
  const auto dns = waiting.get();
  ASSERT_TRUE(dns) << dns.error().diagnostic;
  ASSERT_TRUE(runner_.wait_running(kDns));
  runner_.complete(kDns);
  ASSERT_TRUE(events_.wait_finished(dns->execution_id));
}

// A queued task runs only while the catalog still holds it as the user reviewed it: a catalog
// replaced meanwhile, or an item that changed in it, ends the job failed with nothing changed.
TEST_F(MaintenanceJobsTest, AQueuedTaskIsCheckedAgainstTheReviewedCatalogBeforeItRuns) {
  struct Case {
    const char* name;
    std::function<void(SystemMaintenanceCatalogSession&)> change;
    std::string_view text;
  };
  const Case cases[] = {
      {"catalog replaced",
       [](SystemMaintenanceCatalogSession& slot) { slot.put("another-scan", *slot.latest()); },
       "system maintenance catalog session has expired"},
      {"item no longer executable",
       [](SystemMaintenanceCatalogSession& slot) {
         slot.change([](const std::string&, SystemMaintenanceCatalog& held) {
           for (auto& item : held.items) {
             if (item.task_id == kTime) item.status = SystemMaintenanceStatus::healthy;
           }
         });
       },
       "system maintenance task is not executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scan();
    const auto dns = run(kDns);
    const auto time = run(kTime);
    ASSERT_TRUE(dns && time);
    ASSERT_TRUE(runner_.wait_running(kDns));
    EXPECT_EQ(time->status, JobStatus::queued) << "both need elevation";
    c.change(catalog_);
    const std::size_t ran_before = runner_.prompts().size();
    test_support::LogCapture log;
    runner_.complete(kDns);
    const auto ended = events_.wait_finished(time->execution_id);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->result, (SystemMaintenanceTaskResult{std::string(kTime), SystemMaintenanceTaskStatus::failed,
                                                          SystemMaintenanceMutationState::not_changed, false, false,
                                                          SystemMaintenanceFailureReason::platform_failure}));
    EXPECT_EQ(runner_.prompts().size(), ran_before) << "the platform never ran the task";
    const auto failed = log.events("system_maintenance_task_failed");
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_NE(failed[0].find("code=ItemChanged mutation_state=NotChanged error_detail=" + std::string(c.text)),
              std::string::npos)
        << failed[0];
  }
}

// Each task runs noted: one that ends leaves no note; a process killed in a task leaves its note,
// which the next start reads. A maintenance run keeps no history record, so nothing is saved
// then and the note goes.
TEST_F(MaintenanceJobsTest, ATaskKilledMidRunLeavesItsNoteForTheNextStart) {
  namespace fs = std::filesystem;
  const fs::path notes = area_.notes_folder();
  const auto notes_left = [&] {
    std::vector<fs::path> left;
    if (fs::exists(notes)) {
      for (const auto& entry : fs::directory_iterator(notes)) left.push_back(entry.path());
    }
    return left;
  };
  scan();
  const auto ended = run(kExplorer);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(runner_.wait_running(kExplorer));
  runner_.complete(kExplorer);
  ASSERT_TRUE(events_.wait_finished(ended->execution_id));
  EXPECT_TRUE(notes_left().empty());

  // The kill comes as the task begins; a kill anywhere in the task leaves the same note.
  coordinator_.keep_notes_in(std::make_shared<operations::testing::CrashingNoteBook>(notes, 0));
  test_support::LogCapture log;
  const auto killed = run(kDns);
  ASSERT_TRUE(killed);
  ASSERT_TRUE(events_.wait_finished(killed->execution_id));
  EXPECT_EQ(runner_.prompts().size(), 1U) << "the platform never ran the killed task";
  const auto left = notes_left();
  ASSERT_EQ(left.size(), 1U);
  std::ifstream file(left[0]);
  std::string header;
  std::getline(file, header);
  // The execution id names the session's operation and the job's number: the note names both.
  const auto dash = killed->execution_id.rfind('-');
  const std::string operation = killed->execution_id.substr(std::string("system-maintenance-").size(),
                                                            dash - std::string("system-maintenance-").size());
  EXPECT_NE(header.find("\"operationId\":" + operation), std::string::npos) << header;
  EXPECT_NE(header.find("\"kind\":\"system_maintenance_execution\""), std::string::npos) << header;
  EXPECT_NE(header.find("\"part\":" + killed->execution_id.substr(dash + 1)), std::string::npos) << header;

  std::vector<history::OperationRecord> saved;
  operations::NoteRecovery recovery;
  recovery.save = [&](history::OperationRecord record) -> std::expected<void, shared::error::CoreError> {
    saved.push_back(std::move(record));
    return {};
  };
  EXPECT_EQ(operations::recover_operation_notes(notes, {}, recovery, area_.area().time()), 0U);
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(notes_left().empty());
  const auto told = log.events("operation_note_without_record");
  ASSERT_EQ(told.size(), 1U);
  EXPECT_NE(told[0].find("operation_id=" + operation + " operation_kind=system_maintenance_execution"),
            std::string::npos)
      << told[0];
}

}  // namespace
}  // namespace quillmere::core::maintenance
