#include "core/privacy/packaged_app_history.h"

#include <algorithm>
#include <set>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/privacy/privacy_labels.h"
#include "core/privacy/privacy_traces.h"
#include "core/privacy/registry_traces.h"
#include "core/privacy/windows_folders.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/file_system.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/utf16.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::privacy {

namespace api = platform::windows::api;
namespace host = platform::host;
using platform::error::MutationState;
using platform::error::platform_error_from_io;
using shared::hash::Blake3Hasher;

namespace {

constexpr std::string_view kPackagedLogTarget = "quillmere_platform::windows::privacy::packaged_app_history";
constexpr std::string_view kPaintListKey =
    R"(Software\Microsoft\Windows\CurrentVersion\Applets\Paint\Recent File List)";
constexpr std::string_view kPaintHivePart = R"(Packages\Microsoft.Paint_8wekyb3d8bbwe\SystemAppData\Helium\User.dat)";
constexpr std::string_view kNotepadStatePart = "Packages/Microsoft.WindowsNotepad_8wekyb3d8bbwe/LocalState";

PlatformError local_unavailable() {
  return fixed_error(PlatformErrorCode::InvalidPath, "local application data is unavailable");
}

PlatformError registry_failure(std::string_view label, api::WinStatus status) {
  return platform_error_from_io(label, registry_io_error(status));
}

std::expected<std::string, PlatformError> decode_history_value(const api::RegistryValue& value) {
  using enum api::RegistryValueType;
  if (value.type != String && value.type != ExpandString && value.type != MultiString) {
    return std::unexpected(platform_error_from_io(
        "decode Paint recent document",
        IoError::custom(platform::error::IoErrorKind::InvalidData, "the value is not a registry string")));
  }
  std::string text = api::decode_registry_utf16(value.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value.type == MultiString) std::replace(text.begin(), text.end(), '\0', '\n');
  return text;
}

struct PaintListing {
  std::vector<std::string> items;
  std::set<std::string> seen;
  Blake3Hasher hasher;
};

std::optional<PlatformError> read_paint_recent_file_list(api::WinResult<api::RegistryKeyPtr> opened,
                                                         PaintListing& listing) {
  if (!opened) {
    if (is_registry_not_found(registry_io_error(opened.error()))) {
      listing.hasher.update("missing-history-key");
      return std::nullopt;
    }
    return registry_failure("open Paint recent documents", opened.error());
  }
  std::vector<std::pair<std::uint32_t, std::string>> kept;
  for (std::uint32_t index = 0;; ++index) {
    auto value = (*opened)->enum_value(index);
    if (!value) {
      if (value.error() == api::win_status::kNoMoreItems) break;
      return registry_failure("read Paint recent document", value.error());
    }
    const auto number = parse_recent_file_value_name(value->name);
    if (!number) continue;
    auto text = decode_history_value(*value);
    if (!text) return text.error();
    listing.hasher.update(value->name);
    listing.hasher.update(value->data);
    if (!is_blank(*text)) kept.emplace_back(*number, std::move(*text));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [number, text] : kept) {
    auto lower = platform::windows::path::unicode_lower(text);
    if (listing.seen.insert(std::move(lower)).second) listing.items.push_back(std::move(text));
  }
  return std::nullopt;
}

struct PaintHive {
  std::string windows_path;
  Path host_path;
};

std::expected<PaintHive, PlatformError> paint_package_hive_path(const api::WindowsApi& windows) {
  if (windows.system == nullptr || windows.paths == nullptr) return std::unexpected(local_unavailable());
  auto local = windows.system->known_folder_path(api::KnownFolder::LocalAppData);
  if (!local) return std::unexpected(local_unavailable());
  PaintHive hive;
  hive.windows_path = *local + "\\" + std::string(kPaintHivePart);
  auto host_local = windows.paths->to_host(*local);
  if (!host_local) return std::unexpected(local_unavailable());
  hive.host_path = join_relative(*host_local, "Packages/Microsoft.Paint_8wekyb3d8bbwe/SystemAppData/Helium/User.dat");
  return hive;
}

// The hive's root key, none when the hive file is missing.
std::expected<std::optional<api::RegistryKeyPtr>, PlatformError> load_application_registry_hive(
    const api::WindowsApi& windows, const PaintHive& hive, std::uint32_t access) {
  const auto metadata = own_metadata(hive.host_path);
  if (!metadata) {
    if (metadata.error().kind == platform::error::IoErrorKind::NotFound) return std::optional<api::RegistryKeyPtr>{};
    return std::unexpected(platform_error_from_io("inspect application registry hive", metadata.error()));
  }
  if ((metadata->attributes & (host::kAttributeDirectory | host::kAttributeReparsePoint)) != 0) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidPath, "application registry hive is not a safe regular file"));
  }
  auto* registry = windows.registry;
  if (registry == nullptr)
    return std::unexpected(registry_failure("load application registry hive", api::win_status::kFileNotFound));
  auto root = registry->load_app_key(hive.windows_path, access);
  if (!root) return std::unexpected(registry_failure("load application registry hive", root.error()));
  return std::optional<api::RegistryKeyPtr>(std::move(*root));
}

