#pragma once

// The narrow view of a volume that the file-layout fast path needs: a device
// that answers the bulk file-layout query page by page, and the volumes whose
// devices can be opened, with the path rules of the paths built under them.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::platform::windows::file_layout {

inline constexpr std::uint32_t kQueryFileLayoutControlCode = 0x90277;
inline constexpr std::size_t kQueryFileLayoutInputBytes = 32;
inline constexpr std::size_t kLayoutOutputBufferBytes = 8 * 1024 * 1024;

// Request flags: restart, names, streams, streams without clusters.
inline constexpr std::uint32_t kQueryLayoutRestart = 0x1;
inline constexpr std::uint32_t kQueryLayoutIncludeNames = 0x2;
inline constexpr std::uint32_t kQueryLayoutIncludeStreams = 0x4;
inline constexpr std::uint32_t kQueryLayoutIncludeStreamsWithoutClusters = 0x20;
inline constexpr std::uint32_t kQueryLayoutFirstFlags = 0x27;
inline constexpr std::uint32_t kQueryLayoutNextFlags = 0x26;

// The code a query answers once every record was returned.
inline constexpr std::uint32_t kErrorHandleEof = 38;

// Disables the fast path when set, to any value.
inline constexpr const char* kDisableFileLayoutVariable = "QUILLMERE_DISABLE_WINDOWS_FILE_LAYOUT";

// A volume opened for reading its file layout.
class FileLayoutDevice {
 public:
  virtual ~FileLayoutDevice() = default;
  // One synchronous query with the 32-byte input: the number of bytes written
  // into `output`, or the system's error code (kErrorHandleEof at the end).
  [[nodiscard]] virtual std::expected<std::uint32_t, std::uint32_t> query_file_layout(
      std::span<const std::uint8_t, kQueryFileLayoutInputBytes> input, std::span<std::uint8_t> output) = 0;
};

// How the paths of one volume are joined and compared.
class LayoutPathRules {
 public:
  virtual ~LayoutPathRules() = default;
  // The parent path extended by one component.
  [[nodiscard]] virtual std::string join(std::string_view parent, std::string_view name) const = 0;
  // Equal paths count as within.
  [[nodiscard]] virtual bool is_within(std::string_view path, std::string_view root) const = 0;
  [[nodiscard]] virtual bool equal(std::string_view a, std::string_view b) const = 0;
};

// Drive paths ("C:\Users"): case-insensitive, either separator.
[[nodiscard]] const LayoutPathRules& windows_layout_path_rules();
// Host paths ("/srv/data"): byte-exact, component by component.
[[nodiscard]] const LayoutPathRules& host_layout_path_rules();

// The volumes that offer their file layout.
class FileLayoutVolumes {
 public:
  virtual ~FileLayoutVolumes() = default;
  // Whether the path is exactly the root of such a volume.
  [[nodiscard]] virtual bool is_volume_root(std::string_view root) const = 0;
  // The volume's device; an error is the system's text.
  [[nodiscard]] virtual std::expected<std::unique_ptr<FileLayoutDevice>, std::string> open_volume_device(
      std::string_view root) = 0;
  // The file reference number of the volume's root directory; an error is the system's text.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::string> root_file_reference(std::string_view root) = 0;
  [[nodiscard]] virtual const LayoutPathRules& path_rules() const = 0;
};

// Whether kDisableFileLayoutVariable is set.
[[nodiscard]] bool file_layout_disabled();

}  // namespace quillmere::platform::windows::file_layout
