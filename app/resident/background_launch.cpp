#include "app/resident/background_launch.h"

#include <algorithm>

namespace quillmere::app::resident {

bool arguments_contain_background_flag(std::span<const std::string> arguments) {
  if (arguments.empty()) return false;
  return std::ranges::any_of(arguments.subspan(1), [](const std::string& a) { return a == kBackgroundArgument; });
}

}  // namespace quillmere::app::resident
