#pragma once

// A temporary folder removed with everything in it when the test ends.

#include <filesystem>

namespace quillmere::platform::windows::api::standin {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::platform::windows::api::standin
