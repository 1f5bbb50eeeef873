#include "platform/windows/api/disk_cleanup.h"

#include <atomic>

namespace quillmere::platform::windows::api {
namespace {

std::atomic<DiskCleanupFacilities*>& installed_disk_cleanup_facilities() {
  static std::atomic<DiskCleanupFacilities*> facilities{nullptr};
  return facilities;
}

}  // namespace

DiskCleanupFacilities* disk_cleanup_facilities() noexcept { return installed_disk_cleanup_facilities().load(); }

void set_disk_cleanup_facilities(DiskCleanupFacilities* facilities) noexcept {
  installed_disk_cleanup_facilities().store(facilities);
}

}  // namespace quillmere::platform::windows::api
