#pragma once

// The stand-in shell of the machine: it opens a target only when a handler of
// its scheme was installed (a settings page has none unless a world installs
// "ms-settings": nothing shows it here), records every target it opened, in
// order, and fails with an injected status instead when one is set;
// a program's execution fails with an injected status of its own, and so
// does a settings broadcast.
// Both live in the machine's database, so a test or the world tool sees what
// the application's process opened, and can make the next opening fail while
// the application runs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/shell.h"

namespace quillmere::platform::windows::api::standin {

struct MachineStore;

class StandinShell final : public Shell {
 public:
  explicit StandinShell(std::shared_ptr<MachineStore> store);

  WinStatus open_with_default_handler(std::string_view target) override;
  // Fails with the injected execute status, else goes ahead.
  WinStatus admit_program_execution(std::string_view program) override;

  // The targets opened so far, oldest first (a failed opening records nothing).
  [[nodiscard]] std::vector<std::string> opened() const;
  // Records a target as opened, as a dumped world read back says it was.
  bool record_opened(std::string_view target);
  // Installs a handler of a scheme ("ms-settings"): targets of it open from now on.
  bool add_handler(std::string_view scheme);
  [[nodiscard]] std::vector<std::string> handlers() const;
  // The status every opening fails with from now on; nothing: openings succeed.
  bool set_open_failure(std::optional<WinStatus> status);
  [[nodiscard]] std::optional<WinStatus> open_failure() const;
  // The status every execute request fails with from now on (kCancelled: the
  // user declines the prompt); nothing: they go ahead.
  bool set_execute_failure(std::optional<WinStatus> status);
  // Records the area; the machine has no windows to tell, so it is delivered unless a
  // failure was set.
  bool broadcast_setting_change(std::string_view area) override;
  // The areas broadcast so far, oldest first (a broadcast that failed included).
  [[nodiscard]] std::vector<std::string> broadcasts() const;
  // Whether broadcasts from now on fail to go out.
  bool set_broadcast_failure(bool failing);

 private:
  std::shared_ptr<MachineStore> store_;
};

}  // namespace quillmere::platform::windows::api::standin
