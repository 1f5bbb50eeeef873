#pragma once

// The application's own folders, resolved once when the program starts and handed to every area
// that keeps something on disk. Nothing here creates folders: their users create them when they
// first write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/shared/error/core_error.h"

namespace quillmere::core::shared::storage_paths {

inline constexpr std::string_view kApplicationIdentifier = "app.quillmere.desktop";

struct ApplicationStoragePaths {
  std::filesystem::path data_directory;
  std::filesystem::path cache_directory;
  std::filesystem::path runtime_directory;
  std::filesystem::path config_directory;
  std::filesystem::path log_directory;  // inside the data folder

  friend bool operator==(const ApplicationStoragePaths&, const ApplicationStoragePaths&) = default;
};

// The layout of one base folder: "<base>/data", "<cache base>/cache", "<base>/runtime", with the
// configuration in "<base>/config" and the log in "<base>/data/logs". Each must be absolute
// ("application <name> directory must be absolute") and the folders distinct.
std::expected<ApplicationStoragePaths, error::CoreError> build_application_storage_paths(
    const std::filesystem::path& base, const std::filesystem::path& cache_base);

// The base directory variables of the XDG convention, as the process sees them.
struct XdgEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> data_home;
  std::optional<std::string> cache_home;
  std::optional<std::string> config_home;
  std::optional<std::string> runtime_dir;
};

XdgEnvironment xdg_environment_from_process();

// The Linux folders: "$XDG_DATA_HOME/app.quillmere.desktop" (logs in its "logs"), the same name
// under $XDG_CACHE_HOME and $XDG_CONFIG_HOME, and under $XDG_RUNTIME_DIR, or "runtime" in the cache
// folder when there is no runtime folder. Unset or relative variables take their defaults below the
// home folder (".local/share", ".cache", ".config").
std::expected<ApplicationStoragePaths, error::CoreError> build_linux_application_storage_paths(
    const XdgEnvironment& environment);

// A folder the program would keep its files in that another account could steer: a home or base
// folder of another account that came with the environment (`sudo -E` keeps the user's), an
// application folder another account made or may write in (one made in a shared folder such as
// "/tmp"), or a path that passes through another account's link, which that account can re-point
// after the start. Every file the program made there would be one that account could change,
// read or redirect.
struct ForeignStorageFolder {
  enum class Reason : std::uint8_t {
    owner,     // `owned` belongs to `owner_uid`
    writable,  // `owned` can be written by accounts other than its owner (`mode`)
    link,      // `owned` is a link of `owner_uid` on the way to `folder`
  };
  std::string variable;          // "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", ...
  std::filesystem::path folder;  // the folder the program would use (the variable's, or its default)
  std::filesystem::path owned;   // the entry judged: `folder`, the nearest one above it, or a link on the way
  std::uint32_t owner_uid = 0;
  Reason reason = Reason::owner;
  std::uint32_t mode = 0;  // the permission bits of `owned`
};

// The first folder of `environment` another account than `acting_uid` could steer: the home and
// the data, config, cache and runtime base folders (a missing one judged by the nearest existing
// folder above it, links followed) not owned by `acting_uid`; then every application folder
// (those build_linux_application_storage_paths gives) and each folder and link on the way to it:
// a link or folder owned by neither `acting_uid` nor root, a folder others may write in without
// the sticky bit, or an application folder that stands and is not `acting_uid`'s own, a folder,
// and closed to others' writes. None when all are safe.
std::optional<ForeignStorageFolder> foreign_storage_folder(const XdgEnvironment& environment, std::uint32_t acting_uid);

// The folders one program stores its files in, as a value the program hands to each area. An empty
// one answers every folder with "application storage paths are not configured", so an area that
// was handed no folders refuses to write instead of guessing a place.
class StoragePaths {
 public:
  StoragePaths() = default;

  // The paths when they are absolute and distinct (see build_application_storage_paths).
  [[nodiscard]] static std::expected<StoragePaths, error::CoreError> configure(ApplicationStoragePaths paths);

  [[nodiscard]] bool configured() const { return paths_.has_value(); }
  [[nodiscard]] std::expected<ApplicationStoragePaths, error::CoreError> paths() const;
  [[nodiscard]] std::expected<std::filesystem::path, error::CoreError> data_directory() const;
  [[nodiscard]] std::expected<std::filesystem::path, error::CoreError> cache_directory() const;
  [[nodiscard]] std::expected<std::filesystem::path, error::CoreError> runtime_directory() const;
  [[nodiscard]] std::expected<std::filesystem::path, error::CoreError> config_directory() const;
  [[nodiscard]] std::expected<std::filesystem::path, error::CoreError> log_directory() const;

  friend bool operator==(const StoragePaths&, const StoragePaths&) = default;

 private:
  std::optional<ApplicationStoragePaths> paths_;
};

}  // namespace quillmere::core::shared::storage_paths
