#pragma once

// The update check service and its commands. One shared state decides when the update service is
// asked again (core/updates), never lets two network checks overlap (a caller that waited takes
// the check that finished meanwhile), and tells every window what it found with
// "app-update-notice". "acquire_app_update" hands an offered update to the main window as a
// resource; the updater's own commands download it (into a private folder, checked against its
// signature before anything opens it) and install it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/updates/update_schedule.h"
#include "desktop/updater/updater.h"
#include "platform/host/clock.h"
#include "platform/host/named_thread.h"

namespace quillmere::app::commands {

struct AppUpdateNotice {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  std::optional<std::string> version;
  bool checked = false;
};

// The project's pages (from the build's one links setting; absent when it names none) and the
// update service's origin, on which alone a portable download page may lie.
struct ProjectLinks {
  std::optional<std::string> website;
  std::optional<std::string> source_repository;
  std::optional<std::string> issue_tracker;
  std::optional<std::string> license;
  std::optional<std::string> update_service;
};

// "website=https://… source=https://… issues=https://… license=https://…", separated by blanks;
// an unknown name, or an address that is not a plain https address, is left out.
[[nodiscard]] ProjectLinks parse_project_links(std::string_view setting);
// "https://host[:port]" of an https address without credentials; none otherwise.
[[nodiscard]] std::optional<std::string> https_origin_of(std::string_view address);

struct AcquireAppUpdateArguments {
  bool refresh = false;
};

struct AppUpdateMetadata {
  std::uint32_t rid = 0;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
};

struct AppUpdateAcquisition {
  std::uint32_t schema_version = 1;
  std::optional<AppUpdateMetadata> update;
};

enum class AppUpdateCheckSource : std::uint8_t { Background, Manual, Cached };

// The offered update, none, or why the check failed (its text is what the log and the page show).
using AppUpdateCheckResult = std::expected<std::shared_ptr<desktop::updater::Update>, desktop::updater::UpdateError>;
// One network check with the installation's headers.
using AppUpdateChecker = std::function<AppUpdateCheckResult(const std::map<std::string, std::string>& headers)>;
using AppUpdateHeaders = std::function<std::map<std::string, std::string>()>;
using AppUpdateNoticeSink = std::function<void(const AppUpdateNotice&)>;

class AppUpdateState {
 public:
  // The schedule, the scheduler's waits, a check's time limit and the elapsed times logged are all
  // on `clock`, the program's; the first look is due three seconds after this construction.
  explicit AppUpdateState(platform::host::Clock clock, AppUpdateChecker checker = {}, AppUpdateHeaders headers = {});
  ~AppUpdateState();
  AppUpdateState(const AppUpdateState&) = delete;
  AppUpdateState& operator=(const AppUpdateState&) = delete;

  [[nodiscard]] AppUpdateNotice notice() const;
  // Makes the scheduler look at once; stored when it is not waiting.
  void wake();
  // The check of one caller (see the file comment); `emit` receives the notice after a success.
  AppUpdateCheckResult run_check(AppUpdateCheckSource source, const AppUpdateNoticeSink& emit);
  // Starts the background loop: a first look after three seconds, then every 30 s or on a wake.
  void start_scheduler(AppUpdateNoticeSink emit);
  // Ends the background loop, after the check under way if there is one, and lets its sink and
  // the header source go. Both hold the application, which holds this state: without a stop at
  // exit neither would ever go, and the loop would go on checking while the process ends.
  void stop_scheduler();

  // How long one whole check (its headers and the service's answer) may take before it is given up
  // as "update_check_timeout".
  std::chrono::milliseconds check_timeout = core::updates::kCheckTimeout;

 private:
  // The headers and the service's answer, given up after `check_timeout`. Called under the check
  // lock.
  AppUpdateCheckResult check_within_time_limit();
  // Waits under `lock` (on `mutex_`) until `done` holds or `period` of the clock has passed;
  // answers whether `done` held.
  bool wait_on_clock(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds period,
                     const std::function<bool()>& done);

