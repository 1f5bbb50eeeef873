#include "platform/application_icon/application_icon_decoding.h"

#include <unordered_map>
#include <utility>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "platform/application_icon/application_icon_cache.h"
#include "platform/application_icon/icon_source_resolution.h"
#include "platform/error/bounded_text.h"
#include "platform/file_icon/png_data_url.h"
#include "platform/host/file_icons.h"

namespace quillmere::platform::application_icon {
namespace {

namespace log = base::log;

struct PendingApplicationIcon {
  std::string source;
  std::filesystem::path icon_file;
  std::string key;
  std::optional<std::string> background;
};

std::string decoder_source_text(const std::filesystem::path& icon_file) {
  return base::text::lossy_utf8(icon_file.native());
}

}  // namespace

ApplicationIconData application_icon_data_url(std::string_view source, std::string_view png) {
  return {std::string(source), file_icon::png_data_url(png)};
}

std::optional<ApplicationIconDecoder> installed_application_icon_decoder(const host::Clock& clock) {
  return file_icon::installed_icon_decoder(clock);
}

ApplicationIconBatch decode_application_icons(const windows::api::WindowsApi& windows,
                                              const std::vector<std::string>& sources,
                                              const std::optional<std::filesystem::path>& cache_folder,
                                              const std::optional<ApplicationIconDecoder>& decoder,
                                              const host::Clock& clock) {
  const auto cache = open_application_icon_cache(cache_folder, clock);
  ApplicationIconBatch batch;
  std::vector<PendingApplicationIcon> pending;
  for (const auto& source : sources) {
    const auto file = application_icon_source_file(windows, source);
    if (!file) continue;
    auto resolved = resolve_application_icon_file(*file);
    if (!resolved) continue;
    auto lookup = lookup_application_icon_cache(cache, resolved->icon_file, resolved->background.value_or(""));
    if (!lookup) continue;
    if (lookup->png) {
      batch.icons.push_back(application_icon_data_url(source, *lookup->png));
      ++batch.cache_hits;
      continue;
    }
    pending.push_back(
        {source, std::move(resolved->icon_file), std::move(lookup->key), std::move(resolved->background)});
  }
  if (pending.empty() || !decoder) return batch;
  std::vector<IconDecodeRequest> request;
  request.reserve(pending.size());
  for (const auto& entry : pending) request.push_back({decoder_source_text(entry.icon_file), entry.background});
  const auto decoded = file_icon::run_icon_decoder(*decoder, request, is_acceptable_application_icon_png)
                           .value_or(std::unordered_map<std::string, std::string>{});
  for (const auto& entry : pending) {
    const auto found = decoded.find(decoder_source_text(entry.icon_file));
    if (found == decoded.end()) continue;
    store_application_icon_cache(cache, entry.key, found->second);
    batch.icons.push_back(application_icon_data_url(entry.source, found->second));
    ++batch.decoded;
  }
  return batch;
}

}  // namespace quillmere::platform::application_icon
