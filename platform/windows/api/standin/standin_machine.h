#pragma once

// A stand-in Windows machine: a folder holding the whole emulated state, shared
// by the application and its helper processes.
//
//   <folder>/machine.sqlite   registry, environment, known folders, drive map,
//                             tool map and installer products
//   <folder>/drives/C/        the files of drive C: (other drives beside it)
//
// Opening a folder without a machine creates an empty but well-formed one: the
// registry skeleton, the user's environment and known folders, and their
// folders on drive C:.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/api/standin/standin_exit_codes.h"
#include "platform/windows/api/standin/standin_registry.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::api::standin {

struct MachineStore;
class StandinInstaller;
class StandinExtensions;
class StandinDiskCleanup;

// Child processes find their machine and their elevation through these variables.
inline constexpr std::string_view kMachineFolderVariable = "QUILLMERE_STANDIN_MACHINE";
inline constexpr std::string_view kElevatedVariable = "QUILLMERE_STANDIN_ELEVATED";

struct StandinMachineOptions {
  // Used only when the machine is created.
  std::string user_name = "standin";
  std::string user_sid = "S-1-5-21-1000-1000-1000-1001";
  std::string computer_name = "STANDIN-PC";
};

struct InstallerProduct {
  std::string product_code;
  // One of the three contexts; any other number is reported as it stands,
  // whatever context an enumeration asks for.
  std::uint32_t context = install_context::kMachine;
  std::int32_t state = install_state::kDefault;
  std::map<std::string, std::string> properties = {};
  // What a removal through the installer returns, and whether it removes the product.
  std::uint32_t configure_exit_code = 0;
  bool configure_removes = true;
  // A status that enumerating this product reports instead of the product (0: none).
  WinStatus enumeration_status = 0;
};

struct ToolMapping {
  std::string windows_path;
  std::filesystem::path host_program;
};

