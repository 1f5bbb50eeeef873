#include "core/cleanup/command_cleaners.h"

#include "core/cleanup/rules/applicability.h"
#include "core/filesystem/permanent_delete/deleter_for_tests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/cleanup/scripted_tool_test_support.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::cleaners {
namespace {

// The tools' runs stand on this clock: no time-out comes of itself.
const platform::host::Clock kClock = platform::host::testing::ClockForTests{}.clock();

using test_support::LogCapture;
using test_support::TempFolder;
namespace fs = std::filesystem;

ControlledCommandOutput command_output(std::string stdout_text, std::int32_t exit_code = 0) {
  ControlledCommandOutput output;
  output.stdout_bytes = std::move(stdout_text);
  output.exit_code = exit_code;
  return output;
}

using MeasureResult = std::expected<CommandCleanerMeasurement, CommandCleanerFailure>;
MeasureResult measured(std::uint64_t bytes, std::uint64_t items) {
  return CommandCleanerMeasurement{.bytes = bytes, .item_count = items};
}
MeasureResult failed_with(CommandCleanerFailure failure) { return std::unexpected(failure); }

TEST(DockerSizeText, ReadsTheGrammarAndRefusesEverythingElse) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> rows = {
      {"1.5GB", 1'500'000'000ULL},
      {"12.5MiB", 13'107'200ULL},
      {"2.25TiB", 2'473'901'162'496ULL},
      {"1.0005kB", 1'000ULL},
      {"999.999999999kB", 999'999ULL},
      {"512B", 512ULL},
      {"1.B", 1ULL},
      {"0B", 0ULL},
      {"3KiB", 3'072ULL},
      {"16777215TiB", 18'446'742'974'197'923'840ULL},
      {".5GB", std::nullopt},
      {"GB", std::nullopt},
      {"1KB", std::nullopt},
      {"1kb", std::nullopt},
      {"10PB", std::nullopt},
      {"1 GB", std::nullopt},
      {"+1GB", std::nullopt},
      {"1.1234567891GB", std::nullopt},
      {"17179869184GiB", std::nullopt},
      {"16777216TiB", std::nullopt},
      {"1e3B", std::nullopt},
      {"1.2.3B", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(parse_docker_size_text(text), expected) << text;
  }
}

TEST(CondaCleanOutput, MeasuresTarballsAndCountsIndexAndLogFiles) {
  const std::vector<std::tuple<std::string, std::int32_t, MeasureResult>> rows = {
      {R"( {"success": true} )", 0, measured(0, 0)},
      {R"({"success":true,"index_cache":{"files":["a","b"]},"logfiles":["l"]})", 0, measured(0, 3)},
      {R"({"success":true,"tarballs":{"pkg_sizes":{"/p":{"a.conda":60,"b.conda":40},"/q":{"c.tar.bz2":5}},)"
       R"("total_size":105},"index_cache":{"files":["i"]},"extra":[1]})",
       0, measured(105, 4)},
      {R"({"success":true,"tarballs":{"pkg_sizes":{"/p":{"a":60}},"total_size":61}})", 0,
       failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"success":true,"tarballs":{"pkg_sizes":{"/p":{"a":18446744073709551615,"b":1}},"total_size":0}})", 0,
       failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"logfiles":[]})", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"success":false})", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"success":true,"success":true})", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"success":true,"tarballs":{"pkg_sizes":{"/p":{"a":1,"a":1}},"total_size":2}})", 0,
       failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"success":"true"})", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"success":true,"logfiles":"l"})", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"success":true} {})", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {"not json", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"success":true})", 1, failed_with(CommandCleanerFailure::NonZeroExit)},
  };
  for (const auto& [text, exit_code, expected] : rows) {
    EXPECT_EQ(measure_conda_clean_output(command_output(text, exit_code)), expected) << text;
  }
}

