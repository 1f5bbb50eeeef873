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
  // Undoes one successful initialisation of the calling thread.
  virtual void uninitialize() = 0;
};

}  // namespace quillmere::platform::windows::api
