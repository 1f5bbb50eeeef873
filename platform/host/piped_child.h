#pragma once

// A child process the program talks to over its standard input and output
// and waits for itself: every read and every wait has a bound, and a child
// that outstays it can be ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/io_error.h"
#include "platform/host/clock.h"

namespace quillmere::platform::host {

enum class ChildReadError : std::uint8_t { timed_out, failed };

class PipedChild {
 public:
  // Starts `program` with `arguments` after its name; its standard error goes nowhere. Every
  // bound of its reads and waits is measured on `clock`.
  [[nodiscard]] static std::expected<PipedChild, error::IoError> start(const std::filesystem::path& program,
                                                                       const std::vector<std::string>& arguments,
                                                                       Clock clock);
  PipedChild(PipedChild&&) noexcept;
  PipedChild& operator=(PipedChild&&) noexcept;
  // Closes the pipes, ends a child still running and reaps it.
  ~PipedChild();

  [[nodiscard]] std::uint32_t pid() const;
  // Writes every byte; the system's error number on failure.
  [[nodiscard]] std::expected<void, int> write_all(std::string_view bytes);
  // What the child wrote, up to `into`'s size, waiting at most `limit`; 0 at the end of its output.
  [[nodiscard]] std::expected<std::size_t, ChildReadError> read_some(std::span<char> into,
                                                                     std::chrono::milliseconds limit);
  void close_input();
  // "exit status: N" or "signal: N" once the child has ended within `limit`; none otherwise.
  [[nodiscard]] std::optional<std::string> wait_for_exit(std::chrono::milliseconds limit);
  void terminate();

  struct State;

 private:
  explicit PipedChild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The program this process runs.
[[nodiscard]] std::optional<std::filesystem::path> own_executable_path();

}  // namespace quillmere::platform::host
