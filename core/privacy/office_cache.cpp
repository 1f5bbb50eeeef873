#include "core/privacy/office_cache.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "core/privacy/privacy_labels.h"
#include "core/privacy/privacy_traces.h"
#include "core/privacy/windows_folders.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/file_content.h"
#include "platform/host/file_system.h"

namespace quillmere::base::json {
template <>
struct Record<quillmere::core::privacy::CacheRecord> {
  using R = quillmere::core::privacy::CacheRecord;
  static constexpr std::string_view name = "CacheRecord";
  static constexpr auto fields =
      field_list(field("Application", &R::application, defaulted), field("DocumentUrl", &R::document_url, defaulted),
                 field("FileName", &R::file_name, defaulted), field("FolderName", &R::folder_name, defaulted),
                 field("Path", &R::path, defaulted), field("PlaceUrl", &R::place_url, defaulted));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
}  // namespace quillmere::base::json

namespace quillmere::core::privacy {

namespace host = platform::host;
using platform::error::MutationState;
using platform::error::platform_error_from_io;

namespace {

constexpr std::string_view kOfficeLogTarget = "quillmere_platform::windows::privacy::office_history";
constexpr std::size_t kOfficeAccountLimit = 64;
constexpr std::size_t kOfficeFileLimit = 256;
constexpr std::uint64_t kCacheFileLimit = 4U * 1024U * 1024U;
constexpr std::size_t kOfficeItemLimit = 50'000;

std::string_view aggregate_prefix(OfficeApplication application) {
  switch (application) {
    case OfficeApplication::Word:
      return "w-mru4-";
    case OfficeApplication::Excel:
      return "x-mru4-";
    case OfficeApplication::PowerPoint:
      return "p-mru4-";
  }
  return "";
}

std::string_view kind_prefix(bool places) { return places ? "Places_" : "Documents_"; }
std::string_view kind_name(bool places) { return places ? "Places" : "Documents"; }

// Whether the path is a folder; a link or other reparse point where a folder is expected is refused.
std::expected<bool, PlatformError> inspect_office_cache_directory(const Path& path) {
  const auto metadata = own_metadata(path);
  if (!metadata) {
    if (metadata.error().kind == platform::error::IoErrorKind::NotFound) return false;
    return std::unexpected(platform_error_from_io("inspect Office recent-item cache directory", metadata.error()));
  }
  if ((metadata->attributes & host::kAttributeReparsePoint) != 0) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidPath, "Office recent-item cache contains a reparse point"));
  }
  return metadata->is_directory();
}

struct CollectTexts {
  std::string_view list_accounts;
  std::string_view read_account;
  std::string_view too_many_accounts;
  std::string_view list_files;
  std::string_view read_file;
  std::string_view inspect_file;
  std::string_view not_regular;
  std::string_view too_many_files;
};

constexpr CollectTexts kCacheTexts{"list Office recent-item accounts",
                                   "read Office recent-item account",
                                   "Office recent-item cache exceeds the supported account count",
                                   "list Office recent-item cache",
                                   "read Office recent-item cache",
                                   "inspect Office recent-item cache",
                                   "Office recent-item cache is not a safe regular file",
                                   "Office recent-item cache exceeds the supported file count"};
constexpr CollectTexts kAggregateTexts{"list Office aggregate MRU accounts",
                                       "read Office aggregate MRU account",
                                       "Office aggregate MRU cache exceeds the supported account count",
                                       "list Office aggregate MRU cache",
                                       "read Office aggregate MRU cache",
                                       "inspect Office aggregate MRU cache",
                                       "Office aggregate MRU cache is not a safe regular file",
                                       "Office aggregate MRU cache exceeds the supported file count"};

std::expected<std::vector<Path>, PlatformError> list_folder(const Path& folder, std::string_view open_label,
                                                            std::string_view entry_label) {
  auto listed = list_directory_entry_paths(folder);
  if (!listed) {
    return std::unexpected(platform_error_from_io(listed.error().stage == ListingStage::open ? open_label : entry_label,
                                                  listed.error().error));
  }
  return std::move(*listed);
}

