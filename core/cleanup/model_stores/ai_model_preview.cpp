#include "core/cleanup/model_stores/ai_model_preview.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/shared/known_folders/known_folders.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup::model_stores {

namespace fs = std::filesystem;
namespace log = base::log;
using base::numeric::saturating_add;

namespace {

CleanupRuleScanResult ai_model_entry(const AiModelProvider& provider, ScanItemStatus status) {
  CleanupRuleScanResult entry;
  entry.rule_id = std::string(provider.cleaner_id);
  entry.category = CleanupCategory::ai;
  entry.group = CleanupRuleGroup::ai;
  entry.risk = CleanupRisk::recoverable;
  entry.status = status;
  entry.available = status != ScanItemStatus::not_applicable;
  entry.requires_app_close = !provider.process_names.empty();
  return entry;
}

// The entry of an outcome without a candidate list; the remembered candidates go with it.
CleanupRuleScanResult ai_model_entry_without_list(AiModelCandidateMemory& memory, const AiModelProvider& provider,
                                                  ScanItemStatus status, std::uint64_t elapsed_ms = 0) {
  remember_ai_model_candidates(memory, provider.cleaner_id, std::nullopt);
  auto entry = ai_model_entry(provider, status);
  entry.scan_elapsed_ms = elapsed_ms;
  return entry;
}

CleanupRuleScanResult preview_one_ai_model_provider(AiModelCandidateMemory& memory, const AiModelProvider& provider,
                                                    const AiModelLocationContext& locations,
                                                    const std::optional<shared::processes::RunningProcessIndex>& index,
                                                    const CleanupExclusionPolicy& exclusions,
                                                    const AiModelCollectionCallbacks& callbacks,
                                                    const platform::host::Clock& clock) {
  const auto start = clock.now();
  const auto root = resolve_ai_model_location(locations, provider);
  if (!root) return ai_model_entry_without_list(memory, provider, ScanItemStatus::not_applicable);
  if (!platform::host::status(*root))
    return ai_model_entry_without_list(memory, provider, ScanItemStatus::not_applicable);
  std::vector<std::string> running;
  if (index) {
    running = running_ai_model_processes(provider, *index);
  } else if (!provider.process_names.empty()) {
    return ai_model_entry_without_list(memory, provider, ScanItemStatus::limited, clock.elapsed_ms(start));
  }
  const auto fail = [&](std::string_view reason) {
    log::warn(kAiModelStorageLogTarget, "ai_model_preview_failed",
              {{"provider_id", provider.cleaner_id},
               {"reason", reason},
               {"root", shared::paths::bounded_display_path(*root)}});
    return ai_model_entry_without_list(memory, provider, ScanItemStatus::limited, clock.elapsed_ms(start));
  };
  // A store the execution would refuse (a protected place, another user's
  // folder) is not offered in the first place.
  auto canonical = validate_ai_model_store_root(*root, exclusions);
  if (!canonical) return fail(canonical.error());
  auto candidates = collect_ai_model_candidates(provider, *canonical, callbacks);
  if (!candidates) return fail(candidates.error());
  remember_ai_model_candidates(memory, provider.cleaner_id, RememberedAiModelStore{*canonical, *candidates});
  return build_ai_model_preview(provider, std::move(*candidates), std::move(running), clock.elapsed_ms(start));
}

class AiModelStorageCleaner final : public SpecialCleaner {
 public:
  AiModelStorageCleaner(const AiModelProvider& provider, AiModelPreviewServices services)
      : provider_(provider), services_(std::move(services)) {}

  std::string id() const override { return std::string(provider_.cleaner_id); }
  CleanupActionKind action_kind() const override { return CleanupActionKind::delete_; }

  CleanupRuleScanResult preview(const CleanerPreviewContext& context) const override {
    AiModelCollectionCallbacks callbacks;
    callbacks.cancelled = context.cancelled;
    if (context.count_scanned) {
      callbacks.measured = [count = context.count_scanned](const fs::path& path, std::uint64_t bytes,
                                                           std::uint64_t files) { count(path.native(), files, bytes); };
    }
    auto entries =
        preview_ai_model_storage(std::span(&provider_, 1), services_, context.exclusions, callbacks, context.clock);
    return std::move(entries.front());
  }

  // Execution must not act on candidates of a preview the scan never showed.
  void forget_preview() const override {
    remember_ai_model_candidates(*services_.memory, provider_.cleaner_id, std::nullopt);
  }

  // The store's own record, limited: it still says whether its application must be closed first.
  CleanupRuleScanResult fallback_preview() const override { return ai_model_entry(provider_, ScanItemStatus::limited); }

  CleanupActionResult execute(const CleanerExecutionContext& context) const override {
    return execute_ai_model_storage_cleaner(*services_.memory, provider_.cleaner_id, context,
                                            services_.capture_processes);
  }

