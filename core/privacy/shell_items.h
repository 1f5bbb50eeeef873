#pragma once

// The folder a shell item names, read from the binary form Windows keeps in
// its folder-view history: one item of an item list, the list ended by an
// empty item. Only the forms a folder path is made of are read (the computer
// and other root folders, a drive, a folder or file entry); anything else, and
// any malformed or truncated item, names nothing. Every read is bounded by the
// item's own size and by the data given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::core::privacy {

// The part of a path the first item of `data` adds: "" for the computer
// itself (its drives start the paths), "C:\" for a drive, the long name (else
// the short one) of a folder or file, "::{GUID}" for another root folder.
[[nodiscard]] std::optional<std::string> shell_item_path_part(std::span<const std::uint8_t> data);

// `parent` and `part` joined with one backslash ("C:\" + "Users" is "C:\Users").
[[nodiscard]] std::string join_shell_path(std::string_view parent, std::string_view part);

}  // namespace quillmere::core::privacy
