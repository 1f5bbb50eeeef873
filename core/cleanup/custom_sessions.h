#pragma once

// What a scan with the user's own rules leaves behind for the cleanup that
// follows it: the rules as asked and as resolved, and the empty directories
// it saw. The cleanup proceeds only while its request matches the scan.
// Kept in memory, the newest eight.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/cleanup/rules/custom.h"
#include "core/cleanup/scan_measurement.h"

namespace quillmere::core::cleanup {

inline constexpr std::size_t kMaximumCustomSessions = 8;
inline constexpr std::string_view kCustomSessionLogTarget = "quillmere_core::cleanup::custom_session";

// Rule id -> directory path -> identity.
using CustomEmptyDirectories = std::map<std::string, EmptyDirectoryMap>;

struct ResolvedCustomSession {
  std::vector<rules::CustomCleanupRule> resolved_rules;
  std::shared_ptr<const CustomEmptyDirectories> empty_directories;
};

// The custom scans of one program, the newest kMaximumCustomSessions.
class CustomCleanupSessions;
[[nodiscard]] std::shared_ptr<CustomCleanupSessions> make_custom_cleanup_sessions();
// As a request that failed while holding the sessions leaves them: unusable for good.
void break_custom_cleanup_sessions_for_tests(CustomCleanupSessions& sessions);

[[nodiscard]] std::expected<std::uint64_t, std::string> publish_custom_cleanup_session(
    CustomCleanupSessions& sessions, std::vector<rules::CustomCleanupRule> requested,
    std::vector<rules::CustomCleanupRule> resolved, bool include_standard_rules,
    std::vector<std::string> excluded_paths, CustomEmptyDirectories empty_directories);

[[nodiscard]] std::expected<ResolvedCustomSession, std::string> resolve_custom_cleanup_session(
    CustomCleanupSessions& sessions, std::uint64_t scan_id, std::span<const rules::CustomCleanupRule> requested,
    bool include_standard_rules, std::span<const std::string> excluded_paths, bool compare_excluded_paths);

}  // namespace quillmere::core::cleanup
