#include "core/privacy/media_history.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/privacy/privacy_labels.h"
#include "core/privacy/windows_folders.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/third_party_file.h"

namespace quillmere::core::privacy {

namespace host = platform::host;
using platform::error::make_platform_error;
using platform::error::MutationState;
using platform::error::platform_error_from_io;
using shared::hash::Blake3Hasher;

namespace {

constexpr std::string_view kMediaLogTarget = "quillmere_platform::windows::privacy::media_history";
constexpr std::string_view kMediaDatabaseFailed = "media history database operation failed: ";
constexpr std::string_view kTooManyEntries = "media history exceeds the supported entry count";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

PlatformError entry_limit_error() { return fixed_error(PlatformErrorCode::InvalidData, kTooManyEntries); }

// Missing (nullopt), or the file with what it was when read.
std::expected<std::optional<host::ThirdPartyFile>, PlatformError> read_media_history_file(const Path& path) {
  const auto metadata = own_metadata(path);
  if (!metadata) {
    if (metadata.error().kind == platform::error::IoErrorKind::NotFound) return std::optional<host::ThirdPartyFile>{};
    return std::unexpected(platform_error_from_io("inspect media history", metadata.error()));
  }
  if ((metadata->attributes & (host::kAttributeDirectory | host::kAttributeReparsePoint)) != 0) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidPath, "media history source is not a safe regular file"));
  }
  if (metadata->logical_bytes > kMediaHistoryFileLimit) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidData, "media history file exceeds the supported size"));
  }
  auto file = host::read_third_party_file(path, kMediaHistoryFileLimit);
  if (!file) {
    if (file.error().kind == platform::error::IoErrorKind::FileTooLarge) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidData, "media history file exceeds the supported size"));
    }
    return std::unexpected(platform_error_from_io("read media history", file.error()));
  }
  return std::move(*file);
}

std::string file_revision(std::string_view label, std::string_view content) {
  Blake3Hasher hasher;
  hasher.update(label);
  hasher.update(std::string_view("\0", 1));
  hasher.update(shared::hash::blake3(content));
  return hex_digest(hasher.finalize());
}

std::expected<std::string_view, PlatformError> decode_text(std::string_view content, std::string_view source) {
  if (content.starts_with(kUtf8Bom)) content.remove_prefix(kUtf8Bom.size());
  if (!base::text::is_valid_utf8(content)) {
    return std::unexpected(
        make_platform_error(PlatformErrorCode::InvalidData, std::string(source) + " is not valid UTF-8"));
  }
  return content;
}

struct SplitText {
  std::vector<std::string_view> lines;
  std::string_view ending = "\n";
  bool final_line_feed = false;
};

SplitText split_lines(std::string_view text) {
  SplitText out;
  if (text.find("\r\n") != std::string_view::npos) out.ending = "\r\n";
  out.final_line_feed = text.ends_with('\n');
  while (!text.empty()) {
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      out.lines.push_back(text);
      break;
    }
    auto line = text.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.push_back(line);
    text.remove_prefix(newline + 1);
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines, const SplitText& split) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out.append(split.ending);
    out.append(lines[i]);
  }
  if (split.final_line_feed) out.append(split.ending);
  return out;
}

bool is_section_header(std::string_view trimmed) { return trimmed.starts_with('[') && trimmed.ends_with(']'); }

// Writes the new text over the player's file, keeping a byte-order mark it had.
std::expected<void, PlatformError> write_media_history_file(const Path& path, const host::ThirdPartyFile& old,
                                                            std::string_view new_text, bool changed_before) {
  std::string content;
  if (old.content.starts_with(kUtf8Bom)) content.append(kUtf8Bom);
  content.append(new_text);
  auto replaced = host::replace_third_party_file(path, old.snapshot, content);
  if (replaced) return {};
  const auto state = changed_before ? MutationState::MayHaveChanged : MutationState::NotAttempted;
  if (replaced.error().stage == host::ReplaceFailureStage::changed) {
    return std::unexpected(make_platform_error(PlatformErrorCode::ItemChanged,
                                               "write media history: the file changed since it was read", state));
  }
  auto error = platform_error_from_io("write media history", replaced.error().error);
  error.mutation_state = state;
  return std::unexpected(std::move(error));
}

// --- the database ----------------------------------------------------------------------

class MediaDatabase {
 public:
  ~MediaDatabase() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  std::optional<PlatformError> open(const Path& path, bool read_only) {
    const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) return failure();
    if (sqlite3_busy_timeout(db_, 1000) != SQLITE_OK) return failure();
    return std::nullopt;
  }
  [[nodiscard]] PlatformError failure() const {
    return failure_text(db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
  }
  [[nodiscard]] static PlatformError failure_text(std::string_view text) {
    return make_platform_error(PlatformErrorCode::InvalidData, std::string(kMediaDatabaseFailed) + std::string(text));
  }
  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  [[nodiscard]] sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void feed_le64(Blake3Hasher& hasher, std::int64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  const auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  hasher.update(bytes);
}

}  // namespace

