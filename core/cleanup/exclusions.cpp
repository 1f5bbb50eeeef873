#include "core/cleanup/exclusions.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;

namespace {

using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;

std::unexpected<CoreError> exclusion_rejected(std::string_view path, std::string_view reason, CoreErrorCode code,
                                              std::string diagnostic, std::string_view error = {}) {
  if (error.empty()) {
    log::warn(kExclusionsLogTarget, "cleanup_exclusion_rejected",
              {{"path", shared::paths::bounded_display_path(std::filesystem::path(path))},
               {"reason", reason},
               {"outcome", "blocked"}});
  } else {
    log::warn(kExclusionsLogTarget, "cleanup_exclusion_rejected",
              {{"path", shared::paths::bounded_display_path(std::filesystem::path(path))},
               {"reason", reason},
               {"error", error},
               {"outcome", "blocked"}});
  }
  return std::unexpected(make_core_error(code, std::move(diagnostic)));
}

void insert_exclusion_root(std::vector<std::filesystem::path>& roots, std::filesystem::path candidate) {
  for (const auto& root : roots) {
    if (shared::paths::platform_path_is_within(candidate, root)) return;
  }
  std::erase_if(roots, [&](const auto& root) { return shared::paths::platform_path_is_within(root, candidate); });
  roots.push_back(std::move(candidate));
}

bool identity_before(const platform::host::FileIdentity& a, const platform::host::FileIdentity& b) {
  return std::pair(a.device, a.inode) < std::pair(b.device, b.inode);
}

}  // namespace

FilesInUse::FilesInUse(std::vector<platform::host::FileIdentity> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(), identity_before);
}

bool FilesInUse::holds(const platform::host::FileIdentity& file) const {
  return std::binary_search(files_.begin(), files_.end(), file, identity_before);
}

void FilesInUse::note_left_out(std::uint64_t rule_index, std::string path) {
  const std::scoped_lock lock(mutex_);
  auto& named = left_out_[rule_index];
  if (named.size() < kMaximumInUseNamed && std::ranges::find(named, path) == named.end()) {
    named.push_back(std::move(path));
  }
}

std::vector<std::string> FilesInUse::left_out(std::uint64_t rule_index) const {
  const std::scoped_lock lock(mutex_);
  const auto found = left_out_.find(rule_index);
  if (found == left_out_.end()) return {};
  auto named = found->second;
  std::ranges::sort(named);
  return named;
}

std::expected<CleanupExclusionPolicy, CoreError> resolve_cleanup_exclusions(std::span<const std::string> requested) {
  if (requested.size() > kMaximumCleanupExclusions) {
    log::warn(kExclusionsLogTarget, "cleanup_exclusion_rejected",
              {{"requested_count", static_cast<std::uint64_t>(requested.size())},
               {"limit", static_cast<std::uint64_t>(kMaximumCleanupExclusions)},
               {"reason", "tooManyPaths"},
               {"outcome", "blocked"}});
    return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, "too many cleanup exclusion paths"));
  }
  CleanupExclusionPolicy policy;
  std::uint64_t unavailable = 0;
  for (const auto& text : requested) {
    const std::string trimmed(base::text::trim_unicode_white_space(text));
    const std::filesystem::path path(trimmed);
    if (trimmed.empty() || !path.is_absolute() || trimmed.find('\0') != std::string::npos) {
      return exclusion_rejected(trimmed, "emptyOrNotAbsolute", CoreErrorCode::InvalidInput,
                                "cleanup exclusion paths must be absolute directories");
    }
    auto state = platform::host::symlink_status(path);
    if (!state && state.error().kind != platform::error::IoErrorKind::NotFound) {
      const auto shown = shared::paths::bounded_display_path(path);
      return exclusion_rejected(trimmed, "inspectFailed", CoreErrorCode::OperationFailed,
                                "failed to inspect cleanup exclusion " + shown + ": " + state.error().message,
                                state.error().message);
    }
    if (!state) {
      ++unavailable;
      log::info(kExclusionsLogTarget, "cleanup_exclusion_unavailable",
                {{"path", shared::paths::bounded_display_path(path)}, {"outcome", "retained_if_restored"}});
      insert_exclusion_root(policy.protected_roots, path.lexically_normal());
      continue;
    }
    auto canonical = platform::host::canonicalize_path_without_links(path);
    if (!canonical) {
      return exclusion_rejected(trimmed, "canonicalizeFailed", CoreErrorCode::InvalidInput,
                                canonical.error().diagnostic, canonical.error().diagnostic);
    }
    auto canonical_state = platform::host::symlink_status(*canonical);
    if (!canonical_state || !canonical_state->is_directory()) {
      return exclusion_rejected(trimmed, "notDirectory", CoreErrorCode::InvalidInput,
                                "cleanup exclusion paths must be directories");
    }
    insert_exclusion_root(policy.protected_roots, std::move(*canonical));
  }
  for (const auto& root : policy.protected_roots) {
    log::info(kExclusionsLogTarget, "cleanup_exclusion_root_resolved",
              {{"path", shared::paths::bounded_display_path(root)}});
  }
  log::info(kExclusionsLogTarget, "cleanup_exclusions_resolved",
            {{"requested_count", static_cast<std::uint64_t>(requested.size())},
             {"protected_root_count", static_cast<std::uint64_t>(policy.protected_roots.size())},
             {"unavailable_count", unavailable}});
  return policy;
}

bool cleanup_exclusion_policy_contains(const CleanupExclusionPolicy& policy, const std::filesystem::path& path) {
  return std::ranges::any_of(policy.protected_roots,
                             [&](const auto& root) { return shared::paths::platform_path_is_within(path, root); });
}

bool cleanup_exclusion_policy_overlaps(const CleanupExclusionPolicy& policy, const std::filesystem::path& path) {
  return std::ranges::any_of(policy.protected_roots, [&](const auto& root) {
    return shared::paths::platform_path_is_within(path, root) || shared::paths::platform_path_is_within(root, path);
  });
}

}  // namespace quillmere::core::cleanup
