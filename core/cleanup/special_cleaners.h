#pragma once

// Cleaners written as code rather than as catalog rules. Each is shown to the
// user like a rule: one scan record from its preview, one action result from
// its execution. Features register theirs at start-up; the scan previews
// every registered cleaner on its own thread and the execution dispatches
// the requested ids to them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/exclusions.h"
#include "core/cleanup/rules/applicability.h"
#include "core/cleanup/rules/matcher.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup {

inline constexpr std::string_view kCleanersLogTarget = "quillmere_core::cleanup::cleaners";

// A source selection after validation: normalized keys and the mode.
struct ValidatedSourceSelection {
  std::vector<std::string> keys;  // sorted
  CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::include;
};

// Tells one scan or execution from the next (0: unknown), so that cleaners
// sharing one pass over the disk make it once per run.
[[nodiscard]] std::uint64_t next_special_cleaner_run_id();

struct CleanerPreviewContext {
  const rules::ApplicationInventory* inventory = nullptr;
  std::uint64_t run_id = 0;
  std::vector<std::string> project_roots{};
  bool volume_scoped = false;
  // Roots that come from outside (environment variables, settings files) are
  // to be checked against this and against the protected locations.
  CleanupExclusionPolicy exclusions{};
  std::function<bool()> cancelled{};
  std::function<void(std::string_view path, std::uint64_t entries, std::uint64_t bytes)> count_scanned{};
  // The program's clock, which the previews' times are measured on.
  platform::host::Clock clock;
};

struct CleanerExecutionContext {
  // Every removal of the cleaner, on the program's file system and noted in its journal.
  const filesystem::permanent_delete::Deleter& deleter;
  const rules::ApplicationInventory* inventory = nullptr;
  std::uint64_t run_id = 0;
  std::vector<std::string> project_roots{};
  bool volume_scoped = false;
  bool dry_run = false;
  const ValidatedSourceSelection* selection = nullptr;  // null: not narrowed
  CleanupExclusionPolicy exclusions{};
  std::function<bool()> cancelled{};
  std::function<void(std::string_view path, std::uint64_t affected, std::uint64_t released)> report_item{};
  // The program's clock: the moment ages are counted to and the runs' times are read on it.
  platform::host::Clock clock;
};

class SpecialCleaner {
 public:
  virtual ~SpecialCleaner() = default;
  [[nodiscard]] virtual std::string id() const = 0;
  [[nodiscard]] virtual CleanupActionKind action_kind() const = 0;
  // Previews run on the preview thread; they never throw on a measurement
  // problem but report "limited" or "notApplicable" in their record.
  [[nodiscard]] virtual CleanupRuleScanResult preview(const CleanerPreviewContext& context) const = 0;
  [[nodiscard]] virtual CleanupActionResult execute(const CleanerExecutionContext& context) const = 0;
  // Whether a source selection makes sense for this cleaner (whole-cache cleaners refuse one).
  [[nodiscard]] virtual bool accepts_source_selection() const { return true; }
  // Drops what the last preview remembered for a later execution, when a scan shows no preview.
  virtual void forget_preview() const {}
  // The record shown when the preview could not run: limited, nothing measured.
  [[nodiscard]] virtual CleanupRuleScanResult fallback_preview() const;
};

// The process's cleaners, in registration order. The process registry adds
// them in the order the scan lists them: conda and Docker, the model stores,
// the archived sessions, the toolchains, the universal binaries, the Dropbox
// cache, the Windows system cleaners, then the project-artifact rules.
class SpecialCleanerRegistry {
 public:
  void add(std::shared_ptr<const SpecialCleaner> cleaner);
  [[nodiscard]] std::vector<std::shared_ptr<const SpecialCleaner>> cleaners() const;
  [[nodiscard]] std::shared_ptr<const SpecialCleaner> find(std::string_view id) const;
  [[nodiscard]] bool contains(std::string_view id) const { return find(id) != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const SpecialCleaner>> cleaners_;
};

// The record a cleaner gets when its preview could not run.
[[nodiscard]] CleanupRuleScanResult limited_cleaner_record(std::string id, CleanupCategory category);

// Special cleaners carry "special." ids; everything else registered is a
// project-artifact rule, whose ids are the project catalog's.
[[nodiscard]] bool is_project_artifact_cleaner_id(std::string_view id) noexcept;

// The category a cleaner's records carry, known from its id alone, so that a
// cleaner whose preview never ran is still filed where its records belong.
[[nodiscard]] CleanupCategory special_cleaner_category(std::string_view id) noexcept;

// The limited record of a cleaner whose preview failed or never ran.
[[nodiscard]] CleanupRuleScanResult fallback_special_cleaner_record(std::string_view id);

// Previews every cleaner and lists the records in registry order. The
// previews run one kind of cleaner after another, each kind timed in a debug
// line. The project-artifact rules run first although they are listed last:
// their walk fills the project index that the toolchain preview reads for
// pinned toolchains, so the first scan already knows every project.
[[nodiscard]] std::vector<CleanupRuleScanResult> preview_special_cleaners(
    std::span<const std::shared_ptr<const SpecialCleaner>> cleaners, const CleanerPreviewContext& context);

// Every cleaner's fallback record in the order the previews list them, for a
// preview thread that failed; the preview snapshots kept for execution are
// dropped with it.
[[nodiscard]] std::vector<CleanupRuleScanResult> fallback_special_cleaner_previews(
    std::span<const std::shared_ptr<const SpecialCleaner>> cleaners);

// Execution order: the special cleaners in the given order, then the
// project-artifact rules, which share one preflight walk.
[[nodiscard]] std::vector<std::string> partition_special_cleaner_ids(std::span<const std::string> ids);
// Puts results back in the order of the ids as requested (stable; an id
// given twice takes its last position, an unknown one goes last).
void restore_special_cleaner_result_order(std::vector<CleanupActionResult>& results, std::span<const std::string> ids);

// Never available on this platform: listed so that the scan shows every
// cleaner, executed as unavailable.
[[nodiscard]] std::shared_ptr<const SpecialCleaner> make_universal_binaries_cleaner();

// A root a cleaner took from outside (an environment variable, a settings
// file) is checked again before anything below it is deleted: a link-free
// directory the user owns, no protected location, no protected home content, and not
// overlapping the user's excluded folders. Success gives the canonical root.
[[nodiscard]] std::expected<std::filesystem::path, shared::error::CoreError> validate_external_cleaner_root(
    const std::filesystem::path& root, const CleanupExclusionPolicy& exclusions);
// A root refused by the checks above, the refusal's text as the diagnostic.
[[nodiscard]] std::unexpected<shared::error::CoreError> root_refused(std::string diagnostic);

struct CleanupMeasurement {
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t skipped_count = 0;

  void add(const CleanupMeasurement& other) noexcept;
  friend bool operator==(const CleanupMeasurement&, const CleanupMeasurement&) = default;
};

using EntryAcceptFilter = std::function<bool(const std::filesystem::path&, const rules::EntryMetadata&)>;
using PathSkipPredicate = std::function<bool(const std::filesystem::path&)>;

// Sums the files below `path` that `accept` takes (all of them without one).
// Links, mount points and unreadable entries are counted as skipped, never
// entered; `skip` drops an entry without counting it.
[[nodiscard]] CleanupMeasurement measure_cleanup_directory_tree(const std::filesystem::path& path,
                                                                const EntryAcceptFilter& accept,
                                                                const PathSkipPredicate& skip);

}  // namespace quillmere::core::cleanup
