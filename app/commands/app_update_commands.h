#pragma once

// "get_app_update_notice": what the application knows about an available update. No update
// service checks for updates yet, so the notice stays the one a fresh start has: no version,
// nothing checked.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"

namespace quillmere::app::commands {

struct AppUpdateNotice {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  std::optional<std::string> version;
  bool checked = false;
};

// The notice shared by the update check and the command that reads it.
class AppUpdateState {
 public:
  [[nodiscard]] AppUpdateNotice notice() const {
    std::scoped_lock lock(mutex_);
    return notice_;
  }

 private:
  mutable std::mutex mutex_;
  AppUpdateNotice notice_;
};

inline constexpr dispatch::Command<dispatch::NoArguments, AppUpdateNotice> kGetAppUpdateNotice{
    {"get_app_update_notice", "app_updates", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};

// A fresh state when `state` is null.
void register_app_update_commands(dispatch::CommandRegistry& registry, std::shared_ptr<AppUpdateState> state = {});

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::AppUpdateNotice> {
  using T = app::commands::AppUpdateNotice;
  static constexpr std::string_view name = "AppUpdateNotice";
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &T::schema_version),
      field("revision", &T::revision),
      field("version", &T::version, required),
      field("checked", &T::checked),
  };
};

}  // namespace quillmere::base::json
