#pragma once

// The stand-in machine's drive letters as local NTFS volumes: the root of a
// volume is its drive's host folder (as the program names it), and the volume
// answers the bulk file-layout query with the records of that folder's tree,
// written as the file system writes its pages (file_layout/host_tree_layout.h).
// Any other control request is one the file system does not serve.
//
// A test makes a volume refuse through the machine's volume faults, one status
// per drive and operation ("open", "rootId", "queryFileLayout", "volumeInformation", "diskFreeSpace"), as a world
// gives them:
//
//   "volumeFaults": [{"drive": "D:", "operation": "queryFileLayout", "code": 1}]

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/windows/api/local_drives.h"
#include "platform/windows/api/volume_devices.h"

namespace quillmere::platform::windows::api::standin {

struct MachineStore;
class StandinMachine;

// Drive ("D:") and operation.
using VolumeFaultKey = std::pair<std::string, std::string>;

// Its drive letters are the machine's drive map's; each is a fixed disk without a label, whose
// space is that of the file system holding the drive's folder.
class StandinVolumes final : public VolumeDevices, public LocalDrives {
 public:
  StandinVolumes(std::shared_ptr<MachineStore> store, const StandinMachine& machine);

  [[nodiscard]] bool is_volume_root(std::string_view path) const override;
  [[nodiscard]] WinResult<std::unique_ptr<VolumeDevice>> open_volume(std::string_view root) override;
  [[nodiscard]] WinResult<std::uint64_t> root_file_index(std::string_view root) override;
  // Every drive of the machine is formatted NTFS.
  [[nodiscard]] WinResult<std::string> file_system_name(std::string_view root) override;

  [[nodiscard]] WinResult<std::uint32_t> logical_drives() override;
  [[nodiscard]] std::uint32_t drive_type(std::string_view root) override;
  [[nodiscard]] WinResult<std::string> volume_label(std::string_view root) override;
  [[nodiscard]] WinResult<DriveSpace> disk_free_space(std::string_view root) override;

  // A status makes the operation on the drive fail with it; nothing lets it succeed again.
  bool set_fault(std::string_view drive, std::string_view operation, std::optional<WinStatus> code);
  [[nodiscard]] std::map<VolumeFaultKey, WinStatus> faults() const;

 private:
  // The host folder of a drive root "X:\" the machine maps.
  [[nodiscard]] std::optional<std::filesystem::path> drive_folder(std::string_view root) const;
  // The drive whose folder is exactly the path.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> drive_of_root(std::string_view path) const;

  std::shared_ptr<MachineStore> store_;
  const StandinMachine& machine_;
};

}  // namespace quillmere::platform::windows::api::standin
