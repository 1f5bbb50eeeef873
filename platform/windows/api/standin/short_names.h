#pragma once

// 8.3 aliases for the entries of one stand-in folder. The host keeps no short
// names, so the stand-in derives them as Windows does when it creates them: the
// first letters of the cleaned name, "~" and a number, and the first three
// letters of the extension; names that already fit 8.3 get none. Entries are
// numbered in name order, so "Program Files" is PROGRA~1 and
// "Program Files (x86)" PROGRA~2.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::windows::api::standin {

// True when the name fits 8.3 as it stands (no alias is made for it).
[[nodiscard]] bool is_short_name(std::string_view name);

// The alias of every entry that needs one, in the order of `sorted_names`.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> short_name_aliases(
    const std::vector<std::string>& sorted_names);

// The entry whose alias equals `alias` (ASCII case ignored).
[[nodiscard]] std::optional<std::string> long_name_for_alias(const std::vector<std::string>& sorted_names,
                                                             std::string_view alias);

}  // namespace quillmere::platform::windows::api::standin
