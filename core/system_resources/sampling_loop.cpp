#include "core/system_resources/sampling_loop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <variant>

#include "core/shared/log/logger.h"
#include "core/system_resources/memory_summary.h"
#include "platform/host/named_thread.h"
#include "platform/host/process.h"

namespace quillmere::core::system_resources {

namespace log = shared::log;
using platform::host::MonotonicClock;
using platform::host::MonotonicTime;

// Named, not unnamed: a class the header declares holds some of these types, and a class
// with linkage cannot hold a member of a type without it.
namespace sampling_loop_parts {

constexpr std::string_view kTarget = "quillmere_lib::resident::runtime";
constexpr std::size_t kRefreshCapacity = 8;

struct VolumesPayload {
  std::vector<sources::NativeVolume> volumes;
  std::optional<sources::NativeVolume> sampled;
  sources::NativeVolumeCapacity capacity;
};
struct UnsupportedPayload {};
using Payload = std::variant<sources::CpuSourceReading, MemoryReading, std::vector<sources::NativeNetworkInterface>,
                             VolumesPayload, UnsupportedPayload, shared::error::CoreError>;

struct Answer {
  int slot = 0;  // 0..3 the metrics, 4 disk activity
  std::uint64_t request_id = 0;
  std::uint64_t mono = 0;
  std::uint64_t unix_ms = 0;
  std::uint64_t duration_ms = 0;
  Payload payload;
  std::optional<std::expected<std::vector<sources::NativeDiskActivity>, PlatformError>> disk_io;
};

struct Mailbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Answer> answers;
  std::size_t refreshes = 0;
  bool stopping = false;
};

std::string_view metric_log_name(int slot) {
  static constexpr std::array<std::string_view, 4> kNames{"Cpu", "Memory", "Network", "Disk"};
  return kNames.at(static_cast<std::size_t>(slot));
}

std::string_view network_selection_log_name(NetworkSelectionReason reason) {
  switch (reason) {
    case NetworkSelectionReason::manual:
      return "Manual";
    case NetworkSelectionReason::defaultRoute:
      return "DefaultRoute";
    case NetworkSelectionReason::physicalFallback:
      return "PhysicalFallback";
    case NetworkSelectionReason::disconnected:
      return "Disconnected";
  }
  return "Manual";
}

std::string status_log_name(MetricReadingStatus status) {
  static constexpr std::array<std::string_view, 6> kNames{"Loading",      "Ready",       "Stale",
                                                          "Disconnected", "Unsupported", "Failed"};
  return std::string(kNames.at(static_cast<std::size_t>(status)));
}

}  // namespace sampling_loop_parts
using namespace sampling_loop_parts;

SamplingSources host_sampling_sources(const std::filesystem::path& root) {
  SamplingSources s;
  s.cpu = [root]() -> std::expected<sources::CpuSourceReading, PlatformError> {
    auto times = sources::read_system_cpu_times(root);
    if (!times) return std::unexpected(times.error());
    return sources::CpuSourceReading{*times};
  };
  s.memory = [root](bool with_processes) { return sources::read_system_memory_counters(with_processes, root); };
  s.network = [root] { return sources::read_network_interface_counters(root); };
  s.volumes = [root] { return sources::list_monitored_volumes(root); };
  s.capacity = [root](const sources::NativeVolume& volume) { return sources::read_volume_capacity(volume, root); };
  s.disk_activity = [root] { return sources::read_disk_activity(root); };
  s.own_pid = platform::host::current_process_id();
  return s;
}

namespace {

// A thread of the loop's own; a thread the system refuses fails the loop as a
// thread that cannot be made always did.
platform::host::NamedThread start_thread(std::string name, std::function<void()> work) {
  auto started = platform::host::NamedThread::start(std::move(name), std::move(work));
  if (!started) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            started.error().diagnostic);
  }
  return std::move(*started);
}

}  // namespace

