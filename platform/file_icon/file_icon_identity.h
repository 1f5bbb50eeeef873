#pragma once

// Which icon an item shows. Items that share a generic icon (every ".txt" file, every plain
// folder) share one identity, so one lookup and one image serve them all; only items whose icon
// is their own (programs, icon files, roots, folders with a custom look) are asked about by path.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::file_icon {

enum class FileIconItemKind : std::uint8_t { file, directory };
enum class FileIconMode : std::uint8_t { automatic, generic, path };

struct FileIconRequest {
  std::string path;
  FileIconItemKind kind = FileIconItemKind::file;
  FileIconMode mode = FileIconMode::automatic;
  friend bool operator==(const FileIconRequest&, const FileIconRequest&) = default;
};

enum class FileIconSource : std::uint8_t { path, generic };

struct FileIconIdentity {
  // "path:<blake3 hex of the path>", "ext:<extension>", "kind:file" or "kind:folder".
  std::string key;
  FileIconSource source = FileIconSource::generic;
  // The request path, for path identities.
  std::string path;
  // The lower-cased extension, for "ext:" keys.
  std::optional<std::string> extension;
  friend bool operator==(const FileIconIdentity&, const FileIconIdentity&) = default;
};

// What the identity rules ask of the file system; the host's by default.
struct FileIconProbes {
  // Whether a regular file (links followed) stands at the path.
  std::function<bool(const std::string& path)> is_regular_file;
  // Whether the path lies on a network or user-space (FUSE) mount: such items are never asked
  // about by path, since a stalled server or daemon would stall the lookup with it.
  std::function<bool(std::string_view path)> is_remote;
};

// The extension of the path's last component: after its last dot; none for a name whose only dot
// leads, for "..", for text that is not UTF-8; "" for a name ending in a dot. ASCII lower-cased.
[[nodiscard]] std::optional<std::string> file_icon_extension(std::string_view path);

// None when the request is unusable: a path that is not absolute, holds a NUL or is too long for
// the host, and a path-mode request for an item on a remote mount.
[[nodiscard]] std::optional<FileIconIdentity> file_icon_identity(const FileIconRequest& request,
                                                                 const FileIconProbes& probes);

// Whether the bytes hold one PNG image of at most 1 MiB, from its signature to its end chunk.
[[nodiscard]] bool is_well_formed_png(std::string_view bytes);
inline constexpr std::size_t kMaxFileIconPngBytes = 1'048'576;

// Recovers colour and transparency of an icon drawn once on black and once on white, for hosts
// whose drawing surface has no alpha channel (BGRA in, RGBA out).
[[nodiscard]] std::vector<std::uint8_t> recover_icon_pixels(std::string_view on_black, std::string_view on_white);

}  // namespace quillmere::platform::file_icon
