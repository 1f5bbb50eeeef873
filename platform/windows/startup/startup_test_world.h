#pragma once

// For tests of the startup sources: the stand-in machine of the startup
// fixture worlds (services, tasks, shortcuts and executables, plus run keys
// with approval values in every location and both Startup folders), with every
// file's time fixed so that listings compare byte for byte.

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"

namespace quillmere::platform::windows::startup::testing {

// 2023-11-14T22:13:20Z, the time every fixture file is given.
inline constexpr std::int64_t kFixtureFileSeconds = 1'700'000'000;

class StartupTestWorld {
 public:
  StartupTestWorld() : machine_("startup_machine.json") {
    std::ifstream in(api::standin::standin_fixture_world("startup_sources_machine.json"));
    const auto more = nlohmann::ordered_json::parse(in);
    if (auto status = api::standin::import_world(*machine_, more); !status) {
      throw std::runtime_error("startup test world: " + status.error());
    }
    fix_file_times();
  }

  api::standin::StandinMachine& machine() { return *machine_; }
  api::standin::StandinMachine* operator->() { return &*machine_; }

  // The host file a Windows path of the machine names.
  std::filesystem::path host(std::string_view windows_path) { return *machine_->to_host(windows_path); }

  void fix_file_times() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_->folder() / "drives")) {
      if (!entry.is_regular_file()) continue;
      const struct utimbuf times { kFixtureFileSeconds, kFixtureFileSeconds };
      ::utime(entry.path().c_str(), &times);
    }
  }

 private:
  api::standin::StandinTestMachine machine_;
};

}  // namespace quillmere::platform::windows::startup::testing
