#include "platform/windows/api/standin/standin_volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <mutex>

#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/api/standin/standin_store.h"
#include "platform/windows/file_layout/host_tree_layout.h"

namespace quillmere::platform::windows::api::standin {
namespace {

namespace fl = quillmere::platform::windows::file_layout;

constexpr std::string_view kVolumeSchema = R"sql(
CREATE TABLE IF NOT EXISTS volume_faults(drive TEXT NOT NULL, operation TEXT NOT NULL, code INTEGER NOT NULL,
                                         PRIMARY KEY(drive, operation));
)sql";

std::optional<WinStatus> volume_fault(MachineStore& store, std::string_view drive, std::string_view operation) {
  std::lock_guard lock(store.mutex);
  auto stmt = store.db.prepare("SELECT code FROM volume_faults WHERE drive = ? AND operation = ?");
  stmt.bind(1, ascii_fold(drive)).bind(2, operation);
  if (stmt.step() != SQLITE_ROW) return std::nullopt;
  return static_cast<WinStatus>(stmt.column_int(0));
}

// The faults are read at every request, so a test can make a volume refuse while the program runs.
class StandinVolumeDevice final : public VolumeDevice {
 public:
  StandinVolumeDevice(std::shared_ptr<MachineStore> store, std::string drive, std::filesystem::path folder)
      : store_(std::move(store)), drive_(std::move(drive)), folder_(std::move(folder)) {}

  WinResult<std::uint32_t> control(std::uint32_t code, std::span<const std::uint8_t> input,
                                   std::span<std::uint8_t> output) override {
    if (code != fl::kQueryFileLayoutControlCode) return std::unexpected(win_status::kInvalidFunction);
    if (auto fault = volume_fault(*store_, drive_, "queryFileLayout")) return std::unexpected(*fault);
    if (input.size() != fl::kQueryFileLayoutInputBytes) return std::unexpected(win_status::kInvalidParameter);
    const std::span<const std::uint8_t, fl::kQueryFileLayoutInputBytes> request(input.data(), input.size());
    // The tree is read when an enumeration starts; a later request continues from that record.
    if (!tree_ || (request[4] & fl::kQueryLayoutRestart) != 0) {
      auto opened = fl::HostTreeLayoutDevice::open(folder_);
      if (!opened) return std::unexpected(win_status::kGenFailure);
      tree_ = std::move(*opened);
    }
    return tree_->query_file_layout(request, output);
  }

 private:
  std::shared_ptr<MachineStore> store_;
  std::string drive_;
  std::filesystem::path folder_;
  std::unique_ptr<fl::HostTreeLayoutDevice> tree_;
};

}  // namespace

StandinVolumes::StandinVolumes(std::shared_ptr<MachineStore> store, const StandinMachine& machine)
    : store_(std::move(store)), machine_(machine) {
  std::lock_guard lock(store_->mutex);
  store_->db.exec(kVolumeSchema);
}

std::optional<std::pair<std::string, std::string>> StandinVolumes::drive_of_root(std::string_view path) const {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  const auto wanted = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
  if (error) return std::nullopt;
  // The drive map may change while the program runs.
  for (const auto& [drive, folder] : machine_.drives()) {
    if (drive.size() != 2 || drive[1] != ':') continue;
    // Relative drive folders lie inside the machine folder.
    const auto root = std::filesystem::weakly_canonical(machine_.folder() / folder, error);
    if (!error && root == wanted) return std::pair{ascii_fold(drive), root.string()};
  }
  return std::nullopt;
}

bool StandinVolumes::is_volume_root(std::string_view path) const { return drive_of_root(path).has_value(); }

WinResult<std::unique_ptr<VolumeDevice>> StandinVolumes::open_volume(std::string_view root) {
  const auto drive = drive_of_root(root);
  if (!drive) return std::unexpected(win_status::kFileNotFound);
  if (auto fault = volume_fault(*store_, drive->first, "open")) return std::unexpected(*fault);
  return std::make_unique<StandinVolumeDevice>(store_, drive->first, drive->second);
}

