#include "core/cleanup/scan_measurement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>


#include "core/cleanup/cleanup_test_support.h"
#include "core/cleanup/exclusions.h"
#include "core/cleanup/volume_scope.h"
#include "test_support/bind_mount.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/special_files.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup {
namespace {

namespace fs = std::filesystem;
using platform::host::VolumeDetails;
using platform::host::VolumeDeviceClass;
using testing::fixture_plan;
using testing::fixture_rule;
using testing::write_file;

struct MeasureFixture : ::testing::Test {
  struct Measured {
    RuleMeasurements measurements;
    RuleSources sources;
    RuleEmptyDirectories empty_directories;
  };
  // One walk of the plan's first task root, nothing excluded.
  Measured measure_first_root(const rules::CleanupScanPlan& plan) {
    Measured measured;
    const CleanupExclusionPolicy none;
    scan_cleanup_task_root({plan, plan.task_roots[0], *tracker, stop.get_token(), none}, measured.measurements,
                           measured.sources, measured.empty_directories);
    return measured;
  }

  test_support::TempFolder folder{"quillmere-cleanup-scan"};
  platform::host::testing::ClockForTests time;
  std::shared_ptr<shared::progress::ScanProgressTracker> tracker =
      shared::progress::new_scan_progress_tracker(1, {}, 10, time.clock());
  std::stop_source stop;
};

VolumeDetails volume(std::string mount, VolumeDeviceClass device_class, std::uint64_t limit) {
  VolumeDetails v;
  v.mount_point = mount;
  v.device_class = device_class;
  v.concurrency_limit = limit;
  return v;
}

TEST(CleanupScanWorkers, WorkerCountFollowsTheSlowestVolumeAndTheTasks) {
  struct Case {
    std::vector<std::string> task_volumes;
    std::vector<VolumeDetails> volumes;
    std::uint64_t available;
    std::uint64_t workers;
    std::string classes;
  };
  const std::vector<Case> cases{
      {{}, {}, 4, 1, "unknown"},
      {{"/a"}, {}, 4, 1, "unknown"},
      {{"/s", "/s", "/s", "/s", "/s", "/s", "/s", "/s", "/s", "/s"},
       {volume("/s", VolumeDeviceClass::SolidState, 4)},
       4,
       4,
       "solid_state"},
      {{"/s"}, {volume("/s", VolumeDeviceClass::SolidState, 4)}, 4, 1, "solid_state"},
      {{"/s", "/r", "/s"},
       {volume("/s", VolumeDeviceClass::SolidState, 4), volume("/r", VolumeDeviceClass::Rotational, 2)},
       4,
       2,
       "solid_state,rotational"},
      {{"/s", "/s", "/s"}, {volume("/s", VolumeDeviceClass::SolidState, 4)}, 2, 2, "solid_state"},
  };
  for (const auto& c : cases) {
    rules::CleanupScanPlan plan;
    for (const auto& v : c.task_volumes) {
      rules::ScanPlanTaskRoot task;
      task.root_path = v + "/root";
      task.volume = v;
      plan.task_roots.push_back(std::move(task));
    }
    const auto configuration = configure_cleanup_scan_workers(plan, c.volumes, c.available);
    EXPECT_EQ(configuration.worker_count, c.workers) << c.classes;
    EXPECT_EQ(configuration.device_classes, c.classes);
  }
}

TEST(CleanupScanWorkers, AProbedDeviceDecidesInsteadOfItsRotationalFlag) {
  using platform::host::DeviceAccess;
  using platform::host::DeviceAccessVerdict;
  const auto answer = [](DeviceAccess access) {
    DeviceAccessVerdict v;
    v.access = access;
    v.lasting = true;
    return std::optional<DeviceAccessVerdict>(v);
  };
  struct Case {
    const char* name;
    std::vector<std::string> task_volumes;
    std::vector<VolumeDetails> volumes;
    // The probe's answer for each root, in the order asked; none past the end.
    std::vector<std::optional<DeviceAccessVerdict>> answers;
    std::uint64_t workers;
    std::uint64_t walk_width;
    std::string access;
    std::size_t probes;
  };
  const auto rotational = volume("/r", VolumeDeviceClass::Rotational, 2);
  const auto solid = volume("/s", VolumeDeviceClass::SolidState, 4);
  const std::vector<Case> cases{
      {"flag says rotational, device serves readers",
       {"/r", "/r", "/r", "/r"},
       {rotational},
       {answer(DeviceAccess::Concurrent)},
       4,
       0,
       "concurrent",
       1},
      {"seeks cost: rotational limit, narrow walk",
       {"/r", "/r", "/r", "/r"},
       {rotational},
       {answer(DeviceAccess::SeekBound)},
       2,
       2,
       "seek_bound",
       1},
      {"small roots: a few tried, then the flag stands",
       {"/r", "/r", "/r", "/r", "/r"},
       {rotational},
       {},
       2,
       0,
       "",
       kProbedRootsPerVolume},
      {"second root gives the sample", {"/r", "/r", "/r"}, {rotational}, {std::nullopt, answer(DeviceAccess::Concurrent)}, 3, 0, "concurrent", 2},
      {"solid state is trusted", {"/s", "/s"}, {solid}, {answer(DeviceAccess::SeekBound)}, 2, 0, "", 0},
      {"an unlisted volume is probed", {"/u", "/u"}, {}, {answer(DeviceAccess::Concurrent)}, 2, 0, "concurrent", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules::CleanupScanPlan plan;
    for (std::size_t i = 0; i < c.task_volumes.size(); ++i) {
      rules::ScanPlanTaskRoot task;
      task.root_path = c.task_volumes[i] + "/root" + std::to_string(i);
      task.volume = c.task_volumes[i];
      plan.task_roots.push_back(std::move(task));
    }
    std::vector<std::string> asked;
    const platform::host::DeviceAccessProber probe = [&](const std::filesystem::path& root) {
      asked.push_back(root.string());
      return asked.size() <= c.answers.size() ? c.answers[asked.size() - 1] : std::nullopt;
    };
    const auto configuration = configure_cleanup_scan_workers(plan, c.volumes, 4, probe);
    EXPECT_EQ(configuration.worker_count, c.workers);
    EXPECT_EQ(configuration.walk_width, c.walk_width);
    EXPECT_EQ(configuration.device_access, c.access);
    EXPECT_EQ(asked.size(), c.probes);
  }
}

rules::CleanupScanPlan plan_of_tasks(std::size_t tasks) {
  rules::CleanupScanPlan plan;
  plan.rules.push_back(fixture_rule("app.one", {"/r"}));
  for (std::size_t i = 0; i < tasks; ++i) {
    rules::ScanPlanTaskRoot task;
    task.root_path = "/r/" + std::to_string(i);
    task.activations.push_back({task.root_path, 0, 0});
    plan.task_roots.push_back(std::move(task));
  }
  return plan;
}

TEST_F(MeasureFixture, EveryTaskIsClaimedOnceAndARuleCompletesAfterItsLastTask) {
  auto plan = plan_of_tasks(5);
  std::mutex mutex;
  std::multiset<std::string> claimed;
  auto measure = [&](const CleanupTaskContext& context, RuleMeasurements& m, RuleSources&, RuleEmptyDirectories&) {
    const std::scoped_lock lock(mutex);
    claimed.insert(context.task.root_path);
    m[0].bytes = 10;
    m[0].file_count = 1;
  };
  std::vector<shared::progress::ScanProgressEvent> events;
  auto tracker = shared::progress::new_scan_progress_tracker(
      1, [&](const auto& e) { events.push_back(e); }, 1, platform::host::testing::ClockForTests{}.clock());
  auto aggregates = run_cleanup_scan_scheduler(plan, *tracker, stop.get_token(), 2, {}, platform::host::testing::ClockForTests{}.steady(), measure);
  ASSERT_TRUE(aggregates) << aggregates.error();
  EXPECT_EQ(claimed.size(), 5U);
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), 5U);
  EXPECT_EQ(aggregates->rule_measurements[0].bytes, 50U);
  EXPECT_EQ(tracker->snapshot(shared::progress::ScanProgressStage::analyzing, "/").completed_steps, 1U);
}

