#pragma once

// The resident monitor's shared state, managed once the monitor has started: whether it is on,
// the latest reading with the revision it was published under, the panel's flags, the pending
// catalogue requests, and the sampling loop that feeds it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <memory>
#include <mutex>

#include "core/system_resources/readings.h"
#include "core/system_resources/resident_preferences.h"
#include "core/system_resources/sampling_loop.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::app::resident {

namespace monitoring = core::system_resources;

class ResidentState {
 public:
  explicit ResidentState(monitoring::ResidentPreferences preferences) : preferences_(std::move(preferences)) {}
  explicit ResidentState(bool enabled) { preferences_.enabled = enabled; }
  ~ResidentState() { stop_sampling(); }

  bool enabled() const {
    std::lock_guard lock(preferences_lock_);
    return preferences_.enabled;
  }
  monitoring::ResidentPreferences preferences() const {
    std::lock_guard lock(preferences_lock_);
    return preferences_;
  }
  // Only after the record is on disk; a record that was turned off also clears the reading under a
  // new revision, so nobody keeps showing figures of a monitor that no longer runs.
  void replace_preferences(const monitoring::ResidentPreferences& saved) {
    std::lock_guard lock(preferences_lock_);
    preferences_ = saved;
    if (!saved.enabled) {
      std::lock_guard reading(reading_lock_);
      latest_ = {};
      ++revision_;
    }
  }
  // Saves of the preferences come one after another, from their revision check to their end.
  std::mutex update_lock;

  // One copy of the latest reading and the revision it travels with.
  monitoring::ResidentReading latest_reading() const {
    std::lock_guard lock(reading_lock_);
    monitoring::ResidentReading copy;
    static_cast<monitoring::MonitoringReading&>(copy) = latest_;
    copy.revision = revision_;
    return copy;
  }
  // Stores a reading under the next revision and answers that revision.
  std::uint64_t publish(const monitoring::MonitoringReading& reading) {
    std::lock_guard lock(reading_lock_);
    latest_ = reading;
    return ++revision_;
  }

  // Bit 0 asks for the network interfaces, bit 1 for the volumes, while the monitor is off.
  std::atomic<std::uint8_t> catalogue_demand{0};
  std::atomic<bool> panel_visible{false};
  std::atomic<bool> panel_ready{false};
  std::atomic<monitoring::MetricId> panel_metric{monitoring::MetricId::cpu};
  // Held while the panel window is looked up or created, so two opens never build two windows.
  std::mutex panel_window_lock;
  // Held through one whole panel entry, so clicks are handled one after the other.
  std::mutex panel_entry_lock;
  // What opened the panel last ("resident" until a click says otherwise).
  std::string panel_entry_source() const {
    std::lock_guard lock(panel_fields_lock_);
    return panel_entry_source_;
  }
  void set_panel_entry_source(std::string source) {
    std::lock_guard lock(panel_fields_lock_);
    panel_entry_source_ = std::move(source);
  }
  // When the panel was last asked to open and has not gained the focus or been hidden since.
  using PanelInstant = platform::host::MonotonicTime;
  std::optional<PanelInstant> panel_open_requested_at() const {
    std::lock_guard lock(panel_fields_lock_);
    return panel_open_requested_at_;
  }
  void set_panel_open_requested_at(std::optional<PanelInstant> at) {
    std::lock_guard lock(panel_fields_lock_);
    panel_open_requested_at_ = at;
  }
  std::optional<PanelInstant> take_panel_open_requested_at() {
    std::lock_guard lock(panel_fields_lock_);
    return std::exchange(panel_open_requested_at_, std::nullopt);
  }
  // Whether a tray icon that can show the main window again is on the desktop at this moment,
  // asked when the main window is closed: hiding it without one would leave a running program the
  // user cannot reach. The tray display answers once it exists; before that, and without one, no
  // icon is shown.
  void set_tray_icon_shown(std::function<bool()> shown) {
    std::lock_guard lock(tray_lock_);
    tray_icon_shown_ = std::move(shown);
  }
  bool tray_icon_shown() const {
    std::function<bool()> shown;
    {
      std::lock_guard lock(tray_lock_);
      shown = tray_icon_shown_;
    }
    return shown && shown();
  }

  // What the sampling loop measures on its next pass.
  monitoring::SamplingPlan sampling_plan(std::uint8_t memory_detail) const;

  // The loop samples on `clock` (the program's).
  void start_sampling(monitoring::SamplingSources sources, monitoring::SamplingHooks hooks,
                      const platform::host::Clock& clock, monitoring::SamplingTimings timings = {});
  void stop_sampling();
  // Asks the sampling loop for fresh memory and volume readings and a display refresh, without
  // waiting; dropped when the loop is busy with eight already or not running.
  void refresh();

 private:
  mutable std::mutex preferences_lock_;
  monitoring::ResidentPreferences preferences_;
  mutable std::mutex reading_lock_;
  monitoring::MonitoringReading latest_;
  std::uint64_t revision_ = 0;
  std::mutex loop_lock_;
  std::unique_ptr<monitoring::SamplingLoop> loop_;
  mutable std::mutex panel_fields_lock_;
  std::string panel_entry_source_ = "resident";
  std::optional<PanelInstant> panel_open_requested_at_;
  mutable std::mutex tray_lock_;
  std::function<bool()> tray_icon_shown_;
};

inline bool is_resident_enabled(const ResidentState& state) { return state.enabled(); }

}  // namespace quillmere::app::resident
