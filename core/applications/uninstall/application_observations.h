#pragma once

// Relates the per-user data folders of the profile to the applications of the
// catalog by their names, and remembers what it saw in the observation
// document: while an application is installed its related folders are
// recorded; once only its registration is left, the remembered folders that
// still exist are offered with the candidate. Only plain folders directly under
// the profile, roaming and local application data folders are ever listed or
// accepted: no links, junctions or placeholders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/applications/uninstall/observation_document.h"
#include "core/applications/uninstall/uninstall_records.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "platform/host/clock.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::applications::uninstall {

inline constexpr std::size_t kObservedDirectoryLimit = 4096;
inline constexpr std::size_t kObservedRelatedPathLimit = 4;

struct ObservedDirectory {
  std::string path;  // Windows path text
  std::string name_key;
  std::vector<std::string> name_tokens;
  std::string comparison_path;
};

struct ObservationPassSummary {
  std::uint64_t related_directory_count = 0;
  std::uint64_t elapsed_ms = 0;
  bool inputs_unchanged = false;  // the installed applications' records were kept as they were
};

// What the last pass was given and read, shared by the scans of one program:
// while the candidates, the listed folders and the document are unchanged, a
// pass neither parses the document again nor matches the installed
// applications again, since it would record exactly what it recorded before.
// Orphans are still matched, and their remembered folders checked, every time.
struct ObservationMemo {
  std::mutex mutex;
  KeptObservationDocument document;
  std::string inputs;                                    // the last completed pass's inputs; empty while unknown
  std::optional<ObservationDocumentStamp> inputs_stamp;  // the document as that pass left it
};

struct ObservationEnvironment {
  // The user-profile roots as Windows paths; none when they cannot be determined.
  std::function<std::optional<std::vector<std::string>>()> roots{};
  // The document's path; none when the program has no data folder.
  std::function<std::optional<std::filesystem::path>()> document{};
  // None: every pass reads the document and matches every candidate.
  std::shared_ptr<ObservationMemo> memo{};
  // The machine whose folders are listed; a pass without its path mapping lists nothing.
  platform::windows::api::WindowsApi windows;
};

// The machine's known folders and the program's data folder, with a memo of its own.
[[nodiscard]] ObservationEnvironment default_observation_environment(
    const platform::windows::api::WindowsApi& windows, const shared::storage_paths::StoragePaths& storage);

struct ObservationCancelled {};

// New records are stamped with `clock`'s wall time and the pass is timed on its steady time (the
// program's clock).
[[nodiscard]] std::expected<ObservationPassSummary, ObservationCancelled> refresh_application_observations(
    std::vector<ApplicationUninstallCandidate>& candidates, const std::stop_token& cancellation,
    const ObservationEnvironment& environment, const platform::host::Clock& clock);

[[nodiscard]] std::string normalize_application_name(std::string_view text);
[[nodiscard]] bool is_distinctive_application_name_token(std::string_view text);
[[nodiscard]] std::vector<std::string> distinctive_name_tokens(std::string_view text);
// What tells a publisher or an application apart, normalised: its words without
// the company form, the version or the build that may end it ("Contoso Ltd.",
// "Contoso, Inc." and "Contoso 2.1 (x64)" are all "contoso"). Empty when nothing
// else is left, so that a name made of such words alone matches nothing.
[[nodiscard]] std::string distinctive_name_key(std::string_view text);
[[nodiscard]] ObservedDirectory describe_observed_directory(const platform::windows::api::WindowsApi& windows,
                                                            std::string_view windows_path);
[[nodiscard]] bool directory_matches_application(const ObservedDirectory& directory,
                                                 std::span<const std::string> identity_keys,
                                                 const std::optional<std::string>& publisher_token, bool installed);
[[nodiscard]] std::optional<std::string> revalidate_observed_related_path(
    const platform::windows::api::WindowsApi& windows, std::string_view path, std::span<const std::string> roots);

}  // namespace quillmere::core::applications::uninstall
