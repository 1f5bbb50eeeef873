#include "core/cleanup/cleanup_fs.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/numeric/saturating.h"
#include "platform/host/directory_listing.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup {

namespace {

// The newer of the last write and the status change: unpacking an archive or copying with
// times kept writes old write times, but the status change of the new entry is the moment it
// arrived. (The entries are always this machine's files, also where they serve another
// machine's paths: the status change is never earlier than their creation.)
platform::host::WallTime last_change_time(std::int64_t modified_ns, std::int64_t changed_ns) noexcept {
  return platform::host::WallTime(std::chrono::duration_cast<platform::host::WallTime::duration>(
      std::chrono::nanoseconds(std::max(modified_ns, changed_ns))));
}

}  // namespace

rules::EntryMetadata cleanup_entry_metadata(const platform::host::EntryStatus& status) noexcept {
  rules::EntryMetadata metadata;
  if (status.is_directory()) {
    metadata.attributes |= rules::kAttributeDirectory;
  } else if (!status.is_regular_file()) {
    metadata.attributes |= rules::kAttributeReparsePoint;
    metadata.reparse_tag = rules::kReparseTagNameSurrogate;
  }
  metadata.size = status.is_regular_file() ? status.size : 0;
  metadata.last_change = last_change_time(status.modified_ns, status.changed_ns);
  return metadata;
}

bool cleanup_entry_is_link_like(const rules::EntryMetadata& metadata) noexcept {
  return (metadata.attributes & kCleanupLinkLikeMask) != 0;
}

std::optional<std::uint64_t> cleanup_modified_ms(const platform::host::EntryStatus& status) noexcept {
  if (status.modified_ns < 0) return std::nullopt;  // before 1970: no time
  return static_cast<std::uint64_t>(status.modified_ns / 1'000'000);
}

namespace {

std::int64_t listed_modified_ns(const platform::host::EntryMetadata& listed) noexcept {
  return listed.modified_seconds * 1'000'000'000 + static_cast<std::int64_t>(listed.modified_nanoseconds);
}

}  // namespace

rules::EntryMetadata cleanup_entry_metadata(const platform::host::EntryMetadata& listed) noexcept {
  rules::EntryMetadata metadata;
  const bool regular = !listed.is_directory() && !listed.is_link_or_placeholder() && !listed.special;
  if (listed.is_directory() && !listed.is_link_or_placeholder()) {
    metadata.attributes |= rules::kAttributeDirectory;
  } else if (!regular) {
    metadata.attributes |= rules::kAttributeReparsePoint;
    metadata.reparse_tag = rules::kReparseTagNameSurrogate;
  }
  metadata.size = regular ? listed.logical_bytes : 0;
  metadata.last_change = last_change_time(listed_modified_ns(listed), listed.changed_ns);
  return metadata;
}

