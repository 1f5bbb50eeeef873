#include "platform/host/heap_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Older C library headers lack it; kernels before 5.14 refuse it, which leaves the pages to fault in.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace quillmere::platform::host {
namespace {

// A "Name:   <n> kB" line of /proc/self/status, in bytes.
std::uint64_t status_kilobytes(const char* name) noexcept {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  char line[256];
  std::uint64_t bytes = 0;
  const std::size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      unsigned long long kilobytes = 0;
      if (std::sscanf(line + length + 1, "%llu", &kilobytes) == 1) bytes = kilobytes * 1024;
      break;
    }
  }
  std::fclose(status);
  return bytes;
}

}  // namespace

void release_free_heap_memory() noexcept {
  // Left to itself, the allocator raises its thresholds each time a large block is freed: later
  // large blocks then come from the per-thread heaps instead of their own mappings, and the free
  // space at the end of each such heap is kept up to twice that threshold, which trimming leaves
  // alone in every heap but the main one. After a scan of a million files that was about 30 MiB
  // kept for good. Fixed thresholds give large blocks back as they are freed and trim the heaps.
  static const bool fixed = [] {
    constexpr int kThreshold = 128 * 1024;  // the allocator's own starting values
    ::mallopt(M_MMAP_THRESHOLD, kThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kThreshold);
    return true;
  }();
  (void)fixed;
  ::malloc_trim(0);
}

void make_memory_resident(void* data, std::size_t bytes) noexcept {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (data == nullptr || page == 0 || (page & (page - 1)) != 0) return;
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (address + page - 1) & ~(page - 1);
  const std::uintptr_t end = (address + bytes) & ~(page - 1);
  if (end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

std::uint64_t resident_memory_bytes() noexcept { return status_kilobytes("VmRSS"); }

std::uint64_t peak_resident_memory_bytes() noexcept { return status_kilobytes("VmHWM"); }

}  // namespace quillmere::platform::host
