#pragma once

// A bind mount for the length of a test: the folder (or file) `source` shown
// again at `target`, on the same device. Needs the privilege to mount; tests
// skip when the host refuses. Declare it after the TempFolder holding the
// target, so that it is unmounted before that folder is removed (the removal
// would otherwise reach into the source).

#include <filesystem>
#include <string>

namespace quillmere::test_support {

class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target);
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  ~BindMount();

  // Empty when mounted, else the host's refusal.
  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path target_;
  std::string failure_;
  bool mounted_ = false;
};

}  // namespace quillmere::test_support
