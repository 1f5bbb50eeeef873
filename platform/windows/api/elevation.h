#pragma once

// Elevation of the current process, and starting a program with administrator
// rights after the user's consent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

struct ElevatedLaunchRequest {
  std::filesystem::path program;  // a host program (resolved by the caller)
  std::vector<std::string> arguments;
};

// A started elevated process. Waiting reaps it and gives its exit code.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  [[nodiscard]] virtual std::int64_t process_id() const = 0;
  virtual WinResult<std::uint32_t> wait() = 0;
};

// Why the elevation of the process token could not be read: the token could
// not be opened, or its elevation could not be read from it.
struct TokenElevationFailure {
  enum class Stage { OpenToken, ReadElevation };
  Stage stage = Stage::OpenToken;
  WinStatus code = win_status::kAccessDenied;
  friend bool operator==(const TokenElevationFailure&, const TokenElevationFailure&) = default;
};

// The account of the desktop shell's process, and the environment its token
// gives a program: what an elevated process starts a user's program as, so
// that the program never runs with more rights than the logged-on user has.
struct DesktopShellAccount {
  std::uint32_t user_id = 0;
  std::uint32_t group_id = 0;
  std::vector<std::string> environment;  // "NAME=value"
};

// Where finding that account stopped: no shell window, no process owning it,
// its process or token could not be opened, or no environment could be made.
struct DesktopShellFailure {
  enum class Stage { ShellWindow, ShellProcessIdentity, ShellProcessOpen, ShellTokenOpen, EnvironmentCreate };
  Stage stage = Stage::ShellWindow;
  WinStatus code = win_status::kGenFailure;
  friend bool operator==(const DesktopShellFailure&, const DesktopShellFailure&) = default;
};

class ProcessElevation {
 public:
  virtual ~ProcessElevation() = default;
  [[nodiscard]] virtual bool is_elevated() const = 0;
  // The elevation as the process token reports it, with the failures of reading it.
  [[nodiscard]] virtual std::expected<bool, TokenElevationFailure> token_elevation() const = 0;
  // kCancelled when the user declines the consent prompt.
  virtual WinResult<std::unique_ptr<ElevatedProcess>> launch_elevated(const ElevatedLaunchRequest& request) = 0;
  // The account of the process that owns the desktop shell window.
  [[nodiscard]] virtual std::expected<DesktopShellAccount, DesktopShellFailure> desktop_shell_account() const {
    return std::unexpected(DesktopShellFailure{});
  }
};

}  // namespace quillmere::platform::windows::api
