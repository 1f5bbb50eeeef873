#include "app/resident/resident_state.h"

namespace quillmere::app::resident {

monitoring::SamplingPlan ResidentState::sampling_plan(std::uint8_t memory_detail) const {
  const auto chosen = preferences();
  const bool on = chosen.enabled;
  const auto demand = catalogue_demand.load();
  const bool panel_on_memory = panel_visible.load() && panel_metric.load() == monitoring::MetricId::memory;
  monitoring::SamplingPlan plan;
  plan.metrics[0] = {on, std::nullopt, 0};
  plan.metrics[1] = {on, std::nullopt, static_cast<std::uint8_t>(panel_on_memory ? 1 : memory_detail)};
  plan.metrics[2] = {on || (demand & 1) != 0, chosen.network_interface, 0};
  plan.metrics[3] = {on || (demand & 2) != 0, chosen.disk_volume, 0};
  plan.disk_io_active = on;
  return plan;
}

void ResidentState::start_sampling(monitoring::SamplingSources sources, monitoring::SamplingHooks hooks,
                                   const platform::host::Clock& clock, monitoring::SamplingTimings timings) {
  std::lock_guard lock(loop_lock_);
  loop_.reset();
  loop_ = std::make_unique<monitoring::SamplingLoop>(std::move(sources), std::move(hooks), clock, timings);
}

void ResidentState::stop_sampling() {
  std::unique_ptr<monitoring::SamplingLoop> loop;
  {
    std::lock_guard lock(loop_lock_);
    loop = std::move(loop_);
  }
}

void ResidentState::refresh() {
  std::lock_guard lock(loop_lock_);
  if (loop_) loop_->refresh();
}

}  // namespace quillmere::app::resident
