#pragma once

// A temporary folder per test, removed afterwards, and a host whose calls can
// be made to fail or to answer differently on a later call.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/fs/host_file_system.h"

namespace quillmere::platform::linux::fs::testing {

class TemporaryFolder {
 public:
  TemporaryFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("quillmere-fs-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    // The temporary folder itself may lie below a link (for example /tmp -> /private/tmp).
    path_ = std::filesystem::canonical(path_);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Delegates to the host unless a hook answers first.
class ScriptedHost : public HostFileSystem {
 public:
  std::function<std::optional<std::expected<EntryStatus, int>>(const std::filesystem::path&)> on_status;
  std::function<std::optional<std::expected<std::filesystem::path, int>>(const std::filesystem::path&)> on_canonical;
  std::optional<int> current_directory_error;

  std::expected<EntryStatus, int> symlink_status(const std::filesystem::path& path) const override {
    if (on_status) {
      if (auto answer = on_status(path)) return *answer;
    }
    return HostFileSystem::symlink_status(path);
  }
  std::expected<std::filesystem::path, int> current_directory() const override {
    if (current_directory_error) return std::unexpected(*current_directory_error);
    return HostFileSystem::current_directory();
  }
  std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& path) const override {
    if (on_canonical) {
      if (auto answer = on_canonical(path)) return *answer;
    }
    return HostFileSystem::canonical(path);
  }
};

}  // namespace quillmere::platform::linux::fs::testing
