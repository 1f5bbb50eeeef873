#pragma once

// What the process holds in memory, and giving back what a finished piece of
// work freed: the allocator keeps freed pages for reuse, in one heap per thread
// that ever allocated, so after a wide scan the process stays at its peak
// until the next one unless they are returned.

#include <cstddef>
#include <cstdint>

namespace quillmere::platform::host {

// Returns the free pages of every heap of the process to the system; from the
// first call on, the allocator gives large blocks back as they are freed.
void release_free_heap_memory() noexcept;

// Makes the pages of a block the caller is about to fill resident and writable in one step, before
// it writes them. Written one page at a time, each page of a fresh block (the allocator maps large
// blocks anew and gives their pages back when they are freed, and returns free heap pages above)
// costs a fault; in a virtual machine a fault is an exit to the host, measured on the build VM at
// 20-40 microseconds a page against under one a page here. Only pages wholly inside the block are
// touched, so the process holds nothing it would not hold once the block is filled. Where the
// system cannot do it, nothing happens and the pages fault in as they are written.
void make_memory_resident(void* data, std::size_t bytes) noexcept;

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