TEST_F(MeasureFixture, AThrowingWorkerFailsTheScanWithoutEndingTheProcess) {
  auto plan = plan_of_tasks(3);
  auto measure = [](const CleanupTaskContext& context, RuleMeasurements&, RuleSources&, RuleEmptyDirectories&) {
    if (context.task.root_path == "/r/1") throw std::runtime_error("boom");
  };
  auto aggregates = run_cleanup_scan_scheduler(plan, *tracker, stop.get_token(), 2, {}, platform::host::testing::ClockForTests{}.steady(), measure);
  ASSERT_FALSE(aggregates);
  EXPECT_EQ(aggregates.error(), "cleanup scan worker terminated unexpectedly");
}

TEST_F(MeasureFixture, CancellationStopsClaimingAndEndsTheSchedulerAsCancelled) {
  auto plan = plan_of_tasks(6);
  std::atomic<int> measured{0};
  auto measure = [&](const CleanupTaskContext&, RuleMeasurements&, RuleSources&, RuleEmptyDirectories&) {
    if (++measured == 1) stop.request_stop();
  };
  auto aggregates = run_cleanup_scan_scheduler(plan, *tracker, stop.get_token(), 1, {}, platform::host::testing::ClockForTests{}.steady(), measure);
  ASSERT_FALSE(aggregates);
  EXPECT_EQ(aggregates.error(), "scan cancelled");
  EXPECT_EQ(measured.load(), 1);
}