TEST(DockerBuildCacheOutput, CountsOnlyReclaimableRecordsAndChecksEveryRecord) {
  const auto record = [](std::string_view in_use, std::string_view shared, std::string_view size) {
    return std::string(R"({"ID":"x","InUse":")") + std::string(in_use) + R"(","Shared":")" + std::string(shared) +
           R"(","Size":")" + std::string(size) + R"("})";
  };
  const auto report = [](std::vector<std::string> records) {
    std::string text = R"({"Images":[],"BuildCache":[)";
    for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
    return text + "]}";
  };
  const std::vector<std::tuple<std::string, std::int32_t, MeasureResult>> rows = {
      {report({}), 0, measured(0, 0)},
      {report({record("false", "false", "1kB"), record("false", "false", "2.5kB"), record("true", "false", "9GB"),
               record("false", "true", "9GB"), record("false", "false", "0B")}),
       0, measured(3'500, 2)},
      {report({record("true", "false", "1GB"), record("false", "true", "1GB")}), 0, measured(0, 0)},
      // A bad record anywhere spoils the whole report, in use or not.
      {report({record("false", "false", "1kB"), record("true", "false", "1KB")}), 0,
       failed_with(CommandCleanerFailure::InvalidOutput)},
      {report({record("True", "false", "1kB")}), 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {report({record("false", "yes", "1kB")}), 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {report({record("false", "false", "16777215TiB"), record("false", "false", "16777215TiB")}), 0,
       failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"BuildCache":[{"InUse":"false","Shared":"false"}]})", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"BuildCache":[{"InUse":false,"Shared":"false","Size":"1B"}]})", 0,
       failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"BuildCache":[],"BuildCache":[]})", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {R"({"Images":[]})", 0, failed_with(CommandCleanerFailure::InvalidOutput)},
      {report({}), 125, failed_with(CommandCleanerFailure::NonZeroExit)},
  };
  for (const auto& [text, exit_code, expected] : rows) {
    EXPECT_EQ(measure_docker_build_cache_output(command_output(text, exit_code)), expected) << text;
  }
}

TEST(CondaCleanVerifiedResult, ReportsWhatTheVerificationStillFinds) {
  struct Row {
    std::uint64_t bytes_before, items_before, bytes_after, items_after;
    CleanupActionStatus status;
    std::uint64_t released, affected, failed;
  };
  const std::vector<Row> rows = {
      {100, 12, 0, 0, CleanupActionStatus::completed, 100, 12, 0},
      {100, 12, 10, 3, CleanupActionStatus::partial, 90, 9, 3},
      {100, 12, 0, 2, CleanupActionStatus::partial, 100, 10, 2},
      {100, 12, 150, 14, CleanupActionStatus::partial, 0, 0, 14},
      {100, 12, 5, 0, CleanupActionStatus::partial, 95, 12, 1},
  };
  for (const auto& row : rows) {
    const auto result =
        conda_clean_verified_result(row.bytes_before, row.items_before, row.bytes_after, row.items_after);
    EXPECT_EQ(result.rule_id, kCondaCacheCleanerId);
    EXPECT_EQ(result.action_kind, CleanupActionKind::command);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.reason_code, row.status == CleanupActionStatus::completed
                                      ? std::nullopt
                                      : std::optional(CleanupReasonCode::verificationFailed));
    EXPECT_EQ(result.bytes_expected, row.bytes_before);
    EXPECT_EQ(result.released_bytes, row.released);
    EXPECT_EQ(result.affected_item_count, row.affected);
    EXPECT_EQ(result.failed_item_count, row.failed);
  }
}

