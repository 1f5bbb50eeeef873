#include "app/commands/application_icon_commands.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "app/commands/call_helpers.h"
#include "base/log/log.h"
#include "desktop/host/app.h"

namespace quillmere::app::commands {
namespace {

namespace log = base::log;
namespace application_icon = platform::application_icon;
constexpr std::string_view kApplicationIconsLogTarget = "quillmere_lib::commands::applications";

std::optional<std::filesystem::path> application_icon_cache_folder(const desktop::host::AppHandle& app) {
  const auto& cache = app.paths().cache;
  if (cache.empty() || !cache.is_absolute()) {
    log::warn(kApplicationIconsLogTarget, "application_icon_cache_path_unavailable",
              {{"error", "the application cache folder is unknown"}});
    return std::nullopt;
  }
  return cache / "application-icons";
}

}  // namespace

void ApplicationIconSources::admit(std::string_view path) {
  if (path.empty()) return;
  std::lock_guard lock(mutex_);
  if (!known_.emplace(path).second) return;
  order_.emplace_back(path);
  while (order_.size() > kCapacity) {
    known_.erase(order_.front());
    order_.pop_front();
  }
}

void ApplicationIconSources::replace_catalog(std::vector<std::string> paths) {
  std::unordered_set<std::string> catalog(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  std::lock_guard lock(mutex_);
  catalog_ = std::move(catalog);
}

bool ApplicationIconSources::admits(std::string_view path) const {
  std::lock_guard lock(mutex_);
  const std::string key(path);
  return known_.contains(key) || catalog_.contains(key);
}

ApplicationIconDecode installed_application_icon_decode(const platform::windows::api::WindowsApi& windows,
                                                        const platform::host::Clock& clock) {
  return [windows, clock](const std::vector<std::string>& sources, const std::optional<std::filesystem::path>& folder) {
    return application_icon::decode_application_icons(windows, sources, folder,
                                                      application_icon::installed_application_icon_decoder(clock), clock);
  };
}

void register_application_icon_commands(dispatch::CommandRegistry& registry, ApplicationIconCommandServices services) {
  registry.add(
      kGetApplicationIcons,
      [services = std::move(services)](dispatch::CommandCall& call, GetApplicationIconsArguments args)
          -> dispatch::Outcome<dispatch::Written<std::vector<application_icon::ApplicationIconData>>> {
        if (args.paths.size() > kApplicationIconRequestLimit) args.paths.resize(kApplicationIconRequestLimit);
        const auto requested = args.paths.size();
        std::vector<std::string> admitted;
        for (auto& path : args.paths) {
          if (services.sources.admits(path)) admitted.push_back(std::move(path));
        }
        const auto folder = application_icon_cache_folder(call.app());
        const platform::host::Clock& clock = call.app().runtime().clock();
        const auto started = clock.now();
        auto batch = admitted.empty() ? application_icon::ApplicationIconBatch{} : services.decode(admitted, folder);
        const auto elapsed = clock.elapsed_ms(started);
        // Paths the shown catalog does not name are left out; said on a line of its own.
        if (admitted.size() < requested) {
          log::info(kApplicationIconsLogTarget, "application_icons_refused",
                    {{"refused", static_cast<std::uint64_t>(requested - admitted.size())}});
        }
        log::info(kApplicationIconsLogTarget, "application_icons_loaded",
                  {{"requested", static_cast<std::uint64_t>(requested)},
                   {"resolved", static_cast<std::uint64_t>(batch.icons.size())},
                   {"cache_hits", batch.cache_hits},
                   {"decoded", batch.decoded},
                   {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
        return written_lossily(batch.icons);
      });
}

}  // namespace quillmere::app::commands
