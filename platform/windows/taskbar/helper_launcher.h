#pragma once

// Starts the layout helper as a child of this very program: the same
// executable with the helper switch and the log path, its standard input and
// output as the conversation, its standard error nowhere.

#include <filesystem>
#include <optional>

#include "platform/host/monotonic_clock.h"
#include "platform/host/piped_child.h"
#include "platform/windows/taskbar/layout_helper_client.h"

namespace quillmere::platform::windows::taskbar {

class ChildHelperLauncher final : public HelperLauncher {
 public:
  // `executable` is the program to start; none makes every start a "Spawn" failure. The helper's
  // reads and its exit are waited for on `clock`.
  explicit ChildHelperLauncher(host::Clock clock,
                               std::optional<std::filesystem::path> executable = host::own_executable_path())
      : clock_(std::move(clock)), executable_(std::move(executable)) {}

  [[nodiscard]] std::expected<std::unique_ptr<HelperProcess>, Failure> start(
      const std::filesystem::path& log_path) override;

 private:
  host::Clock clock_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace quillmere::platform::windows::taskbar
