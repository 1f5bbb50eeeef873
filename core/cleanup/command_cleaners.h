#pragma once

// Cleaners for caches that only their owning tool may prune (the conda package
// cache, the Docker build cache). We never delete their files ourselves: the
// tool is run as a controlled child, first as a dry run to measure, then for
// real, then as a dry run again to verify what it released.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/cleanup/special_cleaners.h"
#include "platform/command/controlled_command.h"

namespace quillmere::core::cleanup::cleaners {

using platform::command::ControlledCommandErrorKind;
using platform::command::ControlledCommandOutput;
using platform::command::ControlledExecutable;

inline constexpr std::string_view kCondaCacheCleanerId = "special.conda-cache";
inline constexpr std::string_view kDockerBuildCacheCleanerId = "special.docker-build-cache";
inline constexpr std::string_view kCondaCacheLogTarget = "quillmere_core::cleanup::cleaners::conda_cache";
inline constexpr std::string_view kDockerBuildCacheLogTarget = "quillmere_core::cleanup::cleaners::docker_build_cache";

enum class CommandCleanerFailure : std::uint8_t {
  Cancelled,
  ExecutableChanged,
  CommandUnavailable,
  NonZeroExit,
  InvalidOutput,
};
[[nodiscard]] std::string_view command_cleaner_failure_name(CommandCleanerFailure failure) noexcept;
[[nodiscard]] CommandCleanerFailure command_cleaner_failure_of(ControlledCommandErrorKind kind) noexcept;

// limited: nothing could be read; service_not_running: the tool answered that the service it
// asks (the Docker daemon) is not running, so there is nothing to read until it is started.
enum class CommandCleanerPreviewState : std::uint8_t { limited, measured, service_not_running };

struct CommandCleanerPreview {
  std::uint64_t bytes = 0;
  std::uint64_t item_count = 0;
  std::uint64_t elapsed_ms = 0;
  CommandCleanerPreviewState state = CommandCleanerPreviewState::limited;
};

struct CommandCleanerMeasurement {
  std::uint64_t bytes = 0;
  std::uint64_t item_count = 0;
  friend bool operator==(const CommandCleanerMeasurement&, const CommandCleanerMeasurement&) = default;
};

using CommandCancellation = std::function<bool()>;

// conda
[[nodiscard]] std::expected<CommandCleanerMeasurement, CommandCleanerFailure> measure_conda_clean_output(
    const ControlledCommandOutput& output);
// The tool's runs are timed (their time-outs, the preview's elapsed time) on `clock`, the program's.
[[nodiscard]] CommandCleanerPreview preview_conda_cache(const ControlledExecutable& executable,
                                                        const CommandCancellation& cancellation,
                                                        const platform::host::Clock& clock);
[[nodiscard]] CleanupActionResult execute_conda_cache_clean(const ControlledExecutable& executable, bool dry_run,
                                                            const CleanerExecutionContext& context,
                                                            const platform::host::Clock& clock);
[[nodiscard]] CleanupActionResult conda_clean_verified_result(std::uint64_t bytes_before, std::uint64_t items_before,
                                                              std::uint64_t bytes_after, std::uint64_t items_after);
void log_conda_cache_verify_failure(CommandCleanerFailure reason);

// Docker
// One size text of the disk-usage report ("1.5GB", "12.5MiB", "512B") in bytes; none when invalid.
[[nodiscard]] std::optional<std::uint64_t> parse_docker_size_text(std::string_view text) noexcept;
[[nodiscard]] std::expected<CommandCleanerMeasurement, CommandCleanerFailure> measure_docker_build_cache_output(
    const ControlledCommandOutput& output);
// Whether the client's error output says it reached no daemon (none is running, or its
// socket or pipe is not there); a refused permission is not that.
[[nodiscard]] bool docker_reports_no_daemon(std::string_view stderr_text) noexcept;
[[nodiscard]] CommandCleanerPreview preview_docker_build_cache(const ControlledExecutable& executable,
                                                               const CommandCancellation& cancellation,
                                                               const platform::host::Clock& clock);
[[nodiscard]] CleanupActionResult execute_docker_build_cache_prune(const ControlledExecutable& executable, bool dry_run,
                                                                   const CleanerExecutionContext& context,
                                                                   const platform::host::Clock& clock);
void log_docker_build_cache_verify_failure(CommandCleanerFailure reason);

// Finds the tool's program when the cleaner runs; none when it is not installed.
using ToolLocator = std::function<std::optional<ControlledExecutable>()>;

[[nodiscard]] std::shared_ptr<const SpecialCleaner> make_conda_cache_cleaner(ToolLocator locator,
                                                                            const platform::host::Clock& clock);
[[nodiscard]] std::shared_ptr<const SpecialCleaner> make_docker_build_cache_cleaner(ToolLocator locator,
                                                                                   const platform::host::Clock& clock);

// Adds both cleaners, each finding its tool on the fixed system search path, timed on `clock`.
void register_command_cleaners(SpecialCleanerRegistry& registry, const platform::host::Clock& clock);

}  // namespace quillmere::core::cleanup::cleaners