// One worker: one request at a time, answered into the loop's mailbox.
class Worker {
 public:
  using Body = std::function<Answer(const MetricPlan&)>;
  Worker(int slot, Body body, std::shared_ptr<Mailbox> mailbox, MonotonicClock steady, MonotonicTime start)
      : slot_(slot),
        body_(std::move(body)),
        mailbox_(std::move(mailbox)),
        steady_(std::move(steady)),
        start_(start),
        thread_(start_thread("resource sampling worker", [this] { run(stop_.get_token()); })) {}
  ~Worker() {
    stop_.request_stop();
    {
      std::lock_guard lock(mutex_);
      wake_.notify_all();
    }
    thread_.join();
  }
  void send(MetricPlan plan, std::uint64_t request_id) {
    std::lock_guard lock(mutex_);
    request_ = std::pair{std::move(plan), request_id};
    wake_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    while (true) {
      std::pair<MetricPlan, std::uint64_t> request;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop.stop_requested() || request_.has_value(); });
        if (stop.stop_requested()) return;
        request = std::move(*request_);
        request_.reset();
      }
      const auto began = steady_();
      Answer answer = body_(request.first);
      const auto ended = steady_();
      answer.slot = slot_;
      answer.request_id = request.second;
      answer.mono =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - start_).count());
      answer.duration_ms =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ended - began).count());
      std::lock_guard lock(mailbox_->mutex);
      if (mailbox_->stopping) return;
      mailbox_->answers.push_back(std::move(answer));
      mailbox_->ready.notify_all();
    }
  }

  int slot_;
  Body body_;
  std::shared_ptr<Mailbox> mailbox_;
  MonotonicClock steady_;
  MonotonicTime start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::pair<MetricPlan, std::uint64_t>> request_;
  std::stop_source stop_;
  platform::host::NamedThread thread_;
};

struct SamplingLoop::Impl {
  struct Slot {
    bool in_flight = false;
    std::uint64_t request_id = 0;
    MetricPlan plan;
    std::uint64_t generation = 0;
    std::uint64_t next_due = 0;
  };

  explicit Impl(platform::host::Clock given) : clock(std::move(given)), start(clock.now()) {}

  platform::host::Clock clock;
  SamplingSources sources;
  SamplingHooks hooks;
  SamplingTimings timings;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  MonotonicTime start;
  std::vector<std::unique_ptr<Worker>> workers;
  std::array<Slot, 5> slots;
  ResourceReadings readings;
  std::array<MetricReadingStatus, 5> last_status{};
  std::optional<CpuSampleRejection> last_cpu_rejection;
  int quick_retries = 0;
  bool want_processes = true;
  std::optional<std::uint64_t> publish_deadline;
  std::uint64_t last_display_refresh = 0;
  bool first_display_refresh = true;
  // The loop's health: how late iterations come, how long samples take, what was thrown away.
  std::uint64_t last_iteration = 0;
  std::uint64_t loop_max_ms = 0;
  bool noted_enabled = false;
  bool delayed = false;
  std::vector<std::uint64_t> durations;
  std::uint64_t discarded = 0;
  std::uint64_t summary_started = 0;
  std::optional<std::string> published_interface;
  std::stop_source stopper;
  platform::host::NamedThread thread;

  static constexpr std::size_t kKeptDurations = 1200;

  std::uint64_t now() const { return clock.elapsed_ms(start); }
  std::uint64_t unix_now() const { return clock.unix_ms(); }

