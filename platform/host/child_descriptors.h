#pragma once

// A program this one starts gets its standard input, output and error and nothing else: no
// connection of the page's bridge, no pipe of another child, no lock or log file. A descriptor
// that outlives the exec lets the started program read or answer on our behalf, and keeps a peer
// waiting for an end that never comes while that program runs.

#include <spawn.h>

namespace quillmere::platform::host {

// For a child between fork (or clone) and exec: marks every descriptor above standard error
// close-on-exec, so the child can still use its own (a pipe that reports a failed exec) while the
// program it runs receives none. Async-signal-safe: raw system calls only, no allocation.
void keep_only_standard_descriptors_across_exec() noexcept;

// For a child that never execs (a middle process that only watches): closes every descriptor above
// standard error but `keep` and `also_keep`. Close-on-exec does nothing for it, so it would
// otherwise hold another start's pipe ends open, and that start would wait for this process.
// Async-signal-safe: raw system calls only. On a kernel without close_range nothing is closed.
void close_descriptors_but(int keep, int also_keep) noexcept;

// For posix_spawn: adds the action that closes every descriptor above standard error. Add it after
// the actions that place descriptors on 0, 1 and 2. Answers 0 or the error of the addition.
[[nodiscard]] int close_inherited_descriptors(posix_spawn_file_actions_t& actions) noexcept;

}  // namespace quillmere::platform::host
