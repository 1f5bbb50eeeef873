#include "core/cleanup/custom_sessions.h"

#include <algorithm>

#include "base/log/log.h"
#include "core/operations/result_sessions.h"

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;

struct CustomCleanupSession {
  std::uint64_t scan_id = 0;
  std::vector<rules::CustomCleanupRule> requested;
  std::vector<rules::CustomCleanupRule> resolved;
  bool include_standard_rules = false;
  std::vector<std::string> excluded_paths;
  std::shared_ptr<const CustomEmptyDirectories> empty_directories;
};

class CustomCleanupSessions {
 public:
  operations::ResultSessionStore<CustomCleanupSession> store{kMaximumCustomSessions, &CustomCleanupSession::scan_id};
};

std::shared_ptr<CustomCleanupSessions> make_custom_cleanup_sessions() {
  return std::make_shared<CustomCleanupSessions>();
}

void break_custom_cleanup_sessions_for_tests(CustomCleanupSessions& sessions) {
  sessions.store.mutex_for_tests().mark_broken();
}

namespace {

constexpr std::string_view kCustomSessionExpiredText = "the custom cleanup result expired; scan again";
// A request that failed while holding the store leaves nothing in it to trust.
constexpr std::string_view kCustomSessionUnavailableText = "the custom cleanup result session is unavailable";

bool custom_rules_equal(std::span<const rules::CustomCleanupRule> a, std::span<const rules::CustomCleanupRule> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.schema_version != y.schema_version || x.id != y.id || x.name != y.name || x.roots != y.roots ||
        x.name_patterns != y.name_patterns || x.minimum_bytes != y.minimum_bytes ||
        x.maximum_bytes != y.maximum_bytes || x.recursive != y.recursive ||
        x.remove_empty_directories != y.remove_empty_directories ||
        static_cast<
            const std::variant<rules::CustomCleanupAnyTime, rules::CustomCleanupDays, rules::CustomCleanupDays>&>(
            x.modified_time) != static_cast<const std::variant<rules::CustomCleanupAnyTime, rules::CustomCleanupDays,
                                                               rules::CustomCleanupDays>&>(y.modified_time)) {
      return false;
    }
  }
  return true;
}

std::expected<ResolvedCustomSession, std::string> resolve_custom_session_against(
    const CustomCleanupSession& session, std::uint64_t scan_id, std::span<const rules::CustomCleanupRule> requested,
    bool include_standard_rules, std::span<const std::string> excluded_paths, bool compare_excluded_paths) {
  if (!custom_rules_equal(session.requested, requested)) {
    log::warn(kCustomSessionLogTarget, "custom_cleanup_session_resolution_failed",
              {{"scan_id", scan_id},
               {"reason", "rulesChanged"},
               {"expected_rule_count", static_cast<std::uint64_t>(session.requested.size())},
               {"requested_rule_count", static_cast<std::uint64_t>(requested.size())}});
    return std::unexpected(std::string("the custom cleanup rules no longer match the scan result"));
  }
  if (session.include_standard_rules != include_standard_rules) {
    log::warn(kCustomSessionLogTarget, "custom_cleanup_session_resolution_failed",
              {{"scan_id", scan_id},
               {"reason", "scopeChanged"},
               {"expected_include_standard_rules", session.include_standard_rules},
               {"requested_include_standard_rules", include_standard_rules}});
    return std::unexpected(std::string("the custom cleanup scope no longer matches the scan result"));
  }
  if (compare_excluded_paths && !std::ranges::equal(session.excluded_paths, excluded_paths)) {
    log::warn(kCustomSessionLogTarget, "custom_cleanup_session_resolution_failed",
              {{"scan_id", scan_id},
               {"reason", "exclusionsChanged"},
               {"expected_count", static_cast<std::uint64_t>(session.excluded_paths.size())},
               {"requested_count", static_cast<std::uint64_t>(excluded_paths.size())}});
    return std::unexpected(std::string("the cleanup exclusions no longer match the scan result"));
  }
  return ResolvedCustomSession{session.resolved, session.empty_directories};
}

}  // namespace

std::expected<std::uint64_t, std::string> publish_custom_cleanup_session(
    CustomCleanupSessions& sessions, std::vector<rules::CustomCleanupRule> requested,
    std::vector<rules::CustomCleanupRule> resolved, bool include_standard_rules,
    std::vector<std::string> excluded_paths, CustomEmptyDirectories empty_directories) {
  std::uint64_t directory_count = 0;
  for (const auto& [rule, map] : empty_directories) directory_count += map.size();
  const auto rule_count = static_cast<std::uint64_t>(requested.size());
  auto kept = sessions.store.keep({0, std::move(requested), std::move(resolved), include_standard_rules,
                                   std::move(excluded_paths),
                                   std::make_shared<const CustomEmptyDirectories>(std::move(empty_directories))});
  if (!kept) return std::unexpected(std::string(kCustomSessionUnavailableText));
  const std::uint64_t scan_id = kept->scan_id;
  log::info(kCustomSessionLogTarget, "custom_cleanup_session_published",
            {{"scan_id", scan_id},
             {"rule_count", rule_count},
             {"include_standard_rules", include_standard_rules},
             {"empty_directory_count", directory_count}});
  return scan_id;
}

std::expected<ResolvedCustomSession, std::string> resolve_custom_cleanup_session(
    CustomCleanupSessions& sessions, std::uint64_t scan_id, std::span<const rules::CustomCleanupRule> requested,
    bool include_standard_rules, std::span<const std::string> excluded_paths, bool compare_excluded_paths) {
  auto resolved = sessions.store.with(scan_id, [&](const CustomCleanupSession& session) {
    return resolve_custom_session_against(session, scan_id, requested, include_standard_rules, excluded_paths,
                                          compare_excluded_paths);
  });
  if (!resolved && resolved.error() == operations::SessionMiss::unavailable) {
    return std::unexpected(std::string(kCustomSessionUnavailableText));
  }
  if (!resolved) {
    log::warn(kCustomSessionLogTarget, "custom_cleanup_session_resolution_failed",
              {{"scan_id", scan_id}, {"reason", "notFound"}});
    return std::unexpected(std::string(kCustomSessionExpiredText));
  }
  return std::move(*resolved);
}

}  // namespace quillmere::core::cleanup