api::WinResult<api::RegistryKeyPtr> open_user_list(const api::WindowsApi& windows, std::uint32_t access) {
  auto* registry = windows.registry;
  if (registry == nullptr) return std::unexpected(api::win_status::kFileNotFound);
  return registry->open_key(api::RegistryRoot::CurrentUser, kPaintListKey, {.access = access});
}

std::optional<PlatformError> clear_paint_recent_file_list(api::WinResult<api::RegistryKeyPtr> opened, bool& changed) {
  if (!opened) {
    if (is_registry_not_found(registry_io_error(opened.error()))) return std::nullopt;
    return registry_failure("open Paint recent documents", opened.error());
  }
  std::vector<std::string> names;
  for (std::uint32_t index = 0;; ++index) {
    auto value = (*opened)->enum_value(index);
    if (!value) {
      if (value.error() == api::win_status::kNoMoreItems) break;
      auto error = registry_failure("enumerate Paint recent documents", value.error());
      if (changed) error.mutation_state = MutationState::MayHaveChanged;
      return error;
    }
    names.push_back(value->name);
  }
  for (const auto& name : names) {
    if (!parse_recent_file_value_name(name)) continue;
    const auto status = (*opened)->delete_value(name);
    if (status != api::win_status::kSuccess) {
      auto error = registry_failure("clear Paint recent document", status);
      error.mutation_state = MutationState::MayHaveChanged;
      return error;
    }
    changed = true;
  }
  return std::nullopt;
}

std::expected<Path, PlatformError> notepad_local_state_path(const api::WindowsApi& windows) {
  const auto local = windows_known_folder(windows, api::KnownFolder::LocalAppData);
  if (!local) return std::unexpected(local_unavailable());
  return join_relative(*local, kNotepadStatePart);
}

bool ends_with_bin(std::string_view name) {
  return name.size() >= 4 && ascii_iequals(name.substr(name.size() - 4), ".bin");
}

std::expected<std::vector<Path>, PlatformError> collect_notepad_state_files(const Path& local_state) {
  std::vector<Path> files;
  for (const char* folder_name : {"TabState", "WindowState"}) {
    const Path folder = local_state / folder_name;
    const auto metadata = own_metadata(folder);
    if (!metadata) {
      if (metadata.error().kind == platform::error::IoErrorKind::NotFound) continue;
      return std::unexpected(platform_error_from_io("inspect Notepad state directory", metadata.error()));
    }
    if (!metadata->is_directory() || (metadata->attributes & host::kAttributeReparsePoint) != 0) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidPath, "Notepad state directory is not a safe regular directory"));
    }
    auto entries = list_directory_entry_paths(folder);
    if (!entries) {
      return std::unexpected(platform_error_from_io(
          entries.error().stage == ListingStage::open ? "read Notepad state directory" : "read Notepad state entry",
          entries.error().error));
    }
    for (const auto& entry : *entries) {
      const auto name = utf8_file_name(entry);
      if (!name || !ends_with_bin(*name)) continue;
      const auto entry_metadata = own_metadata(entry);
      if (!entry_metadata) {
        return std::unexpected(platform_error_from_io("inspect Notepad state entry", entry_metadata.error()));
      }
      if (entry_metadata->is_directory() || (entry_metadata->attributes & host::kAttributeReparsePoint) != 0) {
        return std::unexpected(
            fixed_error(PlatformErrorCode::InvalidPath, "Notepad state entry is not a safe regular file"));
      }
      if (files.size() >= kNotepadStateFileLimit) {
        return std::unexpected(
            fixed_error(PlatformErrorCode::InvalidData, "Notepad state exceeds the supported file count"));
      }
      files.push_back(entry);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    const auto length = base::text::utf8_sequence_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace

std::optional<std::uint32_t> parse_recent_file_value_name(std::string_view name) noexcept {
  if (name.size() < 5 || !ascii_iequals(name.substr(0, 4), "file")) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : name.substr(4)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(number);
}

bool is_notepad_tab_state_name(std::string_view name) noexcept {
  if (name.size() != 40 || !name.ends_with(".bin")) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !is_hex_digit(name[i])) return false;
  }
  return true;
}

