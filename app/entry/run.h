#pragma once

namespace quillmere::app::entry {

// The window application; returns the process exit code.
int run();

}  // namespace quillmere::app::entry
