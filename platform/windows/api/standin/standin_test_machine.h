#pragma once

// For tests of Windows logic: a stand-in machine in a fresh temporary folder,
// optionally filled from a fixture world, installed as the process's Windows
// facilities (and named by QUILLMERE_STANDIN_MACHINE for child processes) for
// the lifetime of the object.

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/world.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::api::standin {

// A clock for a machine a test opens itself: it stands still until what runs on it pauses.
[[nodiscard]] inline platform::host::Clock standin_test_clock() {
  return platform::host::testing::ClockForTests{}.clock();
}

class StandinTestMachine {
 public:
  // An empty machine, or one filled from a fixture world ("small_machine.json").
  explicit StandinTestMachine(std::string_view fixture_world = {}) {
    // The machine (its key times, the tools a test runs on it) is timed on a clock that moves only
    // when they pause.
    const auto clock = standin_test_clock();
    auto opened = fixture_world.empty() ? StandinMachine::open(folder_.path() / "machine", clock)
                                        : open_machine_with_world(folder_.path() / "machine",
                                                                  standin_fixture_world(fixture_world), clock);
    if (!opened) throw std::runtime_error("stand-in test machine: " + opened.error());
    machine_ = std::move(*opened);
    // Tool scripts find the machine (and so the files of its drives) as a
    // helper process of the application would.
    const std::string variable(kMachineFolderVariable);
    if (const char* previous = std::getenv(variable.c_str())) previous_folder_ = previous;
    ::setenv(variable.c_str(), machine_->folder().c_str(), 1);
  }

  ~StandinTestMachine() {
    const std::string variable(kMachineFolderVariable);
    if (previous_folder_) {
      ::setenv(variable.c_str(), previous_folder_->c_str(), 1);
    } else {
      ::unsetenv(variable.c_str());
    }
  }

  StandinTestMachine(const StandinTestMachine&) = delete;
  StandinTestMachine& operator=(const StandinTestMachine&) = delete;

  StandinMachine& operator*() noexcept { return *machine_; }
  StandinMachine* operator->() noexcept { return machine_.get(); }
  [[nodiscard]] const std::filesystem::path& temp_folder() const noexcept { return folder_.path(); }

 private:
  test_support::TempFolder folder_;
  std::unique_ptr<StandinMachine> machine_;
  std::optional<std::string> previous_folder_;
};

}  // namespace quillmere::platform::windows::api::standin