TEST_F(MeasureFixture, TaskRootMeasurementChargesOwnersPassesOverLinksAndFormsSources) {
  const auto cache = folder.path() / "cache";
  write_file(cache / "a" / "one.bin", 100);
  write_file(cache / "a" / "deep" / "two.bin", 50);
  write_file(cache / "top.bin", 7);
  write_file(cache / "b" / "keep.txt", 3);
  write_file(folder.path() / "outside" / "x.bin", 1000);
  fs::create_directory_symlink(folder.path() / "outside", cache / "link");
  ASSERT_TRUE(test_support::make_fifo(cache / "a" / "pipe.bin"));
  rules::CompiledMatcher bins{rules::CompiledMatcherKind::extension_in, {"bin"}, 0, {}};
  auto plan = fixture_plan({fixture_rule("app.bins", {cache.native()}, bins)});
  ASSERT_EQ(plan.task_roots.size(), 1U);
  auto [m, s, e] = measure_first_root(plan);
  EXPECT_EQ(m[0].bytes, 157U);
  EXPECT_EQ(m[0].file_count, 3U);
  // The link, never followed, and the pipe, never opened, hold no data: nothing was left unmeasured.
  EXPECT_EQ(m[0].skipped_count, 0U);
  const auto details = collect_sorted_cleanup_source_details(s[0]);
  ASSERT_EQ(details.details.size(), 2U);
  EXPECT_EQ(details.details[0].path, (cache / "a").native());
  EXPECT_EQ(details.details[0].bytes, 150U);
  EXPECT_EQ(details.details[1].path, cache.native());
  EXPECT_EQ(details.details[1].bytes, 7U);
}

// What is a link or a mount is the shared walk's decision, a bind mount of
// the same disk included: a cache that shows the user's documents again is
// never measured, whether the rule takes every file or only some. The mount
// is left unmeasured; the link is only a name, which a cleanup removes as such.
TEST_F(MeasureFixture, ALinkAndAMountInsideACacheRootAreNeverEnteredAndTheMountIsSkipped) {
  const auto cache = folder.path() / "cache";
  write_file(cache / "kept" / "one.bin", 100);
  write_file(folder.path() / "documents" / "thesis.bin", 5000);
  fs::create_directory_symlink(folder.path() / "documents", cache / "linked");
  ASSERT_TRUE(test_support::make_fifo(cache / "kept" / "pipe.bin"));
  fs::create_directories(cache / "bound");
  test_support::BindMount mount(folder.path() / "documents", cache / "bound");
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  rules::CompiledMatcher bins{rules::CompiledMatcherKind::extension_in, {"bin"}, 0, {}};
  for (const auto& matcher : {bins, rules::CompiledMatcher{}}) {
    SCOPED_TRACE(matcher.kind == rules::CompiledMatcherKind::all ? "whole-folder aggregate" : "walk");
    auto plan = fixture_plan({fixture_rule("app.cache", {cache.native()}, matcher)});
    auto [m, s, e] = measure_first_root(plan);
    EXPECT_EQ(m[0].bytes, 100U);
    EXPECT_EQ(m[0].file_count, 1U);
    EXPECT_EQ(m[0].skipped_count, 1U);  // the mount
    EXPECT_FALSE(s[0].contains((cache / "bound").native()));
    EXPECT_FALSE(s[0].contains((cache / "linked").native()));
  }
}

