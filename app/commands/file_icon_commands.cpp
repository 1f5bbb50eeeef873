#include "app/commands/file_icon_commands.h"

#include <chrono>
#include <utility>

#include "app/commands/call_helpers.h"
#include "base/log/log.h"
#include "platform/file_icon/png_data_url.h"

namespace quillmere::app::commands {
namespace {

namespace log = base::log;
namespace file_icon = platform::file_icon;
constexpr std::string_view kFileIconsLogTarget = "quillmere_lib::commands::file_icons";

}  // namespace

std::optional<std::filesystem::path> file_icon_cache_folder(const desktop::host::AppHandle& app, bool log_failure) {
  const auto& cache = app.paths().cache;
  if (cache.empty() || !cache.is_absolute()) {
    if (log_failure) {
      log::warn(kFileIconsLogTarget, "file_icon_cache_path_unavailable",
                {{"error", "the application cache folder is unknown"}});
    }
    return std::nullopt;
  }
  return cache / "file-icons";
}

FileIconBatchAnswer file_icon_batch_answer(file_icon::FileIconResolution resolution) {
  FileIconBatchAnswer answer;
  answer.assignments = std::move(resolution.assignments);
  answer.assets.reserve(resolution.assets.size());
  for (const auto& asset : resolution.assets) {
    answer.assets.push_back({asset.icon_key, file_icon::png_data_url(asset.png)});
  }
  return answer;
}

void register_file_icon_commands(dispatch::CommandRegistry& registry, file_icon::FileIconSources sources) {
  registry.add(
      kGetFileIcons,
      [sources = std::move(sources)](dispatch::CommandCall& call, GetFileIconsArguments args)
          -> dispatch::Outcome<dispatch::Written<FileIconBatchAnswer>> {
        const auto requested = std::min(args.requests.size(), file_icon::kFileIconBatchLimit);
        const auto folder = file_icon_cache_folder(call.app(), true);
        const platform::host::Clock& clock = call.app().runtime().clock();
        const auto started = clock.now();
        auto resolution = file_icon::resolve_file_icons(args.requests, folder, sources, clock);
        const auto elapsed = clock.elapsed_ms(started);
        log::info(kFileIconsLogTarget, "file_icons_loaded",
                  {{"requested", requested},
                   {"identities", resolution.identities},
                   {"assignments", resolution.assignments.size()},
                   {"assets", resolution.assets.size()},
                   {"cache_hits", resolution.cache_hits},
                   {"system_lookups", resolution.system_lookups},
                   {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
        return written_lossily(file_icon_batch_answer(std::move(resolution)));
      });
}

}  // namespace quillmere::app::commands
