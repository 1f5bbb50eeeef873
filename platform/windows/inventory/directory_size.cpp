#include "platform/windows/inventory/directory_size.h"

#include <filesystem>
#include <map>
#include <vector>

#include "base/numeric/saturating.h"
#include "platform/host/file_system.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::inventory {
namespace {

struct DirectorySizeLink {
  std::uint64_t size = 0;
  std::uint32_t seen = 0;
  std::uint32_t link_count = 1;
};

}  // namespace

std::optional<std::uint64_t> measure_directory_size(const api::WindowsApi& windows, std::string_view path,
                                                    std::uint64_t entry_limit) {
  const auto* mapper = windows.paths;
  if (mapper == nullptr) return std::nullopt;
  const auto root = mapper->to_host(path);
  if (!root) return std::nullopt;
  const auto root_status = host::symlink_status(*root);
  if (!root_status || !root_status->is_directory()) return std::nullopt;

  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  std::map<host::FileIdentity, DirectorySizeLink,
           decltype([](const host::FileIdentity& a, const host::FileIdentity& b) {
             return a.device != b.device ? a.device < b.device : a.inode < b.inode;
           })>
      links;
  std::vector<std::filesystem::path> stack{*root};
  while (!stack.empty()) {
    const auto folder = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) return std::nullopt;
      if (++entries > entry_limit) return std::nullopt;
      const auto status = host::symlink_status(it->path());
      if (!status) return std::nullopt;
      // A link, or a folder of another volume (a mount point), is neither followed nor counted.
      if (status->is_symlink()) continue;
      if (status->is_directory()) {
        if (status->identity.device != root_status->identity.device) continue;
        stack.push_back(it->path());
        continue;
      }
      std::error_code link_error;
      const auto count = std::filesystem::hard_link_count(it->path(), link_error);
      if (link_error) {
        total = base::numeric::saturating_add(total, status->size);
        continue;
      }
      const auto reported = static_cast<std::uint32_t>(std::min<std::uintmax_t>(count == 0 ? 1 : count, UINT32_MAX));
      auto [found, inserted] = links.try_emplace(status->identity, DirectorySizeLink{status->size, 1, reported});
      if (!inserted) {
        if (found->second.seen != UINT32_MAX) ++found->second.seen;
        found->second.link_count = std::max(found->second.link_count, reported);
      }
    }
    if (error) return std::nullopt;
  }
  for (const auto& [identity, link] : links) {
    if (link.seen >= link.link_count) total = base::numeric::saturating_add(total, link.size);
  }
  return total;
}

}  // namespace quillmere::platform::windows::inventory
