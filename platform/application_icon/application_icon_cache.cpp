#include "platform/application_icon/application_icon_cache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/log/log.h"
#include "blake3.h"
#include "platform/error/bounded_text.h"
#include "platform/file_icon/file_icon_cache.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_system.h"

namespace quillmere::platform::application_icon {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
constexpr std::string_view kAppIconCacheLogTarget = "quillmere_lib::services::application_icon::cache";
constexpr std::string_view kAppIconCacheLabel = "quillmere-application-icon-v5";
constexpr std::string_view kAppIconCacheMarker = ".maintenance-v1";

std::string app_icon_error_text(const std::error_code& error) { return error::bounded_message_text(error.message()); }

void maintain_application_icon_cache(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (!error) {
    auto kept = file_icon::collect_kept_cache_entries(
        std::move(listing), [](const fs::directory_entry& entry) -> std::optional<file_icon::KeptCacheEntry> {
          if (entry.path().extension() != ".png") return std::nullopt;
          std::error_code time_error;
          const auto modified = entry.last_write_time(time_error);
          if (time_error) return std::nullopt;
          return file_icon::KeptCacheEntry{modified, entry.path()};
        });
    if (kept.size() > kApplicationIconCacheMaxFiles) {
      std::ranges::stable_sort(kept, {}, &file_icon::KeptCacheEntry::modified);
      for (std::size_t i = 0; i < kept.size() - kApplicationIconCacheMaxFiles; ++i) {
        std::error_code remove_error;
        if (!fs::remove(kept[i].path, remove_error) && !remove_error) {
          remove_error = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        if (remove_error) {
          log::debug(kAppIconCacheLogTarget, "application_icon_cache_prune_failed",
                     {{"error", app_icon_error_text(remove_error)}});
        }
      }
    }
  }
  if (auto marked = host::write_document_durably(folder / kAppIconCacheMarker, ""); !marked) {
    log::debug(kAppIconCacheLogTarget, "application_icon_cache_maintenance_marker_write_failed",
               {{"error", error::bounded_message_text(marked.error().cause.message)}});
  }
}

}  // namespace

bool is_acceptable_application_icon_png(std::string_view bytes) {
  return bytes.size() >= 8 && bytes.size() <= kApplicationIconMaxPngBytes &&
         bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}

ApplicationIconCache open_application_icon_cache(const std::optional<fs::path>& folder, const host::Clock& clock) {
  if (!folder) return {std::nullopt, clock};
  if (auto opened = host::open_private_cache_folder(*folder); !opened) {
    log::warn(kAppIconCacheLogTarget, "application_icon_cache_unavailable",
              {{"error", error::bounded_message_text(opened.error().message)}});
    return {std::nullopt, clock};
  }
  std::error_code error;
  const auto marked = fs::last_write_time(*folder / kAppIconCacheMarker, error);
  const auto now = file_icon::file_time_now(clock);
  if (error || marked > now || now - marked >= std::chrono::seconds(60)) maintain_application_icon_cache(*folder);
  return {*folder, clock};
}

std::optional<ApplicationIconCacheLookup> lookup_application_icon_cache(const ApplicationIconCache& cache,
                                                                        const fs::path& icon_file,
                                                                        std::string_view background) {
  auto status = host::status(icon_file);
  if (!status || status->modified_ns < 0) return std::nullopt;
  std::string input(kAppIconCacheLabel);
  input += icon_file.native();
  const auto append_le = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) input.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  append_le(status->size, 8);
  append_le(static_cast<std::uint64_t>(status->modified_ns / 1'000'000'000), 8);
  append_le(static_cast<std::uint64_t>(status->modified_ns % 1'000'000'000), 4);
  input += background;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kHex[] = "0123456789abcdef";
  ApplicationIconCacheLookup lookup;
  for (const auto byte : digest) {
    lookup.key.push_back(kHex[byte >> 4]);
    lookup.key.push_back(kHex[byte & 0xF]);
  }
  if (!cache.folder) return lookup;
  auto bytes = file_icon::read_cache_entry(*cache.folder / (lookup.key + ".png"), kApplicationIconMaxPngBytes);
  if (bytes && is_acceptable_application_icon_png(*bytes)) lookup.png = std::move(*bytes);
  return lookup;
}

void store_application_icon_cache(const ApplicationIconCache& cache, std::string_view key, std::string_view png) {
  if (!cache.folder || !is_acceptable_application_icon_png(png)) return;
  if (auto stored = file_icon::store_cache_entry(*cache.folder, key, png); !stored) {
    log::debug(kAppIconCacheLogTarget, "application_icon_cache_write_failed", {{"error", stored.error()}});
  }
}

}  // namespace quillmere::platform::application_icon