TEST_F(MeasureFixture, AFileWithSeveralNamesIsMeasuredOnce) {
  // As a build tool leaves its output folder: the same file under two names.
  const auto target = folder.path() / "target";
  write_file(target / "debug" / "deps" / "app-1f2e.bin", 900);
  fs::create_hard_link(target / "debug" / "deps" / "app-1f2e.bin", target / "debug" / "app.bin");
  write_file(target / "debug" / "build.bin", 100);
  rules::CompiledMatcher bins{rules::CompiledMatcherKind::extension_in, {"bin"}, 0, {}};
  // The walk, and the whole-folder aggregate of a rule that takes everything.
  for (const auto& matcher : {bins, rules::CompiledMatcher{}}) {
    auto plan = fixture_plan({fixture_rule("app.target", {target.native()}, matcher)});
    auto [m, s, e] = measure_first_root(plan);
    EXPECT_EQ(m[0].bytes, 1000U);
    EXPECT_EQ(m[0].file_count, 2U);
  }
}

// The folders of one root are walked by several workers at once: every file is
// counted once (a file with two names in two far-apart folders too), every empty
// folder and every link is seen, and each folder's source holds exactly its own
// files, however the workers shared the folders. Walked a few times, since a lost
// update shows only in some runs.
TEST_F(MeasureFixture, AWideTreeWalkedByManyWorkersCountsEachFileOnceInItsOwnSource) {
  const auto cache = folder.path() / "cache";
  constexpr int kTops = 24;
  constexpr int kLeaves = 6;
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> per_top;
  for (int t = 0; t < kTops; ++t) {
    const auto top = cache / ("t" + std::to_string(t));
    for (int l = 0; l < kLeaves; ++l) {
      const auto leaf = top / ("l" + std::to_string(l)) / "deeper";
      for (int f = 0; f < 4; ++f) {
        const std::size_t size = static_cast<std::size_t>(1 + t * 100 + l * 10 + f);
        write_file(leaf / ("f" + std::to_string(f) + ".bin"), size);
        total += size;
        per_top[top.native()] += size;
      }
      if (l == 0) fs::create_directories(top / "empty");
    }
    if (t % 6 == 0) fs::create_directory_symlink(cache / "t1", top / "link");
  }
  // The same file in the first and the last top folder: its blocks count once.
  fs::create_hard_link(cache / "t0" / "l0" / "deeper" / "f0.bin", cache / "t23" / "l0" / "twin.bin");
  rules::CompiledMatcher bins{rules::CompiledMatcherKind::extension_in, {"bin"}, 0, {}};
  auto rule = fixture_rule("app.bins", {cache.native()}, bins);
  rule.remove_empty_directories = true;
  auto plan = fixture_plan({rule});
  for (int run = 0; run < 4; ++run) {
    auto [m, s, e] = measure_first_root(plan);
    EXPECT_EQ(m[0].bytes, total);
    EXPECT_EQ(m[0].file_count, static_cast<std::uint64_t>(kTops * kLeaves * 4));
    EXPECT_EQ(m[0].skipped_count, 0U);  // the links are never followed, and hold nothing themselves
    EXPECT_EQ(e[0].size(), static_cast<std::size_t>(kTops));
    std::map<std::string, std::uint64_t> sources;
    for (const auto& [path, source] : s[0]) sources[path] += source.bytes;
    // The twin is charged where it was met first: to one of its two folders.
    const auto twin_size = 1U;
    auto expected = per_top;
    if (sources[(cache / "t23").native()] == per_top[(cache / "t23").native()] + twin_size) {
      expected[(cache / "t0").native()] -= twin_size;
      expected[(cache / "t23").native()] += twin_size;
    }
    EXPECT_EQ(sources, expected);
  }
}

TEST_F(MeasureFixture, ExcludedFoldersAreNeverMeasured) {
  const auto cache = folder.path() / "cache";
  write_file(cache / "kept" / "one.bin", 100);
  write_file(cache / "other" / "two.bin", 10);
  auto plan = fixture_plan({fixture_rule("app.all", {cache.native()})});
  const auto kept = cache / "kept";
  auto policy = resolve_cleanup_exclusions(std::vector<std::string>{kept.native()});
  ASSERT_TRUE(policy);
  RuleMeasurements m;
  RuleSources s;
  RuleEmptyDirectories e;
  scan_cleanup_task_root({plan, plan.task_roots[0], *tracker, stop.get_token(), *policy}, m, s, e);
  EXPECT_EQ(m[0].bytes, 10U);
  auto whole = resolve_cleanup_exclusions(std::vector<std::string>{cache.native()});
  RuleMeasurements none;
  scan_cleanup_task_root({plan, plan.task_roots[0], *tracker, stop.get_token(), *whole}, none, s, e);
  EXPECT_TRUE(none.empty());
}

