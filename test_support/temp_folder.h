#pragma once

// A fresh folder under the system's temporary folder, removed with everything in it when the
// test ends.

#include <filesystem>
#include <string_view>

namespace quillmere::test_support {

// Writes `content` to `path`, creating or truncating the file; throws when it cannot. Plain
// system calls: a stream per file costs several times as much in the sanitizer build, which
// shows in fixtures of thousands of files.
void write_file(const std::filesystem::path& path, std::string_view content = {});

class TempFolder {
 public:
  // The folder's name starts with `prefix`; throws when no folder could be made.
  explicit TempFolder(std::string_view prefix = "quillmere-test");
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  // The canonical path: the system's temporary folder may itself lie below a link, which the
  // link checks of the code under test refuse.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative`, making its parent folders; answers the file's path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::test_support
