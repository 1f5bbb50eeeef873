#include "platform/host/heap_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

void release_free_heap_memory() noexcept { ::malloc_trim(0); }

std::uint64_t resident_memory_bytes() noexcept { return status_kilobytes("VmRSS"); }

std::uint64_t peak_resident_memory_bytes() noexcept { return status_kilobytes("VmHWM"); }

}  // namespace quillmere::platform::host