// A rule root inside another rule's root: each file goes to the best owner
// whose matcher selects it, the deeper root first, the outer one otherwise.
TEST_F(MeasureFixture, NestedRootsChargeEachFileToTheBestMatchingOwner) {
  const auto cache = folder.path() / "cache";
  const auto inner = cache / "inner";
  write_file(cache / "a" / "x.txt", 1);
  write_file(inner / "y.bin", 10);
  write_file(inner / "z.txt", 100);
  write_file(inner / "deep" / "w.bin", 1000);
  write_file(inner / "deep" / "v.txt", 10000);
  rules::CompiledMatcher bins{rules::CompiledMatcherKind::extension_in, {"bin"}, 0, {}};
  auto plan =
      fixture_plan({fixture_rule("app.outer", {cache.native()}), fixture_rule("app.inner", {inner.native()}, bins)});
  ASSERT_EQ(plan.task_roots.size(), 1U);
  std::size_t outer = 0;
  std::size_t nested = 1;
  if (plan.rules[0].id != "app.outer") std::swap(outer, nested);
  auto [m, s, e] = measure_first_root(plan);
  EXPECT_EQ(m[nested].bytes, 1010U);
  EXPECT_EQ(m[nested].file_count, 2U);
  EXPECT_EQ(m[outer].bytes, 10101U);
  EXPECT_EQ(m[outer].file_count, 3U);
  struct Source {
    std::size_t rule;
    fs::path path;
    std::uint64_t bytes;
  };
  for (const auto& expected : std::vector<Source>{{nested, inner, 10},
                                                  {nested, inner / "deep", 1000},
                                                  {outer, cache / "a", 1},
                                                  {outer, cache / "inner", 10100}}) {
    EXPECT_EQ(s[expected.rule][expected.path.native()].bytes, expected.bytes) << expected.path;
  }
  EXPECT_EQ(s[nested].size(), 2U);
  EXPECT_EQ(s[outer].size(), 2U);
}

// Far below the root the walk gives back its descriptors and goes on by path.
TEST_F(MeasureFixture, DeepTreesAreMeasuredToTheBottom) {
  const auto cache = folder.path() / "cache";
  fs::path deep = cache / "top";
  for (int i = 0; i < 140; ++i) deep /= "d";
  write_file(deep / "bottom.bin", 5);
  write_file(cache / "top" / "d" / "near.bin", 3);
  rules::CompiledMatcher bins{rules::CompiledMatcherKind::extension_in, {"bin"}, 0, {}};
  auto plan = fixture_plan({fixture_rule("app.bins", {cache.native()}, bins)});
  auto [m, s, e] = measure_first_root(plan);
  EXPECT_EQ(m[0].bytes, 8U);
  EXPECT_EQ(m[0].file_count, 2U);
  EXPECT_EQ(m[0].skipped_count, 0U);
  EXPECT_EQ(s[0][(cache / "top").native()].file_count, 2U);
}

TEST(CleanupSourceDetails, AreSortedBySizeThenPathAndCutAt256) {
  SourceMap sources;
  for (int i = 0; i < 300; ++i) sources["/s/" + std::to_string(1000 + i)] = {std::nullopt, 5, 1};
  sources["/s/big"] = {std::optional<std::uint64_t>(9), 500, 1};
  sources["/s/empty"] = {};
  auto details = collect_sorted_cleanup_source_details(sources);
  EXPECT_EQ(details.source_count, 301U);
  EXPECT_TRUE(details.truncated);
  ASSERT_EQ(details.details.size(), 256U);
  EXPECT_EQ(details.details[0].path, "/s/big");
  EXPECT_EQ(details.details[1].path, "/s/1000");
}