std::string notepad_tab_entry_text(std::string_view content, std::string_view file_name) {
  constexpr std::string_view kHeader("\x4E\x50\x00\x01", 4);
  auto unsaved = [&] { return "Unsaved tab \xC2\xB7 " + first_characters(file_name, 8); };
  if (content.size() < 5 || !content.starts_with(kHeader)) return unsaved();
  std::uint64_t length = 0;
  std::size_t pos = 4;
  bool complete = false;
  for (int shift = 0; shift < 35 && pos < content.size(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(content[pos++]);
    length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      complete = true;
      break;
    }
  }
  if (!complete || length > 0xFFFFFFFFu) return unsaved();
  if ((content.size() - pos) / 2 < length) return unsaved();
  std::u16string units;
  units.reserve(length);
  for (std::uint64_t i = 0; i < length; ++i) {
    const auto low = static_cast<std::uint8_t>(content[pos + 2 * i]);
    const auto high = static_cast<std::uint8_t>(content[pos + 2 * i + 1]);
    units.push_back(static_cast<char16_t>(low | (high << 8)));
  }
  auto text = platform::windows::path::strict_utf16_to_utf8(units);
  if (!text || is_blank(*text)) return unsaved();
  return std::move(*text);
}

std::expected<HistoryListing, PlatformError> list_paint_recent_documents(const api::WindowsApi& windows) {
  PaintListing listing;
  listing.hasher.update(labels::kPaintHistory);
  listing.hasher.update(std::string_view("\0", 1));
  auto hive_path = paint_package_hive_path(windows);
  if (!hive_path) return std::unexpected(hive_path.error());
  {
    auto hive = load_application_registry_hive(windows, *hive_path, api::registry_access::kRead);
    if (!hive) return std::unexpected(hive.error());
    if (!*hive) {
      listing.hasher.update("missing-package-hive");
    } else if (auto error = read_paint_recent_file_list(
                   (**hive)->open_subkey(kPaintListKey, {.access = api::registry_access::kRead}), listing)) {
      return std::unexpected(*error);
    }
  }
  if (auto error = read_paint_recent_file_list(open_user_list(windows, api::registry_access::kRead), listing)) {
    return std::unexpected(*error);
  }
  return HistoryListing{std::move(listing.items), hex_digest(listing.hasher.finalize())};
}

std::expected<HistoryListing, PlatformError> list_notepad_session_entries(const Path& local_state) {
  auto files = collect_notepad_state_files(local_state);
  if (!files) return std::unexpected(files.error());
  Blake3Hasher hasher;
  hasher.update(labels::kNotepadSession);
  hasher.update(std::string_view("\0", 1));
  HistoryListing listing;
  const Path tab_folder = local_state / "TabState";
  for (const auto& file : *files) {
    const auto name = utf8_file_name(file);
    if (!name)
      return std::unexpected(fixed_error(PlatformErrorCode::InvalidPath, "Notepad state file name is invalid"));
    const auto status = host::status(file);
    if (!status) return std::unexpected(platform_error_from_io("inspect Notepad state file", status.error()));
    if (status->size > kNotepadStateSizeLimit) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidData, "Notepad state file exceeds the supported size"));
    }
    auto content = host::read_file_bounded(file, kNotepadStateSizeLimit);
    if (!content) return std::unexpected(platform_error_from_io("read Notepad state file", content.error()));
    if (!*content) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidData, "Notepad state file exceeds the supported size"));
    }
    hasher.update(*name);
    hasher.update(shared::hash::blake3(**content));
    if (file.parent_path() == tab_folder && is_notepad_tab_state_name(*name)) {
      listing.items.push_back(notepad_tab_entry_text(**content, *name));
    }
  }
  listing.revision = hex_digest(hasher.finalize());
  return listing;
}

