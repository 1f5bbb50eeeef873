#pragma once

// The Windows facilities the Windows logic of this process uses, set once at
// start-up (the stand-in machine on Linux) and replaced by tests for their scope.

#include "platform/windows/api/clipboard.h"
#include "platform/windows/api/com_runtime.h"
#include "platform/windows/api/disk_cleanup.h"
#include "platform/windows/api/elevation.h"
#include "platform/windows/api/file_trust.h"
#include "platform/windows/api/file_versions.h"
#include "platform/windows/api/registry.h"
#include "platform/windows/api/reparse_points.h"
#include "platform/windows/api/security.h"
#include "platform/windows/api/service_control.h"
#include "platform/windows/api/shell.h"
#include "platform/windows/api/shell_links.h"
#include "platform/windows/api/task_scheduler.h"
#include "platform/windows/api/windows_installer.h"
#include "platform/windows/api/windows_system.h"
#include "platform/windows/api/windows_tools.h"

namespace quillmere::platform::windows::api {

struct WindowsApi {
  Registry* registry = nullptr;
  WindowsSystem* system = nullptr;
  WindowsPathMapper* paths = nullptr;
  WindowsToolResolver* tools = nullptr;
  WindowsInstaller* installer = nullptr;
  ProcessElevation* elevation = nullptr;
  ServiceControlManager* services = nullptr;
  TaskScheduler* tasks = nullptr;
  WindowsSecurity* security = nullptr;
  FileTrust* trust = nullptr;
  FileVersions* versions = nullptr;
  ShellLinks* links = nullptr;
  Clipboard* clipboard = nullptr;
  ComRuntime* com = nullptr;
  ReparsePoints* reparse = nullptr;
  Shell* shell = nullptr;
  DiskCleanupFacilities* disk_cleanup = nullptr;
};

// The facilities in use; every member is null until one is installed.
[[nodiscard]] WindowsApi windows_api() noexcept;
void set_windows_api(const WindowsApi& api) noexcept;

// Installs facilities for one scope (a test) and restores the previous ones.
class ScopedWindowsApi {
 public:
  explicit ScopedWindowsApi(const WindowsApi& api) noexcept : previous_(windows_api()) { set_windows_api(api); }
  ~ScopedWindowsApi() { set_windows_api(previous_); }
  ScopedWindowsApi(const ScopedWindowsApi&) = delete;
  ScopedWindowsApi& operator=(const ScopedWindowsApi&) = delete;

 private:
  WindowsApi previous_;
};

}  // namespace quillmere::platform::windows::api
