#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

namespace quillmere::test_support {

// Makes a named pipe at `path` (mode 0600). False when it cannot.
[[nodiscard]] bool make_fifo(const std::filesystem::path& path);

// Watches one folder (or one file) from a thread of its own and sets `flag` the first time
// anything opens it (a folder also counts the opening of a file in it): a stop that arrives while
// a walk is under way, at a moment the test does not have to guess. `armed()` is false when the
// watch could not be set up.
class FolderOpenWatch {
 public:
  FolderOpenWatch(const std::filesystem::path& folder, std::atomic<bool>& flag);
  ~FolderOpenWatch();
  FolderOpenWatch(const FolderOpenWatch&) = delete;
  FolderOpenWatch& operator=(const FolderOpenWatch&) = delete;

  [[nodiscard]] bool armed() const;
  // Ends the watch; the flag keeps whatever it was set to.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::test_support
