#pragma once

// The logical size of everything below one folder: a hard-linked file counts
// once and only when all its links lie inside the tree; links, junctions and
// mount points are neither followed nor counted. Gives up (nothing) rather
// than return a partial size.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::inventory {

inline constexpr std::uint64_t kDirectorySizeEntryLimit = 500'000;

// `path` is a Windows path of the machine handed in.
[[nodiscard]] std::optional<std::uint64_t> measure_directory_size(const api::WindowsApi& windows, std::string_view path,
                                                                  std::uint64_t entry_limit = kDirectorySizeEntryLimit);

}  // namespace quillmere::platform::windows::inventory
