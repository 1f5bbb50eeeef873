#pragma once

// One stable identifier per installed application, derived from an identity key that every
// component builds the same way ("windows-registry:<scope>:<lower-cased key name>"), so that they
// agree without sharing state; and a strict test that an application's path is really gone.

#include <string>
#include <string_view>

#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::applications {

// "application-" and the first 24 hexadecimal digits of a domain-separated BLAKE3 digest.
[[nodiscard]] std::string derive_application_id(std::string_view identity_key);

// True only when the (Windows) path is missing on the machine `windows` below a chain of plain
// folders up to an existing root; every doubt (no permission, a link on the way, a missing drive, a
// relative path, no path mapping) is false.
[[nodiscard]] bool is_application_path_confirmed_absent(const windows::api::WindowsApi& windows,
                                                        std::string_view windows_path);

}  // namespace quillmere::platform::applications