// A stand-in for the tool: records every argument list, answers its n-th
// measuring run with "measure<n>.json" (or "measure.json") on its output and
// "measure.err" on its error output, and its cleaning
// run with "run.json", and exits with the codes given in "*.exit" files.
class FakeTool : public testing::ScriptedTool {
 public:
  FakeTool(std::string_view name, std::string_view measure_pattern)
      : ScriptedTool(name,
                     "case \"$*\" in\n"
                     "  *'" +
                         std::string(measure_pattern) +
                         "'*)\n"
                         "    n=$(cat \"$d/n\" 2>/dev/null || echo 0); echo $((n+1)) > \"$d/n\"\n"
                         "    f=\"$d/measure$n.json\"; [ -f \"$f\" ] || f=\"$d/measure.json\"; cat \"$f\"\n"
                         "    [ -f \"$d/measure.err\" ] && cat \"$d/measure.err\" >&2\n"
                         "    exit $(cat \"$d/measure.exit\" 2>/dev/null || echo 0);;\n"
                         "  *) cat \"$d/run.json\" 2>/dev/null; exit $(cat \"$d/run.exit\" 2>/dev/null || echo 0);;\n"
                         "esac\n",
                     "quillmere-fake-tool") {}

  [[nodiscard]] ControlledExecutable executable() const {
    return platform::command::identify_controlled_executable(script()).value();
  }
};

constexpr std::string_view kCondaDryRunArgs = "clean --index-cache --tarballs --logfiles --dry-run --json";
constexpr std::string_view kCondaCleanArgs = "clean --index-cache --tarballs --logfiles --yes --json";
constexpr std::string_view kDockerDfArgs = "--context default system df --verbose --format json";
constexpr std::string_view kDockerPruneArgs = "--context default builder prune --all --force";

std::string conda_report(std::uint64_t bytes, std::uint64_t log_files) {
  std::string logs;
  for (std::uint64_t i = 0; i < log_files; ++i) logs += (i ? ",\"l" : "\"l") + std::to_string(i) + "\"";
  const auto tarballs = bytes == 0 ? std::string("{}")
                                   : R"({"pkg_sizes":{"/pkgs":{"a.conda":)" + std::to_string(bytes) +
                                         R"(}},"total_size":)" + std::to_string(bytes) + "}";
  return R"({"success":true,"tarballs":)" + tarballs + R"(,"logfiles":[)" + logs + "]}";
}

std::string docker_report(std::string_view size) {
  return std::string(R"({"BuildCache":[{"InUse":"false","Shared":"false","Size":")") + std::string(size) + R"("}]})";
}

bool has_event(const LogCapture& log, std::string_view event, std::string_view fields) {
  for (const auto& message : log.events(event)) {
    if (message.find(fields) != std::string::npos) return true;
  }
  return false;
}

TEST(CondaCacheCleaner, CleansThenVerifiesAndReportsWhatRemains) {
  FakeTool conda("conda", "--dry-run");
  conda.write("measure0.json", conda_report(100, 11));  // 12 items
  conda.write("measure1.json", conda_report(10, 2));    // 3 items
  conda.write("run.json", R"({"success":true})");
  LogCapture log;
  const auto result = execute_conda_cache_clean(
      conda.executable(), false,
      CleanerExecutionContext{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                              .clock = kClock},
      kClock);
  EXPECT_EQ(conda.calls(), (std::vector<std::string>{std::string(kCondaDryRunArgs), std::string(kCondaCleanArgs),
                                                     std::string(kCondaDryRunArgs)}));
  EXPECT_EQ(result.status, CleanupActionStatus::partial);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::verificationFailed);
  EXPECT_EQ(result.released_bytes, 90U);
  EXPECT_EQ(result.affected_item_count, 9U);
  EXPECT_EQ(result.failed_item_count, 3U);
  EXPECT_TRUE(has_event(log, "conda_cache_clean_completed", "bytes_before=100 bytes_after=10 items_before=12"));
}

TEST(CondaCacheCleaner, DryRunAndEmptyCacheRunOnlyTheMeasurement) {
  for (const bool dry_run : {true, false}) {
    FakeTool conda("conda", "--dry-run");
    conda.write("measure.json", conda_report(dry_run ? 70 : 0, 0));
    const auto result = execute_conda_cache_clean(
        conda.executable(), dry_run,
        CleanerExecutionContext{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                                .clock = kClock},
        kClock);
    EXPECT_EQ(conda.calls().size(), 1U);
    EXPECT_EQ(result.status, dry_run ? CleanupActionStatus::previewed : CleanupActionStatus::completed);
    EXPECT_EQ(result.reason_code, std::nullopt);
    EXPECT_EQ(result.bytes_expected, dry_run ? 70U : 0U);
    EXPECT_EQ(result.released_bytes, 0U);
  }
}

