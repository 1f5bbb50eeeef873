#pragma once

// Joining the calling thread to the component-object runtime, which the
// shell-link, Task Scheduler and clipboard-history callers do first.

#include "platform/windows/api/com_result.h"

namespace quillmere::platform::windows::api {

class ComRuntime {
 public:
  virtual ~ComRuntime() = default;
  // Joins the multithreaded apartment; a failure leaves nothing to undo.
  virtual HResult initialize_multithreaded() = 0;
  // Joins a single-threaded apartment without the old dynamic-data-exchange layer, as starting a
  // program through the shell asks.
  virtual HResult initialize_apartment_threaded() = 0;
  // Undoes one successful initialisation of the calling thread.
  virtual void uninitialize() = 0;
};

}  // namespace quillmere::platform::windows::api
