#pragma once

#include <cstdint>

#include "desktop/config/permission_table.h"

namespace quillmere::app::product {

// The scope handed to the opener: the link schemes a page may open.
inline constexpr std::uint64_t kOpenUrlScope = 1;

// What each of the program's windows may call of the host's framework commands: every window
// the common rows, and a few rows for the windows that need them.
desktop::config::PermissionRows permission_rows();

}  // namespace quillmere::app::product