TEST(CondaCacheCleaner, EachFailingStageGivesItsOwnResultAndLog) {
  struct Row {
    std::string name;
    std::string measure_exit, run_json, run_exit;
    bool cancel;
    CleanupActionStatus status;
    CleanupReasonCode reason;
    std::uint64_t expected;
    std::string log_fields;
  };
  const std::vector<Row> rows = {
      {"preflight exit", "2", "", "0", false, CleanupActionStatus::failed, CleanupReasonCode::preflightFailed, 0,
       "stage=execute_preflight reason=NonZeroExit"},
      {"cancelled", "0", "", "0", true, CleanupActionStatus::failed, CleanupReasonCode::preflightFailed, 0,
       "stage=execute_preflight reason=Cancelled"},
      {"clean exit", "0", R"({"success":true})", "1", false, CleanupActionStatus::failed,
       CleanupReasonCode::executionFailed, 100, "stage=clean reason=NonZeroExit"},
      {"clean unsuccessful", "0", R"({"success":false})", "0", false, CleanupActionStatus::failed,
       CleanupReasonCode::executionFailed, 100, "stage=clean reason=InvalidOutput"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTool conda("conda", "--dry-run");
    conda.write("measure.json", conda_report(100, 0));
    conda.write("measure.exit", row.measure_exit);
    conda.write("run.json", row.run_json);
    conda.write("run.exit", row.run_exit);
    CleanerExecutionContext context{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                                    .clock = kClock};
    if (row.cancel) context.cancelled = [] { return true; };
    LogCapture log;
    const auto result = execute_conda_cache_clean(conda.executable(), false, context, kClock);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.reason_code, row.reason);
    EXPECT_EQ(result.bytes_expected, row.expected);
    EXPECT_EQ(result.released_bytes, 0U);
    EXPECT_EQ(result.failed_item_count, 1U);
    EXPECT_TRUE(has_event(log, "conda_cache_cleaner_failed", row.log_fields)) << log.text();
  }
}

TEST(CondaCacheCleaner, VerificationFailureIsPartial) {
  FakeTool conda("conda", "--dry-run");
  conda.write("measure0.json", conda_report(100, 0));
  conda.write("measure1.json", "{broken");
  conda.write("run.json", R"({"success":true})");
  LogCapture log;
  const auto result = execute_conda_cache_clean(
      conda.executable(), false,
      CleanerExecutionContext{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                              .clock = kClock},
      kClock);
  EXPECT_EQ(result.status, CleanupActionStatus::partial);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::verificationFailed);
  EXPECT_EQ(result.bytes_expected, 100U);
  EXPECT_EQ(result.released_bytes, 0U);
  EXPECT_TRUE(has_event(log, "conda_cache_cleaner_failed", "stage=execute_verify reason=InvalidOutput"));
}

TEST(CondaCacheCleaner, PreviewOfAReplacedProgramIsLimited) {
  FakeTool conda("conda", "--dry-run");
  conda.write("measure.json", conda_report(100, 0));
  const auto executable = conda.executable();
  {
    // Replace the program after it was found: a different file now sits at the path.
    const auto replacement = conda.script().string() + ".new";
    fs::copy_file(conda.script(), replacement);
    fs::rename(replacement, conda.script());
  }
  LogCapture log;
  const auto preview = preview_conda_cache(executable, {}, kClock);
  EXPECT_EQ(preview.state, CommandCleanerPreviewState::limited);
  EXPECT_EQ(preview.bytes, 0U);
  EXPECT_TRUE(conda.calls().empty());
  EXPECT_TRUE(has_event(log, "conda_cache_cleaner_failed", "stage=preview reason=ExecutableChanged"));
}

