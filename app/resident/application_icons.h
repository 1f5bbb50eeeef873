#pragma once

// Fills the file icon cache with the icons of the applications the resident monitor lists, on
// the monitor's own thread, so that its panel and the main window find them ready.

#include <optional>
#include <string>
#include <vector>

#include "desktop/host/app.h"
#include "platform/file_icon/file_icon_batch.h"
#include "platform/host/clock.h"

namespace quillmere::app::resident {

// What the warm-up reads of one listed application.
struct ResidentIconSource {
  std::optional<std::string> icon_path;
  // An application bundle is a folder shown with its own icon.
  bool is_bundle = false;
};

// Runs on the calling thread and only logs; what remains is what the batch stored in the cache.
// `clock` (the program's) times the warming for its log line.
void warm_resident_application_icons(const desktop::host::AppHandle& app,
                                     const std::vector<ResidentIconSource>& applications,
                                     const platform::file_icon::FileIconSources& sources,
                                     const platform::host::Clock& clock);

}  // namespace quillmere::app::resident
