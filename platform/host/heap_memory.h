#pragma once

// What the process holds in memory, and giving back what a finished piece of
// work freed: the allocator keeps freed pages for reuse, in one heap per thread
// that ever allocated, so after a wide scan the process stays at its peak
// until the next one unless they are returned.

#include <cstdint>

namespace quillmere::platform::host {

// Returns the free pages of every heap of the process to the system; from the
// first call on, the allocator gives large blocks back as they are freed.
void release_free_heap_memory() noexcept;

// Gives the free heap memory back when it goes out of scope.
struct HeapRelease {
  HeapRelease() = default;
  HeapRelease(const HeapRelease&) = delete;
  HeapRelease& operator=(const HeapRelease&) = delete;
  ~HeapRelease() { release_free_heap_memory(); }
};

// The process's resident memory now, in bytes; 0 when it cannot be read.
[[nodiscard]] std::uint64_t resident_memory_bytes() noexcept;

// The highest resident memory the process has had, in bytes; 0 when it cannot be read.
[[nodiscard]] std::uint64_t peak_resident_memory_bytes() noexcept;

}  // namespace quillmere::platform::host