WinResult<std::uint64_t> StandinVolumes::root_file_index(std::string_view root) {
  const auto drive = drive_of_root(root);
  if (!drive) return std::unexpected(win_status::kFileNotFound);
  if (auto fault = volume_fault(*store_, drive->first, "rootId")) return std::unexpected(*fault);
  struct stat root_stat {};
  if (::stat(drive->second.c_str(), &root_stat) != 0) return std::unexpected(win_status::kPathNotFound);
  return fl::kHostTreeRootReference;
}

WinResult<std::string> StandinVolumes::file_system_name(std::string_view root) {
  const auto drive = drive_of_root(root);
  if (!drive) return std::unexpected(win_status::kPathNotFound);
  if (auto fault = volume_fault(*store_, drive->first, "volumeInformation")) return std::unexpected(*fault);
  return std::string("NTFS");
}

std::optional<std::filesystem::path> StandinVolumes::drive_folder(std::string_view root) const {
  // "X:\" exactly, the letter in either case.
  if (root.size() != 3 || root[1] != ':' || root[2] != '\\') return std::nullopt;
  const std::string drive = ascii_fold(root.substr(0, 2));
  if (drive[0] < 'A' || drive[0] > 'Z') return std::nullopt;
  for (const auto& [mapped, folder] : machine_.drives()) {
    // Relative drive folders lie inside the machine folder.
    if (ascii_fold(mapped) == drive) return folder.is_absolute() ? folder : machine_.folder() / folder;
  }
  return std::nullopt;
}

WinResult<std::uint32_t> StandinVolumes::logical_drives() {
  std::uint32_t letters = 0;
  for (const auto& [mapped, folder] : machine_.drives()) {
    const std::string drive = ascii_fold(mapped);
    if (drive.size() == 2 && drive[1] == ':' && drive[0] >= 'A' && drive[0] <= 'Z') letters |= 1u << (drive[0] - 'A');
  }
  return letters;
}

std::uint32_t StandinVolumes::drive_type(std::string_view root) {
  return drive_folder(root) ? kDriveTypeFixed : kDriveTypeNoRootDirectory;
}

WinResult<std::string> StandinVolumes::volume_label(std::string_view root) {
  if (!drive_folder(root)) return std::unexpected(win_status::kPathNotFound);
  if (auto fault = volume_fault(*store_, root.substr(0, 2), "volumeInformation")) return std::unexpected(*fault);
  return std::string();
}

WinResult<DriveSpace> StandinVolumes::disk_free_space(std::string_view root) {
  const auto folder = drive_folder(root);
  if (!folder) return std::unexpected(win_status::kPathNotFound);
  if (auto fault = volume_fault(*store_, root.substr(0, 2), "diskFreeSpace")) return std::unexpected(*fault);
  // The space of the file system that holds the drive's folder, as this host counts it.
  struct statvfs info {};
  if (::statvfs(folder->c_str(), &info) != 0) return std::unexpected(win_status::kPathNotFound);
  const auto unit = static_cast<std::uint64_t>(info.f_frsize);
  return DriveSpace{.total = info.f_blocks * unit, .free_to_caller = info.f_bavail * unit, .total_free = info.f_bfree * unit};
}

bool StandinVolumes::set_fault(std::string_view drive, std::string_view operation, std::optional<WinStatus> code) {
  std::lock_guard lock(store_->mutex);
  auto stmt = code ? store_->db.prepare("INSERT OR REPLACE INTO volume_faults(drive, operation, code) VALUES(?, ?, ?)")
                   : store_->db.prepare("DELETE FROM volume_faults WHERE drive = ? AND operation = ?");
  stmt.bind(1, ascii_fold(drive)).bind(2, operation);
  if (code) stmt.bind(3, static_cast<std::int64_t>(*code));
  return stmt.step() == SQLITE_DONE;
}

std::map<VolumeFaultKey, WinStatus> StandinVolumes::faults() const {
  std::lock_guard lock(store_->mutex);
  std::map<VolumeFaultKey, WinStatus> out;
  auto stmt = store_->db.prepare("SELECT drive, operation, code FROM volume_faults");
  while (stmt.step() == SQLITE_ROW) out[{stmt.column_text(0), stmt.column_text(1)}] = stmt.column_int(2);
  return out;
}

}  // namespace quillmere::platform::windows::api::standin
