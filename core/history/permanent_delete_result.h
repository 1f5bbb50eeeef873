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
  // Only for a batch the program was stopped in: files never begun, or still whole at their path.
  std::vector<std::string> not_reached_paths{};
};

}  // namespace quillmere::core::history
