#pragma once

// The system's disk-cleanup facilities: the recycle bin of all drives, and the
// disk-cleanup handlers registered under the VolumeCaches key, created by
// class identifier and driven through initialise, measure, purge and
// deactivate. Each call answers an HRESULT as the system's own would, so the
// logic above maps every result exactly.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/windows/api/com_result.h"
#include "platform/windows/api/registry.h"

namespace quillmere::platform::windows::api {

namespace hresult {
inline constexpr HResult kFalse = 1;  // S_FALSE
inline constexpr HResult kAbort = static_cast<HResult>(0x80004004u);
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154u);
inline constexpr HResult kChangedMode = static_cast<HResult>(0x80010106u);
}  // namespace hresult

// Progress reports of a handler; a handler stops with kAbort when one answers kAbort.
class DiskCleanupProgress {
 public:
  virtual ~DiskCleanupProgress() = default;
  virtual HResult scan_progress() = 0;
  virtual HResult purge_progress() = 0;
};

// One created handler. `initialize` receives the handler's own registry key.
class DiskCleanupHandler {
 public:
  virtual ~DiskCleanupHandler() = default;
  virtual HResult initialize(RegistryKey& handler_key, std::string_view volume_root, std::string_view key_name) = 0;
  // `size` is written on success (and left as given otherwise).
  virtual HResult get_space_used(std::uint64_t& size, DiskCleanupProgress& progress) = 0;
  virtual HResult purge(std::uint64_t space_to_free, DiskCleanupProgress& progress) = 0;
  virtual HResult deactivate() = 0;
};

struct RecycleBinContents {
  std::int64_t size = 0;
  std::int64_t item_count = 0;
};

class DiskCleanupFacilities {
 public:
  virtual ~DiskCleanupFacilities() = default;
  // The handler of a class identifier (36 characters, no braces).
  virtual ComResult<std::unique_ptr<DiskCleanupHandler>> create_handler(std::string_view class_id) = 0;
  virtual ComResult<RecycleBinContents> query_recycle_bin() = 0;
  virtual HResult empty_recycle_bin() = 0;
};

}  // namespace quillmere::platform::windows::api
