#include "platform/windows/file_layout/host_tree_layout.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "platform/windows/file_layout/layout_reader.h"

namespace quillmere::platform::windows::file_layout {
namespace {

constexpr std::uint32_t kHostTreeArchive = 0x20;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint64_t kFirstUserRecord = 64;

std::int64_t host_tree_size(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
}

}  // namespace

std::expected<std::unique_ptr<HostTreeLayoutDevice>, std::string> HostTreeLayoutDevice::open(
    const std::filesystem::path& root) {
  struct stat root_stat {};
  if (::lstat(root.c_str(), &root_stat) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(root_stat.st_mode)) return std::unexpected(std::string("the volume root is not a directory"));

  std::unique_ptr<HostTreeLayoutDevice> device(new HostTreeLayoutDevice());
  auto& entries = device->entries_;
  // The root names itself "." under itself, which readers leave out.
  entries.push_back({kHostTreeRootReference, kLayoutAttributeDirectory, {{kHostTreeRootReference, u"."}}, {}});
  entries.push_back({layout_file_reference(0, 1),
                     kHostTreeArchive,
                     {{kHostTreeRootReference, u"$MFT"}},
                     {layout_data_stream(1 << 20, 1 << 20)}});
  entries.push_back(
      {layout_file_reference(11, 11), kLayoutAttributeDirectory, {{kHostTreeRootReference, u"$Extend"}}, {}});

  std::uint64_t next_record = kFirstUserRecord;
  std::map<std::pair<dev_t, ino_t>, std::size_t> linked_files;
  struct PendingFolder {
    std::filesystem::path path;
    std::uint64_t reference = 0;
    std::size_t entry = 0;
  };
  std::vector<PendingFolder> pending{{root, kHostTreeRootReference, 0}};
  while (!pending.empty()) {
    const PendingFolder folder = std::move(pending.back());
    pending.pop_back();
    const std::uint64_t folder_reference = folder.reference;
    std::error_code error;
    std::filesystem::directory_iterator it(folder.path, error);
    if (error) {
      if (folder_reference == kHostTreeRootReference) return std::unexpected(error.message());
      // Its content is out of reach: the scan counts it as one skipped entry.
      entries[folder.entry].attributes |= kLayoutAttributeOffline;
      continue;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) break;
      const std::filesystem::path path = it->path();
      const std::string name_text = path.filename().string();
      auto name = layout_name_from_text(name_text);
      if (!name) return std::unexpected("the name has no UTF-16 form: " + name_text);
      struct stat entry_stat {};
      if (::lstat(path.c_str(), &entry_stat) != 0) continue;
      const LayoutNameSpec link{folder_reference, std::move(*name)};
      if (!S_ISDIR(entry_stat.st_mode) && !S_ISLNK(entry_stat.st_mode) && entry_stat.st_nlink > 1) {
        const auto known = linked_files.find({entry_stat.st_dev, entry_stat.st_ino});
        if (known != linked_files.end()) {
          entries[known->second].names.push_back(link);
          continue;
        }
        linked_files.emplace(std::pair{entry_stat.st_dev, entry_stat.st_ino}, entries.size());
      }
      const std::uint64_t reference = layout_file_reference(next_record++, 1);
      LayoutEntryShape entry{reference, kHostTreeArchive, {link}, {}};
      if (S_ISLNK(entry_stat.st_mode)) {
        entry.attributes = kLayoutAttributeReparsePoint;
      } else if (S_ISDIR(entry_stat.st_mode)) {
        entry.attributes = kLayoutAttributeDirectory;
        if (entry_stat.st_dev != root_stat.st_dev) {
          entry.attributes |= kLayoutAttributeReparsePoint;
        } else {
          pending.push_back({path, reference, entries.size()});
        }
      } else {
        entry.streams.push_back(layout_data_stream(host_tree_size(std::uint64_t(entry_stat.st_blocks) * 512),
                                                   host_tree_size(std::uint64_t(entry_stat.st_size))));
      }
      entries.push_back(std::move(entry));
    }
  }
  return device;
}

std::expected<std::uint32_t, std::uint32_t> HostTreeLayoutDevice::query_file_layout(
    std::span<const std::uint8_t, kQueryFileLayoutInputBytes> input, std::span<std::uint8_t> output) {
  if ((input[4] & kQueryLayoutRestart) != 0) cursor_ = 0;
  if (cursor_ >= entries_.size()) return std::unexpected(kErrorHandleEof);
  LayoutPageWriter writer(output.size());
  std::size_t taken = 0;
  while (cursor_ + taken < entries_.size() && writer.append(entries_[cursor_ + taken])) ++taken;
  const LayoutPage page = std::move(writer).finish();
  if (page.bytes.size() > output.size()) return std::unexpected(kErrorInsufficientBuffer);
  std::memcpy(output.data(), page.bytes.data(), page.bytes.size());
  cursor_ += taken;
  return static_cast<std::uint32_t>(page.bytes.size());
}

bool HostTreeLayoutVolumes::is_volume_root(std::string_view root) const {
  for (const auto& volume : roots_) {
    if (host_layout_path_rules().equal(volume, root)) return true;
  }
  return false;
}

std::expected<std::unique_ptr<FileLayoutDevice>, std::string> HostTreeLayoutVolumes::open_volume_device(
    std::string_view root) {
  auto device = HostTreeLayoutDevice::open(std::filesystem::path(root));
  if (!device) return std::unexpected(std::move(device.error()));
  return std::unique_ptr<FileLayoutDevice>(std::move(*device));
}

std::expected<std::uint64_t, std::string> HostTreeLayoutVolumes::root_file_reference(std::string_view root) {
  struct stat root_stat {};
  if (::lstat(std::string(root).c_str(), &root_stat) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return kHostTreeRootReference;
}

}  // namespace quillmere::platform::windows::file_layout
