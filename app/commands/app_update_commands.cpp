#include "app/commands/app_update_commands.h"

#include <algorithm>
#include <cstdlib>
#include <future>

#include "app/events/desktop_events.h"
#include "app/labels/native_labels.h"
#include "base/log/log.h"
#include "core/shared/log/bounded_text.h"
#include "platform/host/file_system.h"

namespace quillmere::app::commands {
namespace {

namespace log = base::log;
namespace updates = core::updates;

constexpr std::string_view kCommandLogTarget = "quillmere_lib::commands::app_updates";

std::string_view source_name(AppUpdateCheckSource source) {
  switch (source) {
    case AppUpdateCheckSource::Background:
      return "Background";
    case AppUpdateCheckSource::Manual:
      return "Manual";
    case AppUpdateCheckSource::Cached:
      return "Cached";
  }
  return "Background";
}

AppUpdateNotice page_notice(const updates::UpdateNotice& notice) {
  return {notice.schema_version, notice.revision, notice.version, notice.checked};
}

std::int64_t whole_seconds_until(updates::WallTime at, updates::WallTime now) {
  return at > now ? std::chrono::duration_cast<std::chrono::seconds>(at - now).count() : 0;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = platform::host::read_file_bounded(path, 65'536);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// "de_CH.UTF-8@euro" as the environment names it becomes "de-CH".
std::optional<std::string> system_locale_from_environment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string tag(value);
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag == "C" || tag == "POSIX") return std::nullopt;
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return updates::validate_system_locale_tag(tag);
  }
  return std::nullopt;
}

#ifndef QUILLMERE_PROJECT_LINKS
#define QUILLMERE_PROJECT_LINKS ""
#endif

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';'; }

}  // namespace

std::optional<std::string> https_origin_of(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (address.size() > 2048 || !address.starts_with(kScheme)) return std::nullopt;
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const auto rest = address.substr(kScheme.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos || authority.starts_with(':')) {
    return std::nullopt;
  }
  std::string origin(kScheme);
  for (char c : authority) origin += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (origin.ends_with(":443")) origin.resize(origin.size() - 4);
  return origin;
}

ProjectLinks parse_project_links(std::string_view setting) {
  ProjectLinks links;
  while (!setting.empty()) {
    while (!setting.empty() && is_blank(setting.front())) setting.remove_prefix(1);
    std::size_t end = 0;
    while (end < setting.size() && !is_blank(setting[end])) ++end;
    const auto pair = setting.substr(0, end);
    setting.remove_prefix(end);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const auto name = pair.substr(0, equals);
    const auto address = pair.substr(equals + 1);
    if (!https_origin_of(address)) continue;
    std::optional<std::string>* slot = name == "website"  ? &links.website
                                       : name == "source" ? &links.source_repository
                                       : name == "issues" ? &links.issue_tracker
                                       : name == "license" ? &links.license
                                                           : nullptr;
    if (slot != nullptr) *slot = std::string(address);
  }
  return links;
}

AppUpdateState::AppUpdateState(platform::host::Clock clock, AppUpdateChecker checker, AppUpdateHeaders headers)
    : clock_(std::move(clock)), checker_(std::move(checker)), headers_(std::move(headers)) {
  schedule_.next_check_at = clock_.wall_now() + updates::kInitialCheckDelay;
}

bool AppUpdateState::wait_on_clock(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds period,
                                   const std::function<bool()>& done) {
  // A notification ends the slice at once; the slice only bounds how late the clock is read again.
  return platform::host::wait_in_slices(clock_.steady(), clock_.now() + period, done,
                                        [&](std::chrono::nanoseconds slice) { wake_signal_.wait_for(lock, slice); });
}

AppUpdateState::~AppUpdateState() { stop_scheduler(); }

void AppUpdateState::stop_scheduler() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  wake_signal_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  // Only the members held the sink and the header source for good (the loop takes copies while
  // it runs), so the application they hold is let go here, on the stopping thread, once the loop
  // is over. Checks read the header source under the check lock.
  std::scoped_lock lock(check_lock_, mutex_);
  if (check_worker_.joinable()) check_worker_.join();
  emit_ = {};
  headers_ = {};
}

AppUpdateNotice AppUpdateState::notice() const {
  std::scoped_lock lock(mutex_);
  return page_notice(schedule_.notice);
}

void AppUpdateState::wake() {
  {
    std::scoped_lock lock(mutex_);
    woken_ = true;
  }
  wake_signal_.notify_all();
}

void AppUpdateState::start_scheduler(AppUpdateNoticeSink emit) {
  log::info(updates::kUpdateLogTarget, "app_update_scheduler_started",
            {{"initial_delay_secs", updates::kInitialCheckDelay.count()},
             {"interval_secs", updates::kCheckInterval.count()}});
  {
    std::scoped_lock lock(mutex_);
    emit_ = std::move(emit);
  }
  scheduler_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    if (wait_on_clock(lock, updates::kInitialCheckDelay, [&] { return stopping_; })) return;
    woken_ = true;
    while (true) {
      (void)wait_on_clock(lock, updates::kSchedulerWakePeriod, [&] { return stopping_ || woken_; });
      if (stopping_) return;
      woken_ = false;
      const AppUpdateNoticeSink emit = emit_;
      lock.unlock();
      (void)run_check(AppUpdateCheckSource::Background, emit);
      lock.lock();
    }
  });
}