namespace {

std::optional<std::expected<HistoryListing, PlatformError>> list_packaged(const api::WindowsApi& windows,
                                                                          ApplicationTraceKind kind) {
  if (kind == ApplicationTraceKind::PaintRecentDocuments) return list_paint_recent_documents(windows);
  if (kind != ApplicationTraceKind::NotepadOpenTabs) return std::nullopt;
  auto local_state = notepad_local_state_path(windows);
  if (!local_state) return std::unexpected(local_state.error());
  return list_notepad_session_entries(*local_state);
}

std::expected<bool, PlatformError> clear_paint(const api::WindowsApi& windows) {
  auto hive_path = paint_package_hive_path(windows);
  if (!hive_path) return std::unexpected(hive_path.error());
  bool changed = false;
  {
    auto hive = load_application_registry_hive(windows, *hive_path,
                                               api::registry_access::kQueryValue | api::registry_access::kSetValue);
    if (!hive) return std::unexpected(hive.error());
    if (*hive) {
      if (auto error = clear_paint_recent_file_list(
              (**hive)->open_subkey(kPaintListKey,
                                    {.access = api::registry_access::kQueryValue | api::registry_access::kSetValue}),
              changed)) {
        return std::unexpected(*error);
      }
    }
  }
  if (auto error = clear_paint_recent_file_list(
          open_user_list(windows, api::registry_access::kQueryValue | api::registry_access::kSetValue), changed)) {
    return std::unexpected(*error);
  }
  auto listing = list_paint_recent_documents(windows);
  if (!listing) return std::unexpected(listing.error());
  base::log::info(kPackagedLogTarget, "windows_paint_history_cleared", {{"remaining_count", listing->items.size()}});
  return listing->items.empty();
}

std::expected<bool, PlatformError> clear_notepad(const api::WindowsApi& windows, const TraceDeleter& deleter) {
  auto local_state = notepad_local_state_path(windows);
  if (!local_state) return std::unexpected(local_state.error());
  auto files = collect_notepad_state_files(*local_state);
  if (!files) return std::unexpected(files.error());
  std::size_t removed = 0;
  for (const auto& file : *files) {
    if (auto gone = remove_trace_file(file, "clear Notepad session history", deleter); !gone) {
      return std::unexpected(std::move(gone.error()));
    }
    ++removed;
  }
  auto listing = list_notepad_session_entries(*local_state);
  if (!listing) return std::unexpected(listing.error());
  base::log::info(kPackagedLogTarget, "windows_notepad_session_history_cleared",
                  {{"removed_file_count", removed}, {"remaining_count", listing->items.size()}});
  return listing->items.empty();
}

}  // namespace

std::optional<std::expected<HistorySummary, PlatformError>> summarize_packaged_app_history(
    const api::WindowsApi& windows, ApplicationTraceKind kind) {
  auto listing = list_packaged(windows, kind);
  if (!listing) return std::nullopt;
  if (!*listing) return std::unexpected(listing->error());
  return HistorySummary{(*listing)->revision, (*listing)->items.size()};
}

std::optional<std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError>> read_packaged_app_history_details(
    const api::WindowsApi& windows, ApplicationTraceKind kind, std::uint64_t offset, std::uint32_t limit) {
  auto listing = list_packaged(windows, kind);
  if (!listing) return std::nullopt;
  if (!*listing) return std::unexpected(listing->error());
  return page_history_detail_rows((*listing)->items, offset, limit);
}

std::optional<std::expected<bool, PlatformError>> clear_packaged_app_history(const api::WindowsApi& windows,
                                                                             ApplicationTraceKind kind,
                                                                             const TraceDeleter& deleter) {
  if (kind == ApplicationTraceKind::PaintRecentDocuments) return clear_paint(windows);
  if (kind == ApplicationTraceKind::NotepadOpenTabs) return clear_notepad(windows, deleter);
  return std::nullopt;
}

}  // namespace quillmere::core::privacy
