#include "core/shared/storage_paths/storage_paths.h"

#include <cstdlib>
#include <vector>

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

// Permission bits, as the host's status gives them.
constexpr std::uint32_t kOthersWrite = 0002;
constexpr std::uint32_t kGroupOrOthersWrite = 0022;
constexpr std::uint32_t kSticky = 01000;
constexpr std::uint32_t kPermissionBits = 07777;
// As many links as the system itself follows on one path.
constexpr int kMostLinksOnAPath = 40;

// Goes down to `folder` from the root one name at a time, as the system does (links followed),
// and judges each entry on the way: a link another account (not root) owns can be re-pointed after
// the start, and a folder of another account or one anyone may write in without the sticky bit
// lets its entries be swapped; the application folder itself must be this account's folder and
// closed to others' writes. A name still missing ends the walk: it is made later, inside a folder
// already judged.
std::optional<ForeignStorageFolder> judge_application_folder(const char* variable, const fs::path& folder,
                                                             std::uint32_t acting_uid) {
  std::vector<fs::path> pending;
  const auto push_names = [&pending](const fs::path& path) {
    const fs::path relative = path.relative_path();
    std::vector<fs::path> names(relative.begin(), relative.end());
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  push_names(folder.lexically_normal());
  fs::path at = "/";
  int links = 0;
  const auto refusal = [&](ForeignStorageFolder::Reason reason, const fs::path& entry,
                           const platform::host::EntryStatus& status) {
    return ForeignStorageFolder{variable, folder, entry, status.owner_uid, reason, status.mode & kPermissionBits};
  };
  while (!pending.empty()) {
    const fs::path name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path entry = at / name;
    const auto status = platform::host::symlink_status(entry);
    if (!status) return std::nullopt;
    const bool system_or_own = status->owner_uid == acting_uid || status->owner_uid == 0;
    if (status->is_symlink()) {
      if (!system_or_own) return refusal(ForeignStorageFolder::Reason::link, entry, *status);
      std::error_code error;
      const fs::path target = fs::read_symlink(entry, error);
      // A link loop or an unreadable link fails the program's own first use of the folder.
      if (error || ++links > kMostLinksOnAPath) return std::nullopt;
      if (target.is_absolute()) at = "/";
      push_names(target);
      continue;
    }
    // What is not a folder cannot hold the program's files: making them fails and says so.
    if (!status->is_directory()) return std::nullopt;
    if (pending.empty()) {
      if (status->owner_uid != acting_uid) return refusal(ForeignStorageFolder::Reason::owner, entry, *status);
      if ((status->mode & kGroupOrOthersWrite) != 0) {
        return refusal(ForeignStorageFolder::Reason::writable, entry, *status);
      }
      return std::nullopt;
    }
    if (!system_or_own) return refusal(ForeignStorageFolder::Reason::owner, entry, *status);
    if ((status->mode & kOthersWrite) != 0 && (status->mode & kSticky) == 0) {
      return refusal(ForeignStorageFolder::Reason::writable, entry, *status);
    }
    at = entry;
  }
  return std::nullopt;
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
  const auto paths = build_linux_application_storage_paths(environment);
  if (!paths) return std::nullopt;
  const bool own_runtime = absolute_value(environment.runtime_dir).has_value();
  const std::pair<const char*, const fs::path*> application[] = {
      {"XDG_DATA_HOME", &paths->data_directory},
      {"XDG_DATA_HOME", &paths->log_directory},
      {"XDG_CONFIG_HOME", &paths->config_directory},
      {"XDG_CACHE_HOME", &paths->cache_directory},
      {own_runtime ? "XDG_RUNTIME_DIR" : "XDG_CACHE_HOME", &paths->runtime_directory},
  };
  for (const auto& [variable, folder] : application) {
    if (auto foreign = judge_application_folder(variable, *folder, acting_uid)) return foreign;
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