AppUpdateCheckResult AppUpdateState::run_check(AppUpdateCheckSource source, const AppUpdateNoticeSink& emit) {
  std::unique_lock guard(mutex_);
  if (source == AppUpdateCheckSource::Cached && schedule_.notice.checked) return last_update_;
  const std::uint64_t seen = completed_request_id_;
  // Said before the wait, so whoever watches the log knows this caller already holds the id it
  // compares afterwards and will take the running check's result.
  if (running_request_id_ != 0) {
    log::debug(updates::kUpdateLogTarget, "app_update_check_waiting",
               {{"source", source_name(source)}, {"request_id", running_request_id_}});
  }
  guard.unlock();

  std::scoped_lock check(check_lock_);
  guard.lock();
  if (completed_request_id_ != seen && last_outcome_) {
    log::info(updates::kUpdateLogTarget, "app_update_check_shared",
              {{"source", source_name(source)}, {"request_id", completed_request_id_}});
    return *last_outcome_;
  }
  if (source == AppUpdateCheckSource::Background && !updates::update_check_due(schedule_, clock_.wall_now())) {
    return last_update_;
  }
  const std::uint64_t request_id = seen + 1;
  running_request_id_ = request_id;
  guard.unlock();

  const auto started = clock_.now();
  log::info(updates::kUpdateLogTarget, "app_update_check_started",
            {{"source", source_name(source)}, {"request_id", request_id}});
  AppUpdateCheckResult result = check_within_time_limit();
  if (!result) result.error().diagnostic = core::shared::log::bounded_error_text(result.error().diagnostic);

  guard.lock();
  const auto now = clock_.wall_now();
  updates::UpdateCheckOutcome outcome = std::unexpected(core::shared::error::make_core_error(
      core::shared::error::CoreErrorCode::OperationFailed, result ? std::string() : result.error().diagnostic));
  if (result) outcome = *result ? std::optional<std::string>((*result)->version) : std::nullopt;
  const bool changed = updates::record_app_update_check_outcome(schedule_, now, outcome);
  completed_request_id_ = request_id;
  running_request_id_ = 0;
  last_outcome_ = result;
  if (result) last_update_ = *result;
  const auto next = whole_seconds_until(schedule_.next_check_at, now);
  const auto elapsed = clock_.elapsed_ms(started);
  if (result) {
    log::info(updates::kUpdateLogTarget, "app_update_check_completed",
              {{"source", source_name(source)},
               {"request_id", request_id},
               {"available", *result != nullptr},
               {"version", *result ? (*result)->version : std::string("none")},
               {"changed", changed},
               {"next_check_secs", next},
               {"elapsed_ms", elapsed}});
  } else {
    log::warn(updates::kUpdateLogTarget, "app_update_check_failed",
              {{"source", source_name(source)},
               {"request_id", request_id},
               {"error", result.error().diagnostic},
               {"retained_notice", last_update_ != nullptr},
               {"failures", schedule_.failures},
               {"retry_secs", next},
               {"elapsed_ms", elapsed}});
  }
  const auto notice = page_notice(schedule_.notice);
  guard.unlock();
  // Sent once both locks are released (the check lock goes with this scope).
  if (result && emit) emit(notice);
  return result;
}

AppUpdateCheckResult AppUpdateState::check_within_time_limit() {
  if (!checker_) return std::unexpected(desktop::updater::update_failure("no update service is configured"));
  if (check_worker_.joinable()) check_worker_.join();
  auto answer = std::make_shared<std::promise<AppUpdateCheckResult>>();
  auto answered = answer->get_future();
  auto started = platform::host::NamedThread::start("update-check", [checker = checker_, headers = headers_, answer] {
    try {
      answer->set_value(checker(headers ? headers() : std::map<std::string, std::string>{}));
    } catch (const std::exception& error) {
      answer->set_value(std::unexpected(desktop::updater::update_failure(error.what())));
    } catch (...) {
      answer->set_value(std::unexpected(desktop::updater::update_failure("the update check ended abnormally")));
    }
  });
  if (!started) return std::unexpected(desktop::updater::update_failure(started.error().display_text()));
  check_worker_ = std::move(*started);
  const bool in_time = platform::host::wait_in_slices(
      clock_.steady(), clock_.now() + check_timeout,
      [&] { return answered.wait_for(std::chrono::seconds::zero()) == std::future_status::ready; },
      [&](std::chrono::nanoseconds slice) { answered.wait_for(slice); });
  if (!in_time) return std::unexpected(desktop::updater::update_failure("update_check_timeout"));
  check_worker_.join();
  return answered.get();
}

