#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/error/platform_error.h"

namespace quillmere::desktop::host {

// How this process was started, so that it can be started again: its executable, its
// arguments (argv[0] included) and its environment, which also carries the mode it chose.
struct ProcessStart {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// Both fail with Io and the system's text, which the restart logs.

// This process's own start: the executable /proc/self/exe names, the arguments of
// /proc/self/cmdline and the current environment.
std::expected<ProcessStart, platform::error::PlatformError> this_process_start();

// Starts a process as described, without a shell and holding none of this process's
// descriptors but the standard three; it outlives this process.
std::expected<void, platform::error::PlatformError> start_process(const ProcessStart& start);

// What a restart uses to start the new instance; tests capture the start instead.
using Relauncher = std::function<std::expected<void, platform::error::PlatformError>(const ProcessStart&)>;

}  // namespace quillmere::desktop::host
