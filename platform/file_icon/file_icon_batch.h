#pragma once

// One batch of icon requests: limited, de-duplicated, grouped by identity, and each identity
// served once, from the cache or from the desktop. A batch never fails; an item without an
// identity or an icon is simply absent from the assignments.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/file_icon/file_icon_identity.h"
#include "platform/file_icon/icon_decoder.h"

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
  // The icons of all identities the cache missed, drawn at once; when set, used instead of render_png.
  std::function<std::vector<std::optional<std::string>>(const std::vector<const FileIconIdentity*>&)> render_pngs;
  FileIconProbes probes;
};

// The host's desktop finds each icon's theme file; `decoder` (the installed one, as a rule; none:
// no icons) draws them in its own process. A theme file the decoder could not draw is not tried
// again while it stays the same file, for as long as the sources live; the desktop's themes are
// read once for them too. Whoever resolves icons builds its sources once and keeps them.
[[nodiscard]] FileIconSources host_file_icon_sources(const std::optional<IconDecoder>& decoder);

// Theme files the decoder would not draw (too large, malformed, too slow), by path, size, time and
// identity. Safe to share between threads.
class RefusedThemeFiles {
 public:
  [[nodiscard]] bool contains(const std::string& identity);
  void add(const std::string& identity);

 private:
  static constexpr std::size_t kLimit = 4096;
  std::mutex mutex_;
  std::unordered_set<std::string> refused_;
};

// Draws theme icon files at 64 x 64 with `decoder`, one answer per file (none: no icon). All in one
// decoder run; when that run fails as a whole, each file alone, so that one bad file costs only
// its own icon. Files the decoder refused are remembered in `refused` and not tried again.
[[nodiscard]] std::vector<std::optional<std::string>> draw_theme_icon_files(
    const std::vector<std::optional<std::filesystem::path>>& files, const IconDecoder& decoder,
    RefusedThemeFiles& refused);

// The cache's entries are judged on `clock`, the program's.
[[nodiscard]] FileIconResolution resolve_file_icons(const std::vector<FileIconRequest>& requests,
                                                    const std::optional<std::filesystem::path>& cache_folder,
                                                    const FileIconSources& sources, const host::Clock& clock);

}  // namespace quillmere::platform::file_icon
