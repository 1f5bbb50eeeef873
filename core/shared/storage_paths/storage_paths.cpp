#include "core/shared/storage_paths/storage_paths.h"

#include <cstdlib>

#include "platform/host/file_system.h"
#include "platform/host/process.h"

namespace quillmere::core::shared::storage_paths {
namespace {

namespace fs = std::filesystem;
using error::CoreError;
using error::CoreErrorCode;

std::unexpected<CoreError> failure(std::string text) {
  return std::unexpected(error::make_core_error(CoreErrorCode::OperationFailed, std::move(text)));
}

std::expected<ApplicationStoragePaths, CoreError> checked(ApplicationStoragePaths paths) {
  const std::pair<const fs::path*, const char*> named[] = {{&paths.data_directory, "data"},
                                                           {&paths.cache_directory, "cache"},
                                                           {&paths.runtime_directory, "runtime"},
                                                           {&paths.config_directory, "config"},
                                                           {&paths.log_directory, "log"}};
  for (const auto& [path, name] : named) {
    if (!path->is_absolute()) return failure("application " + std::string(name) + " directory must be absolute");
  }
  const fs::path* distinct[] = {&paths.data_directory, &paths.cache_directory, &paths.runtime_directory,
                                &paths.config_directory};
  for (std::size_t a = 0; a < std::size(distinct); ++a) {
    for (std::size_t b = a + 1; b < std::size(distinct); ++b) {
      if ((*distinct[a] / "").lexically_normal() == (*distinct[b] / "").lexically_normal()) {
        return failure("application storage directories must be distinct");
      }
    }
  }
  return paths;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The convention ignores relative values; so do we, or a folder would depend on the current directory.
std::optional<fs::path> absolute_value(const std::optional<std::string>& value) {
  if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
  return fs::path(*value);
}

template <fs::path ApplicationStoragePaths::*Member>
std::expected<fs::path, CoreError> folder(const std::optional<ApplicationStoragePaths>& paths) {
  if (!paths) return std::unexpected(error::storage_paths_not_configured_core_error());
  return (*paths).*Member;
}

}  // namespace

std::expected<ApplicationStoragePaths, CoreError> build_application_storage_paths(const fs::path& base,
                                                                                  const fs::path& cache_base) {
  return checked(ApplicationStoragePaths{base / "data", cache_base / "cache", base / "runtime", base / "config",
                                         base / "data" / "logs"});
}

XdgEnvironment xdg_environment_from_process() {
  XdgEnvironment environment{environment_value("HOME"), environment_value("XDG_DATA_HOME"),
                             environment_value("XDG_CACHE_HOME"), environment_value("XDG_CONFIG_HOME"),
                             environment_value("XDG_RUNTIME_DIR")};
  if (!absolute_value(environment.home)) {
    if (auto home = platform::host::account_home_directory()) environment.home = home->string();
  }
  return environment;
}

std::expected<ApplicationStoragePaths, CoreError> build_linux_application_storage_paths(
    const XdgEnvironment& environment) {
  const auto home = absolute_value(environment.home);
  const auto base = [&](const std::optional<std::string>& value, const char* fallback) -> std::optional<fs::path> {
    if (auto absolute = absolute_value(value)) return absolute;
    if (home) return *home / fallback;
    return std::nullopt;
  };
  const auto data_home = base(environment.data_home, ".local/share");
  const auto cache_home = base(environment.cache_home, ".cache");
  const auto config_home = base(environment.config_home, ".config");
  if (!data_home) return failure("application data directory must be absolute");
  if (!cache_home) return failure("application cache directory must be absolute");
  if (!config_home) return failure("application config directory must be absolute");

  ApplicationStoragePaths paths;
  paths.data_directory = *data_home / kApplicationIdentifier;
  paths.cache_directory = *cache_home / kApplicationIdentifier;
  paths.config_directory = *config_home / kApplicationIdentifier;
  paths.log_directory = paths.data_directory / "logs";
  const auto runtime = absolute_value(environment.runtime_dir);
  paths.runtime_directory = runtime ? *runtime / kApplicationIdentifier : paths.cache_directory / "runtime";
  return checked(std::move(paths));
}

std::optional<ForeignStorageFolder> foreign_storage_folder(const XdgEnvironment& environment,
                                                           std::uint32_t acting_uid) {
  const auto home = absolute_value(environment.home);
  const auto base_folder = [&](const std::optional<std::string>& value,
                               const char* fallback) -> std::optional<fs::path> {
    if (auto absolute = absolute_value(value)) return absolute;
    if (home && fallback != nullptr) return *home / fallback;
    return std::nullopt;
  };
  const std::pair<const char*, std::optional<fs::path>> folders[] = {
      {"HOME", home},
      {"XDG_DATA_HOME", base_folder(environment.data_home, ".local/share")},
      {"XDG_CONFIG_HOME", base_folder(environment.config_home, ".config")},
      {"XDG_CACHE_HOME", base_folder(environment.cache_home, ".cache")},
      {"XDG_RUNTIME_DIR", base_folder(environment.runtime_dir, nullptr)},
  };
  for (const auto& [variable, folder] : folders) {
    if (!folder) continue;
    // A folder not made yet would be made inside the nearest one there is.
    fs::path owned = folder->lexically_normal();
    auto status = platform::host::status(owned);
    while (!status && owned.has_relative_path()) {
      owned = owned.parent_path();
      status = platform::host::status(owned);
    }
    // A folder still to be made inside one the system owns (a runtime folder below "/tmp")
    // becomes the ordinary user's own when it is made: only its owner decides there.
    const bool made_later_in_systems = owned != folder->lexically_normal() && acting_uid != 0;
    if (status && status->owner_uid != acting_uid && !(made_later_in_systems && status->owner_uid == 0)) {
      return ForeignStorageFolder{variable, *folder, owned, status->owner_uid};
    }
  }
  return std::nullopt;
}

std::expected<StoragePaths, CoreError> StoragePaths::configure(ApplicationStoragePaths paths) {
  auto valid = checked(std::move(paths));
  if (!valid) return std::unexpected(std::move(valid.error()));
  StoragePaths storage;
  storage.paths_ = std::move(*valid);
  return storage;
}

std::expected<ApplicationStoragePaths, CoreError> StoragePaths::paths() const {
  if (!paths_) return std::unexpected(error::storage_paths_not_configured_core_error());
  return *paths_;
}

std::expected<fs::path, CoreError> StoragePaths::data_directory() const {
  return folder<&ApplicationStoragePaths::data_directory>(paths_);
}
std::expected<fs::path, CoreError> StoragePaths::cache_directory() const {
  return folder<&ApplicationStoragePaths::cache_directory>(paths_);
}
std::expected<fs::path, CoreError> StoragePaths::runtime_directory() const {
  return folder<&ApplicationStoragePaths::runtime_directory>(paths_);
}
std::expected<fs::path, CoreError> StoragePaths::config_directory() const {
  return folder<&ApplicationStoragePaths::config_directory>(paths_);
}
std::expected<fs::path, CoreError> StoragePaths::log_directory() const {
  return folder<&ApplicationStoragePaths::log_directory>(paths_);
}

}  // namespace quillmere::core::shared::storage_paths
