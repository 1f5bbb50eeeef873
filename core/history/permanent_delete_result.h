#pragma once

// The outcome of a permanent deletion of selected files, as the large-file and
// duplicate-file deletions report it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/entry_owner.h"

namespace quillmere::core::history {

struct PermanentDeleteFailure {
  std::string path;
  std::string message;
  // Why, where the user may not remove the file: the page says so in its own words.
  std::optional<platform::host::RemovalRefusal> refusal = std::nullopt;
};

struct PermanentDeleteResult {
  std::vector<std::string> removed_paths;
  std::vector<PermanentDeleteFailure> failed;
  std::uint64_t released_bytes = 0;
  // False when the run's record could not be written to the history: the files are gone all
  // the same, but the history page will not show the run.
  bool history_saved = true;
  // Only for a batch the program was stopped in: files never begun, or still whole at their path.
  std::vector<std::string> not_reached_paths{};
};

}  // namespace quillmere::core::history