std::expected<HistoryListing, PlatformError> list_media_player_database(const Path& database) {
  const auto metadata = own_metadata(database);
  if (!metadata) {
    if (metadata.error().kind == platform::error::IoErrorKind::NotFound) {
      return HistoryListing{{}, file_revision(labels::kMissingMediaPlayerDatabase, {})};
    }
    return std::unexpected(platform_error_from_io("inspect media history", metadata.error()));
  }
  if ((metadata->attributes & (host::kAttributeDirectory | host::kAttributeReparsePoint)) != 0) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidPath, "media history source is not a safe regular file"));
  }
  MediaDatabase db;
  if (auto failed = db.open(database, true)) return std::unexpected(*failed);
  Statement query(db.handle(),
                  "SELECT r.Id, r.ItemId, r.PlayedTime, f.Uri FROM RecentlyPlayed r INNER JOIN File f ON f.Id = "
                  "r.ItemId WHERE r.ItemType = ?1 ORDER BY r.PlayedTime DESC, r.Id DESC");
  if (query.get() == nullptr) return std::unexpected(db.failure());
  if (sqlite3_bind_int64(query.get(), 1, 5) != SQLITE_OK) return std::unexpected(db.failure());
  Blake3Hasher hasher;
  hasher.update(labels::kMediaPlayerDatabase);
  hasher.update(std::string_view("\0", 1));
  HistoryListing listing;
  for (;;) {
    const int step = sqlite3_step(query.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return std::unexpected(db.failure());
    for (int column = 0; column < 3; ++column) {
      if (sqlite3_column_type(query.get(), column) != SQLITE_INTEGER) {
        return std::unexpected(MediaDatabase::failure_text("a column holds no integer"));
      }
    }
    if (sqlite3_column_type(query.get(), 3) != SQLITE_TEXT) {
      return std::unexpected(MediaDatabase::failure_text("the Uri column holds no text"));
    }
    if (listing.items.size() >= kMediaHistoryEntryLimit) return std::unexpected(entry_limit_error());
    feed_le64(hasher, sqlite3_column_int64(query.get(), 0));
    feed_le64(hasher, sqlite3_column_int64(query.get(), 1));
    feed_le64(hasher, sqlite3_column_int64(query.get(), 2));
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 3));
    const std::string_view uri(text == nullptr ? "" : text,
                               static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 3)));
    hasher.update(uri);
    listing.items.push_back(display_path_from_file_uri(uri));
  }
  listing.revision = hex_digest(hasher.finalize());
  return listing;
}

