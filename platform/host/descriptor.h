#pragma once

// An open file or directory of the host, and the one owner of such a handle.
// Every host implementation supplies close_native_descriptor; on POSIX hosts a
// descriptor is a small non-negative int, and another host maps its handles
// onto the same type in its own folder.

#include <string_view>
#include <utility>

namespace quillmere::platform::host {

using NativeDescriptor = int;
inline constexpr NativeDescriptor kNoDescriptor = -1;

// Closes the handle; false when the host reports a failure (a deferred write
// error on some file systems), which matters only after a write.
bool close_native_descriptor(NativeDescriptor descriptor) noexcept;

// Writes as much of `bytes` as the descriptor takes now and drops what was written from
// `bytes`. A reader that has gone is reported as its error (EPIPE); its SIGPIPE is held back
// and consumed so it reaches neither the process nor another thread. Answers 0 when
// everything was written or a non-blocking descriptor would block, else the error.
int write_holding_broken_pipe(NativeDescriptor descriptor, std::string_view& bytes) noexcept;

class UniqueDescriptor {
 public:
  UniqueDescriptor() = default;
  explicit UniqueDescriptor(NativeDescriptor descriptor) noexcept : descriptor_(descriptor) {}
  UniqueDescriptor(UniqueDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, kNoDescriptor)) {}
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.descriptor_, kNoDescriptor));
    return *this;
  }
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
  ~UniqueDescriptor() { reset(); }

  [[nodiscard]] NativeDescriptor get() const noexcept { return descriptor_; }
  [[nodiscard]] bool is_open() const noexcept { return descriptor_ != kNoDescriptor; }
  explicit operator bool() const noexcept { return is_open(); }

  // Gives up ownership without closing.
  [[nodiscard]] NativeDescriptor release() noexcept { return std::exchange(descriptor_, kNoDescriptor); }
  // Closes the held handle (if any) and takes `descriptor`.
  void reset(NativeDescriptor descriptor = kNoDescriptor) noexcept {
    const NativeDescriptor old = std::exchange(descriptor_, descriptor);
    if (old != kNoDescriptor) close_native_descriptor(old);
  }
  // Closes now, reporting whether the host accepted the close.
  bool close() noexcept {
    if (descriptor_ == kNoDescriptor) return true;
    return close_native_descriptor(std::exchange(descriptor_, kNoDescriptor));
  }

 private:
  NativeDescriptor descriptor_ = kNoDescriptor;
};

}  // namespace quillmere::platform::host