  platform::host::Clock clock_;

  AppUpdateChecker checker_;
  AppUpdateHeaders headers_;
  mutable std::mutex mutex_;
  std::condition_variable wake_signal_;
  bool woken_ = false;
  bool stopping_ = false;
  core::updates::UpdateSchedule schedule_;
  std::shared_ptr<desktop::updater::Update> last_update_;
  std::optional<AppUpdateCheckResult> last_outcome_;
  std::uint64_t completed_request_id_ = 0;
  // The id of the network check under way, 0 when none is.
  std::uint64_t running_request_id_ = 0;
  std::mutex check_lock_;
  // The thread of the last network check, which goes on after a time-out until the updater's own
  // request limit ends it; joined under the check lock before the next check asks, so two
  // requests never overlap.
  platform::host::NamedThread check_worker_;
  // The background loop's sink; it may hold the application, so the stop lets it go.
  AppUpdateNoticeSink emit_;
  std::thread scheduler_;
};

// The headers that describe this installation; `interface_locale` and `config_folder` (where
// "installation.json" lies) come from the caller.
std::map<std::string, std::string> app_update_check_headers(const std::string& interface_locale,
                                                            const std::filesystem::path& config_folder);

inline constexpr dispatch::Command<dispatch::NoArguments, AppUpdateNotice> kGetAppUpdateNotice{
    {"get_app_update_notice", "app_updates", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, ProjectLinks> kGetProjectLinks{
    {"get_project_links", "app_updates", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<AcquireAppUpdateArguments, AppUpdateAcquisition> kAcquireAppUpdate{
    {"acquire_app_update", "app_updates", dispatch::CommandMode::PooledTask, dispatch::Rejection::Text}};

// Creates the state from the application's updater settings, manages it (the commands then use
// it) and starts its scheduler.
void start_app_update_scheduler(const desktop::host::AppHandle& app);
// Ends the scheduler the start above began, if any (at the application's exit).
void stop_app_update_scheduler(const desktop::host::AppHandle& app);

// Without a managed state the commands use `state`, or a fresh state without a service.
// A fresh state runs on `clock`, the program's.
void register_app_update_commands(dispatch::CommandRegistry& registry, const platform::host::Clock& clock,
                                  std::shared_ptr<AppUpdateState> state = {});

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::AppUpdateNotice> {
  using T = app::commands::AppUpdateNotice;
  static constexpr std::string_view name = "AppUpdateNotice";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("revision", &T::revision),
      field("version", &T::version, required),
      field("checked", &T::checked));
};

template <>
struct Record<app::commands::ProjectLinks> {
  using T = app::commands::ProjectLinks;
  static constexpr std::string_view name = "ProjectLinks";
  static constexpr auto fields = field_list(
      field("website", &T::website, required),
      field("sourceRepository", &T::source_repository, required),
      field("issueTracker", &T::issue_tracker, required),
      field("license", &T::license, required),
      field("updateService", &T::update_service, required));
};

template <>
struct Record<app::commands::AcquireAppUpdateArguments> {
  using T = app::commands::AcquireAppUpdateArguments;
  static constexpr std::string_view name = "AcquireAppUpdateArguments";
  static constexpr auto fields = field_list(field("refresh", &T::refresh));
};

template <>
struct Record<app::commands::AppUpdateMetadata> {
  using T = app::commands::AppUpdateMetadata;
  static constexpr std::string_view name = "AppUpdateMetadata";
  static constexpr auto fields = field_list(
      field("rid", &T::rid),
      field("currentVersion", &T::current_version),
      field("version", &T::version),
      field("date", &T::date, required),
      field("body", &T::body, required),
      field("rawJson", &T::raw_json));
};

template <>
struct Record<app::commands::AppUpdateAcquisition> {
  using T = app::commands::AppUpdateAcquisition;
  static constexpr std::string_view name = "AppUpdateAcquisition";
  static constexpr auto fields =
      field_list(field("schemaVersion", &T::schema_version), field("update", &T::update, required));
};

}  // namespace quillmere::base::json
