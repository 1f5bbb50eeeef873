#include "core/privacy/editor_history.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/privacy/privacy_labels.h"
#include "core/privacy/privacy_traces.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/file_system.h"

namespace quillmere::base::json {
template <>
struct Record<quillmere::core::privacy::HistoryManifest> {
  using R = quillmere::core::privacy::HistoryManifest;
  static constexpr std::string_view name = "HistoryManifest";
  static constexpr auto fields = field_list(field("resource", &R::resource), field("entries", &R::entries));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
}  // namespace quillmere::base::json

namespace quillmere::core::privacy {

namespace host = platform::host;
using platform::error::MutationState;
using platform::error::platform_error_from_io;

HistoryManifest::HistoryManifest() = default;
HistoryManifest::~HistoryManifest() = default;
HistoryManifest::HistoryManifest(HistoryManifest&&) noexcept = default;
HistoryManifest& HistoryManifest::operator=(HistoryManifest&&) noexcept = default;

namespace {

constexpr std::string_view kEditorLogTarget = "quillmere_platform::vscode_history";
constexpr std::size_t kEditorResourceLimit = 50'000;
constexpr std::uint64_t kManifestSizeLimit = 2U * 1024U * 1024U;
constexpr std::string_view kNotSafeDirectory = "VS Code local history is not a safe directory";

// Missing (false), a safe folder (true), or the refusal.
std::expected<bool, PlatformError> inspect_history_folder(const Path& folder) {
  const auto metadata = own_metadata(folder);
  if (!metadata) {
    if (metadata.error().kind == platform::error::IoErrorKind::NotFound) return false;
    return std::unexpected(platform_error_from_io("inspect VS Code local history", metadata.error()));
  }
  if (!metadata->is_directory() || is_link_like(*metadata)) {
    return std::unexpected(fixed_error(PlatformErrorCode::InvalidPath, kNotSafeDirectory));
  }
  return true;
}

}  // namespace

std::expected<HistoryManifest, base::json::ReadError> parse_vscode_history_manifest(std::string_view bytes) {
  return base::json::read_json<HistoryManifest>(bytes);
}

std::expected<VsCodeHistoryListing, PlatformError> list_vscode_local_history(const Path& history_folder,
                                                                             LocationStyle style) {
  shared::hash::Blake3Hasher hasher;
  hasher.update(labels::kEditorLocalHistory);
  hasher.update(std::string_view("\0", 1));
  VsCodeHistoryListing listing;
  auto present = inspect_history_folder(history_folder);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    listing.revision = hex_digest(hasher.finalize());
    return listing;
  }
  auto entries = list_directory_entry_paths(history_folder);
  if (!entries) {
    return std::unexpected(platform_error_from_io(
        entries.error().stage == ListingStage::open ? "list VS Code local history" : "read VS Code history resource",
        entries.error().error));
  }
  std::sort(entries->begin(), entries->end());
  if (entries->size() > kEditorResourceLimit) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::InvalidData, "VS Code local history exceeds the supported resource count"));
  }
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    const auto metadata = own_metadata(entry);
    if (!metadata) return std::unexpected(platform_error_from_io("inspect VS Code history resource", metadata.error()));
    if (is_link_like(*metadata)) {
      return std::unexpected(fixed_error(PlatformErrorCode::InvalidPath, "VS Code history resource is link-like"));
    }
    if (!metadata->is_directory()) continue;
    const Path manifest_path = entry / "entries.json";
    const auto manifest_metadata = own_metadata(manifest_path);
    if (!manifest_metadata) {
      if (manifest_metadata.error().kind == platform::error::IoErrorKind::NotFound) continue;
      return std::unexpected(platform_error_from_io("inspect VS Code history manifest", manifest_metadata.error()));
    }
    if (manifest_metadata->is_directory() || is_link_like(*manifest_metadata)) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidPath, "VS Code history manifest is not a safe regular file"));
    }
    if (manifest_metadata->logical_bytes > kManifestSizeLimit) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidData, "VS Code history manifest exceeds the supported size"));
    }
    auto bytes = host::read_file_bounded(manifest_path, kManifestSizeLimit);
    if (!bytes) return std::unexpected(platform_error_from_io("read VS Code history manifest", bytes.error()));
    if (!*bytes) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidData, "VS Code history manifest exceeds the supported size"));
    }
    hasher.update(file_name_text(entry));
    hasher.update(shared::hash::blake3(**bytes));
    auto manifest = parse_vscode_history_manifest(**bytes);
    if (!manifest) {
      return std::unexpected(
          fixed_error(PlatformErrorCode::InvalidData, "VS Code history manifest has an unsupported format"));
    }
    if (is_blank(manifest->resource) || manifest->entries.empty()) continue;
    listing.resources.push_back({display_path_from_file_uri(manifest->resource, style), manifest->entries.size()});
    total = base::numeric::saturating_add(total, manifest->entries.size());
  }
  base::log::debug(kEditorLogTarget, "vscode_history_scanned",
                   {{"resource_count", listing.resources.size()}, {"item_count", total}});
  listing.revision = hex_digest(hasher.finalize());
  return listing;
}

std::expected<HistorySummary, PlatformError> summarize_vscode_local_history(const Path& history_folder,
                                                                            LocationStyle style) {
  auto listing = list_vscode_local_history(history_folder, style);
  if (!listing) return std::unexpected(listing.error());
  std::uint64_t total = 0;
  for (const auto& resource : listing->resources) total = base::numeric::saturating_add(total, resource.entry_count);
  return HistorySummary{std::move(listing->revision), total};
}

std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_vscode_local_history_details(
    const Path& history_folder, std::uint64_t offset, std::uint32_t limit, LocationStyle style) {
  auto listing = list_vscode_local_history(history_folder, style);
  if (!listing) return std::unexpected(listing.error());
  std::vector<PlatformPrivacyDetailRow> rows;
  if (limit == 0 || offset >= listing->resources.size()) return rows;
  const auto end = std::min<std::uint64_t>(listing->resources.size(), offset + limit);
  for (auto i = offset; i < end; ++i) rows.push_back({listing->resources[i].path, listing->resources[i].entry_count});
  return rows;
}

std::expected<bool, PlatformError> clear_vscode_local_history(const Path& history_folder, const TraceDeleter& deleter,
                                                              LocationStyle style) {
  auto present = inspect_history_folder(history_folder);
  if (!present) return std::unexpected(present.error());
  if (!*present) return true;
  if (auto removed = remove_trace_entry(history_folder, true, deleter); !removed) {
    auto error = fixed_error(PlatformErrorCode::OperationFailed,
                             "remove VS Code local history: " + removed.error().error.diagnostic,
                             removed.error().error.mutation_state == shared::error::MutationState::MayHaveChanged
                                 ? MutationState::MayHaveChanged
                                 : MutationState::NotAttempted);
    return std::unexpected(std::move(error));
  }
  auto summary = summarize_vscode_local_history(history_folder, style);
  if (!summary) return std::unexpected(summary.error());
  base::log::info(kEditorLogTarget, "vscode_history_cleared", {{"remaining_count", summary->item_count}});
  return summary->item_count == 0;
}

}  // namespace quillmere::core::privacy
