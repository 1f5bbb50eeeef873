#pragma once

// The stand-in's disk-cleanup facilities.
//
// Recycle bin: the folder "$Recycle.Bin" at the root of drive C:; its items are
// the entries directly inside it, its size that of every file below it.
//
// Handlers: a class identifier is registered when the key
// HKLM\SOFTWARE\Classes\CLSID\{<class id>} exists. A handler works on the
// values of the handler key it is initialised with, so a world declares each
// handler under the VolumeCaches key:
//   ""                         the class identifier (as on Windows)
//   "StandinFolder"            Windows path of the folder it measures and purges
//   "StandinInitializeResult"  REG_DWORD HRESULT answered by initialisation
//   "StandinScanResult"        REG_DWORD HRESULT answered by measuring (size 0 unless 0)
//   "StandinPurgeResult"       REG_DWORD HRESULT answered by the purge (nothing removed unless 0)
//   "StandinPurgeKeepFiles"    REG_DWORD files the purge leaves (it frees less than measured)
//   "StandinDeactivateResult"  REG_DWORD HRESULT answered by deactivation
// Measuring reports progress once before it starts, purging once per file;
// an abort from the caller ends either with E_ABORT.

#include <memory>

#include "platform/windows/api/disk_cleanup.h"
#include "platform/windows/api/windows_system.h"

namespace quillmere::platform::windows::api::standin {

class StandinDiskCleanup final : public DiskCleanupFacilities {
 public:
  StandinDiskCleanup(Registry& registry, const WindowsPathMapper& paths) : registry_(registry), paths_(paths) {}

  ComResult<std::unique_ptr<DiskCleanupHandler>> create_handler(std::string_view class_id) override;
  ComResult<RecycleBinContents> query_recycle_bin() override;
  HResult empty_recycle_bin() override;

 private:
  Registry& registry_;
  const WindowsPathMapper& paths_;
};

}  // namespace quillmere::platform::windows::api::standin
