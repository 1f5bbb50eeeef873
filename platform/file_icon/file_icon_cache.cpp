#include "platform/file_icon/file_icon_cache.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/log/log.h"
#include "blake3.h"
#include "platform/error/bounded_text.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_content.h"
#include "platform/host/file_system.h"

namespace quillmere::platform::file_icon {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
constexpr std::string_view kFileIconCacheLogTarget = "quillmere_platform::file_icon::cache";
constexpr std::string_view kFileIconCacheLabel = "quillmere-native-file-icon-v1";

void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Size and time of an item, as the key bytes of path identities and handler signatures carry them.
void append_size_and_time(std::string& out, std::uint64_t size, std::int64_t modified_ns) {
  append_le(out, size, 8);
  if (modified_ns < 0) return;
  append_le(out, static_cast<std::uint64_t>(modified_ns / 1'000'000'000), 8);
  append_le(out, static_cast<std::uint64_t>(modified_ns % 1'000'000'000), 4);
}

std::string error_text(const std::error_code& error) { return error::bounded_message_text(error.message()); }

// Too old, dated ahead of the clock, or too big: the same rule for maintenance and lookups.
bool file_icon_entry_unfit(fs::file_time_type now, fs::file_time_type modified, std::uint64_t size) {
  if (modified > now) return true;
  if (now - modified > kFileIconCacheMaxAge) return true;
  return size > kMaxFileIconPngBytes;
}

bool is_icon_file_name(const fs::path& path) { return path.extension() == ".png"; }

void maintain_file_icon_cache(const fs::path& folder, fs::file_time_type now) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  std::vector<KeptCacheEntry> kept;
  if (!error) {
    kept = collect_kept_cache_entries(std::move(listing),
                                      [now](const fs::directory_entry& entry) -> std::optional<KeptCacheEntry> {
                                        if (!is_icon_file_name(entry.path())) return std::nullopt;
                                        std::error_code status_error;
                                        const auto modified = fs::last_write_time(entry.path(), status_error);
                                        if (status_error) return std::nullopt;
                                        const auto size = fs::file_size(entry.path(), status_error);
                                        if (status_error) return std::nullopt;
                                        if (file_icon_entry_unfit(now, modified, size)) {
                                          std::error_code ignored;
                                          fs::remove(entry.path(), ignored);
                                          return std::nullopt;
                                        }
                                        return KeptCacheEntry{modified, entry.path()};
                                      });
  }
  if (kept.size() > kFileIconCacheMaxFiles) {
    std::ranges::stable_sort(kept, {}, &KeptCacheEntry::modified);
    for (std::size_t i = 0; i < kept.size() - kFileIconCacheMaxFiles; ++i) {
      std::error_code remove_error;
      fs::remove(kept[i].path, remove_error);
      if (remove_error)
        log::debug(kFileIconCacheLogTarget, "file_icon_cache_prune_failed", {{"error", error_text(remove_error)}});
    }
  }
  if (auto marked = host::write_document_durably(folder / kFileIconCacheMarker, ""); !marked) {
    log::debug(kFileIconCacheLogTarget, "file_icon_cache_maintenance_marker_write_failed",
               {{"error", error::bounded_message_text(marked.error().cause.message)}});
  }
}

bool maintenance_due(const fs::path& folder, fs::file_time_type now) {
  std::error_code error;
  const auto marked = fs::last_write_time(folder / kFileIconCacheMarker, error);
  if (error) return true;
  return marked > now || now - marked >= kFileIconCacheMaintenanceInterval;
}

}  // namespace

fs::file_time_type file_time_now(const host::Clock& clock) {
  return host::as_file_time(clock.wall_now());
}

std::vector<KeptCacheEntry> collect_kept_cache_entries(
    fs::directory_iterator listing,
    const std::function<std::optional<KeptCacheEntry>(const fs::directory_entry&)>& rule) {
  std::vector<KeptCacheEntry> kept;
  const fs::directory_iterator end;
  std::error_code error;
  for (; listing != end; listing.increment(error)) {
    if (error) break;
    if (auto entry = rule(*listing)) kept.push_back(std::move(*entry));
  }
  return kept;
}

std::string file_icon_cache_key(const FileIconIdentity& identity, std::string_view association_signature) {
  std::string input(kFileIconCacheLabel);
  input += identity.key;
  input += association_signature;
  if (identity.source == FileIconSource::path) {
    if (auto status = host::status(identity.path)) append_size_and_time(input, status->size, status->modified_ns);
  }
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (const auto byte : digest) {
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 0xF]);
  }
  return key;
}

std::optional<FileIconCache> open_file_icon_cache(const std::optional<fs::path>& folder, const host::Clock& clock) {
  if (!folder) return std::nullopt;
  // Icons show what the user has and opens: the folder and its files are the user's alone.
  if (auto opened = host::open_private_cache_folder(*folder); !opened) {
    log::warn(kFileIconCacheLogTarget, "file_icon_cache_unavailable",
              {{"error", error::bounded_message_text(opened.error().message)}});
    return std::nullopt;
  }
  if (const auto now = file_time_now(clock); maintenance_due(*folder, now)) maintain_file_icon_cache(*folder, now);
  return FileIconCache{*folder, clock};
}

FileIconCacheLookup lookup_file_icon_cache(const std::optional<FileIconCache>& cache, const FileIconIdentity& identity,
                                           std::string_view association_signature) {
  FileIconCacheLookup lookup{file_icon_cache_key(identity, association_signature), std::nullopt};
  if (!cache) return lookup;
  const fs::path file = cache->folder / (lookup.key + ".png");
  const auto entry = host::symlink_status(file);
  if (!entry) return lookup;
  const auto drop = [&] {
    std::error_code ignored;
    fs::remove(file, ignored);
  };
  // Anything but a file of the cache's own at the name (a link, a pipe) is dropped unread.
  if (!entry->is_regular_file()) {
    drop();
    return lookup;
  }
  std::error_code error;
  const auto modified = fs::last_write_time(file, error);
  if (error) return lookup;
  if (file_icon_entry_unfit(file_time_now(cache->clock), modified, entry->size)) {
    drop();
    return lookup;
  }
  auto bytes = read_cache_entry(file, kMaxFileIconPngBytes);
  if (!bytes) return lookup;
  if (!is_well_formed_png(*bytes)) {
    drop();
    return lookup;
  }
  lookup.png = std::move(*bytes);
  return lookup;
}

std::optional<std::string> read_cache_entry(const fs::path& file, std::uint64_t limit) {
  const auto named = host::symlink_status(file);
  if (!named || !named->is_regular_file() || named->size > limit) return std::nullopt;
  auto opened = host::open_file_for_content_read(file);
  if (!opened) return std::nullopt;
  // What was opened is the file looked at, not one swapped in at the name since.
  const auto held = host::status_of(opened->get());
  if (!held || !held->is_regular_file() || held->identity != named->identity) return std::nullopt;
  std::string bytes;
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    const auto read = host::read_file_next(opened->get(), buffer);
    if (!read) return std::nullopt;
    if (*read == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *read);
    if (bytes.size() > limit) return std::nullopt;
  }
}

std::expected<void, std::string> store_cache_entry(const fs::path& folder, std::string_view key,
                                                   std::string_view png) {
  const bool one_name = !key.empty() && key.size() <= 64 && std::ranges::all_of(key, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
  if (!one_name) return std::unexpected(std::string("the key is not a cache entry's name"));
  const fs::path target = folder / (std::string(key) + ".png");
  // An entry is never rewritten: the same key is the same icon.
  if (const auto standing = host::symlink_status(target); standing && standing->is_regular_file()) return {};
  if (auto written = host::write_document_durably(target, png); !written) {
    return std::unexpected(error::bounded_message_text(written.error().cause.message));
  }
  return {};
}

void store_file_icon_cache(const std::optional<FileIconCache>& cache, std::string_view key, std::string_view png) {
  if (!cache || !is_well_formed_png(png)) return;
  if (auto stored = store_cache_entry(cache->folder, key, png); !stored) {
    log::debug(kFileIconCacheLogTarget, "file_icon_cache_write_failed", {{"error", stored.error()}});
  }
}

}  // namespace quillmere::platform::file_icon
