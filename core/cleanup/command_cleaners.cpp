#include "core/cleanup/command_cleaners.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "base/log/log.h"

namespace quillmere::core::cleanup::cleaners::command_reports {

struct CondaPathList {
  std::vector<std::string> files;
};
struct CondaPackageCache {
  std::map<std::string, std::map<std::string, std::uint64_t>> pkg_sizes;
  std::uint64_t total_size = 0;
};
struct CondaCleanReport {
  bool success = false;
  CondaPathList index_cache;
  std::vector<std::string> logfiles;
  CondaPackageCache tarballs;
};

struct DockerBuildCacheRecord {
  std::string in_use;
  std::string shared;
  std::string size;
};
struct DockerSystemDiskUsage {
  std::vector<DockerBuildCacheRecord> build_cache;
};

}  // namespace quillmere::core::cleanup::cleaners::command_reports

namespace quillmere::base::json {

namespace reports = core::cleanup::cleaners::command_reports;

template <>
struct Record<reports::CondaPathList> {
  using T = reports::CondaPathList;
  static constexpr std::string_view name = "CondaPathList";
  static constexpr auto fields = field_list(field("files", &T::files, defaulted));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
template <>
struct Record<reports::CondaPackageCache> {
  using T = reports::CondaPackageCache;
  static constexpr std::string_view name = "CondaPackageCache";
  static constexpr auto fields =
      field_list(field("pkg_sizes", &T::pkg_sizes, defaulted), field("total_size", &T::total_size, defaulted));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
template <>
struct Record<reports::CondaCleanReport> {
  using T = reports::CondaCleanReport;
  static constexpr std::string_view name = "CondaCleanReport";
  static constexpr auto fields =
      field_list(field("success", &T::success), field("index_cache", &T::index_cache, defaulted),
                 field("logfiles", &T::logfiles, defaulted), field("tarballs", &T::tarballs, defaulted));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
template <>
struct Record<reports::DockerBuildCacheRecord> {
  using T = reports::DockerBuildCacheRecord;
  static constexpr std::string_view name = "DockerBuildCacheRecord";
  static constexpr auto fields =
      field_list(field("InUse", &T::in_use), field("Shared", &T::shared), field("Size", &T::size));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
template <>
struct Record<reports::DockerSystemDiskUsage> {
  using T = reports::DockerSystemDiskUsage;
  static constexpr std::string_view name = "DockerSystemDiskUsage";
  static constexpr auto fields = field_list(field("BuildCache", &T::build_cache));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

}  // namespace quillmere::base::json

namespace quillmere::core::cleanup::cleaners {

namespace log = base::log;
namespace command = platform::command;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kCommandCleanerMiB4 = 4'194'304;
constexpr std::uint64_t kCommandCleanerKiB256 = 262'144;

struct CleanerCommandStep {
  std::string_view id;
  std::vector<std::string> arguments;
  std::uint64_t stdout_limit;
  std::uint64_t stderr_limit;
  std::chrono::seconds timeout;
};

const CleanerCommandStep& conda_preview_step() {
  static const CleanerCommandStep step{"conda.clean-preview",
                                       {"clean", "--index-cache", "--tarballs", "--logfiles", "--dry-run", "--json"},
                                       kCommandCleanerMiB4,
                                       kCommandCleanerKiB256,
                                       30s};
  return step;
}
const CleanerCommandStep& conda_clean_step() {
  static const CleanerCommandStep step{"conda.clean",
                                       {"clean", "--index-cache", "--tarballs", "--logfiles", "--yes", "--json"},
                                       kCommandCleanerMiB4,
                                       kCommandCleanerKiB256,
                                       300s};
  return step;
}
const CleanerCommandStep& docker_df_step() {
  static const CleanerCommandStep step{"docker.system-df",
                                       {"--context", "default", "system", "df", "--verbose", "--format", "json"},
                                       kCommandCleanerMiB4,
                                       kCommandCleanerKiB256,
                                       10s};
  return step;
}
const CleanerCommandStep& docker_prune_step() {
  static const CleanerCommandStep step{"docker.builder-prune",
                                       {"--context", "default", "builder", "prune", "--all", "--force"},
                                       kCommandCleanerKiB256,
                                       kCommandCleanerKiB256,
                                       300s};
  return step;
}

std::expected<ControlledCommandOutput, CommandCleanerFailure> run_command_cleaner_step(
    const CleanerCommandStep& step, const ControlledExecutable& executable, const CommandCancellation& cancellation,
    const platform::host::Clock& clock) {
  command::ControlledCommandRequest request{.options = {
      .stdout_limit = step.stdout_limit, .stderr_limit = step.stderr_limit, .timeout = step.timeout, .clock = clock}};
  request.command_id = std::string(step.id);
  request.executable = executable;
  request.arguments = step.arguments;
  request.environment = command::EnvironmentPolicy::Isolated;
  request.cancellation = cancellation;
  auto output = command::run_controlled_command(request);
  if (!output) return std::unexpected(command_cleaner_failure_of(output.error()));
  return std::move(*output);
}

CleanupActionResult command_cleaner_result(std::string_view id, CleanupActionStatus status,
                                           std::optional<CleanupReasonCode> reason, std::uint64_t expected) {
  CleanupActionResult result;
  result.rule_id = std::string(id);
  result.action_kind = CleanupActionKind::command;
  result.status = status;
  result.reason_code = reason;
  result.bytes_expected = expected;
  return result;
}

CleanupActionResult command_cleaner_failed(std::string_view id, CleanupActionStatus status, CleanupReasonCode reason,
                                           std::uint64_t expected) {
  auto result = command_cleaner_result(id, status, reason, expected);
  result.failed_item_count = 1;
  return result;
}

void log_command_cleaner_failure(std::string_view target, std::string_view event, std::string_view stage,
                                 CommandCleanerFailure reason) {
  log::warn(target, event, {{"stage", stage}, {"reason", command_cleaner_failure_name(reason)}});
}

using CommandCleanerMeasure =
    std::expected<CommandCleanerMeasurement, CommandCleanerFailure> (*)(const ControlledCommandOutput&);

std::expected<CommandCleanerMeasurement, CommandCleanerFailure> run_and_measure(const CleanerCommandStep& step,
                                                                                const ControlledExecutable& executable,
                                                                                const CommandCancellation& cancellation,
                                                                                CommandCleanerMeasure measure,
                                                                                const platform::host::Clock& clock) {
  auto output = run_command_cleaner_step(step, executable, cancellation, clock);
  if (!output) return std::unexpected(output.error());
  return measure(*output);
}

CommandCleanerPreview command_cleaner_preview(const CleanerCommandStep& step, const ControlledExecutable& executable,
                                              const CommandCancellation& cancellation, CommandCleanerMeasure measure,
                                              std::string_view target, std::string_view failed_event,
                                              const platform::host::Clock& clock) {
  const auto start = clock.now();
  const auto measured = run_and_measure(step, executable, cancellation, measure, clock);
  CommandCleanerPreview preview;
  if (measured) {
    preview.bytes = measured->bytes;
    preview.item_count = measured->item_count;
    preview.state = CommandCleanerPreviewState::measured;
  } else {
    log_command_cleaner_failure(target, failed_event, "preview", measured.error());
  }
  preview.elapsed_ms = clock.elapsed_ms(start);
  return preview;
}

bool conda_report_is_successful(const ControlledCommandOutput& output) {
  const auto report = base::json::read_json<command_reports::CondaCleanReport>(output.stdout_bytes);
  return report && report->success;
}

}  // namespace

std::string_view command_cleaner_failure_name(CommandCleanerFailure failure) noexcept {
  switch (failure) {
    case CommandCleanerFailure::Cancelled:
      return "Cancelled";
    case CommandCleanerFailure::ExecutableChanged:
      return "ExecutableChanged";
    case CommandCleanerFailure::CommandUnavailable:
      return "CommandUnavailable";
    case CommandCleanerFailure::NonZeroExit:
      return "NonZeroExit";
    case CommandCleanerFailure::InvalidOutput:
      return "InvalidOutput";
  }
  return "InvalidOutput";
}

CommandCleanerFailure command_cleaner_failure_of(ControlledCommandErrorKind kind) noexcept {
  switch (kind) {
    case ControlledCommandErrorKind::Cancelled:
      return CommandCleanerFailure::Cancelled;
    case ControlledCommandErrorKind::ExecutableChanged:
      return CommandCleanerFailure::ExecutableChanged;
    default:
      return CommandCleanerFailure::CommandUnavailable;
  }
}

// ---- conda ----

std::expected<CommandCleanerMeasurement, CommandCleanerFailure> measure_conda_clean_output(
    const ControlledCommandOutput& output) {
  if (output.exit_code != 0) return std::unexpected(CommandCleanerFailure::NonZeroExit);
  const auto report = base::json::read_json<command_reports::CondaCleanReport>(output.stdout_bytes);
  if (!report || !report->success) return std::unexpected(CommandCleanerFailure::InvalidOutput);
  std::uint64_t bytes = 0;
  std::uint64_t items = 0;
  for (const auto& [directory, files] : report->tarballs.pkg_sizes) {
    for (const auto& [name, size] : files) {
      if (__builtin_add_overflow(bytes, size, &bytes)) return std::unexpected(CommandCleanerFailure::InvalidOutput);
      if (__builtin_add_overflow(items, std::uint64_t{1}, &items)) {
        return std::unexpected(CommandCleanerFailure::InvalidOutput);
      }
    }
  }
  if (bytes != report->tarballs.total_size) return std::unexpected(CommandCleanerFailure::InvalidOutput);
  if (__builtin_add_overflow(items, static_cast<std::uint64_t>(report->index_cache.files.size()), &items) ||
      __builtin_add_overflow(items, static_cast<std::uint64_t>(report->logfiles.size()), &items)) {
    return std::unexpected(CommandCleanerFailure::InvalidOutput);
  }
  return CommandCleanerMeasurement{.bytes = bytes, .item_count = items};
}

CommandCleanerPreview preview_conda_cache(const ControlledExecutable& executable,
                                          const CommandCancellation& cancellation, const platform::host::Clock& clock) {
  return command_cleaner_preview(conda_preview_step(), executable, cancellation, &measure_conda_clean_output,
                                 kCondaCacheLogTarget, "conda_cache_cleaner_failed", clock);
}

CleanupActionResult conda_clean_verified_result(std::uint64_t bytes_before, std::uint64_t items_before,
                                                std::uint64_t bytes_after, std::uint64_t items_after) {
  if (bytes_after == 0 && items_after == 0) {
    auto result =
        command_cleaner_result(kCondaCacheCleanerId, CleanupActionStatus::completed, std::nullopt, bytes_before);
    result.released_bytes = bytes_before;
    result.affected_item_count = items_before;
    return result;
  }
  auto result = command_cleaner_result(kCondaCacheCleanerId, CleanupActionStatus::partial,
                                       CleanupReasonCode::verificationFailed, bytes_before);
  result.released_bytes = bytes_before > bytes_after ? bytes_before - bytes_after : 0;
  result.affected_item_count = items_before > items_after ? items_before - items_after : 0;
  result.failed_item_count = std::max<std::uint64_t>(items_after, 1);
  return result;
}

void log_conda_cache_verify_failure(CommandCleanerFailure reason) {
  log_command_cleaner_failure(kCondaCacheLogTarget, "conda_cache_cleaner_failed", "execute_verify", reason);
}

CleanupActionResult execute_conda_cache_clean(const ControlledExecutable& executable, bool dry_run,
                                              const CleanerExecutionContext& context,
                                              const platform::host::Clock& clock) {
  const CommandCancellation cancellation = context.cancelled;
  constexpr std::string_view failed_event = "conda_cache_cleaner_failed";
  const auto before = run_and_measure(conda_preview_step(), executable, cancellation, &measure_conda_clean_output, clock);
  if (!before) {
    log_command_cleaner_failure(kCondaCacheLogTarget, failed_event, "execute_preflight", before.error());
    return command_cleaner_failed(kCondaCacheCleanerId, CleanupActionStatus::failed, CleanupReasonCode::preflightFailed,
                                  0);
  }
  if (dry_run) {
    return command_cleaner_result(kCondaCacheCleanerId, CleanupActionStatus::previewed, std::nullopt, before->bytes);
  }
  if (before->bytes == 0 && before->item_count == 0) {
    return command_cleaner_result(kCondaCacheCleanerId, CleanupActionStatus::completed, std::nullopt, 0);
  }
  auto cleaned = run_command_cleaner_step(conda_clean_step(), executable, cancellation, clock);
  std::optional<CommandCleanerFailure> clean_failure;
  if (!cleaned) {
    clean_failure = cleaned.error();
  } else if (cleaned->exit_code != 0) {
    clean_failure = CommandCleanerFailure::NonZeroExit;
  } else if (!conda_report_is_successful(*cleaned)) {
    clean_failure = CommandCleanerFailure::InvalidOutput;
  }
  if (clean_failure) {
    log_command_cleaner_failure(kCondaCacheLogTarget, failed_event, "clean", *clean_failure);
    return command_cleaner_failed(kCondaCacheCleanerId, CleanupActionStatus::failed, CleanupReasonCode::executionFailed,
                                  before->bytes);
  }
  const auto after = run_and_measure(conda_preview_step(), executable, cancellation, &measure_conda_clean_output, clock);
  if (!after) {
    log_conda_cache_verify_failure(after.error());
    return command_cleaner_failed(kCondaCacheCleanerId, CleanupActionStatus::partial,
                                  CleanupReasonCode::verificationFailed, before->bytes);
  }
  log::info(kCondaCacheLogTarget, "conda_cache_clean_completed",
            {{"bytes_before", before->bytes},
             {"bytes_after", after->bytes},
             {"items_before", before->item_count},
             {"items_after", after->item_count}});
  return conda_clean_verified_result(before->bytes, before->item_count, after->bytes, after->item_count);
}

// ---- Docker ----

std::optional<std::uint64_t> parse_docker_size_text(std::string_view text) noexcept {
  struct DockerSizeUnit {
    std::string_view suffix;
    std::uint64_t multiplier;
  };
  // Longer units first, so "MiB" is never read as "B" after "Mi".
  static constexpr std::array<DockerSizeUnit, 9> units{{
      {"TiB", 1ULL << 40},
      {"GiB", 1ULL << 30},
      {"MiB", 1ULL << 20},
      {"KiB", 1ULL << 10},
      {"TB", 1'000'000'000'000ULL},
      {"GB", 1'000'000'000ULL},
      {"MB", 1'000'000ULL},
      {"kB", 1'000ULL},
      {"B", 1ULL},
  }};
  const DockerSizeUnit* unit = nullptr;
  for (const auto& candidate : units) {
    if (text.ends_with(candidate.suffix)) {
      unit = &candidate;
      break;
    }
  }
  if (unit == nullptr) return std::nullopt;
  const auto number = text.substr(0, text.size() - unit->suffix.size());
  const auto dot = number.find('.');
  const auto integer = number.substr(0, dot);
  const auto fraction = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
  const auto all_digits = [](std::string_view digits) {
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (integer.empty() || !all_digits(integer) || !all_digits(fraction) || fraction.size() > 9) return std::nullopt;
  using Wide = unsigned __int128;
  constexpr Wide kMax64 = std::numeric_limits<std::uint64_t>::max();
  Wide integer_value = 0;
  for (const char c : integer) {
    integer_value = integer_value * 10 + static_cast<unsigned>(c - '0');
    // Past 2^64 the result is invalid anyway; stopping here keeps 128 bits from overflowing.
    if (integer_value > kMax64) return std::nullopt;
  }
  Wide fraction_value = 0;
  Wide scale = 1;
  for (const char c : fraction) {
    fraction_value = fraction_value * 10 + static_cast<unsigned>(c - '0');
    scale *= 10;
  }
  const Wide value = integer_value * unit->multiplier + (fraction_value * unit->multiplier) / scale;
  if (value > kMax64) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::expected<CommandCleanerMeasurement, CommandCleanerFailure> measure_docker_build_cache_output(
    const ControlledCommandOutput& output) {
  if (output.exit_code != 0) return std::unexpected(CommandCleanerFailure::NonZeroExit);
  const auto report = base::json::read_json<command_reports::DockerSystemDiskUsage>(output.stdout_bytes);
  if (!report) return std::unexpected(CommandCleanerFailure::InvalidOutput);
  const auto flag = [](std::string_view text) -> std::optional<bool> {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
  };
  CommandCleanerMeasurement measurement;
  for (const auto& record : report->build_cache) {
    const auto in_use = flag(record.in_use);
    if (!in_use) return std::unexpected(CommandCleanerFailure::InvalidOutput);
    const auto shared = flag(record.shared);
    if (!shared) return std::unexpected(CommandCleanerFailure::InvalidOutput);
    const auto size = parse_docker_size_text(record.size);
    if (!size) return std::unexpected(CommandCleanerFailure::InvalidOutput);
    if (*in_use || *shared || *size == 0) continue;
    if (__builtin_add_overflow(measurement.bytes, *size, &measurement.bytes) ||
        __builtin_add_overflow(measurement.item_count, std::uint64_t{1}, &measurement.item_count)) {
      return std::unexpected(CommandCleanerFailure::InvalidOutput);
    }
  }
  return measurement;
}

bool docker_reports_no_daemon(std::string_view stderr_text) noexcept {
  // The client's own words, on Linux and macOS (a socket) and on Windows (a named pipe).
  static constexpr std::array<std::string_view, 4> kNoDaemon = {
      "cannot connect to the docker daemon",
      "is the docker daemon running",
      "failed to connect to the docker api",
      "error during connect",
  };
  std::string lowered;
  lowered.reserve(std::min<std::size_t>(stderr_text.size(), 4096));
  for (const char c : stderr_text.substr(0, 4096)) {
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return std::ranges::any_of(kNoDaemon,
                             [&](std::string_view words) { return lowered.find(words) != std::string::npos; });
}

CommandCleanerPreview preview_docker_build_cache(const ControlledExecutable& executable,
                                                 const CommandCancellation& cancellation,
                                                 const platform::host::Clock& clock) {
  const auto start = clock.now();
  CommandCleanerPreview preview;
  auto output = run_command_cleaner_step(docker_df_step(), executable, cancellation, clock);
  auto measured =
      output ? measure_docker_build_cache_output(*output)
             : std::expected<CommandCleanerMeasurement, CommandCleanerFailure>(std::unexpected(output.error()));
  if (measured) {
    preview.bytes = measured->bytes;
    preview.item_count = measured->item_count;
    preview.state = CommandCleanerPreviewState::measured;
  } else {
    log_command_cleaner_failure(kDockerBuildCacheLogTarget, "docker_build_cache_cleaner_failed", "preview",
                                measured.error());
    if (output && output->exit_code != 0 && docker_reports_no_daemon(output->stderr_bytes)) {
      preview.state = CommandCleanerPreviewState::service_not_running;
    }
  }
  preview.elapsed_ms = clock.elapsed_ms(start);
  return preview;
}

void log_docker_build_cache_verify_failure(CommandCleanerFailure reason) {
  log_command_cleaner_failure(kDockerBuildCacheLogTarget, "docker_build_cache_cleaner_failed", "execute_verify",
                              reason);
}

CleanupActionResult execute_docker_build_cache_prune(const ControlledExecutable& executable, bool dry_run,
                                                     const CleanerExecutionContext& context,
                                                     const platform::host::Clock& clock) {
  const CommandCancellation cancellation = context.cancelled;
  constexpr std::string_view failed_event = "docker_build_cache_cleaner_failed";
  constexpr auto id = kDockerBuildCacheCleanerId;
  const auto before = run_and_measure(docker_df_step(), executable, cancellation, &measure_docker_build_cache_output, clock);
  if (!before) {
    log_command_cleaner_failure(kDockerBuildCacheLogTarget, failed_event, "execute_preflight", before.error());
    return command_cleaner_failed(id, CleanupActionStatus::failed, CleanupReasonCode::preflightFailed, 0);
  }
  if (dry_run) return command_cleaner_result(id, CleanupActionStatus::previewed, std::nullopt, before->bytes);
  if (before->bytes == 0) return command_cleaner_result(id, CleanupActionStatus::completed, std::nullopt, 0);
  const auto pruned = run_command_cleaner_step(docker_prune_step(), executable, cancellation, clock);
  if (!pruned) {
    log_command_cleaner_failure(kDockerBuildCacheLogTarget, failed_event, "prune", pruned.error());
    return command_cleaner_failed(id, CleanupActionStatus::failed, CleanupReasonCode::executionFailed, before->bytes);
  }
  if (pruned->exit_code != 0) {
    log::warn(
        kDockerBuildCacheLogTarget, "docker_build_cache_prune_failed",
        {{"reason", "nonZeroExit"}, {"stderr_bytes", pruned->stderr_byte_count}, {"elapsed_ms", pruned->elapsed_ms}});
    return command_cleaner_failed(id, CleanupActionStatus::failed, CleanupReasonCode::executionFailed, before->bytes);
  }
  log::info(kDockerBuildCacheLogTarget, "docker_build_cache_prune_completed",
            {{"stdout_bytes", static_cast<std::uint64_t>(pruned->stdout_bytes.size())},
             {"stderr_bytes", pruned->stderr_byte_count},
             {"elapsed_ms", pruned->elapsed_ms}});
  const auto after = run_and_measure(docker_df_step(), executable, cancellation, &measure_docker_build_cache_output, clock);
  if (!after) {
    log_docker_build_cache_verify_failure(after.error());
    return command_cleaner_failed(id, CleanupActionStatus::partial, CleanupReasonCode::verificationFailed,
                                  before->bytes);
  }
  const auto released = before->bytes > after->bytes ? before->bytes - after->bytes : 0;
  // A prune after which nothing was released did not do its job, whatever its exit code says.
  if (released == 0) {
    auto result =
        command_cleaner_failed(id, CleanupActionStatus::partial, CleanupReasonCode::verificationFailed, before->bytes);
    result.failed_item_count = std::max<std::uint64_t>(after->item_count, 1);
    return result;
  }
  auto result = command_cleaner_result(id, CleanupActionStatus::completed, std::nullopt, before->bytes);
  result.released_bytes = released;
  result.affected_item_count = before->item_count > after->item_count ? before->item_count - after->item_count : 0;
  return result;
}

// ---- registration ----

namespace {

using CommandCleanerPreviewFn = CommandCleanerPreview (*)(const ControlledExecutable&, const CommandCancellation&,
                                                          const platform::host::Clock&);
using CommandCleanerExecuteFn = CleanupActionResult (*)(const ControlledExecutable&, bool,
                                                        const CleanerExecutionContext&, const platform::host::Clock&);

class ToolCommandCleaner final : public SpecialCleaner {
 public:
  ToolCommandCleaner(std::string_view id, CleanupCategory category, ToolLocator locator,
                     CommandCleanerPreviewFn preview_fn, CommandCleanerExecuteFn execute_fn, platform::host::Clock clock)
      : id_(id),
        category_(category),
        locator_(std::move(locator)),
        preview_fn_(preview_fn),
        execute_fn_(execute_fn),
        clock_(std::move(clock)) {}

  std::string id() const override { return id_; }
  CleanupActionKind action_kind() const override { return CleanupActionKind::command; }
  // The tool decides what goes; there is nothing the user could narrow.
  bool accepts_source_selection() const override { return false; }

  CleanupRuleScanResult preview(const CleanerPreviewContext& context) const override {
    auto record = limited_cleaner_record(id_, category_);
    const auto executable = locator_ ? locator_() : std::nullopt;
    if (!executable) {
      // Only an inventory that knows every tool can say the tool is absent; otherwise we cannot tell.
      const auto* inventory = context.inventory;
      if (inventory != nullptr && inventory->captured() && inventory->tools_complete()) {
        record.available = false;
        record.status = ScanItemStatus::not_applicable;
      }
      return record;
    }
    const auto preview = preview_fn_(*executable, context.cancelled, clock_);
    record.scan_elapsed_ms = preview.elapsed_ms;
    if (preview.state == CommandCleanerPreviewState::limited) return record;
    if (preview.state == CommandCleanerPreviewState::service_not_running) {
      // Nothing to measure or clean until the daemon runs: said as such, never offered.
      record.reason = CleanupItemReason::docker_not_running;
      return record;
    }
    record.bytes = preview.bytes;
    record.file_count = preview.item_count;
    const bool found = preview.bytes > 0 || preview.item_count > 0;
    record.status = found ? ScanItemStatus::found : ScanItemStatus::clean;
    record.selectable = found;
    return record;
  }

  CleanupActionResult execute(const CleanerExecutionContext& context) const override {
    const auto executable = locator_ ? locator_() : std::nullopt;
    // A cleaner that could not run removed nothing: it counts as a failure, never as done.
    if (!executable) {
      return command_cleaner_failed(id_, CleanupActionStatus::failed, CleanupReasonCode::requiredToolUnavailable, 0);
    }
    return execute_fn_(*executable, context.dry_run, context, clock_);
  }

 private:
  std::string id_;
  CleanupCategory category_;
  ToolLocator locator_;
  CommandCleanerPreviewFn preview_fn_;
  CommandCleanerExecuteFn execute_fn_;
  platform::host::Clock clock_;
};

ToolLocator system_tool_locator(std::vector<std::string> names) {
  return [names = std::move(names)]() -> std::optional<ControlledExecutable> {
    for (const auto& name : names) {
      if (auto found = command::find_system_executable(name)) return found;
    }
    return std::nullopt;
  };
}

}  // namespace

std::shared_ptr<const SpecialCleaner> make_conda_cache_cleaner(ToolLocator locator, const platform::host::Clock& clock) {
  return std::make_shared<ToolCommandCleaner>(kCondaCacheCleanerId, CleanupCategory::development, std::move(locator),
                                              &preview_conda_cache, &execute_conda_cache_clean, clock);
}

std::shared_ptr<const SpecialCleaner> make_docker_build_cache_cleaner(ToolLocator locator,
                                                                      const platform::host::Clock& clock) {
  return std::make_shared<ToolCommandCleaner>(kDockerBuildCacheCleanerId, CleanupCategory::container,
                                              std::move(locator), &preview_docker_build_cache,
                                              &execute_docker_build_cache_prune, clock);
}

void register_command_cleaners(SpecialCleanerRegistry& registry, const platform::host::Clock& clock) {
  registry.add(make_conda_cache_cleaner(system_tool_locator({"conda", "conda.exe"}), clock));
  registry.add(make_docker_build_cache_cleaner(system_tool_locator({"docker", "docker.exe"}), clock));
}

}  // namespace quillmere::core::cleanup::cleaners
