#include "core/privacy/source_paths.h"

#include <algorithm>
#include <system_error>

#include "base/text/hex.h"
#include "base/text/utf8_text.h"
#include "core/filesystem/storage_traversal.h"
#include "platform/host/file_system.h"

namespace quillmere::core::privacy {

namespace host = platform::host;
using platform::error::IoErrorKind;

std::expected<host::EntryMetadata, IoError> own_metadata(const Path& path) {
  return host::read_path_metadata(path.string());
}

bool is_link_like(const host::EntryMetadata& metadata) noexcept { return metadata.is_name_surrogate(); }

bool path_is_plain_file(const Path& path) {
  const auto metadata = own_metadata(path);
  return metadata && (metadata->attributes & (host::kAttributeDirectory | host::kAttributeReparsePoint)) == 0;
}

bool path_is_present_and_not_reparse_point(const Path& path) {
  const auto metadata = own_metadata(path);
  if (!metadata) return metadata.error().kind == IoErrorKind::PermissionDenied;
  return (metadata->attributes & host::kAttributeReparsePoint) == 0;
}

bool path_exists(const Path& path) { return host::status(path).has_value(); }

bool is_existing_directory(const Path& path) {
  const auto status = host::status(path);
  return status && status->is_directory();
}

bool is_existing_file(const Path& path) {
  const auto status = host::status(path);
  return status && !status->is_directory();
}

std::optional<Path> existing_file_candidate(const Path& path) {
  const auto metadata = own_metadata(path);
  if (!metadata) {
    if (metadata.error().kind == IoErrorKind::PermissionDenied) return path;
    return std::nullopt;
  }
  if (metadata->is_directory() || is_link_like(*metadata)) return std::nullopt;
  return path;
}

std::optional<std::string> read_bounded_file(const Path& path) {
  const auto metadata = own_metadata(path);
  if (!metadata || metadata->is_directory() || is_link_like(*metadata)) return std::nullopt;
  if (metadata->logical_bytes > kBoundedFileLimit) return std::nullopt;
  auto content = host::read_file_bounded(path, kBoundedFileLimit);
  if (!content || !*content) return std::nullopt;
  return std::move(**content);
}

Path choose_browser_directory(std::span<const Path> candidates) {
  for (const auto& candidate : candidates) {
    if (is_existing_directory(candidate)) return candidate;
  }
  return candidates.empty() ? Path{} : candidates.front();
}

std::vector<Path> program_files_candidates(const ProgramFolders& folders,
                                           std::span<const std::string_view> relative_paths) {
  std::vector<Path> out;
  for (const auto& root : folders.roots) {
    for (const auto relative : relative_paths) out.push_back(join_relative(root, relative));
  }
  return out;
}

std::optional<Path> find_program_executable(const std::optional<Path>& local_candidate, std::string_view relative,
                                            const ProgramFolders& folders) {
  if (local_candidate && is_existing_file(*local_candidate)) return local_candidate;
  for (const auto& root : folders.roots) {
    auto candidate = join_relative(root, relative);
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<Path> find_first_program_file(std::span<const Path> local_candidates,
                                            std::span<const std::string_view> relative_paths,
                                            const ProgramFolders& folders) {
  for (const auto& candidate : local_candidates) {
    if (is_existing_file(candidate)) return candidate;
  }
  for (const auto& candidate : program_files_candidates(folders, relative_paths)) {
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Path join_relative(const Path& base, std::string_view relative) {
  Path out = base;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    const auto part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) out /= Path(std::string(part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::vector<Path> join_each(const Path& base, std::span<const std::string_view> names) {
  std::vector<Path> out;
  out.reserve(names.size());
  for (const auto name : names) out.push_back(join_relative(base, name));
  return out;
}

std::expected<std::vector<Path>, ListingFailure> list_directory_entry_paths(const Path& folder) {
  auto listed = filesystem::list_folder(folder.native(), filesystem::FinalLink::follow);
  if (!listed) return std::unexpected(ListingFailure{ListingStage::open, std::move(listed.error())});
  if (listed->failure) return std::unexpected(ListingFailure{ListingStage::entry, std::move(*listed->failure)});
  std::vector<Path> out;
  out.reserve(listed->entries.size());
  for (const auto& entry : listed->entries) out.push_back(folder / entry.name);
  return out;
}

std::vector<Path> child_paths_with_name(const Path& folder, std::string_view name) {
  std::vector<Path> out;
  const auto listed = filesystem::list_folder(folder.native(), filesystem::FinalLink::follow);
  if (!listed) return out;
  for (const auto& entry : listed->entries) out.push_back(join_relative(folder / entry.name, name));
  return out;
}

std::string file_name_text(const Path& path) { return base::text::lossy_utf8(path.filename().native()); }

std::optional<std::string> utf8_file_name(const Path& path) {
  std::string name = path.filename().native();
  if (name.empty() || !base::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string_view trim_text(std::string_view text) { return base::text::trim_unicode_white_space(text); }

bool is_blank(std::string_view text) { return trim_text(text).empty(); }

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string display_path_from_file_uri(std::string_view text, LocationStyle style) {
  constexpr std::string_view kScheme = "file://";
  const bool file_uri = text.size() > 6 && text.starts_with(kScheme);
  if (file_uri) text.remove_prefix(kScheme.size());
  std::string decoded = base::text::lossy_utf8(percent_decode(text));
  if (file_uri) {
    if (style == LocationStyle::windows) {
      if (decoded.size() >= 3 && is_ascii_letter(decoded[1]) && decoded[2] == ':') {
        decoded.erase(0, 1);
      } else if (!decoded.starts_with('/')) {
        decoded.insert(0, "//");
      }
      std::replace(decoded.begin(), decoded.end(), '/', '\\');
    } else if (!decoded.starts_with('/')) {
      decoded.insert(0, "//");
    }
  }
  return bounded_display_text(trim_text(decoded), kDisplayTextLimit);
}

std::vector<PlatformPrivacyDetailRow> page_history_detail_rows(std::span<const std::string> items, std::uint64_t offset,
                                                               std::uint32_t limit) {
  std::vector<PlatformPrivacyDetailRow> rows;
  if (limit == 0 || offset >= items.size()) return rows;
  const auto end = std::min<std::uint64_t>(items.size(), offset + limit);
  for (auto i = offset; i < end; ++i) rows.push_back({items[i], 1});
  return rows;
}

std::string hex_digest(std::span<const std::uint8_t> digest) { return base::text::lower_hex(digest); }

PlatformError fixed_error(PlatformErrorCode code, std::string_view text, platform::error::MutationState state) {
  return platform::error::make_platform_error(code, std::string(text), state);
}

}  // namespace quillmere::core::privacy
