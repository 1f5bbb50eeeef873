#pragma once

// One batch of icon requests: limited, de-duplicated, grouped by identity, and each identity
// served once, from the cache or from the desktop. A batch never fails; an item without an
// identity or an icon is simply absent from the assignments.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_icon/file_icon_identity.h"

namespace quillmere::platform::file_icon {

inline constexpr std::size_t kFileIconBatchLimit = 128;

struct FileIconAssignment {
  std::string path;
  FileIconItemKind kind = FileIconItemKind::file;
  FileIconMode mode = FileIconMode::automatic;
  std::string icon_key;
};

struct FileIconAssetBytes {
  std::string icon_key;
  std::string png;
};

struct FileIconResolution {
  std::vector<FileIconAssignment> assignments;
  std::vector<FileIconAssetBytes> assets;
  std::uint64_t identities = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t system_lookups = 0;
};

// Where icons come from; the host's desktop by default (tests give their own).
struct FileIconSources {
  std::function<std::string(const FileIconIdentity&)> association_signature;
  std::function<std::optional<std::string>(const FileIconIdentity&)> render_png;
  FileIconProbes probes;
};
[[nodiscard]] FileIconSources host_file_icon_sources();

[[nodiscard]] FileIconResolution resolve_file_icons(const std::vector<FileIconRequest>& requests,
                                                    const std::optional<std::filesystem::path>& cache_folder,
                                                    const FileIconSources& sources = host_file_icon_sources());

}  // namespace quillmere::platform::file_icon
