#pragma once

// What the stages of the privacy service (its scan, its details and plans, its execution) share:
// how a kind of data is classed, the identifiers of sources and sessions, the running programs a
// source waits for, and the reading of a source's state (its fingerprint, count and paths).

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/privacy_service.h"
#include "core/privacy/privacy_traces.h"

namespace quillmere::core::privacy::service_steps {

struct KindClass {
  PrivacyItemCategory category;
  PrivacySensitivity sensitivity;
  PrivacyImpact impact;
  PrivacyRecommendation recommendation;
  bool sync;
  bool by_rule;  // ticked by default when actionable with a count
};

CoreError service_failure(std::string text);
std::string digest_hex(std::string_view text);
KindClass classify(PrivacyDataKind kind);
bool actionable_capability(PrivacyCapabilityState capability);
std::string source_token(std::string_view scan_key, std::string_view source_id, std::string_view profile_id,
                         PrivacyDataKind kind);
std::string session_revision(const std::map<std::string, PrivacySourceRecord>& sources);
PrivacyDataKind system_kind(SystemPrivacySourceKind kind);
PrivacyDataKind application_kind(ApplicationDataKind kind);
bool owner_runs(const RunningPrograms& running, const PrivacySourceOwner& owner);
std::vector<const platform::system_resources::ProcessControlRecord*> requirement_processes(
    const RunningPrograms& running, const PrivacyBrowserCloseRequirement& requirement);
std::vector<std::string> running_names(const RunningPrograms& running, const PrivacyBrowserCloseRequirement& req);
std::string last_component(const std::string& name);
std::expected<PrivacyDirectoryFingerprint, CoreError> system_paths_fingerprint(
    SystemPrivacySourceKind kind, const std::vector<std::filesystem::path>& paths, const CancellationProbe& probe);
std::vector<std::filesystem::path> target_databases(const BrowserDatabaseTarget& target);
std::expected<std::string, CoreError> database_fingerprint(const BrowserDatabaseTarget& target);
std::expected<BrowserDatabaseCount, CoreError> review_database_target(const BrowserDatabaseTarget& target);
std::expected<std::uint64_t, CoreError> count_database_target(const BrowserDatabaseTarget& target);
std::expected<std::vector<PrivacyDetailEntry>, CoreError> database_target_details(const BrowserDatabaseTarget& target,
                                                                                  std::uint64_t offset,
                                                                                  std::uint32_t limit);
std::expected<std::string, CoreError> read_fingerprint(const PrivacySourcePlatform& platform,
                                                       const PrivacySourceRecord& record);
std::string kind_log_name(PrivacyDataKind kind);
std::vector<std::filesystem::path> touched_paths(const PrivacySourceTarget& target);
std::expected<PrivacyPathIdentity, CoreError> read_path_identity(const std::filesystem::path& path,
                                                                 bool holding_folder);
void show_platform_paths(const PrivacySourcePlatform& platform, const std::vector<std::filesystem::path>& roots,
                         std::vector<PrivacyDetailEntry>& rows);
bool identities_unchanged(const std::vector<PrivacyPathIdentity>& identities);

}  // namespace quillmere::core::privacy::service_steps
