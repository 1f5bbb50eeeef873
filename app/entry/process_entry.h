#pragma once

// The process entry: the helper modes first, then the window application.

#include <functional>
#include <string_view>

#include "app/entry/helper_table.h"

namespace quillmere::app::entry {

// Makes every internal fatal error of the process (an exception that nothing
// handles, on any thread) end it with 101 after a line on standard error, and
// lets writes to a closed standard output fail instead of killing the process.
void install_process_handlers();

// Offers the arguments to the helper modes; a claim gives the process status of
// the helper's exit code. Then "--help" and an unknown switch end the process (see
// program_switches.h); otherwise `run` is called last and its result returned.
int process_main(int argc, char** argv, const HelperTable& helpers, const std::function<int(const Arguments&)>& run);

// Writes `what` to standard error and ends the process with 101.
[[noreturn]] void end_with_fatal_error(std::string_view what);

}  // namespace quillmere::app::entry
