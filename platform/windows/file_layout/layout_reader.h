#pragma once

// Reads every file record of a volume from its file-layout pages and keeps
// what the scans need: the directories with their names and parents, the
// totals of the files directly inside each directory, and the names of the
// files that reach a minimum size. Every offset, length and version in a page
// is checked; anything out of place ends the read with a reason, so that the
// caller can measure the volume another way.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/windows/file_layout/layout_device.h"

namespace quillmere::platform::windows::file_layout {

inline constexpr std::string_view kFileLayoutParserTarget = "quillmere_platform::windows::file_layout::parser";

enum class FileLayoutReadMode : std::uint8_t {
  // Direct totals for every directory, plus the candidates.
  Analysis,
  // Candidates only.
  Candidates,
};

enum class CandidateSizeMetric : std::uint8_t { Allocated, Logical };

struct FileLayoutNameEntry {
  // Lossless UTF-8 form of the UTF-16 name; an unpaired surrogate keeps its
  // three-byte encoding instead of being replaced.
  std::string name;
  std::uint64_t parent = 0;
  bool operator==(const FileLayoutNameEntry&) const = default;
};

enum class FileLayoutDirectoryKind : std::uint8_t { Normal, SystemRecord, ReparsePoint, RemotePlaceholder };

struct FileLayoutDirectoryRecord {
  std::string name;
  std::uint64_t parent = 0;
  FileLayoutDirectoryKind kind = FileLayoutDirectoryKind::Normal;
  bool operator==(const FileLayoutDirectoryRecord&) const = default;
};

struct DirectoryTotals {
  std::uint64_t logical_bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t skipped_count = 0;
  bool operator==(const DirectoryTotals&) const = default;
};

struct FileLayoutRecords {
  // One list of names per qualifying file (one name per hard link).
  std::vector<std::vector<FileLayoutNameEntry>> candidates;
  std::unordered_map<std::uint64_t, FileLayoutDirectoryRecord> directories;
  // Files directly inside each parent; Analysis mode only.
  std::unordered_map<std::uint64_t, DirectoryTotals> direct_totals;
  // Names of links and placeholder files (never measured) per parent; Candidates mode only,
  // where a walk of the same folder would count each of them as skipped.
  std::unordered_map<std::uint64_t, std::uint64_t> unmeasured_names;
  std::uint64_t candidate_path_count = 0;
  std::uint64_t pages = 0;
  std::uint64_t entries = 0;
  std::uint64_t returned_bytes = 0;
  std::uint64_t placeholder_files = 0;
  std::uint64_t placeholder_directories = 0;
};

struct FileLayoutCancelled {
  bool operator==(const FileLayoutCancelled&) const = default;
};
// The reason, one of the fixed texts ("layout_entry_truncated", "unsupported_layout_version:2", ...).
struct FileLayoutInvalid {
  std::string text;
  bool operator==(const FileLayoutInvalid&) const = default;
};
using FileLayoutError = std::variant<FileLayoutCancelled, FileLayoutInvalid>;

// Answers true once the operation is cancelled.
using LayoutCancellationCheck = std::function<bool()>;

// The bounds that keep a huge volume from exhausting memory; tests lower them.
struct FileLayoutLimits {
  std::uint64_t entries = 10'000'000;
  std::uint64_t directories = 2'000'000;
  std::uint64_t direct_parents = 2'000'000;
  std::uint64_t candidates = 100'000;
  std::uint64_t candidate_paths = 200'000;
  std::uint32_t names_per_entry = 4'096;
  std::uint32_t streams_per_entry = 4'096;
};

// The whole volume in one pass. The device stays open.
[[nodiscard]] std::expected<FileLayoutRecords, FileLayoutError> read_file_layout_records(
    FileLayoutDevice& device, std::uint64_t minimum_candidate_size, FileLayoutReadMode mode, CandidateSizeMetric metric,
    const LayoutCancellationCheck& is_cancelled, const FileLayoutLimits& limits = {});

// The kept names of one entry in chain order: DOS-only names, "." and ".." are left out.
// `page` is the returned bytes; the entry spans [entry_start, entry_end).
[[nodiscard]] std::expected<std::vector<FileLayoutNameEntry>, FileLayoutInvalid> parse_layout_name_chain(
    std::span<const std::uint8_t> page, std::size_t entry_end, std::size_t entry_start, std::uint32_t first_name_offset,
    std::uint32_t name_limit = FileLayoutLimits{}.names_per_entry);

// Walks every entry of one page as the reader does, into `records`. Exposed
// for the fuzz target; `entries_before` counts entries of earlier pages.
[[nodiscard]] std::expected<void, FileLayoutError> parse_layout_page(
    std::span<const std::uint8_t> page, std::uint64_t minimum_candidate_size, FileLayoutReadMode mode,
    CandidateSizeMetric metric, const LayoutCancellationCheck& is_cancelled, const FileLayoutLimits& limits,
    FileLayoutRecords& records);

// Whether a name is exactly one normal component of a drive path.
[[nodiscard]] bool is_single_layout_component(std::string_view name);

// Lossless UTF-16 to UTF-8 (unpaired surrogates encoded as themselves) and back;
// the way back fails on bytes that are not such an encoding.
[[nodiscard]] std::string layout_name_to_text(std::u16string_view name);
[[nodiscard]] std::optional<std::u16string> layout_name_from_text(std::string_view text);

}  // namespace quillmere::platform::windows::file_layout