  Answer sample(int slot, const MetricPlan& plan) {
    Answer answer;
    answer.unix_ms = unix_now();
    const auto failed = [](const PlatformError& error) -> Payload {
      return shared::error::core_error_from_platform_error(error);
    };
    switch (slot) {
      case 0: {
        auto reading = sources.cpu();
        if (reading)
          answer.payload = *reading;
        else if (reading.error().code == platform::error::PlatformErrorCode::Unsupported)
          answer.payload = UnsupportedPayload{};
        else
          answer.payload = failed(reading.error());
        break;
      }
      case 1: {
        auto snapshot = sources.memory(plan.detail != 0);
        if (!snapshot) {
          answer.payload = failed(snapshot.error());
          break;
        }
        auto usage = memory_usage_from_snapshot(*snapshot);
        if (!usage) {
          answer.payload = usage.error();
          break;
        }
        MemoryReading memory{1, answer.unix_ms, *usage, std::nullopt};
        if (snapshot->processes)
          memory.processes = summarize_memory_applications(*snapshot->processes, sources.own_pid);
        answer.payload = std::move(memory);
        break;
      }
      case 2: {
        auto list = sources.network();
        if (list)
          answer.payload = std::move(*list);
        else
          answer.payload = failed(list.error());
        break;
      }
      case 3: {
        auto list = sources.volumes();
        if (!list) {
          answer.payload = failed(list.error());
          break;
        }
        VolumesPayload volumes;
        if (const auto* chosen = find_sampled_volume(*list, plan.source)) {
          auto capacity = sources.capacity(*chosen);
          if (!capacity) {
            answer.payload = failed(capacity.error());
            break;
          }
          volumes.sampled = *chosen;
          volumes.capacity = *capacity;
        }
        volumes.volumes = std::move(*list);
        answer.payload = std::move(volumes);
        break;
      }
      default:
        answer.disk_io = sources.disk_activity();
        answer.unix_ms = unix_now();
        break;
    }
    return answer;
  }

  void start_workers() {
    for (int slot = 0; slot < 5; ++slot) {
      workers.push_back(std::make_unique<Worker>(
          slot, [this, slot](const MetricPlan& plan) { return sample(slot, plan); }, mailbox, clock.steady(), start));
    }
  }

  bool apply_plan(Slot& slot, const MetricPlan& plan) {
    if (slot.plan == plan) return false;
    slot.plan = plan;
    ++slot.generation;
    slot.next_due = 0;
    return true;
  }

  std::chrono::milliseconds slot_period(int slot) const {
    return slot == 4 ? timings.disk_io_period : timings.period.at(static_cast<std::size_t>(slot));
  }
  std::chrono::milliseconds slot_expiry(int slot) const {
    return slot == 4 ? timings.disk_io_expiry : timings.expiry.at(static_cast<std::size_t>(slot));
  }

  // Brings one slot (0-3 the metrics, 4 disk activity) in line with the plan.
  void apply_planned(int s, const SamplingPlan& plan) {
    auto& slot = slots[static_cast<std::size_t>(s)];
    if (s == 4) {
      if (apply_plan(slot, MetricPlan{plan.disk_io_active, std::nullopt, 0})) {
        readings.forget_disk_io_baseline();
        log::info(kTarget, "resident_disk_io_demand", {{"active", plan.disk_io_active ? "true" : "false"}});
      }
      return;
    }
    const auto previous_source = slot.plan.source;
    if (apply_plan(slot, plan.metrics[static_cast<std::size_t>(s)])) {
      if (slot.plan.source != previous_source)
        readings.reset_metric(static_cast<MetricId>(s));
      else if (!slot.plan.active)
        readings.forget_metric_baseline(static_cast<MetricId>(s));
    }
  }

  SamplingPlan current_plan() const { return hooks.plan(want_processes ? 1 : 0); }

  // Whether the monitor is on: its plan then measures disk activity.
  bool plan_pass() {
    const auto plan = current_plan();
    apply_planned(4, plan);
    for (int m = 0; m < 4; ++m) apply_planned(m, plan);
    const auto now_ms = now();
    for (int s = 0; s < 5; ++s) {
      auto& slot = slots[static_cast<std::size_t>(s)];
      if (!slot.plan.active || slot.in_flight || now_ms < slot.next_due) continue;
      slot.in_flight = true;
      slot.request_id = slot.generation;
      slot.next_due = now_ms + static_cast<std::uint64_t>(slot_period(s).count());
      workers[static_cast<std::size_t>(s)]->send(slot.plan, slot.generation);
    }
    return plan.disk_io_active;
  }

