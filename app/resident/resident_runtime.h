#pragma once

// Starting the resident monitor: its preferences, read from their file, its shared state, registered as managed state,
// and the sampling loop that publishes each new reading under a rising revision and sends it as "resident-reading" to
// the tray panel while it is shown and to the main window while it is visible.

#include <expected>
#include <filesystem>
#include <string>

#include "app/resident/resident_state.h"
#include "desktop/host/app.h"
#include "platform/error/platform_error.h"
#include "platform/host/clock.h"

namespace quillmere::app::resident {

struct ResidentStart {
  // The folder holding proc/, sys/ and dev/ the readers read.
  std::filesystem::path root = "/";
  monitoring::SamplingTimings timings{};
  // Shows the figures in the desktop's status area (off in tests that only sample).
  bool tray = true;
  // The program's clock, which the icons of the listed programs are drawn and timed on.
  platform::host::Clock clock;
};

std::expected<void, platform::error::PlatformError> start_resident(const desktop::host::AppHandle& app,
                                                                   ResidentStart start);
// Ends the monitor's threads (sampling, automatic memory release) before the application goes.
void stop_resident(const desktop::host::AppHandle& app);

}  // namespace quillmere::app::resident