class StandinMachine final : public WindowsSystem,
                             public WindowsPathMapper,
                             public WindowsToolResolver,
                             public ProcessElevation {
 public:
  // The machine runs on the opener's `clock`: its key times, its own delays and the time-outs of
  // the tools its facilities run.
  static std::expected<std::unique_ptr<StandinMachine>, std::string> open(const std::filesystem::path& folder,
                                                                          const platform::host::Clock& clock,
                                                                          const StandinMachineOptions& options = {});
  // The machine named by QUILLMERE_STANDIN_MACHINE, else the one in `default_folder`.
  static std::expected<std::unique_ptr<StandinMachine>, std::string> open_for_process(
      const std::filesystem::path& default_folder, const platform::host::Clock& clock);
  ~StandinMachine() override;

  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }
  [[nodiscard]] StandinRegistry& registry() noexcept { return *registry_; }
  // A registry handle with the rights of the system itself, for setting up worlds.
  [[nodiscard]] StandinRegistry& system_registry() noexcept { return *system_registry_; }
  [[nodiscard]] StandinInstaller& installer() noexcept { return *installer_; }
  // Services, tasks, security, file facilities and clipboard (standin_extensions.h).
  [[nodiscard]] StandinExtensions& extensions() noexcept { return *extensions_; }
  // Every facility of this machine, to be handed to the areas that use them; its tools run on the
  // clock whoever opened the machine gave it.
  [[nodiscard]] WindowsApi api() noexcept;
  [[nodiscard]] const platform::host::Clock& clock() const noexcept { return clock_; }

  [[nodiscard]] std::string user_name() const;
  [[nodiscard]] std::string user_sid() const;

  // WindowsSystem
  [[nodiscard]] path::EnvironmentVariables environment() const override;
  [[nodiscard]] std::optional<std::string> environment_variable(std::string_view name) const override;
  [[nodiscard]] std::expected<std::string, HResult> known_folder_path(KnownFolder folder) const override;
  [[nodiscard]] WinResult<std::string> windows_directory() const override;
  [[nodiscard]] WinResult<std::string> system_directory() const override;
  [[nodiscard]] WinResult<std::string> temp_path() const override;

  // WindowsPathMapper: names are matched without regard to case against the
  // files that exist; the rest of the path is used as written.
  [[nodiscard]] std::optional<std::filesystem::path> to_host(std::string_view windows_path) const override;
  [[nodiscard]] std::optional<std::filesystem::path> to_host_existing(std::string_view windows_path) const override;
  [[nodiscard]] std::optional<std::string> to_windows(const std::filesystem::path& host_path) const override;
  // Aliases are derived from the folder's entries (short_names.h).
  [[nodiscard]] std::optional<std::string> long_component_name(std::string_view folder,
                                                               std::string_view short_component) const override;

  // WindowsToolResolver: the tool map first, then an executable file at the mapped path.
  [[nodiscard]] std::optional<std::filesystem::path> resolve_tool(std::string_view windows_path) const override;
  // Wide codes are told by their low byte (standin_exit_codes.h).
  [[nodiscard]] std::uint32_t windows_exit_code(std::uint32_t process_status) const override {
    return standin_windows_exit_code(process_status);
  }

  // ProcessElevation: a property of this process (initially from QUILLMERE_STANDIN_ELEVATED).
  [[nodiscard]] bool is_elevated() const override { return elevated_->load(); }
  [[nodiscard]] std::expected<bool, TokenElevationFailure> token_elevation() const override;
  // Makes reading the token fail (nothing: it reads the elevation again).
  void set_token_failure(std::optional<TokenElevationFailure> failure);
  WinResult<std::unique_ptr<ElevatedProcess>> launch_elevated(const ElevatedLaunchRequest& request) override;
  // The account that owns the user's profile folder on this host.
  [[nodiscard]] std::expected<DesktopShellAccount, DesktopShellFailure> desktop_shell_account() const override;
  void set_elevated(bool elevated) noexcept { elevated_->store(elevated); }
  // Whether the user accepts the next consent prompts.
  void set_elevation_consent(bool accept) noexcept { consent_.store(accept); }

  // Setting up the machine.
  bool set_environment_variable(std::string_view name, std::string_view value);
  bool remove_environment_variable(std::string_view name);
  // An empty path makes the lookup fail with `failure`.
  bool set_known_folder(KnownFolder folder, std::optional<std::string> windows_path,
                        HResult failure = kHResultFileNotFound);
  // Maps "X:" or "\\server\share" onto a host folder (relative paths are inside the machine folder).
  bool map_drive(std::string_view root, const std::filesystem::path& host_folder);
  [[nodiscard]] std::map<std::string, std::filesystem::path> drives() const;
  // Writes an executable script at the file the Windows path names and records it.
  bool install_tool_script(std::string_view windows_path, std::string_view script);
  // Lets a Windows path stand for a host program.
  bool map_tool(std::string_view windows_path, const std::filesystem::path& host_program);
  [[nodiscard]] std::vector<ToolMapping> tools() const;
  bool add_installer_product(const InstallerProduct& product);
  [[nodiscard]] std::vector<InstallerProduct> installer_products() const;
  [[nodiscard]] std::map<KnownFolder, std::optional<std::string>> known_folders() const;
  // Creates a file (and its folders) at a Windows path.
  bool write_file(std::string_view windows_path, std::string_view content);

 private:
  explicit StandinMachine(platform::host::Clock clock);
  platform::host::Clock clock_;
  bool create_skeleton(const StandinMachineOptions& options);
  // The host folder of a drive by its key ("C:", or a share in lower case).
  [[nodiscard]] std::optional<std::filesystem::path> drive_host(const std::string& key) const;
  // The mapped path, and in `exists` (when given) whether something exists there.
  [[nodiscard]] std::optional<std::filesystem::path> map_to_host(std::string_view windows_path, bool* exists) const;

  // Every path mapping needs its drive's folder, and a scan maps thousands of
  // paths: the drive table is kept here and read again when a drive is not in
  // it, or after this machine mapped one.
  struct DriveTable {
    std::mutex mutex;
    std::optional<std::map<std::string, std::filesystem::path>> hosts;
  };

  std::filesystem::path folder_;
  std::shared_ptr<MachineStore> store_;
  std::unique_ptr<StandinRegistry> registry_;
  std::unique_ptr<StandinRegistry> system_registry_;
  std::unique_ptr<StandinInstaller> installer_;
  std::unique_ptr<StandinExtensions> extensions_;
  std::unique_ptr<StandinDiskCleanup> disk_cleanup_;
  std::shared_ptr<std::atomic<bool>> elevated_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> consent_{true};
  mutable std::mutex token_mutex_;
  std::optional<TokenElevationFailure> token_failure_;
  std::unique_ptr<DriveTable> drive_table_ = std::make_unique<DriveTable>();
};

}  // namespace quillmere::platform::windows::api::standin
