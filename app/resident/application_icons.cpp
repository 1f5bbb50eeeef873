#include "app/resident/application_icons.h"

#include <chrono>

#include "app/commands/file_icon_commands.h"
#include "base/log/log.h"

namespace quillmere::app::resident {

void warm_resident_application_icons(const desktop::host::AppHandle& app,
                                     const std::vector<ResidentIconSource>& applications,
                                     const platform::file_icon::FileIconSources& sources,
                                     const platform::host::Clock& clock) {
  namespace file_icon = platform::file_icon;
  const auto started = clock.now();
  std::vector<file_icon::FileIconRequest> requests;
  for (const auto& application : applications) {
    if (!application.icon_path) continue;
    requests.push_back(application.is_bundle
                           ? file_icon::FileIconRequest{*application.icon_path, file_icon::FileIconItemKind::directory,
                                                        file_icon::FileIconMode::path}
                           : file_icon::FileIconRequest{*application.icon_path, file_icon::FileIconItemKind::file,
                                                        file_icon::FileIconMode::automatic});
  }
  const auto resolution =
      file_icon::resolve_file_icons(requests, commands::file_icon_cache_folder(app, false), sources, clock);
  base::log::info("quillmere_lib::resident::application_icons", "resident_icons_warmed",
                  {{"requested", requests.size()},
                   {"assets", resolution.assets.size()},
                   {"cache_hits", resolution.cache_hits},
                   {"system_lookups", resolution.system_lookups},
                   {"elapsed_ms", clock.elapsed_ms(started)}});
}

}  // namespace quillmere::app::resident
