#pragma once

// The packaged (Store and MSIX) applications of the current user, listed by an
// embedded PowerShell script run as a controlled child process, merged into
// the capture's records.

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/command/controlled_command.h"
#include "platform/windows/package_sources/package_reconciliation.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows::inventory {

struct PackagedApplicationsResult {
  std::uint64_t item_count = 0;
  bool success = false;
};

// Runs the script on the Windows machine handed in, checks its document and adds or merges one
// record per usable item.
[[nodiscard]] PackagedApplicationsResult merge_packaged_applications(
    const api::WindowsApi& windows, package_sources::ApplicationRecordMap& applications_by_key,
    const command::CancellationHook& cancellation);

}  // namespace quillmere::platform::windows::inventory