  // A late iteration while the monitor is on is logged once, and its end once.
  void check_timing(bool enabled) {
    const auto at = now();
    const auto gap = at - last_iteration;
    last_iteration = at;
    loop_max_ms = std::max(loop_max_ms, gap);
    const bool late =
        noted_enabled && enabled && gap > static_cast<std::uint64_t>(timings.delay_threshold.count());
    if (late && !delayed) log::warn(kTarget, "resident_sampling_delayed", {{"loop_ms", std::to_string(gap)}});
    if (delayed && !late) log::info(kTarget, "resident_sampling_recovered");
    delayed = late;
    noted_enabled = enabled;
  }

  void note_duration(std::uint64_t duration_ms) {
    if (durations.size() == kKeptDurations) durations.erase(durations.begin());
    durations.push_back(duration_ms);
  }

  void summarise() {
    if (now() - summary_started < static_cast<std::uint64_t>(timings.summary_period.count())) return;
    std::sort(durations.begin(), durations.end());
    const auto n = durations.size();
    const auto at = [&](std::size_t percent) { return n == 0 ? 0 : durations[(n - 1) * percent / 100]; };
    std::string renders = "None";
    std::size_t handles = 0;
    if (hooks.tray_summary) {
      const auto [count, icons] = hooks.tray_summary();
      if (count) renders = "Some(" + std::to_string(*count) + ")";
      handles = icons;
    }
    log::info(kTarget, "resident_sample_summary",
              {{"samples", std::to_string(n)},
               {"p50_ms", std::to_string(at(50))},
               {"p95_ms", std::to_string(at(95))},
               {"discarded", std::to_string(discarded)},
               {"tray_renders", renders},
               {"tray_handles", std::to_string(handles)},
               {"loop_max_ms", std::to_string(loop_max_ms)}});
    durations.clear();
    discarded = 0;
    loop_max_ms = 0;
    summary_started = now();
  }

  // Told once each time the reading starts following another interface.
  void note_network(const MonitoringReading& reading) {
    const auto& value = reading.network.value;
    if (reading.network.status == MetricReadingStatus::ready && value &&
        published_interface != value->interface_info.id) {
      log::info(kTarget, "resident_network_selected",
                {{"reason", std::string(network_selection_log_name(value->selection_reason))}});
    }
    published_interface = value ? std::optional(value->interface_info.id) : std::nullopt;
  }

  std::chrono::milliseconds wait_time() const {
    auto wait = timings.longest_wait;
    const auto now_ms = now();
    for (const auto& slot : slots) {
      if (!slot.plan.active || slot.in_flight) continue;
      const auto left =
          slot.next_due > now_ms ? std::chrono::milliseconds(slot.next_due - now_ms) : std::chrono::milliseconds(1);
      wait = std::min(wait, left);
    }
    if (publish_deadline) {
      wait = std::min(wait,
                      std::max(std::chrono::milliseconds(1),
                               std::chrono::milliseconds(*publish_deadline > now_ms ? *publish_deadline - now_ms : 1)));
    }
    return wait;
  }

  void display_refresh_now() {
    if (hooks.refresh_displays) hooks.refresh_displays();
    last_display_refresh = now();
    first_display_refresh = false;
    publish_deadline.reset();
  }

