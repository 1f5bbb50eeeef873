// standin_world import <machine folder> <world.json>
//   Creates the machine when the folder holds none, then adds the world to it.
// standin_world dump <machine folder> [<output.json>]
//   Writes the machine as a world description (to standard output without a file).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/host/clock.h"
#include "platform/windows/api/standin/world.h"

namespace {

using quillmere::platform::windows::api::standin::dump_world;
using quillmere::platform::windows::api::standin::open_machine_with_world;
using quillmere::platform::windows::api::standin::StandinMachine;

int usage() {
  std::cerr << "usage: standin_world import <machine folder> <world.json>\n"
               "       standin_world dump <machine folder> [<output.json>]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  // The tool's own process: its start builds the clock the machine's key times are stamped from.
  const auto clock = quillmere::platform::host::machine_clock();
  if (command == "import" && argc == 4) {
    auto machine = open_machine_with_world(argv[2], argv[3], clock);
    if (!machine) {
      std::cerr << "standin_world: " << machine.error() << "\n";
      return 1;
    }
    return 0;
  }
  if (command == "dump" && (argc == 3 || argc == 4)) {
    auto machine = StandinMachine::open(argv[2], clock);
    if (!machine) {
      std::cerr << "standin_world: " << machine.error() << "\n";
      return 1;
    }
    const std::string text = dump_world(**machine).dump(2) + "\n";
    if (argc == 3) {
      std::cout << text;
      return std::cout ? 0 : 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
  }
  return usage();
}