 private:
  const AiModelProvider& provider_;
  AiModelPreviewServices services_;
};

}  // namespace

AiModelLocationSource host_ai_model_location_source() {
  return []() -> std::optional<AiModelLocationContext> {
    auto known = shared::known_folders::known_user_directories();
    if (!known) return std::nullopt;
    return AiModelLocationContext{known->user_profile, known->temporary_directory, process_environment_lookup()};
  };
}

AiModelPreviewServices ai_model_preview_services(platform::system_resources::ProcessView processes) {
  return {host_ai_model_location_source(), ai_model_process_capture(std::move(processes))};
}

CleanupRuleScanResult build_ai_model_preview(const AiModelProvider& provider, std::vector<AiModelCandidate> candidates,
                                             std::vector<std::string> running_processes, std::uint64_t elapsed_ms) {
  std::ranges::sort(candidates, [](const AiModelCandidate& a, const AiModelCandidate& b) {
    if (a.measurement.bytes != b.measurement.bytes) return a.measurement.bytes > b.measurement.bytes;
    return a.path.compare(b.path) < 0;
  });
  auto entry = ai_model_entry(provider, ScanItemStatus::clean);
  if (!candidates.empty()) {
    entry.status = running_processes.empty() ? ScanItemStatus::found : ScanItemStatus::requires_close;
  }
  entry.selectable = !candidates.empty();
  entry.running_processes = std::move(running_processes);
  entry.source_count = candidates.size();
  entry.scan_elapsed_ms = elapsed_ms;
  for (const auto& candidate : candidates) {
    const auto& measurement = candidate.measurement;
    entry.bytes = saturating_add(entry.bytes, measurement.bytes);
    entry.file_count = saturating_add(entry.file_count, measurement.file_count);
    entry.sources.push_back({shared::paths::platform_strip_verbatim_prefix(candidate.path), measurement.bytes,
                             measurement.file_count, measurement.modified_at_ms, std::nullopt});
  }
  return entry;
}

std::vector<CleanupRuleScanResult> ai_model_placeholder_previews(AiModelCandidateMemory& memory,
                                                                 ScanItemStatus status) {
  std::vector<CleanupRuleScanResult> entries;
  for (const auto& provider : ai_model_providers())
    entries.push_back(ai_model_entry_without_list(memory, provider, status));
  return entries;
}

std::vector<CleanupRuleScanResult> preview_ai_model_providers(
    AiModelCandidateMemory& memory, std::span<const AiModelProvider> providers, const AiModelLocationContext& locations,
    const std::optional<shared::processes::RunningProcessIndex>& index, const CleanupExclusionPolicy& exclusions,
    const AiModelCollectionCallbacks& callbacks, const platform::host::Clock& clock) {
  std::vector<CleanupRuleScanResult> entries;
  for (const auto& provider : providers) {
    entries.push_back(preview_one_ai_model_provider(memory, provider, locations, index, exclusions, callbacks, clock));
  }
  return entries;
}

std::vector<CleanupRuleScanResult> preview_ai_model_storage(std::span<const AiModelProvider> providers,
                                                            const AiModelPreviewServices& services,
                                                            const CleanupExclusionPolicy& exclusions,
                                                            const AiModelCollectionCallbacks& callbacks,
                                                            const platform::host::Clock& clock) {
  const auto locations = services.locations ? services.locations() : std::nullopt;
  if (!locations) {
    std::vector<CleanupRuleScanResult> entries;
    for (const auto& provider : providers) {
      entries.push_back(ai_model_entry_without_list(*services.memory, provider, ScanItemStatus::limited));
    }
    return entries;
  }
  // Only a store whose tool has programs needs the process list; taking it costs a walk of every process.
  std::optional<shared::processes::RunningProcessIndex> index;
  const bool needs_index =
      std::ranges::any_of(providers, [](const AiModelProvider& p) { return !p.process_names.empty(); });
  if (needs_index && services.capture_processes) {
    if (auto captured = services.capture_processes()) index = std::move(*captured);
  }
  return preview_ai_model_providers(*services.memory, providers, *locations, index, exclusions, callbacks, clock);
}

std::shared_ptr<const SpecialCleaner> make_ai_model_storage_cleaner(const AiModelProvider& provider,
                                                                    AiModelPreviewServices services) {
  return std::make_shared<AiModelStorageCleaner>(provider, std::move(services));
}

void register_ai_model_storage_cleaners(SpecialCleanerRegistry& registry,
                                        const platform::system_resources::ProcessView& processes) {
  const auto services = ai_model_preview_services(processes);
  for (const auto& provider : ai_model_providers()) registry.add(make_ai_model_storage_cleaner(provider, services));
}

}  // namespace quillmere::core::cleanup::model_stores