// The matching files below <root>/<account>[/<application folder>], sorted.
template <typename Matches>
std::expected<std::vector<Path>, PlatformError> collect_files(const Path& root,
                                                              std::optional<std::string_view> application_folder,
                                                              const CollectTexts& texts, Matches&& matches,
                                                              bool size_limited) {
  std::vector<Path> files;
  auto root_is_folder = inspect_office_cache_directory(root);
  if (!root_is_folder) return std::unexpected(root_is_folder.error());
  if (!*root_is_folder) return files;
  auto accounts = list_folder(root, texts.list_accounts, texts.read_account);
  if (!accounts) return std::unexpected(accounts.error());
  std::sort(accounts->begin(), accounts->end());
  if (accounts->size() > kOfficeAccountLimit) {
    return std::unexpected(fixed_error(PlatformErrorCode::InvalidData, texts.too_many_accounts));
  }
  for (const auto& account : *accounts) {
    auto account_is_folder = inspect_office_cache_directory(account);
    if (!account_is_folder) return std::unexpected(account_is_folder.error());
    if (!*account_is_folder) continue;
    Path folder = account;
    if (application_folder) {
      folder /= Path(std::string(*application_folder));
      auto is_folder = inspect_office_cache_directory(folder);
      if (!is_folder) return std::unexpected(is_folder.error());
      if (!*is_folder) continue;
    }
    auto entries = list_folder(folder, texts.list_files, texts.read_file);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
      const auto name = utf8_file_name(entry);
      if (!name || !matches(*name)) continue;
      const auto metadata = own_metadata(entry);
      if (!metadata) return std::unexpected(platform_error_from_io(texts.inspect_file, metadata.error()));
      if (metadata->is_directory() || (metadata->attributes & host::kAttributeReparsePoint) != 0) {
        return std::unexpected(fixed_error(PlatformErrorCode::InvalidPath, texts.not_regular));
      }
      if (size_limited && metadata->logical_bytes > kCacheFileLimit) {
        return std::unexpected(
            fixed_error(PlatformErrorCode::InvalidData, "Office recent-item cache exceeds the supported size"));
      }
      files.push_back(entry);
      if (files.size() > kOfficeFileLimit) {
        return std::unexpected(fixed_error(PlatformErrorCode::InvalidData, texts.too_many_files));
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::expected<std::vector<Path>, PlatformError> collect_office_recent_item_cache_files(const Path& office_folder,
                                                                                       OfficeApplication application,
                                                                                       bool places) {
  const auto prefix = kind_prefix(places);
  return collect_files(
      office_folder / "MruServiceCache", office_application_name(application), kCacheTexts,
      [&](std::string_view name) { return name.starts_with(prefix); }, true);
}

std::expected<std::vector<Path>, PlatformError> collect_office_aggregate_mru_files(const Path& office_folder,
                                                                                   OfficeApplication application) {
  const auto prefix = aggregate_prefix(application);
  return collect_files(
      office_folder / "aggmru", std::nullopt, kAggregateTexts,
      [&](std::string_view name) { return name.size() >= 7 && name.starts_with(prefix) && name.ends_with(".json"); },
      false);
}

}  // namespace

std::string_view office_application_name(OfficeApplication application) noexcept {
  switch (application) {
    case OfficeApplication::Word:
      return "Word";
    case OfficeApplication::Excel:
      return "Excel";
    case OfficeApplication::PowerPoint:
      return "PowerPoint";
  }
  return "";
}

std::expected<std::vector<CacheRecord>, base::json::ReadError> parse_office_cache_records(std::string_view bytes) {
  return base::json::read_json<std::vector<CacheRecord>>(bytes);
}

std::expected<Path, PlatformError> office_local_data_directory(const platform::windows::api::WindowsApi& windows) {
  const auto local = windows_known_folder(windows, platform::windows::api::KnownFolder::LocalAppData);
  if (!local)
    return std::unexpected(fixed_error(PlatformErrorCode::InvalidPath, "Office local data directory is unavailable"));
  return join_relative(*local, "Microsoft/Office/16.0");
}

// The whole file, or nullopt when it holds more than the limit; the open and the reads fail with
// labels of their own, since a file another program holds open fails at the first.
std::expected<std::optional<std::string>, PlatformError> read_cache_file(const Path& file) {
  auto opened = host::open_file_for_content_read(file);
  if (!opened) return std::unexpected(platform_error_from_io("open Office recent-item cache", opened.error()));
  std::string bytes;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    auto got = host::read_file_next(opened->get(), buffer);
    if (!got) return std::unexpected(platform_error_from_io("read Office recent-item cache", got.error()));
    if (*got == 0) return bytes;
    if (bytes.size() + *got > kCacheFileLimit) return std::nullopt;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

std::expected<HistoryListing, PlatformError> list_office_recent_item_cache(const Path& office_folder,
                                                                           OfficeApplication application, bool places) {
  shared::hash::Blake3Hasher hasher;
  hasher.update(labels::kOfficeServiceRecentItems);
  hasher.update(std::string_view("\0", 1));
  hasher.update(office_application_name(application));
  hasher.update(kind_prefix(places));
  auto files = collect_office_recent_item_cache_files(office_folder, application, places);
  if (!files) return std::unexpected(files.error());
  std::set<std::string> texts;
  for (const auto& file : *files) {
    auto content = read_cache_file(file);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!*content) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidData, "Office recent-item cache changed beyond the supported size"));
    }
    hasher.update(shared::hash::blake3(**content));
    auto records = parse_office_cache_records(**content);
    if (!records) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidData, "Office recent-item cache has an unsupported format"));
    }
    for (const auto& record : *records) {
      if (!record.application.empty() && !ascii_iequals(record.application, office_application_name(application))) {
        continue;
      }
      const std::array<const std::string*, 3> candidates =
          places ? std::array{&record.place_url, &record.path, &record.folder_name}
                 : std::array{&record.document_url, &record.path, &record.file_name};
      const std::string* chosen = nullptr;
      for (const auto* candidate : candidates) {
        if (!is_blank(*candidate)) {
          chosen = candidate;
          break;
        }
      }
      if (chosen == nullptr) continue;
      auto text = display_path_from_file_uri(*chosen);
      if (text.empty()) continue;
      texts.insert(std::move(text));
      if (texts.size() > kOfficeItemLimit) {
        return std::unexpected(fixed_error(PlatformErrorCode::InvalidData,
                                           "Office recent-item cache exceeds the supported history count"));
      }
    }
  }
  base::log::debug(kOfficeLogTarget, "windows_office_service_mru_scanned",
                   {{"application", office_application_name(application)},
                    {"kind", kind_name(places)},
                    {"file_count", files->size()},
                    {"item_count", texts.size()}});
  return HistoryListing{{texts.begin(), texts.end()}, hex_digest(hasher.finalize())};
}

