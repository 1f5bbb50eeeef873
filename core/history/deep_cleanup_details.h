#pragma once

// A deep cleanup is one user operation of up to two steps sharing one
// operation id: a cleanup execution and a removal of application leftovers.
// Each step records only its own half; the store merges the halves.

#include <optional>

#include "core/history/cleanup_details.h"
#include "core/history/leftover_details.h"

namespace quillmere::core::history {

struct DeepCleanupOperationDetails {
  std::optional<CleanupOperationDetails> cleanup;
  std::optional<ApplicationLeftoverOperationDetails> application_leftovers;

  friend bool operator==(const DeepCleanupOperationDetails&, const DeepCleanupOperationDetails&) = default;
};

}  // namespace quillmere::core::history