std::expected<bool, PlatformError> clear_media_player_database(const Path& database) {
  const auto metadata = own_metadata(database);
  if (!metadata) {
    if (metadata.error().kind == platform::error::IoErrorKind::NotFound) return true;
    return std::unexpected(platform_error_from_io("inspect media history", metadata.error()));
  }
  if ((metadata->attributes & (host::kAttributeDirectory | host::kAttributeReparsePoint)) != 0) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidPath, "media history source is not a safe regular file"));
  }
  std::int64_t removed = 0;
  {
    MediaDatabase db;
    if (auto failed = db.open(database, false)) return std::unexpected(*failed);
    if (sqlite3_exec(db.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::unexpected(db.failure());
    }
    auto rollback = [&] {
      auto error = db.failure();
      sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected(std::move(error));
    };
    {
      Statement remove(db.handle(), "DELETE FROM RecentlyPlayed WHERE ItemType = ?1");
      if (remove.get() == nullptr || sqlite3_bind_int64(remove.get(), 1, 5) != SQLITE_OK ||
          sqlite3_step(remove.get()) != SQLITE_DONE) {
        return rollback();
      }
      removed = sqlite3_changes(db.handle());
    }
    if (sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback();
  }
  auto listing = list_media_player_database(database);
  if (!listing) return std::unexpected(listing.error());
  base::log::info(kMediaLogTarget, "windows_media_player_history_cleared",
                  {{"removed_count", removed}, {"remaining_count", listing->items.size()}});
  return listing->items.empty();
}

std::expected<HistoryListing, PlatformError> list_vlc_history(const Path& settings_file, LocationStyle style) {
  auto file = read_media_history_file(settings_file);
  if (!file) return std::unexpected(file.error());
  if (!*file) return HistoryListing{{}, file_revision(labels::kVlcHistory, {})};
  auto text = decode_text((*file)->content, "VLC history");
  if (!text) return std::unexpected(text.error());
  HistoryListing listing;
  bool in_recents = false;
  for (const auto raw : split_lines(*text).lines) {
    const auto line = trim_text(raw);
    if (is_section_header(line)) {
      in_recents = ascii_iequals(line, "[RecentsMRL]");
      continue;
    }
    if (!in_recents || !line.starts_with("list=")) continue;
    std::string_view rest = line.substr(5);
    while (true) {
      const auto comma = rest.find(',');
      auto piece = trim_text(rest.substr(0, comma));
      if (!piece.empty()) {
        if (listing.items.size() >= kMediaHistoryEntryLimit) return std::unexpected(entry_limit_error());
        while (piece.starts_with('"')) piece.remove_prefix(1);
        while (piece.ends_with('"')) piece.remove_suffix(1);
        listing.items.push_back(display_path_from_file_uri(piece, style));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  listing.revision = file_revision(labels::kVlcHistory, (*file)->content);
  return listing;
}

std::expected<bool, PlatformError> clear_vlc_history(const Path& settings_file, LocationStyle style) {
  auto file = read_media_history_file(settings_file);
  if (!file) return std::unexpected(file.error());
  if (!*file) return true;
  auto text = decode_text((*file)->content, "VLC history");
  if (!text) return std::unexpected(text.error());
  const auto split = split_lines(*text);
  std::vector<std::string> lines;
  bool in_recents = false;
  for (const auto raw : split.lines) {
    const auto line = trim_text(raw);
    if (is_section_header(line)) {
      in_recents = ascii_iequals(line, "[RecentsMRL]");
    } else if (in_recents) {
      const auto equals = line.find('=');
      if (equals != std::string_view::npos) {
        const auto key = line.substr(0, equals);
        if (ascii_iequals(key, "list") || ascii_iequals(key, "times")) {
          lines.push_back(std::string(key) + "=");
          continue;
        }
      }
    }
    lines.emplace_back(raw);
  }
  const std::string rewritten = join_lines(lines, split);
  if (rewritten != *text) {
    if (auto written = write_media_history_file(settings_file, **file, rewritten, false); !written) {
      return std::unexpected(written.error());
    }
  }
  auto listing = list_vlc_history(settings_file, style);
  if (!listing) return std::unexpected(listing.error());
  base::log::info(kMediaLogTarget, "windows_vlc_history_cleared", {{"remaining_count", listing->items.size()}});
  return listing->items.empty();
}

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The media of a playlist line "<n>*file*<media>", if it is one.
std::optional<std::string_view> playlist_entry(std::string_view line) {
  const auto first = line.find('*');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find('*', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!all_digits(line.substr(0, first)) || !ascii_iequals(line.substr(first + 1, second - first - 1), "file")) {
    return std::nullopt;
  }
  const auto media = trim_text(line.substr(second + 1));
  if (media.empty()) return std::nullopt;
  return media;
}

bool starts_with_numbered_entry(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  return digits > 0 && digits < line.size() && line[digits] == '*';
}

}  // namespace

std::expected<HistoryListing, PlatformError> list_potplayer_history(std::span<const Path> playlists) {
  Blake3Hasher hasher;
  hasher.update(labels::kPotPlayerHistory);
  hasher.update(std::string_view("\0", 1));
  HistoryListing listing;
  for (const auto& playlist : playlists) {
    auto file = read_media_history_file(playlist);
    if (!file) return std::unexpected(file.error());
    if (!*file) continue;
    hasher.update(shared::hash::blake3((*file)->content));
    auto text = decode_text((*file)->content, "PotPlayer playlist");
    if (!text) return std::unexpected(text.error());
    for (const auto line : split_lines(*text).lines) {
      const auto media = playlist_entry(line);
      if (!media) continue;
      if (listing.items.size() >= kMediaHistoryEntryLimit) return std::unexpected(entry_limit_error());
      listing.items.push_back(display_path_from_file_uri(*media));
    }
  }
  listing.revision = hex_digest(hasher.finalize());
  return listing;
}

std::expected<bool, PlatformError> clear_potplayer_history(std::span<const Path> playlists) {
  std::size_t changed = 0;
  for (const auto& playlist : playlists) {
    auto file = read_media_history_file(playlist);
    if (!file) {
      auto error = file.error();
      if (changed != 0) error.mutation_state = MutationState::MayHaveChanged;
      return std::unexpected(std::move(error));
    }
    if (!*file) continue;
    auto text = decode_text((*file)->content, "PotPlayer playlist");
    if (!text) {
      auto error = text.error();
      if (changed != 0) error.mutation_state = MutationState::MayHaveChanged;
      return std::unexpected(std::move(error));
    }
    const auto split = split_lines(*text);
    std::vector<std::string> lines;
    for (const auto raw : split.lines) {
      const auto line = trim_text(raw);
      if (starts_with_numbered_entry(line)) continue;
      if (line.starts_with("playname=")) {
        lines.emplace_back("playname=");
      } else if (line.starts_with("playtime=")) {
        lines.emplace_back("playtime=0");
      } else if (line.starts_with("topindex=")) {
        lines.emplace_back("topindex=0");
      } else {
        lines.emplace_back(raw);
      }
    }
    const std::string rewritten = join_lines(lines, split);
    if (rewritten == *text) continue;
    if (auto written = write_media_history_file(playlist, **file, rewritten, changed != 0); !written) {
      return std::unexpected(written.error());
    }
    ++changed;
  }
  auto listing = list_potplayer_history(playlists);
  if (!listing) return std::unexpected(listing.error());
  base::log::info(kMediaLogTarget, "windows_potplayer_history_cleared",
                  {{"changed_file_count", changed}, {"remaining_count", listing->items.size()}});
  return listing->items.empty();
}

// --- the Windows players -------------------------------------------------------------

namespace {

namespace api = platform::windows::api;

std::expected<Path, PlatformError> media_folder(const api::WindowsApi& windows, api::KnownFolder folder) {
  auto path = windows_known_folder(windows, folder);
  if (!path) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidPath, folder == api::KnownFolder::LocalAppData
                                                        ? "local application data is unavailable"
                                                        : "roaming application data is unavailable"));
  }
  return *path;
}

std::expected<Path, PlatformError> media_player_database_path(const api::WindowsApi& windows) {
  auto local = media_folder(windows, api::KnownFolder::LocalAppData);
  if (!local) return std::unexpected(local.error());
  return join_relative(*local, "Packages/Microsoft.ZuneMusic_8wekyb3d8bbwe/LocalState/MediaPlayer.db");
}

std::expected<std::vector<Path>, PlatformError> potplayer_playlists(const api::WindowsApi& windows) {
  auto roaming = media_folder(windows, api::KnownFolder::RoamingAppData);
  if (!roaming) return std::unexpected(roaming.error());
  return std::vector<Path>{join_relative(*roaming, "PotPlayerMini64/Playlist/PotPlayerMini64.dpl"),
                           join_relative(*roaming, "PotPlayerMini/Playlist/PotPlayerMini.dpl")};
}

std::optional<std::expected<HistoryListing, PlatformError>> list_for_kind(const api::WindowsApi& windows,
                                                                          ApplicationTraceKind kind) {
  switch (kind) {
    case ApplicationTraceKind::MediaPlayerPlaybackHistory: {
      auto path = media_player_database_path(windows);
      if (!path) return std::unexpected(path.error());
      return list_media_player_database(*path);
    }
    case ApplicationTraceKind::VlcPlaybackHistory: {
      auto roaming = media_folder(windows, api::KnownFolder::RoamingAppData);
      if (!roaming) return std::unexpected(roaming.error());
      return list_vlc_history(join_relative(*roaming, "vlc/vlc-qt-interface.ini"));
    }
    case ApplicationTraceKind::PotPlayerPlaybackHistory: {
      auto playlists = potplayer_playlists(windows);
      if (!playlists) return std::unexpected(playlists.error());
      return list_potplayer_history(*playlists);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::expected<HistorySummary, PlatformError>> inspect_media_player_history(const api::WindowsApi& windows,
                                                                                         ApplicationTraceKind kind) {
  auto listing = list_for_kind(windows, kind);
  if (!listing) return std::nullopt;
  if (!*listing) return std::unexpected(listing->error());
  return HistorySummary{(*listing)->revision, (*listing)->items.size()};
}

std::optional<std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError>> read_media_player_history_details(
    const api::WindowsApi& windows, ApplicationTraceKind kind, std::uint64_t offset, std::uint32_t limit) {
  auto listing = list_for_kind(windows, kind);
  if (!listing) return std::nullopt;
  if (!*listing) return std::unexpected(listing->error());
  return page_history_detail_rows((*listing)->items, offset, limit);
}

std::optional<std::expected<bool, PlatformError>> clear_media_player_history(const api::WindowsApi& windows,
                                                                             ApplicationTraceKind kind) {
  switch (kind) {
    case ApplicationTraceKind::MediaPlayerPlaybackHistory: {
      auto path = media_player_database_path(windows);
      if (!path) return std::unexpected(path.error());
      return clear_media_player_database(*path);
    }
    case ApplicationTraceKind::VlcPlaybackHistory: {
      auto roaming = media_folder(windows, api::KnownFolder::RoamingAppData);
      if (!roaming) return std::unexpected(roaming.error());
      return clear_vlc_history(join_relative(*roaming, "vlc/vlc-qt-interface.ini"));
    }
    case ApplicationTraceKind::PotPlayerPlaybackHistory: {
      auto playlists = potplayer_playlists(windows);
      if (!playlists) return std::unexpected(playlists.error());
      return clear_potplayer_history(*playlists);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace quillmere::core::privacy
