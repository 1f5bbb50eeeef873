#pragma once

// Fixtures that need the host's own calls, so that tests of the layers above reach them without
// including the system's headers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace quillmere::test_support {

// Writes `logical` bytes to `path` and reserves real blocks up to `reserved` bytes past them
// without changing the length: a file that occupies more on disk than its length says.
[[nodiscard]] bool write_file_with_blocks_past_end(const std::filesystem::path& path, std::uint64_t logical,
                                                   std::uint64_t reserved);

// Leaves a Unix socket at `path` whose program has gone, as a crashed agent leaves one.
[[nodiscard]] bool make_stale_socket(const std::filesystem::path& path);

// Runs `work` in a forked child that ends after it; answers the signal that ended the child,
// none when it exited (or could not be started: then -1).
[[nodiscard]] std::optional<int> signal_ending_child(const std::function<void()>& work);

// While it lives, the whole process acts as an unprivileged user (nobody), so that a folder
// without permissions is really unreadable to a test running as root. `active()` is false
// when the host refused; the effective user comes back when it ends.
class UnprivilegedUser {
 public:
  UnprivilegedUser();
  UnprivilegedUser(const UnprivilegedUser&) = delete;
  UnprivilegedUser& operator=(const UnprivilegedUser&) = delete;
  ~UnprivilegedUser();
  [[nodiscard]] bool active() const { return active_; }

 private:
  unsigned previous_ = 0;
  bool active_ = false;
};

}  // namespace quillmere::test_support
