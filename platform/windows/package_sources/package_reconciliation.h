#pragma once

// Which application record a package-manager fact stands for. Each selection
// looks at every record once and returns the keys of all records it accepts;
// the capture takes a selection only when it returns exactly one key.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/inventory/inventory_records.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::package_sources {

// The capture's working records by merge key. An ordered map: every walk over
// it (and so every tie) is the same from one capture to the next.
using ApplicationRecordMap = std::map<std::string, platform::inventory::InstalledApplicationRecord>;

// Both present and equal after trimming Unicode white space, ASCII case ignored.
[[nodiscard]] bool package_versions_equal(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The dotted parts after the first, reduced to letters and digits, lower-cased,
// kept when at least four characters long.
[[nodiscard]] std::vector<std::string> identifier_tokens(std::string_view identifier);

[[nodiscard]] std::vector<std::string> select_records_by_identity(const ApplicationRecordMap& records,
                                                                  const platform::inventory::PackageSourceFact& fact);
// Paths are compared as the machine handed in resolves them.
[[nodiscard]] std::vector<std::string> select_records_by_install_path(const api::WindowsApi& windows,
                                                                      const ApplicationRecordMap& records,
                                                                      std::string_view install_path);
[[nodiscard]] std::vector<std::string> select_records_by_name_and_version(
    const ApplicationRecordMap& records, const platform::inventory::PackageSourceFact& fact);
[[nodiscard]] std::vector<std::string> select_records_by_identifier_tokens(
    const ApplicationRecordMap& records, const platform::inventory::PackageSourceFact& fact);

}  // namespace quillmere::platform::windows::package_sources
