#pragma once

#include "app/entry/helper_table.h"

namespace quillmere::app::entry {

// The window application with this build's services and commands; returns the
// process exit code.
int run(const Arguments& arguments);

}  // namespace quillmere::app::entry
