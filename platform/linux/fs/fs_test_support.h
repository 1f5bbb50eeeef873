#pragma once

// A host whose calls can be made to fail or to answer differently on a later call.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/linux/fs/host_file_system.h"

namespace quillmere::platform::linux::fs::testing {

// Delegates to the host unless a hook answers first.
class ScriptedHost : public HostFileSystem {
 public:
  std::function<std::optional<std::expected<EntryStatus, int>>(const std::filesystem::path&)> on_status;
  std::function<std::optional<std::expected<std::filesystem::path, int>>(const std::filesystem::path&)> on_canonical;
  std::optional<int> current_directory_error;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> on_file_system_type;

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
  std::expected<std::uint64_t, int> file_system_type(const std::filesystem::path& path) const override {
    if (on_file_system_type) {
      if (auto answer = on_file_system_type(path)) return *answer;
    }
    return HostFileSystem::file_system_type(path);
  }
  std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& path) const override {
    if (on_canonical) {
      if (auto answer = on_canonical(path)) return *answer;
    }
    return HostFileSystem::canonical(path);
  }
};

}  // namespace quillmere::platform::linux::fs::testing
