#pragma once

// The previews of the model store cleaners: one scan entry per store telling
// whether it exists, what it holds (its candidates as selectable sources,
// largest first) and whether its tool runs; and the cleaners themselves as
// the special-cleaner registry sees them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/cleanup/model_stores/ai_model_candidates.h"
#include "core/cleanup/model_stores/ai_model_providers.h"
#include "core/cleanup/special_cleaners.h"

namespace quillmere::core::cleanup::model_stores {

// Where the stores are looked for; none when the home folder is unknown.
using AiModelLocationSource = std::function<std::optional<AiModelLocationContext>()>;
[[nodiscard]] AiModelLocationSource host_ai_model_location_source();

struct AiModelPreviewServices {
  AiModelLocationSource locations;
  AiModelProcessCapture capture_processes;
  // What the previews found, for the execution; the cleaners of one program share one.
  std::shared_ptr<AiModelCandidateMemory> memory = std::make_shared<AiModelCandidateMemory>();
};
// The stores where this host keeps them; what runs as the program's view `processes` sees it.
[[nodiscard]] AiModelPreviewServices ai_model_preview_services(
    platform::system_resources::ProcessView processes);

[[nodiscard]] CleanupRuleScanResult build_ai_model_preview(const AiModelProvider& provider,
                                                           std::vector<AiModelCandidate> candidates,
                                                           std::vector<std::string> running_processes,
                                                           std::uint64_t elapsed_ms);

// Entries with the given status for every provider, each provider's remembered candidates forgotten.
[[nodiscard]] std::vector<CleanupRuleScanResult> ai_model_placeholder_previews(AiModelCandidateMemory& memory,
                                                                               ScanItemStatus status);

// The per-provider loop: `index` is taken once by the caller (none when it
// could not be taken). Each provider's time is measured on `clock`, the program's.
[[nodiscard]] std::vector<CleanupRuleScanResult> preview_ai_model_providers(
    AiModelCandidateMemory& memory, std::span<const AiModelProvider> providers, const AiModelLocationContext& locations,
    const std::optional<shared::processes::RunningProcessIndex>& index, const CleanupExclusionPolicy& exclusions,
    const AiModelCollectionCallbacks& callbacks, const platform::host::Clock& clock);

// The given providers' entries, in order; never fails.
[[nodiscard]] std::vector<CleanupRuleScanResult> preview_ai_model_storage(std::span<const AiModelProvider> providers,
                                                                          const AiModelPreviewServices& services,
                                                                          const CleanupExclusionPolicy& exclusions,
                                                                          const AiModelCollectionCallbacks& callbacks,
                                                                          const platform::host::Clock& clock);

[[nodiscard]] std::shared_ptr<const SpecialCleaner> make_ai_model_storage_cleaner(const AiModelProvider& provider,
                                                                                  AiModelPreviewServices services);

// One cleaner per model store, in table order, sharing one memory of what their previews found;
// each asks the program's view `processes` whether its tool runs.
void register_ai_model_storage_cleaners(SpecialCleanerRegistry& registry,
                                        const platform::system_resources::ProcessView& processes);

}  // namespace quillmere::core::cleanup::model_stores
