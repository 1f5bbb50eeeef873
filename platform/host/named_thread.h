#pragma once

// Threads the program starts for a long piece of work of its own carry a name,
// so that the log, the diagnostics and the system's own tools (top, a debugger,
// a crash report) tell them apart. The system keeps only the first 15 bytes of
// a thread's name; the program keeps the whole name and answers it to the code
// running on that thread.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/platform_error.h"

namespace quillmere::platform::host {

// The most of a thread's name the system keeps, in bytes.
inline constexpr std::size_t kSystemThreadNameBytes = 15;
// The stack of the program's own threads: the size the process's threads get by default.
inline constexpr std::size_t kProgramThreadStackBytes = 2 * 1024 * 1024;

// What the system keeps of `name`: its first 15 bytes, cut back to a whole UTF-8 character.
[[nodiscard]] std::string system_thread_name(std::string_view name);

// The whole name the program gave the calling thread; empty for a thread it did not name.
[[nodiscard]] std::string_view current_thread_name() noexcept;
// The name the system shows for the calling thread (what top or a debugger lists), or why the
// system would not say.
[[nodiscard]] std::expected<std::string, error::PlatformError> current_system_thread_name();

// One thread started under a name with a stack of a given size, joined by
// `join` or when the handle goes. The work must not throw: an exception
// escaping it ends the process, as with any thread.
class NamedThread {
 public:
  NamedThread() noexcept;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  // Starts `work` on a new thread; the system's reason when it cannot.
  [[nodiscard]] static std::expected<NamedThread, error::PlatformError> start(
      std::string name, std::function<void()> work, std::size_t stack_bytes = kProgramThreadStackBytes);

  [[nodiscard]] bool joinable() const noexcept;
  // Waits for the work to return; nothing when there is no thread.
  void join() noexcept;

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace quillmere::platform::host
