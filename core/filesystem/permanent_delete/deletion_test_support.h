#pragma once

// A deletion file system whose steps can be failed or disturbed one by one,
// and a snapshot of a folder tree to compare before and after.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/filesystem/permanent_delete/deletion_file_system.h"

namespace quillmere::core::filesystem::permanent_delete::testing {

enum class Step { status, open_directory, remove, open_entry, create_directory, rename };

// Every step first asks the hook, which may change the disk and may answer an
// errno value to fail the step with (handed on as the host would).
class FaultInjectingFileSystem : public DeletionFileSystem {
 public:
  using Hook = std::function<std::optional<int>(Step, const std::filesystem::path& path,
                                                const std::filesystem::path& destination)>;
  Hook hook;
  // Each name a directory stream hands out, and each removal, in order: "read <name>" / "remove <name>".
  mutable std::vector<std::string> events;
  bool record_events = false;

  std::expected<EntryStatus, IoError> status(const EntryRef& entry) const override {
    if (auto failed = ask(Step::status, entry.path())) return std::unexpected(IoError::from_errno(*failed));
    return DeletionFileSystem::status(entry);
  }
  std::expected<std::unique_ptr<DirectoryStream>, IoError> open_directory(const EntryRef& entry) const override {
    if (auto failed = ask(Step::open_directory, entry.path())) return std::unexpected(IoError::from_errno(*failed));
    auto stream = DeletionFileSystem::open_directory(entry);
    if (!stream || !record_events) return stream;
    return std::unique_ptr<DirectoryStream>(std::make_unique<RecordingStream>(std::move(*stream), *this));
  }
  std::expected<std::unique_ptr<DirectoryStream>, IoError> open_lookup_directory(const EntryRef& entry) const override {
    if (auto failed = ask(Step::open_directory, entry.path())) return std::unexpected(IoError::from_errno(*failed));
    return DeletionFileSystem::open_lookup_directory(entry);
  }
  std::expected<void, IoError> remove(const EntryRef& entry, bool directory) const override {
    if (auto failed = ask(Step::remove, entry.path())) return std::unexpected(IoError::from_errno(*failed));
    if (record_events) note("remove " + entry.path().filename().string());
    return DeletionFileSystem::remove(entry, directory);
  }
  std::expected<OpenedEntry, IoError> open_entry(const std::filesystem::path& path) const override {
    if (auto failed = ask(Step::open_entry, path)) return std::unexpected(IoError::from_errno(*failed));
    return DeletionFileSystem::open_entry(path);
  }
  std::expected<void, IoError> create_directory(const std::filesystem::path& path) const override {
    if (auto failed = ask(Step::create_directory, path)) return std::unexpected(IoError::from_errno(*failed));
    return DeletionFileSystem::create_directory(path);
  }
  std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) const override {
    if (auto failed = ask(Step::rename, from, to)) return std::unexpected(IoError::from_errno(*failed));
    return DeletionFileSystem::rename_no_replace(from, to);
  }
  // The steps named inside an open folder ask the hook with the entry's whole path; an entry
  // given by path reaches the path steps above, which ask it.
  std::expected<OpenedEntry, IoError> open_entry_at(const EntryRef& entry) const override {
    if (entry.parent != nullptr) {
      if (auto failed = ask(Step::open_entry, entry.path())) return std::unexpected(IoError::from_errno(*failed));
    }
    return DeletionFileSystem::open_entry_at(entry);
  }
  std::expected<void, IoError> create_directory_at(const EntryRef& entry) const override {
    if (entry.parent != nullptr) {
      if (auto failed = ask(Step::create_directory, entry.path())) {
        return std::unexpected(IoError::from_errno(*failed));
      }
    }
    return DeletionFileSystem::create_directory_at(entry);
  }
  std::expected<void, IoError> rename_no_replace_at(const EntryRef& from, const EntryRef& to) const override {
    if (from.parent != nullptr || to.parent != nullptr) {
      if (auto failed = ask(Step::rename, from.path(), to.path())) return std::unexpected(IoError::from_errno(*failed));
    }
    return DeletionFileSystem::rename_no_replace_at(from, to);
  }

 private:
  class RecordingStream : public DirectoryStream {
   public:
    RecordingStream(std::unique_ptr<DirectoryStream> inner, const FaultInjectingFileSystem& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    std::expected<std::optional<std::string>, IoError> next() override {
      auto name = inner_->next();
      if (name && *name) owner_.note("read " + **name);
      return name;
    }
    ListedKind last_kind() const override { return inner_->last_kind(); }
    FileIdentity identity() const override { return inner_->identity(); }
    NativeDescriptor descriptor() const override { return inner_->descriptor(); }

   private:
    std::unique_ptr<DirectoryStream> inner_;
    const FaultInjectingFileSystem& owner_;
  };

  std::optional<int> ask(Step step, const std::filesystem::path& path,
                         const std::filesystem::path& destination = {}) const {
    if (!hook) return std::nullopt;
    std::lock_guard lock(mutex_);
    return hook(step, path, destination);
  }
  void note(std::string event) const {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
  }
  mutable std::recursive_mutex mutex_;
};

// Relative path -> "dir", "link:<target>" or "file:<content>".
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot snapshot_tree(const std::filesystem::path& root) {
  TreeSnapshot snapshot;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // Lexically: a link must be named where it lies, not where it leads.
    const auto relative = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      snapshot[relative] = "link:" + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      snapshot[relative] = "dir";
    } else {
      std::ifstream input(it->path(), std::ios::binary);
      std::ostringstream content;
      content << input.rdbuf();
      snapshot[relative] = "file:" + content.str();
    }
  }
  return snapshot;
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Names of the staging folders left in a folder.
inline std::vector<std::string> staging_folders_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".quillmere-delete-")) names.push_back(name);
  }
  return names;
}

}  // namespace quillmere::core::filesystem::permanent_delete::testing