  // Whether the answer changed the reading.
  bool handle(Answer& answer) {
    // The plan may have changed since the request left (another volume, the monitor switched
    // off): it is brought up to date first, so such an answer counts as one for an old plan.
    apply_planned(answer.slot, current_plan());
    auto& slot = slots[static_cast<std::size_t>(answer.slot)];
    if (slot.in_flight && slot.request_id == answer.request_id) slot.in_flight = false;
    if (!slot.plan.active || answer.request_id != slot.generation) {
      ++discarded;
      return false;
    }
    note_duration(answer.duration_ms);
    const bool expired = answer.duration_ms > static_cast<std::uint64_t>(slot_expiry(answer.slot).count());
    if (answer.slot == 4) {
      if (expired)
        readings.set_disk_io_status(MetricReadingStatus::stale);
      else if (*answer.disk_io)
        readings.apply_disk_io_counters(**answer.disk_io, answer.mono, answer.unix_ms);
      else {
        if (last_status[4] != MetricReadingStatus::unsupported) {
          log::warn(kTarget, "resident_disk_io_unavailable",
                    {{"code", std::string(platform::error::platform_error_code_name(answer.disk_io->error().code))}});
        }
        readings.set_disk_io_status(MetricReadingStatus::unsupported);
      }
      return true;
    }
    const auto metric = static_cast<MetricId>(answer.slot);
    if (expired) {
      if (last_status[static_cast<std::size_t>(answer.slot)] != MetricReadingStatus::stale) {
        log::warn(kTarget, "resident_sample_expired",
                  {{"metric", std::string(metric_log_name(answer.slot))},
                   {"duration_ms", std::to_string(answer.duration_ms)}});
      }
      readings.set_metric_status(metric, MetricReadingStatus::stale);
      ++discarded;
      return true;
    }
    if (auto* error = std::get_if<shared::error::CoreError>(&answer.payload)) {
      if (last_status[static_cast<std::size_t>(answer.slot)] != MetricReadingStatus::failed) {
        log::warn(kTarget, "resident_sample_failed",
                  {{"metric", std::string(metric_log_name(answer.slot))},
                   {"code", std::string(shared::error::core_error_code_name(error->code))}});
      }
      readings.set_metric_status(metric, MetricReadingStatus::failed);
      if (metric == MetricId::memory) want_processes = false;
      if (metric == MetricId::network && hooks.catalogue_collected) hooks.catalogue_collected(0);
      if (metric == MetricId::disk && hooks.catalogue_collected) hooks.catalogue_collected(1);
      return true;
    }
    if (std::holds_alternative<UnsupportedPayload>(answer.payload)) {
      readings.set_metric_status(metric, MetricReadingStatus::unsupported);
      return true;
    }
    if (auto* cpu = std::get_if<sources::CpuSourceReading>(&answer.payload)) {
      const auto outcome = readings.record_resident_metric_sample(*cpu, answer.mono, answer.unix_ms);
      if (std::holds_alternative<double>(outcome)) {
        if (last_cpu_rejection)
          log::info(kTarget, "resident_cpu_recovered", {{"quick_retries", std::to_string(quick_retries)}});
        quick_retries = 0;
        last_cpu_rejection.reset();
      } else {
        const auto reason = std::get<CpuSampleRejection>(outcome);
        if (last_cpu_rejection != reason) {
          last_cpu_rejection = reason;
          log::info(kTarget, "resident_cpu_baseline",
                    {{"reason", std::string(cpu_sample_rejection_name(reason))},
                     {"query_ms", std::to_string(answer.duration_ms)}});
        }
        if (quick_retries < 2) {
          ++quick_retries;
          slot.next_due = std::min(slot.next_due, now() + static_cast<std::uint64_t>(timings.cpu_quick_retry.count()));
        }
      }
    } else if (auto* memory = std::get_if<MemoryReading>(&answer.payload)) {
      readings.apply_memory_reading(*memory);
      if (want_processes && memory->processes && hooks.first_applications) {
        hooks.first_applications(memory->processes->applications);
      }
      want_processes = false;
    } else if (auto* interfaces = std::get_if<std::vector<sources::NativeNetworkInterface>>(&answer.payload)) {
      readings.apply_network_counters(*interfaces, slot.plan.source, answer.mono, answer.unix_ms);
      if (hooks.catalogue_collected) hooks.catalogue_collected(0);
    } else if (auto* volumes = std::get_if<VolumesPayload>(&answer.payload)) {
      readings.set_volume_list(volumes->volumes);
      if (volumes->sampled) {
        readings.apply_volume_capacity(*volumes->sampled, volumes->capacity, answer.unix_ms);
      } else {
        readings.set_metric_status(MetricId::disk, MetricReadingStatus::disconnected);
      }
      if (hooks.catalogue_collected) hooks.catalogue_collected(1);
    }
    return true;
  }