TEST(DockerBuildCacheCleaner, PrunesAndReleasesTheDifference) {
  FakeTool docker("docker", "system df");
  docker.write("measure0.json", docker_report("5kB"));
  docker.write("measure1.json", docker_report("1kB"));
  LogCapture log;
  const auto result = execute_docker_build_cache_prune(
      docker.executable(), false,
      CleanerExecutionContext{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                              .clock = kClock},
      kClock);
  EXPECT_EQ(docker.calls(), (std::vector<std::string>{std::string(kDockerDfArgs), std::string(kDockerPruneArgs),
                                                      std::string(kDockerDfArgs)}));
  EXPECT_EQ(result.rule_id, kDockerBuildCacheCleanerId);
  EXPECT_EQ(result.status, CleanupActionStatus::completed);
  EXPECT_EQ(result.bytes_expected, 5'000U);
  EXPECT_EQ(result.released_bytes, 4'000U);
  EXPECT_EQ(result.failed_item_count, 0U);
  EXPECT_EQ(log.events("docker_build_cache_prune_completed").size(), 1U);
}

TEST(DockerBuildCacheCleaner, APruneThatReleasedNothingIsNotCompleted) {
  FakeTool docker("docker", "system df");
  docker.write("measure.json", docker_report("5kB"));
  const auto result = execute_docker_build_cache_prune(
      docker.executable(), false,
      CleanerExecutionContext{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                              .clock = kClock},
      kClock);
  EXPECT_EQ(docker.calls().size(), 3U);
  EXPECT_EQ(result.status, CleanupActionStatus::partial);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::verificationFailed);
  EXPECT_EQ(result.released_bytes, 0U);
  EXPECT_EQ(result.failed_item_count, 1U);
}

TEST(DockerBuildCacheCleaner, PruneExitCodeAndInvalidReportsFail) {
  {
    FakeTool docker("docker", "system df");
    docker.write("measure.json", docker_report("5kB"));
    docker.write("run.exit", "1");
    LogCapture log;
    const auto result = execute_docker_build_cache_prune(
        docker.executable(), false,
        CleanerExecutionContext{.deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(),
                                .clock = kClock},
        kClock);
    EXPECT_EQ(result.status, CleanupActionStatus::failed);
    EXPECT_EQ(result.reason_code, CleanupReasonCode::executionFailed);
    EXPECT_EQ(result.bytes_expected, 5'000U);
    EXPECT_EQ(docker.calls().size(), 2U);
    EXPECT_TRUE(has_event(log, "docker_build_cache_prune_failed", "reason=nonZeroExit stderr_bytes=0"));
  }
  {
    FakeTool docker("docker", "system df");
    docker.write("measure.json", docker_report("5 kB"));
    LogCapture log;
    const auto preview = preview_docker_build_cache(docker.executable(), {}, kClock);
    EXPECT_EQ(preview.state, CommandCleanerPreviewState::limited);
    EXPECT_TRUE(has_event(log, "docker_build_cache_cleaner_failed", "stage=preview reason=InvalidOutput"));
  }
}

// A client that reaches no daemon says so on its error output, as the real one does: the item
// says Docker is not running and is not offered. Any other failure stays a limited measurement,
// and the words do not matter when the measurement worked.
TEST(DockerBuildCacheCleaner, AClientWithoutADaemonIsToldApartFromOtherFailures) {
  struct Row {
    std::string name;
    std::string err;
    std::string exit_code;
    std::string report;
    ScanItemStatus status;
    std::optional<CleanupItemReason> reason;
  };
  const std::vector<Row> rows = {
      {"no daemon on a socket",
       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n", "1", "",
       ScanItemStatus::limited, CleanupItemReason::docker_not_running},
      {"no daemon on a pipe",
       "error during connect: Get \"http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.47/system/df\": open "
       "//./pipe/dockerDesktopLinuxEngine: The system cannot find the file specified.\n",
       "1", "", ScanItemStatus::limited, CleanupItemReason::docker_not_running},
      {"socket refused",
       "permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock\n", "1",
       "", ScanItemStatus::limited, std::nullopt},
      {"broken report", "", "0", "{", ScanItemStatus::limited, std::nullopt},
      {"measured despite the words", "Cannot connect to the Docker daemon\n", "0", docker_report("1kB"),
       ScanItemStatus::found, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTool docker("docker", "system df");
    docker.write("measure.json", row.report);
    docker.write("measure.err", row.err);
    docker.write("measure.exit", row.exit_code);
    const auto cleaner = make_docker_build_cache_cleaner([&] { return std::optional(docker.executable()); }, kClock);
    LogCapture log;
    const auto record = cleaner->preview(CleanerPreviewContext{.clock = platform::host::testing::ClockForTests{}.clock()});
    EXPECT_EQ(record.status, row.status);
    EXPECT_EQ(record.reason, row.reason);
    EXPECT_EQ(record.selectable, row.status == ScanItemStatus::found);
    EXPECT_EQ(docker.calls(), std::vector<std::string>{std::string(kDockerDfArgs)});
    if (row.status != ScanItemStatus::found) {
      EXPECT_EQ(record.bytes, 0U);
      EXPECT_TRUE(has_event(log, "docker_build_cache_cleaner_failed", "stage=preview")) << log.text();
    }
  }
}

TEST(CommandCleanerRegistration, PreviewRecordFollowsTheToolAndItsMeasurement) {
  FakeTool docker("docker", "system df");
  docker.write("measure.json", docker_report("2MB"));
  const auto cleaner = make_docker_build_cache_cleaner([&] { return std::optional(docker.executable()); }, kClock);
  EXPECT_FALSE(cleaner->accepts_source_selection());
  EXPECT_EQ(cleaner->action_kind(), CleanupActionKind::command);
  const auto record = cleaner->preview(CleanerPreviewContext{.clock = platform::host::testing::ClockForTests{}.clock()});
  EXPECT_EQ(record.rule_id, kDockerBuildCacheCleanerId);
  EXPECT_EQ(record.status, ScanItemStatus::found);
  EXPECT_EQ(record.bytes, 2'000'000U);
  EXPECT_EQ(record.file_count, 1U);
  EXPECT_TRUE(record.selectable);

  const auto missing = make_conda_cache_cleaner([] { return std::optional<ControlledExecutable>(); }, kClock);
  for (const bool tools_complete : {true, false}) {
    rules::InventoryFacts inventory;
    inventory.is_captured = true;
    inventory.tools_are_complete = tools_complete;
    CleanerPreviewContext context{.clock = platform::host::testing::ClockForTests{}.clock()};
    context.inventory = &inventory;
    const auto absent = missing->preview(context);
    EXPECT_EQ(absent.status, tools_complete ? ScanItemStatus::not_applicable : ScanItemStatus::limited);
    EXPECT_EQ(absent.available, !tools_complete);
    EXPECT_FALSE(absent.selectable);
  }
  const auto result = missing->execute(CleanerExecutionContext{
      .deleter = filesystem::permanent_delete::testing::shared_deleter_for_tests(), .clock = kClock});
  EXPECT_EQ(result.status, CleanupActionStatus::failed);
  EXPECT_EQ(result.reason_code, CleanupReasonCode::requiredToolUnavailable);
  EXPECT_EQ(result.failed_item_count, 1U);  // never ran: not a success

  SpecialCleanerRegistry registry;
  register_command_cleaners(registry, kClock);
  EXPECT_TRUE(registry.contains(kCondaCacheCleanerId));
  EXPECT_TRUE(registry.contains(kDockerBuildCacheCleanerId));
}

}  // namespace
}  // namespace quillmere::core::cleanup::cleaners
