#pragma once

// The Windows facilities the Windows logic of this process uses: opened once at
// start-up (the stand-in machine on Linux) and handed to every area that needs them.

#include <utility>

#include "platform/host/clock.h"
#include "platform/windows/api/clipboard.h"
#include "platform/windows/api/com_runtime.h"
#include "platform/windows/api/disk_cleanup.h"
#include "platform/windows/api/elevation.h"
#include "platform/windows/api/file_trust.h"
#include "platform/windows/api/file_versions.h"
#include "platform/windows/api/local_drives.h"
#include "platform/windows/api/registry.h"
#include "platform/windows/api/reparse_points.h"
#include "platform/windows/api/security.h"
#include "platform/windows/api/service_control.h"
#include "platform/windows/api/shell.h"
#include "platform/windows/api/shell_links.h"
#include "platform/windows/api/task_scheduler.h"
#include "platform/windows/api/volume_devices.h"
#include "platform/windows/api/windows_installer.h"
#include "platform/windows/api/windows_system.h"
#include "platform/windows/api/windows_tools.h"

namespace quillmere::platform::windows::api {

struct WindowsApi {
  // `clock`: the program's, given to the machine by whoever opens it. A value with no facilities
  // (no machine could be opened) still has it.
  explicit WindowsApi(platform::host::Clock clock) : clock(std::move(clock)) {}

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
  VolumeDevices* volumes = nullptr;
  LocalDrives* drives = nullptr;
  // The clock the machine's tools run on (their time-outs) and its elapsed times are read on.
  platform::host::Clock clock;
};

}  // namespace quillmere::platform::windows::api
