#pragma once

// The outcome of a native uninstall or of a registration query as one short
// text ("ok", "restart", "installed", or the error's name and native code),
// so that tables of cases compare whole outcomes.

#include <string>

#include "platform/windows/uninstall/native_dispatch.h"

namespace quillmere::platform::windows::uninstall {

[[nodiscard]] inline std::string native_uninstall_error_text(const NativeUninstallError& error) {
  std::string text(native_uninstall_error_name(error.kind));
  if (error.native_code) text += " " + std::to_string(*error.native_code);
  return text;
}

[[nodiscard]] inline std::string native_uninstall_run_text(const NativeUninstallRun& run) {
  if (run.abandoned) return "abandoned";
  if (run.verdict) return *run.verdict ? "restart" : "ok";
  return native_uninstall_error_text(run.verdict.error());
}

[[nodiscard]] inline std::string registration_query_text(const RegistrationQuery& query) {
  if (query) return std::string(native_registration_state_name(*query));
  return native_uninstall_error_text(query.error());
}

}  // namespace quillmere::platform::windows::uninstall