std::expected<bool, PlatformError> clear_office_recent_item_cache(const Path& office_folder,
                                                                  OfficeApplication application, bool places,
                                                                  const TraceDeleter& deleter) {
  auto cache_files = collect_office_recent_item_cache_files(office_folder, application, places);
  if (!cache_files) return std::unexpected(cache_files.error());
  auto aggregate_files = collect_office_aggregate_mru_files(office_folder, application);
  if (!aggregate_files) return std::unexpected(aggregate_files.error());
  std::size_t removed = 0;
  for (const auto* list : {&*cache_files, &*aggregate_files}) {
    for (const auto& file : *list) {
      if (auto gone = remove_trace_file(file, "remove Office recent-item cache", deleter); !gone) {
        return std::unexpected(std::move(gone.error()));
      }
      ++removed;
    }
  }
  auto listing = list_office_recent_item_cache(office_folder, application, places);
  if (!listing) return std::unexpected(listing.error());
  base::log::info(kOfficeLogTarget, "windows_office_service_mru_cleared",
                  {{"application", office_application_name(application)},
                   {"kind", kind_name(places)},
                   {"removed_file_count", removed},
                   {"remaining_count", listing->items.size()}});
  if (!listing->items.empty()) return false;
  auto left = collect_office_aggregate_mru_files(office_folder, application);
  if (!left) return std::unexpected(left.error());
  return left->empty();
}

}  // namespace quillmere::core::privacy
