#pragma once

// Leaving the application for the desktop: open a path with its default
// handler, or show an item selected in its folder. Programs are started from
// an argument vector, never through a shell, so no character of a path can
// turn into a command. A program file is revealed rather than run: opening a
// scan result must never execute it. Each host implements the opener with its
// own desktop's programs.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/host/clock.h"

namespace quillmere::platform::host {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program (argv[0] is looked up on the system path) and returns
  // once it has started, without waiting for it to end. A program that is not
  // installed fails with Unsupported and ToolUnavailable, any other failure
  // with OperationFailed; the diagnostic names the program.
  [[nodiscard]] virtual std::expected<void, error::PlatformError> spawn(const std::vector<std::string>& argv) = 0;
  // Runs the program to its end, within a short time limit; answers its exit code.
  [[nodiscard]] virtual std::expected<int, error::PlatformError> run(const std::vector<std::string>& argv) = 0;
  // Whether the program can be found where spawn and run look for it.
  [[nodiscard]] virtual bool has_program(const std::string& name) = 0;
};

// A launcher over this host's programs, timing what it runs on `clock` (the program's); the
// program builds one at start and hands it on.
[[nodiscard]] std::unique_ptr<ProcessLauncher> make_host_process_launcher(const Clock& clock);

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded (so a comma or a blank cannot split an argument list).
[[nodiscard]] std::string file_uri(const std::filesystem::path& absolute_path);

class FileManagerOpener {
 public:
  explicit FileManagerOpener(ProcessLauncher& launcher) : launcher_(launcher) {}

  // Opens the path with its default handler; a folder opens in the file
  // manager. A program file is revealed instead.
  [[nodiscard]] std::expected<void, error::PlatformError> open_path(const std::filesystem::path& path);
  // Shows the folder holding the item with the item selected, through the
  // file manager's desktop interface; without one, opens the folder. A
  // relative path is taken against the current folder.
  [[nodiscard]] std::expected<void, error::PlatformError> reveal_item(const std::filesystem::path& path);
  // Whether this desktop has the program that opens paths with their default handlers: without
  // it nothing can be opened or shown, whatever the item.
  [[nodiscard]] bool can_open() const;

 private:
  ProcessLauncher& launcher_;
};

}  // namespace quillmere::platform::host
