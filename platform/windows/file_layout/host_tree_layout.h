#pragma once

// A stand-in for a volume's file layout on a system that has none: the
// records of a real folder tree, numbered and written as layout pages, so
// that the fast path can run end to end over files the tests also walk.
//
// What the tree holds maps onto the layout as a scan sees it: a link is a
// reparse-point file, a folder on another file system a reparse-point
// directory, a folder this process cannot list an offline placeholder, a
// file with several links one record with one name per link. Two reserved
// metadata records stand beside the root as on a real volume.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/file_layout/layout_device.h"
#include "platform/windows/file_layout/layout_page_writer.h"

namespace quillmere::platform::windows::file_layout {

inline constexpr std::uint64_t kHostTreeRootReference = layout_file_reference(5, 5);

class HostTreeLayoutDevice final : public FileLayoutDevice {
 public:
  // Reads the whole tree; fails with a text when the root cannot be listed or
  // a name has no UTF-16 form.
  static std::expected<std::unique_ptr<HostTreeLayoutDevice>, std::string> open(const std::filesystem::path& root);

  std::expected<std::uint32_t, std::uint32_t> query_file_layout(
      std::span<const std::uint8_t, kQueryFileLayoutInputBytes> input, std::span<std::uint8_t> output) override;

  [[nodiscard]] const std::vector<LayoutEntryShape>& entries() const noexcept { return entries_; }

 private:
  HostTreeLayoutDevice() = default;
  std::vector<LayoutEntryShape> entries_;
  std::size_t cursor_ = 0;
};

// Volumes whose roots are the given host folders.
class HostTreeLayoutVolumes final : public FileLayoutVolumes {
 public:
  explicit HostTreeLayoutVolumes(std::vector<std::string> roots) : roots_(std::move(roots)) {}
  bool is_volume_root(std::string_view root) const override;
  std::expected<std::unique_ptr<FileLayoutDevice>, std::string> open_volume_device(std::string_view root) override;
  std::expected<std::uint64_t, std::string> root_file_reference(std::string_view root) override;
  const LayoutPathRules& path_rules() const override { return host_layout_path_rules(); }

 private:
  std::vector<std::string> roots_;
};

}  // namespace quillmere::platform::windows::file_layout
