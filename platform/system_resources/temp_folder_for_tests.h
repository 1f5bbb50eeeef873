#pragma once

// A fresh folder under the system temporary folder, removed with everything in it at scope end.
// For tests only.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillmere::platform::system_resources {

class TempFolderForTests {
 public:
  TempFolderForTests() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempFolderForTests(const TempFolderForTests&) = delete;
  TempFolderForTests& operator=(const TempFolderForTests&) = delete;
  ~TempFolderForTests() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    const auto target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::platform::system_resources
