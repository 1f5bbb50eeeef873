#pragma once

// The outcome of a permanent deletion of selected files, as the large-file and
// duplicate-file deletions report it.

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::core::history {

struct PermanentDeleteFailure {
  std::string path;
  std::string message;
};

struct PermanentDeleteResult {
  std::vector<std::string> removed_paths;
  std::vector<PermanentDeleteFailure> failed;
  std::uint64_t released_bytes = 0;
  // False when the run's record could not be written to the history: the files are gone all
  // the same, but the history page will not show the run.
  bool history_saved = true;
};

}  // namespace quillmere::core::history
