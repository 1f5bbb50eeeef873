#pragma once

// Recognition of the helper switches and the exit codes of the helper modes.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/entry/helper_table.h"

namespace quillmere::app::entry {

inline constexpr std::int32_t kHelperFailed = 70;
inline constexpr std::int32_t kTaskbarLayoutBadArguments = 2;
// Stage 1 with the system's "invalid parameter" code.
inline constexpr std::int32_t kApplicationRecordRefused = 1 * 65'536 + 87;
inline constexpr std::int32_t kInternalFatalError = 101;

struct HelperOutcome {
  bool claimed = false;
  std::int32_t exit_code = 0;

  bool operator==(const HelperOutcome&) const = default;
};

HelperOutcome run_taskbar_layout_helper(const Arguments& arguments, const HelperTable& helpers);
// The elevation broker is tried by the entry itself, between the taskbar helper and the others.
HelperOutcome run_elevation_broker_switch(const Arguments& arguments, const HelperTable& helpers);
HelperOutcome run_application_record_helper(const Arguments& arguments, const HelperTable& helpers);
HelperOutcome run_startup_helper(const Arguments& arguments, const HelperTable& helpers);
HelperOutcome run_system_settings_helper(const Arguments& arguments, const HelperTable& helpers);
HelperOutcome run_system_maintenance_helper(const Arguments& arguments, const HelperTable& helpers);
HelperOutcome run_disk_cleanup_helper(const Arguments& arguments, const HelperTable& helpers);

// Offers the arguments to every helper mode in order. The whole exit code of
// the first that claims them, or nothing when none does and the window
// application should run.
[[nodiscard]] std::optional<std::int32_t> helper_exit_code(const Arguments& arguments, const HelperTable& helpers);

// The status the process can actually report: a Linux exit status carries only
// the low 8 bits of the code.
[[nodiscard]] int process_exit_status(std::int32_t exit_code);

}  // namespace quillmere::app::entry
