#include "core/filesystem/scan_exclusions.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/filesystem/display_path.h"
#include "core/filesystem/path_relations.h"
#include "core/filesystem/scan_log.h"
#include "base/text/utf8_text.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/error/bounded_text.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::filesystem {
namespace {

using shared::error::CoreErrorCode;
using shared::error::make_core_error;

constexpr std::string_view kExclusionsLogTarget = "quillmere_core::storage::exclusions";
// Hashed with its terminating NUL.
constexpr char kFingerprintLabel[] = "quillmere-storage-scan-exclusions-v1";

void reject(std::string_view scan_root, std::string_view details) {
  scan_log(ScanLogLevel::warn, kExclusionsLogTarget,
           "storage_scan_exclusion_rejected scan_root=" + bounded_display_path(scan_root) + std::string(details) +
               " outcome=blocked");
}

// Keeps the list minimal: a candidate inside a listed root is dropped, and
// listed roots inside the candidate make way for it.
bool append_within_minimal(std::vector<std::string>& roots, const std::string& candidate) {
  if (std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_is_within(candidate, r); })) {
    return false;
  }
  std::erase_if(roots, [&](const std::string& r) { return path_is_within(r, candidate); });
  roots.push_back(candidate);
  return true;
}

}  // namespace

std::expected<ResolvedScanExclusions, shared::error::CoreError> resolve_storage_scan_exclusions(
    std::string_view scan_root, const std::vector<std::string>& requested_paths) {
  if (requested_paths.size() > kScanExclusionLimit) {
    reject(scan_root, " requested_count=" + std::to_string(requested_paths.size()) + " limit=50 reason=tooManyPaths");
    return std::unexpected(
        make_core_error(CoreErrorCode::InvalidInput, "too many storage-scan exclusion paths were requested"));
  }
  ResolvedScanExclusions out;
  out.requested_count = requested_paths.size();
  std::vector<std::string> accepted;
  for (const auto& text : requested_paths) {
    const std::string trimmed(base::text::trim_unicode_white_space(text));
    const std::string shown = " path=" + bounded_display_path(trimmed);
    if (trimmed.empty()) {
      reject(scan_root, " reason=emptyPath");
      return std::unexpected(
          make_core_error(CoreErrorCode::InvalidInput, "storage-scan exclusion paths must not be empty"));
    }
    if (trimmed.front() != '/') {
      reject(scan_root, shown + " reason=notAbsolute");
      return std::unexpected(
          make_core_error(CoreErrorCode::InvalidInput, "storage-scan exclusion paths must be absolute"));
    }
    std::string root;
    if (const auto status = platform::host::symlink_status(trimmed); !status) {
      const platform::error::IoErrorKind kind = status.error().kind;
      if (kind != platform::error::IoErrorKind::NotFound && kind != platform::error::IoErrorKind::NotADirectory) {
        const std::string& error = status.error().message;
        reject(scan_root, shown + " reason=inspectFailed error=" + platform::error::bounded_message_text(error));
        return std::unexpected(make_core_error(CoreErrorCode::OperationFailed,
                                               "failed to inspect a storage-scan exclusion path: " + error));
      }
      scan_log(ScanLogLevel::info, kExclusionsLogTarget,
               "storage_scan_exclusion_resolved scan_root=" + bounded_display_path(scan_root) + shown +
                   " outcome=protected_if_restored");
      out.missing_count += 1;
      root = trimmed;
    } else {
      const auto canonical = platform::host::canonicalize_path_without_links(trimmed);
      if (!canonical) {
        reject(scan_root, shown + " reason=canonicalizeFailed error=" +
                              platform::error::bounded_message_text(canonical.error().diagnostic));
        return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, canonical.error().diagnostic));
      }
      const auto canonical_status = platform::host::symlink_status(*canonical);
      if (!canonical_status || !canonical_status->is_directory()) {
        reject(scan_root, shown + " reason=notDirectory");
        return std::unexpected(
            make_core_error(CoreErrorCode::InvalidInput, "storage-scan exclusion paths must be directories"));
      }
      root = canonical->string();
    }
    accepted.push_back(root);
    if (!path_is_within(root, scan_root) && !path_is_within(scan_root, root)) {
      out.outside_count += 1;
      continue;
    }
    append_within_minimal(out.roots, root);
  }
  for (const auto& r : out.roots) {
    scan_log(ScanLogLevel::info, kExclusionsLogTarget,
             "storage_scan_exclusion_resolved scan_root=" + bounded_display_path(scan_root) +
                 " path=" + bounded_display_path(r) + " outcome=protected");
  }
  out.root_count = out.roots.size();
  if (!accepted.empty()) {
    std::vector<std::string> shown;
    shown.reserve(accepted.size());
    for (const auto& a : accepted) shown.push_back(display_path_text(a));
    std::sort(shown.begin(), shown.end());
    shared::hash::Blake3Hasher hasher;
    hasher.update(std::string_view(kFingerprintLabel, sizeof kFingerprintLabel));
    for (const auto& s : shown) {
      hasher.update(s);
      hasher.update(std::string_view("\0", 1));
    }
    out.fingerprint = hasher.finalize();
  }
  return out;
}

std::uint64_t scan_exclusions_for_root(std::vector<std::string>& roots, std::string_view root,
                                       const std::vector<std::string>& paths) {
  std::uint64_t appended = 0;
  for (const auto& p : paths) {
    if (paths_equal(p, root) || !path_is_within(p, root)) continue;
    if (append_within_minimal(roots, p)) ++appended;
  }
  return appended;
}

bool path_matches_any_scan_exclusion(const std::vector<std::string>& roots, std::string_view path) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return path_is_within(path, r); });
}

}  // namespace quillmere::core::filesystem