std::optional<std::uint64_t> cleanup_modified_ms(const platform::host::EntryMetadata& listed) noexcept {
  const auto ns = listed_modified_ns(listed);
  if (ns < 0) return std::nullopt;  // before 1970: no time
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

bool cleanup_folder_is_shared(std::uint32_t mode) noexcept {
  constexpr std::uint32_t kSticky = 01000;
  constexpr std::uint32_t kOthersWrite = 0002;
  return (mode & kSticky) != 0 && (mode & kOthersWrite) != 0;
}

bool cleanup_entry_is_users_own(std::uint32_t owner_uid, std::uint32_t mode, bool directory) noexcept {
  constexpr std::uint32_t kOwnerWrite = 0200;
  if (owner_uid != platform::host::current_user_id()) return false;
  return !directory || (mode & kOwnerWrite) != 0;
}

std::expected<CleanupListing, platform::error::IoError> list_cleanup_directory(const std::filesystem::path& directory) {
  auto opened = platform::host::open_directory(directory, platform::host::FinalLink::refuse);
  if (!opened) return std::unexpected(opened.error());
  return list_open_cleanup_directory(opened->get());
}

CleanupListing list_open_cleanup_directory(platform::host::NativeDescriptor directory) {
  CleanupListing listing;
  listing.failure = platform::host::list_directory_names(directory, [&](std::string_view name) {
    listing.names.emplace_back(name);
    return true;
  });
  return listing;
}

namespace {

// Surveys the folder held open by `opened`, expected to be `identity`, and
// everything below it. Each folder is opened inside the one that lists it,
// never through its whole path, so a deep tree costs the same per folder at
// any depth; one descriptor is held per level of the folder being read.
CleanupTreeSurvey survey_open_tree(platform::host::UniqueDescriptor opened,
                                   const platform::host::FileIdentity& identity,
                                   std::optional<std::int64_t> changed_after_ns) {
  CleanupTreeSurvey survey;
  struct Level {
    platform::host::UniqueDescriptor descriptor;
    std::vector<std::pair<std::string, platform::host::FileIdentity>> folders;
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  platform::host::DirectoryBatch batch;
  // Reads one opened folder: its own status and every entry's; answers false at the first finding.
  const auto read = [&](platform::host::UniqueDescriptor directory, const platform::host::FileIdentity& expected) {
    auto own = platform::host::status_of(directory.get());
    if (!own || own->identity != expected) {
      survey.unreadable = true;
      return false;
    }
    if (changed_after_ns && own->changed_ns > *changed_after_ns) {
      survey.changed = true;
      return false;
    }
    if (batch.read(directory.get())) {
      survey.unreadable = true;
      return false;
    }
    Level level{std::move(directory), {}, 0};
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto name = batch.name(i);
      auto status = platform::host::status_at(level.descriptor.get(), name.data());
      if (!status) {
        survey.unreadable = true;
        return false;
      }
      if (changed_after_ns && status->changed_ns > *changed_after_ns) {
        survey.changed = true;
        return false;
      }
      if (!status->is_directory()) {
        survey.files = base::numeric::saturating_add(survey.files, 1);
        if (status->is_regular_file() && status->link_count <= 1) {
          survey.bytes = base::numeric::saturating_add(survey.bytes, status->size);
        }
        continue;
      }
      // Another file system, or a bind mount of a folder of the same one.
      if (status->leaves_walk(identity.device)) {
        survey.foreign = true;
        return false;
      }
      level.folders.emplace_back(std::string(name), status->identity);
    }
    levels.push_back(std::move(level));
    return true;
  };
  if (!read(std::move(opened), identity)) return survey;
  while (!levels.empty()) {
    auto& level = levels.back();
    if (level.next == level.folders.size()) {
      levels.pop_back();
      continue;
    }
    const auto [name, expected] = level.folders[level.next++];
    auto child = platform::host::open_directory_at(level.descriptor.get(), name.c_str());
    if (!child) {
      survey.unreadable = true;
      return survey;
    }
    if (!read(std::move(*child), expected)) return survey;
  }
  return survey;
}

}  // namespace

CleanupTreeSurvey survey_cleanup_tree(const std::filesystem::path& directory,
                                      const platform::host::FileIdentity& identity,
                                      std::optional<std::int64_t> changed_after_ns) {
  auto opened = platform::host::open_directory(directory, platform::host::FinalLink::refuse);
  if (!opened) return CleanupTreeSurvey{.unreadable = true};
  return survey_open_tree(std::move(*opened), identity, changed_after_ns);
}

CleanupTreeSurvey survey_cleanup_tree_at(platform::host::NativeDescriptor parent, const std::string& name,
                                         const platform::host::FileIdentity& identity,
                                         std::optional<std::int64_t> changed_after_ns) {
  auto opened = platform::host::open_directory_at(parent, name.c_str());
  if (!opened) return CleanupTreeSurvey{.unreadable = true};
  return survey_open_tree(std::move(*opened), identity, changed_after_ns);
}

}  // namespace quillmere::core::cleanup