std::map<std::string, std::string> app_update_check_headers(const std::string& interface_locale,
                                                            const std::filesystem::path& config_folder) {
  std::map<std::string, std::string> headers{{"Accept-Language", interface_locale},
                                             {"x-quillmere-locale", interface_locale},
                                             {"x-quillmere-distribution", "portable"}};
  headers["x-quillmere-os-version"] = updates::os_version_text();
  if (auto locale = system_locale_from_environment()) headers["x-quillmere-system-locale"] = *locale;
  if (auto machine = read_text("/proc/sys/kernel/arch")) {
    while (!machine->empty() && machine->back() == '\n') machine->pop_back();
    if (auto arch = updates::native_architecture_of(*machine)) headers["x-quillmere-native-arch"] = *arch;
  }
  if (auto document = read_text(config_folder / "installation.json")) {
    auto json = nlohmann::json::parse(*document, nullptr, false);
    if (json.is_object() && json.contains("identity")) {
      if (auto id = updates::install_id_of(json["identity"])) headers["x-quillmere-install-id"] = *id;
    }
  }
  return headers;
}

void start_app_update_scheduler(const desktop::host::AppHandle& app) {
  const platform::host::Clock& clock = app.runtime().clock();
  std::shared_ptr<desktop::updater::Updater> updater;
  if (auto settings = desktop::updater::updater_settings(app.context())) {
    desktop::updater::UpdateTarget target;
    target.current_version = app.context().package_information.version_text;
    auto http = desktop::updater::curl_http_get(clock, false, settings->ca_file);
    updater =
        std::make_shared<desktop::updater::Updater>(clock, std::move(*settings), std::move(target), std::move(http));
  }
  AppUpdateChecker checker;
  if (updater) {
    checker = [updater](const std::map<std::string, std::string>& headers) {
      return updater->check(std::chrono::duration_cast<std::chrono::milliseconds>(updates::kUpdaterRequestTimeout),
                            headers);
    };
  }
  const desktop::host::AppHandle handle = app;
  auto state = std::make_shared<AppUpdateState>(clock, std::move(checker), [handle] {
    return app_update_check_headers(labels::load_native_labels(handle).language, handle.paths().config);
  });
  desktop::host::AppHandle managing = app;
  managing.manage(state);
  state->start_scheduler([handle](const AppUpdateNotice& notice) {
    events::emit_desktop_event(handle, events::kAppUpdateNotice, notice);
  });
}

void stop_app_update_scheduler(const desktop::host::AppHandle& app) {
  if (auto state = app.state<AppUpdateState>()) (*state)->stop_scheduler();
}

void register_app_update_commands(dispatch::CommandRegistry& registry, const platform::host::Clock& clock,
                                  std::shared_ptr<AppUpdateState> fallback) {
  if (!fallback) fallback = std::make_shared<AppUpdateState>(clock);
  auto state_of = [fallback](const dispatch::CommandCall& call) {
    auto managed = call.app().state<AppUpdateState>();
    return managed ? *managed : fallback;
  };
  registry.add(kGetAppUpdateNotice, [state_of](dispatch::CommandCall& call, dispatch::NoArguments) {
    auto state = state_of(call);
    state->wake();
    return state->notice();
  });
  registry.add(kGetProjectLinks, [](dispatch::CommandCall& call, dispatch::NoArguments) {
    auto links = parse_project_links(QUILLMERE_PROJECT_LINKS);
    if (auto settings = desktop::updater::updater_settings(call.app().context()); settings && !settings->endpoints.empty()) {
      links.update_service = https_origin_of(settings->endpoints.front());
    }
    return links;
  });
  registry.add(
      kAcquireAppUpdate,
      [state_of](dispatch::CommandCall& call,
                 AcquireAppUpdateArguments args) -> dispatch::Outcome<AppUpdateAcquisition> {
        auto state = state_of(call);
        auto webview = call.invoke_call().webview();
        if (!webview || webview->label() != "main") {
          return dispatch::refused_text("update_actions_require_main_window");
        }
        const auto source = args.refresh ? AppUpdateCheckSource::Manual : AppUpdateCheckSource::Cached;
        const auto app = call.app();
        auto result = state->run_check(source, [app](const AppUpdateNotice& notice) {
          events::emit_desktop_event(app, events::kAppUpdateNotice, notice);
        });
        if (!result) return dispatch::refused_text(result.error().diagnostic);
        AppUpdateAcquisition acquisition;
        if (*result) {
          const auto& update = **result;
          AppUpdateMetadata metadata{0,
                                     update.current_version,
                                     update.version,
                                     std::nullopt,
                                     update.notes,
                                     nlohmann::json::parse(update.raw_json, nullptr, false)};
          if (metadata.raw_json.is_object() && metadata.raw_json.contains("pub_date") &&
              metadata.raw_json["pub_date"].is_string()) {
            metadata.date = metadata.raw_json["pub_date"].get<std::string>();
          }
          metadata.rid = webview->resources().add(*result);
          acquisition.update = std::move(metadata);
        }
        log::info(kCommandLogTarget, "app_update_resource_acquired",
                  {{"source", source_name(source)}, {"version", *result ? (*result)->version : std::string("none")}});
        return acquisition;
      });
}

}  // namespace quillmere::app::commands
