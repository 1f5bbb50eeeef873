#include "platform/host/allocated_ranges.h"

#include <unistd.h>

#include <cerrno>

namespace quillmere::platform::host {

std::expected<AllocatedRangeState, error::PlatformError> query_file_allocated_ranges(NativeDescriptor file,
                                                                                     std::int64_t length) {
  if (length == 0) return AllocatedRangeState::NoAllocatedData;
  if (length < 0) return AllocatedRangeState::Indeterminate;
  const off_t data = ::lseek(file, 0, SEEK_DATA);
  if (data >= 0) return data < length ? AllocatedRangeState::HasAllocatedData : AllocatedRangeState::NoAllocatedData;
  // ENXIO: no data at or after the offset, that is a file of holes only.
  if (errno == ENXIO) return AllocatedRangeState::NoAllocatedData;
  if (errno == EINVAL || errno == EOPNOTSUPP) return AllocatedRangeState::Indeterminate;
  return std::unexpected(error::platform_error_from_errno("query allocated file ranges", errno));
}

}  // namespace quillmere::platform::host
