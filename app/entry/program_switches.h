#pragma once

// The switches a person gives the program (the helper switches, which the program gives itself,
// are recognised before these): "--help" prints them, an unknown one is refused, before anything
// is made or started.

#include <cstdio>
#include <optional>

#include "app/entry/helper_table.h"

namespace quillmere::app::entry {

// The status "--help" and an unknown switch end with; a usage error, as the shell's tools use it.
inline constexpr int kUnknownSwitch = 2;

// The process status when the arguments end the process here: 0 after the switches were printed
// to `out` ("--help" or "-h" anywhere after the program path), `kUnknownSwitch` after a line on
// `err` naming a switch the program does not know. None when the program is to run: no switch, or
// only "--background"; an argument that is not a switch (a path a launcher hands on) is left to
// the run as before.
[[nodiscard]] std::optional<int> answer_program_switches(const Arguments& arguments, std::FILE* out, std::FILE* err);

}  // namespace quillmere::app::entry