TEST(CleanupExclusions, ResolveRefusesBadPathsAndKeepsOnlyOutermostRoots) {
  test_support::TempFolder folder("quillmere-exclusions");
  const auto a = folder.path() / "a";
  fs::create_directories(a / "b");
  write_file(folder.path() / "file", 1);
  fs::create_directory_symlink(a, folder.path() / "link");
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {std::vector<std::string>(51, a.native()), "too many cleanup exclusion paths"},
      {{"relative/path"}, "cleanup exclusion paths must be absolute directories"},
      {{"   "}, "cleanup exclusion paths must be absolute directories"},
      {{(folder.path() / "file").native()}, "cleanup exclusion paths must be directories"},
      {std::vector<std::string>(50, a.native()), std::nullopt},
  };
  for (const auto& c : cases) {
    auto policy = resolve_cleanup_exclusions(c.paths);
    EXPECT_EQ(policy.has_value(), !c.error.has_value());
    if (!policy && c.error) {
      EXPECT_EQ(policy.error().diagnostic, *c.error);
    }
  }
  auto through_link = resolve_cleanup_exclusions(std::vector<std::string>{(folder.path() / "link" / "b").native()});
  EXPECT_FALSE(through_link);
  auto nested = resolve_cleanup_exclusions(
      std::vector<std::string>{(a / "b").native(), "  " + a.native() + " ", (folder.path() / "gone").native()});
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->protected_roots.size(), 2U);
  EXPECT_EQ(nested->protected_roots[0], a);
  EXPECT_TRUE(cleanup_exclusion_policy_contains(*nested, folder.path() / "gone" / "later"));
  EXPECT_TRUE(cleanup_exclusion_policy_overlaps(*nested, folder.path()));
  EXPECT_FALSE(cleanup_exclusion_policy_contains(*nested, folder.path()));
}

TEST(CleanupVolumeScope, ResolvesListedVolumesOnceAndRefusesTheRest) {
  const std::vector<VolumeDetails> listed{volume("/", VolumeDeviceClass::SolidState, 4),
                                          volume("/mnt/data", VolumeDeviceClass::Rotational, 2)};
  LocalVolumeLister lister = [&] {
    return std::expected<std::vector<VolumeDetails>, platform::error::PlatformError>(listed);
  };
  struct Case {
    std::vector<std::string> requested;
    std::optional<std::vector<std::string>> selected;
    std::string error;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt, "the cleanup scan must select a supported number of volumes"},
      {std::vector<std::string>(33, "/"), std::nullopt, "the cleanup scan must select a supported number of volumes"},
      {std::vector<std::string>(32, "/"), std::vector<std::string>{"/"}, ""},
      {{" /mnt/data ", "/", "/mnt/data"}, std::vector<std::string>{"/mnt/data", "/"}, ""},
      {{"/", "  "}, std::nullopt, "the cleanup scan contains an empty volume mount point"},
      {{"/media/gone"}, std::nullopt, "a selected cleanup volume is no longer available"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_selected_volume_scope(c.requested, "scan", lister);
    if (c.selected) {
      ASSERT_TRUE(resolved) << resolved.error().diagnostic;
      EXPECT_EQ(*resolved, *c.selected);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().diagnostic, c.error);
      EXPECT_EQ(resolved.error().code, shared::error::CoreErrorCode::InvalidInput);
    }
  }
  LocalVolumeLister failing = [] {
    return std::expected<std::vector<VolumeDetails>, platform::error::PlatformError>(std::unexpected(
        platform::error::make_platform_error(platform::error::PlatformErrorCode::AccessDenied, "denied")));
  };
  auto refused = resolve_selected_volume_scope(std::vector<std::string>{"/"}, "cleanup", failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, shared::error::CoreErrorCode::PermissionDenied);
}

}  // namespace
}  // namespace quillmere::core::cleanup

namespace quillmere::core::cleanup {
namespace {

TEST(ExternalCleanerRoots, AreRefusedWhenProtectedLinkedOrExcluded) {
  test_support::TempFolder folder("quillmere-cleaner-root");
  const auto store = folder.path() / "models";
  std::filesystem::create_directories(store / "inner");
  std::filesystem::create_directory_symlink(store, folder.path() / "linked");
  const CleanupExclusionPolicy none;
  auto accepted = validate_external_cleaner_root(store, none);
  ASSERT_TRUE(accepted) << accepted.error().diagnostic;
  EXPECT_EQ(*accepted, store);
  EXPECT_FALSE(validate_external_cleaner_root("/", none));
  EXPECT_FALSE(validate_external_cleaner_root("relative/models", none));
  EXPECT_FALSE(validate_external_cleaner_root(folder.path() / "linked", none));
  EXPECT_FALSE(validate_external_cleaner_root(folder.path() / "missing", none));
  auto excluded = resolve_cleanup_exclusions(std::vector<std::string>{(store / "inner").native()});
  ASSERT_TRUE(excluded);
  EXPECT_FALSE(validate_external_cleaner_root(store, *excluded));
}

}  // namespace
}  // namespace quillmere::core::cleanup
