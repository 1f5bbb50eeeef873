#include "core/cleanup/cleanup_fs.h"

#include <chrono>
#include <vector>

#include "platform/host/directory_listing.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup {

rules::EntryMetadata cleanup_entry_metadata(const platform::host::EntryStatus& status) noexcept {
  rules::EntryMetadata metadata;
  if (status.is_directory()) {
    metadata.attributes |= rules::kAttributeDirectory;
  } else if (!status.is_regular_file()) {
    metadata.attributes |= rules::kAttributeReparsePoint;
    metadata.reparse_tag = rules::kReparseTagNameSurrogate;
  }
  metadata.size = status.is_regular_file() ? status.size : 0;
  metadata.last_write = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(status.modified_ns)));
  return metadata;
}

bool cleanup_entry_is_link_like(const rules::EntryMetadata& metadata) noexcept {
  return (metadata.attributes & kCleanupLinkLikeMask) != 0;
}

std::optional<std::uint64_t> cleanup_modified_ms(const platform::host::EntryStatus& status) noexcept {
  if (status.modified_ns < 0) return std::nullopt;  // before 1970: no time
  return static_cast<std::uint64_t>(status.modified_ns / 1'000'000);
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

std::expected<void, std::string> remove_cleanup_link(const std::filesystem::path& directory,
                                                     const platform::host::FileIdentity& directory_identity,
                                                     const std::string& name,
                                                     const platform::host::FileIdentity& link_identity) {
  auto opened = platform::host::open_directory(directory, platform::host::FinalLink::refuse);
  if (!opened) return std::unexpected(opened.error().message);
  return remove_cleanup_link_at(opened->get(), directory_identity, name, link_identity);
}

std::expected<void, std::string> remove_cleanup_link_at(platform::host::NativeDescriptor directory,
                                                        const platform::host::FileIdentity& directory_identity,
                                                        const std::string& name,
                                                        const platform::host::FileIdentity& link_identity) {
  auto own = platform::host::status_of(directory);
  if (!own || own->identity != directory_identity) return std::unexpected(std::string("directory identity changed"));
  auto link = platform::host::status_at(directory, name.c_str());
  if (!link) return std::unexpected(link.error().message);
  if (!link->is_symlink() || link->identity != link_identity) {
    return std::unexpected(std::string("the link was replaced before deletion"));
  }
  if (auto removed = platform::host::remove_at(directory, name.c_str(), false); !removed) {
    return std::unexpected(removed.error().message);
  }
  return {};
}

CleanupTreeSurvey survey_cleanup_tree(const std::filesystem::path& directory,
                                      const platform::host::FileIdentity& identity,
                                      std::optional<std::int64_t> changed_after_ns) {
  CleanupTreeSurvey survey;
  struct Pending {
    std::filesystem::path path;
    platform::host::FileIdentity identity;
  };
  // Folders are opened by path one at a time: a deep tree holds no descriptors.
  std::vector<Pending> pending{{directory, identity}};
  platform::host::DirectoryBatch batch;
  while (!pending.empty()) {
    const Pending current = std::move(pending.back());
    pending.pop_back();
    auto opened = platform::host::open_directory(current.path, platform::host::FinalLink::refuse);
    if (!opened) {
      survey.unreadable = true;
      return survey;
    }
    auto own = platform::host::status_of(opened->get());
    if (!own || own->identity != current.identity) {
      survey.unreadable = true;
      return survey;
    }
    if (changed_after_ns && own->changed_ns > *changed_after_ns) {
      survey.changed = true;
      return survey;
    }
    if (batch.read(opened->get())) {
      survey.unreadable = true;
      return survey;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto name = batch.name(i);
      auto status = platform::host::status_at(opened->get(), name.data());
      if (!status) {
        survey.unreadable = true;
        return survey;
      }
      if (changed_after_ns && status->changed_ns > *changed_after_ns) {
        survey.changed = true;
        return survey;
      }
      if (!status->is_directory()) continue;
      if (status->identity.device != identity.device) {
        survey.foreign = true;
        return survey;
      }
      pending.push_back({current.path / std::string(name), status->identity});
    }
  }
  return survey;
}

}  // namespace quillmere::core::cleanup