  // The statuses as they were before this snapshot.
  std::array<MetricReadingStatus, 5> snapshot(MonitoringReading& reading) {
    reading = readings.snapshot_monitoring_reading(unix_now());
    return std::exchange(last_status, {reading.cpu.status, reading.memory.status, reading.network.status,
                                       reading.disk.status, reading.disk_io.status});
  }

  // Logged after the reading was published, so a reader of the log finds the reading in place.
  void log_state_changes(const std::array<MetricReadingStatus, 5>& before) const {
    if (before[4] != last_status[4]) {
      log::info(kTarget, "resident_disk_io_state",
                {{"from", status_log_name(before[4])}, {"to", status_log_name(last_status[4]) + " scope=all_devices"}});
    }
    for (std::size_t m = 0; m < 4; ++m) {
      if (before[m] == last_status[m]) continue;
      log::info(kTarget, "resident_metric_state",
                {{"metric", std::string(metric_log_name(static_cast<int>(m)))},
                 {"from", status_log_name(before[m])},
                 {"to", status_log_name(last_status[m])}});
    }
  }

  void run(std::stop_token stop) {
    start_workers();
    last_iteration = now();
    summary_started = last_iteration;
    noted_enabled = current_plan().disk_io_active;
    while (!stop.stop_requested()) {
      check_timing(plan_pass());
      std::deque<Answer> received;
      std::size_t refreshes = 0;
      {
        std::unique_lock lock(mailbox->mutex);
        mailbox->ready.wait_for(lock, wait_time(), [&] {
          return stop.stop_requested() || !mailbox->answers.empty() || mailbox->refreshes > 0;
        });
        received.swap(mailbox->answers);
        refreshes = std::exchange(mailbox->refreshes, 0);
      }
      if (stop.stop_requested()) break;
      if (refreshes > 0) {
        // A refresh follows something that changed the machine (memory released, an application
        // quit): memory and volumes are read again at once. Rates need their interval and keep it.
        slots[1].next_due = 0;
        slots[3].next_due = 0;
        display_refresh_now();
      }
      bool changed = false;
      for (auto& answer : received) changed = handle(answer) || changed;
      MonitoringReading reading;
      const auto before = snapshot(reading);
      changed = changed || before != last_status;
      if (changed) {
        note_network(reading);
        if (hooks.publish) hooks.publish(reading);
        log_state_changes(before);
        if (!publish_deadline) {
          const auto earliest = now() + 50;
          publish_deadline = first_display_refresh ? earliest : std::max(earliest, last_display_refresh + 1000);
        }
      }
      if (publish_deadline && now() >= *publish_deadline) display_refresh_now();
      summarise();
    }
    std::lock_guard lock(mailbox->mutex);
    mailbox->stopping = true;
  }
};

SamplingLoop::SamplingLoop(SamplingSources sources, SamplingHooks hooks, platform::host::Clock clock,
                           SamplingTimings timings)
    : impl_(std::make_unique<Impl>(std::move(clock))) {
  impl_->sources = std::move(sources);
  impl_->hooks = std::move(hooks);
  impl_->timings = timings;
  impl_->thread = start_thread("resource sampling", [impl = impl_.get()] { impl->run(impl->stopper.get_token()); });
}

SamplingLoop::~SamplingLoop() {
  impl_->stopper.request_stop();
  {
    std::lock_guard lock(impl_->mailbox->mutex);
    impl_->mailbox->ready.notify_all();
  }
  impl_->thread.join();
  {
    std::lock_guard lock(impl_->mailbox->mutex);
    impl_->mailbox->stopping = true;
  }
  impl_->workers.clear();
}

void SamplingLoop::refresh() {
  std::lock_guard lock(impl_->mailbox->mutex);
  if (impl_->mailbox->refreshes >= kRefreshCapacity) return;
  ++impl_->mailbox->refreshes;
  impl_->mailbox->ready.notify_all();
}

}  // namespace quillmere::core::system_resources
