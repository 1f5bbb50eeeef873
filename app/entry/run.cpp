#include "app/entry/run.h"

#include "core/shared/log/logger.h"

namespace quillmere::app::entry {

// Stands in for the window application until it exists: it only announces the
// start. The log folder is configured once the storage paths are known, so this
// line reaches standard output only.
int run() {
  core::shared::log::info("quillmere_lib", "application_started");
  return 0;
}

}  // namespace quillmere::app::entry
