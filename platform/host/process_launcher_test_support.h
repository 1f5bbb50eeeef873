#pragma once

// A launcher that records what it was asked to start and answers as told.

#include <expected>
#include <string>
#include <vector>

#include "platform/host/file_manager_opener.h"

namespace quillmere::platform::host::testing {

class RecordingLauncher : public ProcessLauncher {
 public:
  std::vector<std::vector<std::string>> spawned;
  std::vector<std::vector<std::string>> ran;
  std::expected<int, error::PlatformError> run_answer = 0;
  std::expected<void, error::PlatformError> spawn_answer;
  bool programs_installed = true;

  std::expected<void, error::PlatformError> spawn(const std::vector<std::string>& argv) override {
    spawned.push_back(argv);
    return spawn_answer;
  }
  std::expected<int, error::PlatformError> run(const std::vector<std::string>& argv) override {
    ran.push_back(argv);
    return run_answer;
  }
  bool has_program(const std::string&) override { return programs_installed; }
};

}  // namespace quillmere::platform::host::testing
