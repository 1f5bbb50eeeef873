#include "app/entry/program_switches.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/resident/background_launch.h"

namespace quillmere::app::entry {

namespace {

constexpr std::string_view kHelpText =
    "Usage: quillmere [--background]\n"
    "\n"
    "Quillmere finds what takes room on the disk, cleans up what is safe to remove and keeps an eye on\n"
    "the machine's processor, memory, network and disk. Started without a switch it opens its window.\n"
    "\n"
    "Switches:\n"
    "  --background  start with the window hidden, as at log-on: the resource monitor shows in the\n"
    "                desktop's status area and its menu opens the window\n"
    "  -h, --help    print these switches and end\n"
    "\n"
    "Environment:\n"
    "  QUILLMERE_BROWSER_MODE=1   serve the interface to a browser on this machine instead of opening\n"
    "                             a window (as it does without a display); its address is printed as\n"
    "                             browser_mode_ready url=...\n"
    "  QUILLMERE_PLATFORM=windows present the Windows views over the program's stand-in Windows\n"
    "                             machine (for tests and demonstrations: not this computer)\n";

// An argument as it may be written back to a terminal: at most 200 bytes, control and non-ASCII
// bytes as \xNN, so a switch cannot move the cursor or hide what follows.
std::string printable(std::string_view argument) {
  constexpr std::size_t kShown = 200;
  std::string text;
  for (const char c : argument.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      text += fmt::format("\\x{:02x}", byte);
    } else {
      text += c;
    }
  }
  if (argument.size() > kShown) text += "...";
  return text;
}

bool asks_for_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }

}  // namespace

std::optional<int> answer_program_switches(const Arguments& arguments, std::FILE* out, std::FILE* err) {
  if (arguments.size() < 2) return std::nullopt;
  const auto rest = std::ranges::subrange(arguments.begin() + 1, arguments.end());
  if (std::ranges::any_of(rest, asks_for_help)) {
    std::fwrite(kHelpText.data(), 1, kHelpText.size(), out);
    std::fflush(out);
    return 0;
  }
  const auto unknown = std::ranges::find_if(rest, [](std::string_view argument) {
    return argument.starts_with('-') && argument != resident::kBackgroundArgument;
  });
  if (unknown == rest.end()) return std::nullopt;
  const std::string line = fmt::format(
      "quillmere: unknown switch '{}'\nTry 'quillmere --help' for the switches it takes.\n", printable(*unknown));
  std::fwrite(line.data(), 1, line.size(), err);
  std::fflush(err);
  return kUnknownSwitch;
}

}  // namespace quillmere::app::entry
