#pragma once

// The removable units of a model store: measured, given an identity made of
// the names, sizes, times and link targets of everything they hold (never
// their contents), remembered by the preview, and deleted by the execution
// only while they are still exactly what the preview saw.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/poisonable_mutex.h"
#include "core/cleanup/model_stores/ai_model_providers.h"
#include "core/cleanup/special_cleaners.h"
#include "core/shared/processes/running_process_index.h"
#include "platform/host/file_status.h"

namespace quillmere::core::cleanup::model_stores {

inline constexpr std::string_view kAiModelEntryIdentityLabel = "quillmere-ai-model-entry-v1";
inline constexpr std::string_view kAiModelDirectoryIdentityLabel = "quillmere-ai-model-directory-v1";
inline constexpr std::string_view kCandidateRootIsLink = "candidateRootIsLink";

struct AiModelMeasurement {
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::optional<std::uint64_t> modified_at_ms;
  std::string identity;

  friend bool operator==(const AiModelMeasurement&, const AiModelMeasurement&) = default;
};

struct AiModelCandidate {
  std::filesystem::path path;
  AiModelMeasurement measurement;

  friend bool operator==(const AiModelCandidate&, const AiModelCandidate&) = default;
};

// What a preview leaves for the execution: the store root it measured under
// and its candidates in selection order.
struct RememberedAiModelStore {
  std::filesystem::path root;
  std::vector<AiModelCandidate> candidates;
};

// What the previews of one program's model-store cleaners left, by cleaner id: the cleaners a
// program registers share one, so a preview elsewhere (another program's, a test's) never
// decides what this program's execution deletes.
struct AiModelCandidateMemory {
  base::sync::PoisonableMutex mutex;
  std::map<std::string, RememberedAiModelStore, std::less<>> stores;
};

[[nodiscard]] std::expected<std::string, std::string> ai_model_entry_identity(
    const std::filesystem::path& path, const platform::host::EntryStatus& status,
    const std::optional<std::string>& link_target);
[[nodiscard]] std::expected<AiModelMeasurement, std::string> measure_ai_model_candidate(
    const std::filesystem::path& path);

struct AiModelCollectionCallbacks {
  std::function<bool()> cancelled;
  std::function<void(const std::filesystem::path&)> measuring;
  std::function<void(const std::filesystem::path&, std::uint64_t bytes, std::uint64_t file_count)> measured;
};

// The provider's non-empty candidates, measured, in selection order; or why not
// ("cancelled" when the probe asked to stop).
[[nodiscard]] std::expected<std::vector<AiModelCandidate>, std::string> collect_ai_model_candidates(
    const AiModelProvider& provider, const std::filesystem::path& root, const AiModelCollectionCallbacks& callbacks);

// With a store, replaces the cleaner's remembered entry; without, removes it.
void remember_ai_model_candidates(AiModelCandidateMemory& memory, std::string_view cleaner_id,
                                  std::optional<RememberedAiModelStore> store);
[[nodiscard]] std::optional<RememberedAiModelStore> remembered_ai_model_candidates(AiModelCandidateMemory& memory,
                                                                                   std::string_view cleaner_id);

// The provider's process names that run now, in table order.
[[nodiscard]] std::vector<std::string> running_ai_model_processes(const AiModelProvider& provider,
                                                                  const shared::processes::RunningProcessIndex& index);

// A root that came from the environment or another program's settings must,
// before anything below it goes, still be a link-free directory of the
// user's own, outside every protected location and excluded folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> validate_ai_model_store_root(
    const std::filesystem::path& root, const CleanupExclusionPolicy& exclusions);

using AiModelProcessCapture = std::function<std::expected<shared::processes::RunningProcessIndex, std::string>()>;
// What runs, as the program's view `processes` sees it.
[[nodiscard]] AiModelProcessCapture ai_model_process_capture(platform::system_resources::ProcessView processes);

[[nodiscard]] CleanupActionResult execute_ai_model_storage_cleaner(AiModelCandidateMemory& memory,
                                                                   std::string_view cleaner_id,
                                                                   const CleanerExecutionContext& context,
                                                                   const AiModelProcessCapture& capture_processes);

}  // namespace quillmere::core::cleanup::model_stores
