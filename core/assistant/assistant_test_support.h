#pragma once

// The program folders of one test, below a fresh folder, where the assistant's documents are
// read and written.

#include <filesystem>

#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::assistant {

class AssistantDataFolder {
 public:
  AssistantDataFolder() = default;
  AssistantDataFolder(const AssistantDataFolder&) = delete;
  AssistantDataFolder& operator=(const AssistantDataFolder&) = delete;

  [[nodiscard]] const shared::storage_paths::StoragePaths& storage() const { return storage_; }
  [[nodiscard]] std::filesystem::path data() const { return storage_.data_directory().value(); }
  std::filesystem::path write(std::string_view name, std::string_view text) const {
    std::filesystem::create_directories(data());
    test_support::write_file(data() / std::string(name), text);
    return data() / std::string(name);
  }

 private:
  test_support::TempFolder folder_{"quillmere-assistant"};
  shared::storage_paths::StoragePaths storage_ = shared::storage_paths::storage_paths_below(folder_.path());
};

}  // namespace quillmere::core::assistant
