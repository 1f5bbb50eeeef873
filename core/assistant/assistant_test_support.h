#pragma once

// Points the application's storage paths at a fresh folder for one test, so
// the assistant's documents are read and written there.

#include <filesystem>

#include "core/shared/storage_paths/storage_paths.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::assistant {

class AssistantDataFolder {
 public:
  AssistantDataFolder() {
    shared::storage_paths::reset_application_storage_paths_for_tests();
    auto paths =
        shared::storage_paths::build_application_storage_paths(folder_.path() / "base", folder_.path() / "cache");
    (void)shared::storage_paths::configure_application_storage_paths(paths.value());
  }
  ~AssistantDataFolder() { shared::storage_paths::reset_application_storage_paths_for_tests(); }
  AssistantDataFolder(const AssistantDataFolder&) = delete;
  AssistantDataFolder& operator=(const AssistantDataFolder&) = delete;

  [[nodiscard]] std::filesystem::path data() const { return folder_.path() / "base" / "data"; }
  std::filesystem::path write(std::string_view name, std::string_view text) const {
    std::filesystem::create_directories(data());
    test_support::write_file(data() / std::string(name), text);
    return data() / std::string(name);
  }

 private:
  test_support::TempFolder folder_{"quillmere-assistant"};
};

}  // namespace quillmere::core::assistant
