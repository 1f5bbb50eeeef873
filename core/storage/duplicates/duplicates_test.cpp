#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <csignal>

#include "core/filesystem/display_path.h"
#include "core/filesystem/permanent_delete/deletion_test_support.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/history/history_document.h"
#include "core/history/operation_record.h"
#include "core/operations/area_services_for_tests.h"
#include "core/operations/operation_notes.h"
#include "core/operations/operation_notes_test_support.h"
#include "core/shared/hash/blake3_hasher.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/storage/duplicates/directory_aggregation.h"
#include "core/storage/duplicates/duplicate_hash_cache.h"
#include "core/storage/duplicates/duplicate_hashing.h"
#include "core/storage/duplicates/duplicate_scan.h"
#include "core/storage/duplicates/duplicate_scan_support.h"
#include "core/storage/duplicates/duplicate_session.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/file_system.h"
#include "test_support/allocated_file.h"
#include "test_support/bind_mount.h"
#include "test_support/host_fixtures.h"
#include "test_support/log_capture.h"
#include "test_support/special_files.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace fs = std::filesystem;

// Puts back a file's modification time to the nanosecond, as a rewrite that hides itself would.
void restore_duplicate_modified_ns(const fs::path& path, std::uint64_t modified_ns) {
  const std::chrono::sys_time<std::chrono::nanoseconds> when{std::chrono::nanoseconds(modified_ns)};
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
}

using platform::host::VolumeDetails;
using platform::host::VolumeDeviceClass;

std::string filled(std::size_t size, char fill) { return std::string(size, fill); }

DuplicateCandidate candidate_of(const fs::path& path) {
  const auto status = platform::host::symlink_status(path);
  EXPECT_TRUE(status.has_value()) << path;
  return {path.string(),           status->size,
          status->allocated_bytes, status->modified_ns,
          status->changed_ns,      status->identity.device,
          status->identity.inode,  0};
}

std::vector<std::uint8_t> le64(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// --- digests -----------------------------------------------------------------

TEST(DuplicateDigests, SampleAndFullDigestsFollowTheirDefinitions) {
  test_support::TempFolder tree{"quillmere-dup-digest"};
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> offsets;
  };
  const std::vector<Case> cases{
      {100, {0}},
      {16'385, {0, 1}},
      {49'152, {0, 16'384, 32'768}},
      {100'000, {0, 41'808, 83'616}},
  };
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + 3);
    const auto path = tree.write("f" + std::to_string(c.size), content);
    EXPECT_EQ(sample_offsets(c.size), c.offsets) << c.size;

    shared::hash::Blake3Hasher expected;
    expected.update(le64(c.size));
    const std::size_t window = std::min<std::size_t>(c.size, kSampleWindowBytes);
    for (const auto offset : c.offsets) {
      expected.update(le64(offset));
      expected.update(std::string_view(content).substr(offset, window));
    }
    std::atomic<bool> cancelled{false};
    std::vector<std::uint8_t> buffer;
    std::uint64_t read = 0;
    const auto sample = hash_candidate_sample(candidate_of(path), cancelled, buffer, read);
    ASSERT_TRUE(sample.has_value()) << sample.error().diagnostic;
    EXPECT_EQ(*sample, expected.finalize()) << c.size;
    EXPECT_EQ(read, window * c.offsets.size());

    const auto full = hash_candidate_full(candidate_of(path), cancelled, buffer, read);
    ASSERT_TRUE(full.has_value()) << full.error().diagnostic;
    EXPECT_EQ(*full, shared::hash::blake3(content));
    EXPECT_NE(*full, *sample);
  }
  // The sparse identifier depends on the size only and is no plain digest.
  EXPECT_EQ(fully_sparse_group_id(4096), fully_sparse_group_id(4096));
  EXPECT_NE(fully_sparse_group_id(4096), fully_sparse_group_id(4097));
  const auto size_bytes = le64(4096);
  EXPECT_NE(fully_sparse_group_id(4096), shared::hash::blake3(std::span<const std::uint8_t>(size_bytes)));
}

TEST(DuplicateDigests, AFileChangedOrReplacedSinceListingYieldsNoDigest) {
  test_support::TempFolder tree{"quillmere-dup-changed"};
  std::atomic<bool> cancelled{false};
  std::vector<std::uint8_t> buffer;
  std::uint64_t read = 0;

  // Every reader, including the one that reads a small file whole before
  // its only status check.
  using Reader = std::expected<Blake3Digest, shared::error::CoreError> (*)(
      const DuplicateCandidate&, const std::atomic<bool>&, std::vector<std::uint8_t>&, std::uint64_t&);
  const std::pair<const char*, Reader> readers[] = {
      {"sample", &hash_candidate_sample}, {"small", &hash_small_candidate_content}, {"full", &hash_candidate_full}};
  for (const auto& [name, reader] : readers) {
    SCOPED_TRACE(name);
    const auto grown = tree.write(std::string("grown-") + name, filled(1000, 'a'));
    const auto listed_grown = candidate_of(grown);
    tree.write(std::string("grown-") + name, filled(1001, 'a'));
    const auto of_grown = reader(listed_grown, cancelled, buffer, read);
    ASSERT_FALSE(of_grown.has_value());
    EXPECT_EQ(of_grown.error().diagnostic, kFileChangedText);

    // Same size and time, another file under the name: the identity tells them apart.
    const auto replaced = tree.write(std::string("replaced-") + name, filled(1000, 'b'));
    const auto listed_replaced = candidate_of(replaced);
    const auto other = tree.write("other", filled(1000, 'c'));
    fs::rename(other, replaced);
    restore_duplicate_modified_ns(replaced, listed_replaced.modified_ns);
    const auto of_replaced = reader(listed_replaced, cancelled, buffer, read);
    ASSERT_FALSE(of_replaced.has_value());
    EXPECT_EQ(of_replaced.error().diagnostic, kFileChangedText);
    EXPECT_EQ(verify_candidate_path(listed_replaced).error().diagnostic, kPathOtherObjectText);
  }

  cancelled = true;
  const auto kept = tree.write("kept", filled(1000, 'd'));
  const auto stopped = hash_candidate_full(candidate_of(kept), cancelled, buffer, read);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), shared::error::make_core_error(shared::error::CoreErrorCode::OperationCancelled,
                                                            std::string(kOperationCancelledText)));
}

// --- scope, plan, size groups --------------------------------------------------

TEST(DuplicateScope, NestedRootsCollapseAndProtectedRootsStayInside) {
  test_support::TempFolder tree{"quillmere-dup-scope"};
  tree.write("data/photos/a", "x");
  tree.write("data/photos/deep/b", "x");
  tree.write("other/c", "x");
  const std::string data = (tree.path() / "data").string();
  const std::string photos = (tree.path() / "data/photos").string();
  const std::string deep = (tree.path() / "data/photos/deep").string();
  const std::string other = (tree.path() / "other").string();
  using M = DuplicateScanLocationMode;
  struct Case {
    std::vector<DuplicateScanLocation> locations;
    std::vector<std::string> roots;
    std::vector<std::string> protected_roots;
  };
  const std::vector<Case> cases{
      {{{photos, M::cleanable}, {data, M::cleanable}}, {data}, {}},
      {{{data, M::cleanable}, {photos, M::protected_location}}, {data}, {photos}},
      {{{data, M::cleanable}, {data, M::protected_location}}, {data}, {data}},
      {{{deep, M::protected_location}, {photos, M::protected_location}, {other, M::cleanable}},
       {other, photos},
       {photos}},
  };
  for (const auto& c : cases) {
    const auto scope = resolve_duplicate_scan_scope(c.locations);
    ASSERT_TRUE(scope.has_value()) << scope.error().diagnostic;
    EXPECT_EQ(scope->roots, c.roots);
    EXPECT_EQ(scope->protected_roots, c.protected_roots);
  }
  // Blank in any script is blank: no-break and ideographic spaces are skipped like ASCII ones,
  // never taken for a folder's name.
  for (const std::string text : {"  ", "\u00a0", "\u3000\u2003 \t", "\u2028"}) {
    const auto blank = resolve_duplicate_scan_scope({{text, M::cleanable}, {text, M::protected_location}});
    ASSERT_FALSE(blank.has_value()) << text;
    EXPECT_EQ(blank.error().code, shared::error::CoreErrorCode::InvalidInput) << text;
    EXPECT_EQ(blank.error().diagnostic, "at least one duplicate-file scan root is required") << text;
  }
  EXPECT_EQ(resolve_duplicate_scan_scope({{(tree.path() / "other/c").string(), M::cleanable}}).error().diagnostic,
            "the duplicate-file scan root must be a directory or volume");
  fs::create_directory_symlink(tree.path() / "data", tree.path() / "link");
  EXPECT_TRUE(resolve_duplicate_scan_scope({{(tree.path() / "link").string(), M::cleanable}})
                  .error()
                  .diagnostic.starts_with("the duplicate-file scan root is unsafe: "));
}

TEST(DuplicateScope, RootsOfOneDepthOrderNameByNameAndProtectedRootsAreCheckedOnTheirOwn) {
  test_support::TempFolder tree{"quillmere-dup-order"};
  tree.write("a-b/c/x", "x");
  tree.write("a/bc/x", "x");
  tree.write("a/b/x", "x");
  tree.write("file", "x");
  const std::string dash = (tree.path() / "a-b/c").string();
  const std::string slash = (tree.path() / "a/bc").string();
  const std::string short_name = (tree.path() / "a/b").string();
  using M = DuplicateScanLocationMode;
  // As whole texts "a-b/c" sorts first ('-' is below '/'); name by name "a" is before "a-b".
  const auto scope =
      resolve_duplicate_scan_scope({{dash, M::cleanable}, {slash, M::cleanable}, {short_name, M::cleanable}});
  ASSERT_TRUE(scope.has_value()) << scope.error().diagnostic;
  EXPECT_EQ(scope->roots, (std::vector<std::string>{short_name, slash, dash}));
  EXPECT_TRUE(duplicate_path_order("/x/a/bc", "/x/a-b/c"));
  EXPECT_FALSE(duplicate_path_order("/x/a-b/c", "/x/a/bc"));
  EXPECT_TRUE(duplicate_path_order("/x/z", "/x/a/b"));  // fewer names first

  // A protected root looked at again on its own: a folder replaced since, or one outside the scan.
  const std::vector<std::string> roots{slash};
  struct Refusal {
    std::string text;
    std::string diagnostic;
  };
  const std::vector<Refusal> refusals{
      {(tree.path() / "file").string(), "a protected duplicate-file root must be a regular directory or volume"},
      {dash, "a protected duplicate-file root must be inside the current scan scope"},
  };
  for (const auto& r : refusals) {
    const auto checked = validate_duplicate_protected_roots({r.text}, roots);
    ASSERT_FALSE(checked.has_value()) << r.text;
    EXPECT_EQ(checked.error().diagnostic, r.diagnostic);
    EXPECT_EQ(checked.error().code, shared::error::CoreErrorCode::OperationFailed);
  }
  EXPECT_EQ(
      validate_duplicate_protected_roots({(tree.path() / "missing").string()}, roots).error().diagnostic.substr(0, 43),
      "the protected duplicate-file root is unsafe");
  const auto kept = validate_duplicate_protected_roots({"  ", slash, slash + "/x"}, roots);
  ASSERT_FALSE(kept.has_value());  // a file inside the root is no folder
  const auto same = validate_duplicate_protected_roots({"  ", slash, slash}, roots);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, roots);
}

TEST(DuplicateProgress, AtMostOneThrottledEventPerIntervalAndNoneWhileTheClockStepsBack) {
  std::uint64_t now = 1'000'000;
  std::vector<std::uint64_t> sent;
  DuplicateProgressReporter reporter(
      [&](const shared::progress::ScanProgressEvent& event) { sent.push_back(event.elapsed_ms); }, 7,
      [&] { return now; });
  reporter.report(shared::progress::ScanProgressStage::analyzing, "/r", true);  // forced: at 1,000,000
  struct Step {
    std::int64_t move;  // from the time before
    bool sends;
  };
  const std::vector<Step> steps{
      {0, false},     // the same millisecond
      {119, false},   // 119 ms after the last event
      {1, true},      // 120 ms: due
      {119, false},   // 119 ms after that one
      {-500, false},  // the clock stepped back behind the last event: no time has passed
      {500, false},   // back where it was: 119 ms since the last event
      {1, true},      // 120 ms: due
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + steps[i].move);
    const auto before = sent.size();
    reporter.report(shared::progress::ScanProgressStage::analyzing, "/r", false);
    EXPECT_EQ(sent.size() - before, steps[i].sends ? 1u : 0u) << "step " << i;
  }
  // A forced event goes whatever the clock says, and its elapsed time is never negative.
  now = 10;
  reporter.report(shared::progress::ScanProgressStage::analyzing, "/r", true);
  EXPECT_EQ(sent.back(), 0u);
}

TEST(DuplicateWorkerPlan, DeviceClassesSetTheWorkerCounts) {
  const auto volume = [](std::string mount, VolumeDeviceClass c) {
    VolumeDetails v;
    v.mount_point = mount;
    v.device_class = c;
    return v;
  };
  const std::vector<VolumeDetails> volumes{
      volume("/", VolumeDeviceClass::SolidState), volume("/mnt/disk", VolumeDeviceClass::Rotational),
      volume("/mnt/usb", VolumeDeviceClass::Removable), volume("/mnt/disk/nested", VolumeDeviceClass::SolidState)};
  struct Case {
    std::vector<std::string> roots;
    std::uint64_t processors;
    DuplicateHashWorkerPlan plan;
  };
  const std::vector<Case> cases{
      {{}, 8, {"unknown", 1, 1}},
      {{"/home/u"}, 8, {"solid_state", 4, 4}},
      {{"/home/u"}, 2, {"solid_state", 2, 2}},
      {{"/home/u", "/mnt/disk/x"}, 8, {"rotational,solid_state", 1, 2}},
      {{"/mnt/disk/nested/x"}, 8, {"solid_state", 4, 4}},
      {{"/mnt/usb"}, 8, {"removable", 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_duplicate_hash_workers(c.roots, volumes, c.processors), c.plan) << c.plan.device_classes;
  }
  // An inventory that cannot be read is one warning naming its error, and every root is unknown.
  test_support::LogCapture log;
  EXPECT_EQ(plan_duplicate_hash_workers({"/home/u"},
                                        std::unexpected(platform::error::make_platform_error(
                                            platform::error::PlatformErrorCode::Io, "no mounts")),
                                        8),
            (DuplicateHashWorkerPlan{"unknown", 1, 1}));
  const auto warned = log.events("duplicate_volume_inventory_failed");
  ASSERT_EQ(warned.size(), 1U) << log.text();
  EXPECT_THAT(warned.front(), ::testing::HasSubstr("error=")) << log.text();
  EXPECT_THAT(warned.front(), ::testing::HasSubstr("no mounts")) << log.text();
}

TEST(DuplicateWorkerPlan, ProbedDevicesOverrideTheRotationalFlagAndSolidStateIsTrusted) {
  using platform::host::DeviceAccess;
  using platform::host::DeviceAccessVerdict;
  const auto volume = [](std::string mount, VolumeDeviceClass c) {
    VolumeDetails v;
    v.mount_point = mount;
    v.device_class = c;
    return v;
  };
  const std::vector<VolumeDetails> volumes{volume("/", VolumeDeviceClass::SolidState),
                                           volume("/mnt/disk", VolumeDeviceClass::Rotational),
                                           volume("/mnt/usb", VolumeDeviceClass::Removable)};
  const auto verdict = [](DeviceAccess access) {
    DeviceAccessVerdict v;
    v.access = access;
    v.reason = access == DeviceAccess::Concurrent ? "concurrent_gain" : "no_concurrent_gain";
    v.lasting = true;
    return std::optional<DeviceAccessVerdict>(v);
  };
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::optional<DeviceAccessVerdict> answer;
    std::uint64_t processors;
    std::vector<std::string> probed;
    DuplicateHashWorkerPlan plan;
  };
  const std::vector<Case> cases{
      {"virtual disk flagged rotational",
       {"/mnt/disk/a"},
       verdict(DeviceAccess::Concurrent),
       8,
       {"/mnt/disk/a"},
       {"rotational", 4, 4, "concurrent", 0}},
      {"real seeks keep the rotational plan and narrow the listing",
       {"/mnt/disk/a"},
       verdict(DeviceAccess::SeekBound),
       8,
       {"/mnt/disk/a"},
       {"rotational", 1, 2, "seek_bound", 2}},
      {"no sample keeps the flag", {"/mnt/disk/a"}, std::nullopt, 8, {"/mnt/disk/a"}, {"rotational", 1, 2, "", 0}},
      {"solid state and removable are not probed",
       {"/home/u", "/mnt/usb"},
       verdict(DeviceAccess::SeekBound),
       8,
       {},
       {"removable,solid_state", 1, 1, "", 0}},
      {"processors still bound the probed plan",
       {"/mnt/disk/a"},
       verdict(DeviceAccess::Concurrent),
       2,
       {"/mnt/disk/a"},
       {"rotational", 2, 2, "concurrent", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> probed;
    const platform::host::DeviceAccessProber probe = [&](const std::filesystem::path& root) {
      probed.push_back(root.string());
      return c.answer;
    };
    EXPECT_EQ(plan_duplicate_hash_workers(c.roots, volumes, c.processors, probe), c.plan);
    EXPECT_EQ(probed, c.probed);
  }
  // Without a volume listing the device is unknown, and the probe decides.
  std::vector<std::string> probed;
  EXPECT_EQ(
      plan_duplicate_hash_workers(
          {"/data"},
          std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Io, "no mounts")), 8,
          [&](const std::filesystem::path& root) {
            probed.push_back(root.string());
            return verdict(DeviceAccess::Concurrent);
          }),
      (DuplicateHashWorkerPlan{"unknown", 4, 4, "concurrent", 0}));
  EXPECT_EQ(probed, std::vector<std::string>{"/data"});
}

TEST(DuplicateScanTable, EveryFileReadsBackAsListedWhateverItsNameSizeOnDiskOrDevice) {
  // The record keeps only the usual figures in place; the rest must come back
  // from beside it, for every file and in any order.
  struct Case {
    std::string name;
    std::uint64_t size;
    std::uint64_t allocated;
    std::uint64_t device;
  };
  const std::vector<Case> cases{
      {"whole-blocks", 5000, 8192, 7},
      {"empty", 0, 0, 7},
      {"inline-data", 60, 0, 7},
      {"odd-figure", 5000, 5120, 7},
      {"beyond-2TiB", std::uint64_t{3} << 40, std::uint64_t{3} << 40, 7},
      {"preallocated", 10, 1 << 20, 7},
      {"a-mounted-file", 10, 4096, 9},
      {"device-zero", 10, 4096, 0},
      {std::string(254, 'a'), 1, 4096, 7},
      {std::string(255, 'b'), 1, 4096, 7},
      {std::string(4000, 'c'), 1, 4096, 7},
      {std::string(65535, 'd'), 1, 4096, 7},
      {"just-below-4GiB", (std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32, 7},
      {"4GiB", std::uint64_t{1} << 32, std::uint64_t{1} << 32, 7},
  };
  // Inode numbers past 32 bits (every other file) are kept beside the records.
  const auto inode_of = [](std::size_t i) { return (i % 2 == 1 ? std::uint64_t{1} << 32 : 0) + 100 + i; };
  DuplicateScanTable table;
  const std::uint32_t one = table.add_folder("/one");
  const std::uint32_t two = table.add_folder("/two");
  std::vector<std::uint32_t> positions;
  for (std::size_t round = 0; round < 10; ++round) {  // names enough for several chunks of the name store
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      auto added = table.add_file(round % 2 == 0 ? one : two, c.name,
                                  {c.size, c.allocated, static_cast<std::int64_t>(i), -1, c.device, inode_of(i)});
      ASSERT_TRUE(added.has_value()) << added.error();
      positions.push_back(*added);
    }
  }
  for (std::size_t p = 0; p < positions.size(); ++p) {
    const auto& c = cases[p % cases.size()];
    const std::uint32_t k = positions[p];
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(table.file_name(k), c.name);
    EXPECT_EQ(table.file(k).size, c.size);
    EXPECT_EQ(table.file_allocated_bytes(k), c.allocated);
    EXPECT_EQ(table.file_device(k), c.device);
    EXPECT_EQ(table.file(k).inode, inode_of(p % cases.size()));
    EXPECT_EQ(table.file(k).modified_ns, static_cast<std::int64_t>(p % cases.size()));
    EXPECT_EQ(table.file(k).changed_ns, -1);
    EXPECT_EQ(table.file_path(k), ((p / cases.size()) % 2 == 0 ? "/one/" : "/two/") + c.name);
  }
  EXPECT_FALSE(table.add_file(one, std::string(65536, 'e'), {1, 4096, 0, 0, 7, 1}).has_value());
}

// A rescan's listing takes on the earlier listing's names: a name at its earlier place is held
// once for both, any other is stored anew, and every name outlives the earlier listing.
TEST(DuplicateScanTable, ALaterListingSharesTheEarlierNamesAndKeepsThemWhenTheEarlierIsGone) {
  const std::vector<std::string> names{"a", "bb", std::string(254, 'c'), std::string(300, 'd'), std::string(65535, 'e'),
                                       "f"};
  auto earlier = std::make_unique<DuplicateScanTable>();
  const std::uint32_t folder = earlier->add_folder("/f");
  for (std::size_t round = 0; round < 8; ++round) {  // names enough for several chunks of the name store
    for (const auto& name : names) ASSERT_TRUE(earlier->add_file(folder, name, {1, 4096, 0, 0, 7, 1}).has_value());
  }
  DuplicateScanTable later;
  ASSERT_TRUE(later.share_names_with(*earlier));
  const std::uint32_t again = later.add_folder("/f");
  struct Case {
    const char* what;
    std::string name;
    std::uint32_t earlier_file;
    bool shared;
  };
  const std::vector<Case> cases{
      {"the same name at its place", "bb", 1, true},
      {"a long name at its place", std::string(65535, 'e'), 4 + 6 * 5, true},
      {"another name at that place", "bc", 1, false},
      {"a name of another place", "a", 1, false},
      {"no earlier file", "f", DuplicateScanTable::kNoEarlierFile, false},
      {"past the earlier files", "f", 6 * 8, false},
  };
  std::vector<std::uint32_t> positions;
  for (const auto& c : cases) {
    auto added = later.add_file(again, c.name, {1, 4096, 0, 0, 7, 1}, c.earlier_file);
    ASSERT_TRUE(added.has_value()) << c.what;
    positions.push_back(*added);
    if (c.shared) {
      EXPECT_EQ(later.file(*added).name_offset, earlier->file(c.earlier_file).name_offset) << c.what;
    }
  }
  later.stop_sharing_names();
  earlier.reset();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(later.file_name(positions[i]), cases[i].name) << cases[i].what;
    EXPECT_EQ(later.file_path(positions[i]), "/f/" + cases[i].name) << cases[i].what;
  }
  // Most of what `later` holds are names none of its files use: a further listing starts afresh.
  DuplicateScanTable further;
  EXPECT_FALSE(further.share_names_with(later));
}

// Candidates are ordered by numbers only: size, device, inode, then the
// listing position; names of one file sit side by side. Paths play no part.
TEST(DuplicateSizeGroups, LoneSizesDropAndEachSizeIsInIdentityOrder) {
  DuplicateScanTable table;
  const std::uint32_t r = table.add_folder("/r");
  const std::uint32_t other_device = table.add_folder("/r/mounted");
  const auto c = [&](std::uint32_t folder, std::string_view name, std::uint64_t size, std::uint64_t device,
                     std::uint64_t inode) {
    ASSERT_TRUE(table.add_file(folder, name, {size, size, 0, 0, device, inode}).has_value());
  };
  c(r, "b", 10, 1, 2);
  c(r, "z", 10, 1, 1);
  c(r, "a-link", 10, 1, 1);
  c(r, "lone", 11, 1, 3);
  c(other_device, "low-inode", 12, 2, 1);
  c(r, "x", 12, 1, 9);
  c(r, "big", 1ULL << 33, 1, 1ULL << 34);  // a size and an inode past 32 bits
  c(r, "big-small-inode", 1ULL << 33, 1, 5);
  std::vector<std::string> paths;
  for (const auto k : group_candidates_by_size(table)) paths.push_back(table.file_path(k));
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/z", "/r/a-link", "/r/b", "/r/x", "/r/mounted/low-inode",
                                             "/r/big-small-inode", "/r/big"}));
}

// --- whole scans ---------------------------------------------------------------

class DuplicateScanTest : public ::testing::Test {
 protected:
  test_support::TempFolder runtime_{"quillmere-dup-runtime"};
  test_support::TempFolder tree_{"quillmere-dup-tree"};
  operations::testing::AreaServicesForTests area_{runtime_.path()};
  shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  platform::host::testing::ClockForTests clock_;
  DuplicateHashCache cache_;
  index::AnalysisIndexCache analysis_cache_;
  DuplicateSessions sessions_;

  DuplicateScanContext scan_context() {
    DuplicateScanContext context;
    context.cache = &cache_;
    context.list_volumes = [] { return std::vector<VolumeDetails>{}; };
    // The plan must not follow the machine's disks: no device answers the probe.
    context.probe_device = [](const std::filesystem::path&) {
      return std::optional<platform::host::DeviceAccessVerdict>{};
    };
    return context;
  }
  DuplicateDeleteContext delete_context() {
    DuplicateDeleteContext context;
    context.cache = &analysis_cache_;
    context.hash_cache = &cache_;
    return context;
  }
  // The records the history keeps, oldest first.
  std::vector<history::OperationRecord> saved() {
    auto records = area_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }

  std::expected<DuplicateScanOutcome, shared::error::CoreError> scan(std::vector<DuplicateScanLocation> locations,
                                                                     std::uint64_t minimum = 0) {
    return scan_duplicate_files({std::move(locations), {}, minimum}, coordinator_, clock_.clock(), scan_context());
  }
  std::string root() const { return tree_.path().string(); }
  std::string at(std::string_view relative) const { return (tree_.path() / relative).string(); }
  // Two equal folders x/set and y/set, each a file and a file in a subfolder, under parents that
  // differ, scanned afresh into the result session: the answer holds the one folder group.
  void scan_two_equal_sets(DuplicateFileScanResult& answer) {
    fs::remove_all(tree_.path() / "x");
    fs::remove_all(tree_.path() / "y");
    for (const char* folder : {"x/set", "y/set"}) {
      tree_.write(std::string(folder) + "/a", filled(5000, 'a'));
      tree_.write(std::string(folder) + "/sub/b", filled(6000, 'b'));
    }
    tree_.write("y/unique", "the parents differ");
    auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
    ASSERT_TRUE(outcome.has_value());
    answer = create_duplicate_result_session(sessions_, std::move(outcome->result));
    ASSERT_EQ(answer.groups.size(), 1u);
    ASSERT_EQ(answer.groups[0].kind, DuplicateGroupKind::directory);
  }
};

// The "key=value" words of a log line by key; `keys`, when given, receives the keys in their order.
std::map<std::string, std::string> log_line_values(const std::string& line, std::vector<std::string>* keys = nullptr) {
  std::map<std::string, std::string> values;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const auto equals = word.find('=');
    if (equals == std::string::npos) continue;
    if (keys != nullptr) keys->push_back(word.substr(0, equals));
    values[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return values;
}

std::vector<std::vector<std::string>> group_paths(const DuplicateScanResult& result) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t g = 0; g < result.groups.size(); ++g) {
    std::vector<std::string> paths;
    for (const auto& e : result.group(g).entries) paths.push_back(e.native_path);
    out.push_back(paths);
  }
  return out;
}

TEST(DuplicateGroupOrder, GroupsOrderByReclaimableBytesThenByTheirHashTexts) {
  // Groups keep binary digests; the order must stay that of the texts sent,
  // where "directory:" sorts between digests that begin "d5" and "e0".
  const auto group = [](DuplicateGroupKind kind, std::uint8_t first_byte, std::uint64_t reclaimable) {
    DuplicateGroupRecord g;
    g.kind = kind;
    g.digest.fill(0x11);
    g.digest[0] = first_byte;
    g.reclaimable_bytes = reclaimable;
    return g;
  };
  std::vector<DuplicateGroupRecord> groups{
      group(DuplicateGroupKind::file, 0xe0, 5),      group(DuplicateGroupKind::directory, 0x00, 5),
      group(DuplicateGroupKind::file, 0xd5, 5),      group(DuplicateGroupKind::file, 0x01, 5),
      group(DuplicateGroupKind::directory, 0xff, 9), group(DuplicateGroupKind::file, 0xc0, 5),
  };
  sort_duplicate_groups(groups);
  std::vector<std::string> texts;
  for (const auto& g : groups) texts.push_back(g.hash());
  const std::string tail(62, '1');
  EXPECT_EQ(texts, (std::vector<std::string>{"directory:ff" + tail, "01" + tail, "c0" + tail, "d5" + tail,
                                             "directory:00" + tail, "e0" + tail}));
  EXPECT_EQ(groups[0].id(), "directory:ff11111111111111");
  EXPECT_EQ(groups[1].id(), "0111111111111111");
}

TEST_F(DuplicateScanTest, FindsEqualContentOnlyAndOrdersGroupsByReclaimableBytes) {
  const std::string big = filled(200'000, 'q');
  std::string middle_differs = big;
  middle_differs[100'000] = 'X';
  tree_.write("a/big1", big);
  tree_.write("b/big2", big);
  tree_.write("c/middle", middle_differs);  // equal size, equal sample windows? no: the middle window differs
  std::string outside_windows = big;
  outside_windows[60'000] = 'Y';  // between the windows: only the full digest tells it apart
  tree_.write("c/outside", outside_windows);
  tree_.write("a/small1", "hello");
  tree_.write("b/small2", "hello");
  tree_.write("a/empty1", "");
  tree_.write("b/empty2", "");
  fs::create_hard_link(at("a/small1"), at("c/small-link"));

  const auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
  EXPECT_EQ(group_paths(outcome->result),
            (std::vector<std::vector<std::string>>{{at("a/big1"), at("b/big2")}, {at("a/small1"), at("b/small2")}}));
  const auto& first = outcome->result.groups[0];
  EXPECT_EQ(first.hash(), shared::hash::to_hex(shared::hash::blake3(big)));
  EXPECT_EQ(first.id(), first.hash().substr(0, 16));
  EXPECT_EQ(outcome->result.duplicate_file_count, 4u);
  EXPECT_EQ(outcome->statistics.aliases_filtered, 1u);
  // The two names of small1 were read again on one identity worker (no volume listed: one).
  EXPECT_EQ(outcome->statistics.identity_hints_verified, 2u);
  EXPECT_EQ(outcome->statistics.identity_workers, 1u);
  EXPECT_EQ(outcome->statistics.identity_peak_in_flight, 1u);
}

// A name of a hard-linked file removed after the listing: the identity step
// finds it gone and keeps the other name, which then forms the group with the
// copy; the gone name counts as skipped, not as a failure. (Before, the first
// name stood for the file and the second was dropped unread: the group was lost.)
TEST_F(DuplicateScanTest, ANameGoneAfterTheListingLeavesAndItsTwinStays) {
  tree_.write("a/first", "same bytes");
  tree_.write("b/copy", "same bytes");
  fs::create_hard_link(at("a/first"), at("b/second"));
  auto context = scan_context();
  context.after_stage = [&](std::string_view stage) {
    if (stage == "enumerated") fs::remove(at("a/first"));
  };
  const auto outcome =
      scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), context);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
  EXPECT_EQ(group_paths(outcome->result), (std::vector<std::vector<std::string>>{{at("b/copy"), at("b/second")}}));
  EXPECT_EQ(outcome->statistics.identity_unavailable, 1u);
  EXPECT_EQ(outcome->statistics.aliases_filtered, 0u);
  EXPECT_EQ(outcome->statistics.failed_files, 0u);
  EXPECT_EQ(outcome->result.skipped_count, 1u);
  ASSERT_EQ(outcome->result.skipped_entries.size(), 1u);
  EXPECT_EQ(outcome->result.skipped_entries[0].path, at("a/first"));
}

// Hundreds of files of many sizes, small ones read whole and larger ones
// sampled, pass through many read batches with one reader (whose reads a
// second thread hashes) and through four readers that hash their own: both
// find exactly the sets of equal content, near-copies left out.
TEST_F(DuplicateScanTest, OneReaderAndFourReadersFindExactlyTheSetsOfEqualContent) {
  std::map<std::string, std::vector<std::string>> by_content;
  std::vector<std::string> contents;
  for (int folder = 0; folder < 12; ++folder) {
    for (int i = 0; i < 40; ++i) {
      const int n = folder * 40 + i;
      std::string content;
      if (n % 5 == 4) {
        content = contents[static_cast<std::size_t>(n / 2)];  // a copy of an earlier file
      } else if (n % 11 == 10) {
        content = contents[static_cast<std::size_t>(n - 3)];  // same size, one byte apart
        // in the middle window, or (in a large file) between the windows
        content[n % 2 == 0 ? content.size() / 2 : content.size() / 3] ^= 1;
      } else {
        const std::size_t size =
            n % 3 == 0 ? 16'000 + static_cast<std::size_t>(n) * 97 : 1 + n * 31 % 600;  // sizes shared
        content.resize(size);
        for (std::size_t b = 0; b < size; ++b) content[b] = static_cast<char>((b * 131 + n * 7) % 251);
      }
      contents.push_back(content);
      const std::string name = "d" + std::to_string(folder) + "/f" + std::to_string(i);
      tree_.write(name, content);
      by_content[content].push_back(at(name));
    }
  }
  std::vector<std::vector<std::string>> expected;
  for (auto& [content, paths] : by_content) {
    if (paths.size() < 2) continue;
    std::sort(paths.begin(), paths.end());
    expected.push_back(paths);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), 40u);

  for (const auto device : {VolumeDeviceClass::Unknown, VolumeDeviceClass::SolidState}) {
    SCOPED_TRACE(static_cast<int>(device));
    auto context = scan_context();
    context.list_volumes = [device] {
      VolumeDetails volume;
      volume.mount_point = "/";
      volume.device_class = device;
      return std::vector<VolumeDetails>{volume};
    };
    cache_.clear();
    const auto outcome =
        scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), context);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
    EXPECT_EQ(outcome->statistics.sample_workers, device == VolumeDeviceClass::SolidState ? 4u : 1u);
    auto found = group_paths(outcome->result);
    for (auto& paths : found) std::sort(paths.begin(), paths.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
  }
}

// The plan's line says what chose its counts: a disk that calls itself
// rotational reads with four workers only when the probe measured it serving
// several readers, and the line names that verdict beside the class.
TEST_F(DuplicateScanTest, ThePlanLineNamesTheProbesVerdictThatChoseTheCounts) {
  tree_.write("a1", "same");
  tree_.write("a2", "same");
  using platform::host::DeviceAccess;
  const std::string wide = std::to_string(std::min<unsigned>(4, std::max(1U, std::thread::hardware_concurrency())));
  const struct {
    const char* name;
    std::optional<DeviceAccess> measured;
    std::string tail;
  } cases[] = {
      {"measured concurrent", DeviceAccess::Concurrent,
       "hash_workers=" + wide + " identity_workers=" + wide +
           " device_classes=rotational device_access=concurrent plan_source=probe"},
      {"measured seek-bound", DeviceAccess::SeekBound,
       "hash_workers=1 identity_workers=2 device_classes=rotational device_access=seek_bound plan_source=probe"},
      {"nothing measured", std::nullopt,
       "hash_workers=1 identity_workers=2 device_classes=rotational device_access=none plan_source=device_class"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = scan_context();
    context.list_volumes = [] {
      VolumeDetails volume;
      volume.mount_point = "/";
      volume.device_class = VolumeDeviceClass::Rotational;
      return std::vector<VolumeDetails>{volume};
    };
    context.probe_device = [&c](const std::filesystem::path&) -> std::optional<platform::host::DeviceAccessVerdict> {
      if (!c.measured) return std::nullopt;
      platform::host::DeviceAccessVerdict verdict;
      verdict.access = *c.measured;
      verdict.reason = *c.measured == DeviceAccess::Concurrent ? "concurrent_gain" : "no_concurrent_gain";
      return verdict;
    };
    test_support::LogCapture log;
    ASSERT_TRUE(scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), context));
    const auto lines = log.events("duplicate_hash_scheduler_configured");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" " + c.tail));
  }
}

// The summary line's worker figures are what the pools did, not their plan: files handed out a
// folder at a time are read by one worker however many were planned; the queue is counted only
// where one runs (a single reader handing its reads to a hashing thread); and a file system that
// answers the allocated-range query leaves no fallback.
TEST_F(DuplicateScanTest, TheSummaryLineCountsWhatTheHashPoolsMeasured) {
  const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
  const struct {
    const char* name;
    VolumeDeviceClass device;
    std::function<void()> fill;
    std::uint64_t sample_workers;
    std::uint64_t full_workers;
    std::uint64_t queue;
  } cases[] = {
      {"three large copies in one folder, four workers planned", VolumeDeviceClass::SolidState,
       [&] {
         for (const char* name : {"one/a", "one/b", "one/c"}) tree_.write(name, filled(100'000, 'q'));
       },
       std::min<std::uint64_t>({4, processors, 3}), std::min<std::uint64_t>({4, processors, 3}), 0},
      {"one reader over two folders' pieces", VolumeDeviceClass::Unknown,
       [&] {
         // A piece ends where a folder does once it holds 64 files.
         for (int i = 0; i < 64; ++i) {
           tree_.write("many/" + std::to_string(i), "same");
           tree_.write("more/" + std::to_string(i), "same");
         }
       },
       1, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree_.path());
    fs::create_directories(tree_.path());
    c.fill();
    auto context = scan_context();
    context.list_volumes = [device = c.device] {
      VolumeDetails volume;
      volume.mount_point = "/";
      volume.device_class = device;
      return std::vector<VolumeDetails>{volume};
    };
    cache_.clear();
    test_support::LogCapture log;
    ASSERT_TRUE(scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_,
                                     clock_.clock(), context));
    const auto finished = log.events("duplicate_scan_finished");
    ASSERT_EQ(finished.size(), 1u);
    auto values = log_line_values(finished[0]);
    EXPECT_EQ(values["sample_workers"], std::to_string(c.sample_workers));
    // Each folder's files are one piece of the sample stage's work.
    EXPECT_EQ(values["sample_peak_in_flight"], "1");
    EXPECT_EQ(values["full_workers"], std::to_string(c.full_workers));
    const auto full_peak = std::stoull(values["full_peak_in_flight"]);
    if (c.full_workers == 0) {
      EXPECT_EQ(full_peak, 0u);
    } else {
      EXPECT_GE(full_peak, 1u);
      EXPECT_LE(full_peak, c.full_workers);
    }
    EXPECT_EQ(values["hash_queue_capacity"], std::to_string(c.queue));
    EXPECT_EQ(values["allocated_range_query_fallbacks"], "0");
  }
}

TEST_F(DuplicateScanTest, FullySparseGroupsAreGroupedWithoutReading) {
  for (const char* name : {"s1", "s2"}) {
    ASSERT_TRUE(test_support::write_allocated_file(at(name), 8 << 20, 0));
  }
  const auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
  ASSERT_EQ(outcome->result.groups.size(), 1u);
  EXPECT_EQ(outcome->result.groups[0].hash(), shared::hash::to_hex(fully_sparse_group_id(8 << 20)));
  EXPECT_EQ(outcome->statistics.fully_sparse_groups, 1u);
  EXPECT_EQ(outcome->statistics.full_read_bytes, 0u);
}

TEST_F(DuplicateScanTest, TheCacheServesUnchangedFilesAndARewrittenFileIsHashedAgain) {
  const std::string content = filled(100'000, 'c');
  tree_.write("x1", content);
  tree_.write("x2", content);
  tree_.write("y1", filled(100'000, 'd'));
  tree_.write("y2", filled(100'000, 'd'));
  tree_.write("s1", "small");  // read whole by the sample stage
  tree_.write("s2", "small");
  const auto first = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->statistics.sample_cache_hits, 0u);

  const auto second = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->statistics.sample_cache_hits, 6u);
  EXPECT_EQ(second->statistics.full_cache_hits, 4u);
  EXPECT_EQ(second->statistics.sample_read_bytes + second->statistics.full_read_bytes, 0u);
  // Digests served from the cache name the groups as freshly read ones do.
  std::vector<std::string> hashes;
  for (const auto& g : second->result.groups) hashes.push_back(g.hash());
  std::vector<std::string> expected{shared::hash::to_hex(shared::hash::blake3(content)),
                                    shared::hash::to_hex(shared::hash::blake3(filled(100'000, 'd'))),
                                    shared::hash::to_hex(shared::hash::blake3("small"))};
  std::ranges::sort(hashes);
  std::ranges::sort(expected);
  EXPECT_EQ(hashes, expected);

  // Rewritten in place with its old size and modification time: the change time still moves.
  const auto before = candidate_of(at("y2"));
  tree_.write("y2", filled(100'000, 'e'));
  restore_duplicate_modified_ns(at("y2"), before.modified_ns);
  const auto third = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(group_paths(third->result),
            (std::vector<std::vector<std::string>>{{at("x1"), at("x2")}, {at("s1"), at("s2")}}));
  EXPECT_EQ(third->statistics.sample_cache_hits, 5u);
}

// The cache's list of distinct digests is built in place from the per-file
// digests, which sort by content, not by path; files that could not be read
// hold no digest in between.
TEST_F(DuplicateScanTest, TheCacheKeepsEveryFilesOwnDigestAmongManyOfOneSize) {
  std::map<std::string, std::string> kept;
  for (int i = 0; i < 48; ++i) {
    const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    // Eight bytes each; every sixth file repeats the content of the one before it.
    const int source = i % 6 == 5 ? i - 1 : i;
    const std::string content = "c" + std::to_string(1000 + (source * 37) % 1000) + "xyz";
    tree_.write(name, content);
    if (i % 8 != 3) kept[name] = content;
  }
  tree_.write("other/a", "abc");
  tree_.write("other/b", "abd");
  kept["other/a"] = "abc";
  kept["other/b"] = "abd";
  auto context = scan_context();
  context.after_stage = [&](std::string_view stage) {
    if (stage != "enumerated") return;
    for (int i = 3; i < 48; i += 8) fs::remove(at("d" + std::to_string(i % 3) + "/f" + std::to_string(i)));
  };
  const auto outcome =
      scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), context);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
  EXPECT_EQ(outcome->statistics.failed_files, 6u);
  EXPECT_EQ(outcome->result.groups.size(), 6u);  // two of the eight copies lost their pair

  const auto snapshot = cache_.load(kSamplePlan);
  for (const auto& [name, content] : kept) {
    const auto cached = find_valid_cache_entry(snapshot, candidate_of(at(name)));
    ASSERT_TRUE(cached.has_value() && cached->sample.has_value()) << name;
    EXPECT_EQ(*cached->sample, shared::hash::blake3(content)) << name;
  }
}

// A rescan served wholly from the cache hands the cache its own listing (which its result
// shares) and lets the earlier one go; a scan of other roots keeps its digests.
TEST_F(DuplicateScanTest, ARescanFromTheCacheReleasesTheEarlierListingAndKeepsOtherRoots) {
  for (const char* folder : {"one", "two"}) {
    tree_.write(std::string(folder) + "/big1", filled(100'000, folder[0]));
    tree_.write(std::string(folder) + "/big2", filled(100'000, folder[0]));
    tree_.write(std::string(folder) + "/s1", folder);
    tree_.write(std::string(folder) + "/s2", folder);
  }
  const auto read_bytes = [](const DuplicateScanOutcome& outcome) {
    return outcome.statistics.sample_read_bytes + outcome.statistics.full_read_bytes;
  };
  std::weak_ptr<const DuplicateScanTable> first_listing;
  {
    const auto first = scan({{at("one"), DuplicateScanLocationMode::cleanable}});
    ASSERT_TRUE(first.has_value()) << first.error().diagnostic;
    EXPECT_GT(read_bytes(*first), 0u);
    first_listing = first->result.table;
  }
  ASSERT_TRUE(scan({{at("two"), DuplicateScanLocationMode::cleanable}}).has_value());
  EXPECT_FALSE(first_listing.expired());  // the cache keeps it for the next scan of "one"

  const auto again = scan({{at("one"), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(again.has_value()) << again.error().diagnostic;
  EXPECT_EQ(read_bytes(*again), 0u);
  EXPECT_EQ(group_paths(again->result),
            (std::vector<std::vector<std::string>>{{at("one/big1"), at("one/big2")}, {at("one/s1"), at("one/s2")}}));
  EXPECT_TRUE(first_listing.expired());

  // The rescan's own listing serves the next scan; the other root's digests were not dropped.
  for (const char* folder : {"one", "two"}) {
    const auto next = scan({{at(folder), DuplicateScanLocationMode::cleanable}});
    ASSERT_TRUE(next.has_value()) << next.error().diagnostic;
    EXPECT_EQ(read_bytes(*next), 0u) << folder;
    EXPECT_EQ(next->result.groups.size(), 2u) << folder;
  }
}

// A rescan names the digests of unchanged files in the earlier scan's list instead of copying
// them, and its own list holds those it computed; a list mostly out of use is copied out.
// Whatever the steps, groups and kept digests are those of a scan without the cache.
TEST_F(DuplicateScanTest, RescansOfAChangingTreeGroupAndKeepDigestsAsAScanWithoutTheCache) {
  std::map<std::string, std::string> contents;
  // Replaced through a new file, so that the change never hides in one tick of the clock.
  const auto put = [&](const std::string& name, const std::string& content) {
    tree_.write(name + ".new", content);
    fs::rename(at(name + ".new"), at(name));
    contents[name] = content;
  };
  const auto small = [](int n) { return "c" + std::to_string(1000 + n) + "xyz"; };  // eight bytes
  for (int i = 0; i < 12; ++i) put("f" + std::to_string(i), small(i % 10));         // f10, f11 copy f0, f1
  put("big1", filled(100'000, 'b'));
  put("big2", filled(100'000, 'b'));
  put("big3", filled(100'000, 'c'));
  put("big4", filled(100'000, 'c'));
  // A rescan finds its cached entries by walking them in path byte order beside its own
  // candidates: folders whose paths order otherwise than their names ('-' before '/', a capital,
  // a byte past 0x7f, a folder inside another) must all be served.
  for (const char* name : {"d/f13", "d-x/f14", "d\xc3\xa9/f15", "D/f16", "d/e/f17"}) put(name, small(7));
  const auto move = [&](const std::string& from, const std::string& to) {
    fs::rename(at(from), at(to));
    contents[to] = contents[from];
    contents.erase(from);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::uint64_t hashed;  // files whose grouping digest is computed, not served
  };
  const std::vector<Step> steps{
      {"first scan", [] {}, 21},
      {"unchanged", [] {}, 0},
      {"one file becomes a copy of a cached one", [&] { put("f2", small(3)); }, 1},
      {"a new copy of a cached file", [&] { put("f12", small(5)); }, 1},
      {"most files rewritten",
       [&] {
         for (int i = 0; i < 10; ++i) put("f" + std::to_string(i), small(20 + i % 4));
       },
       10},
      {"a large file rewritten", [&] { put("big4", filled(100'000, 'b')); }, 1},
      {"a file moved to the front of the order", [&] { move("d-x/f14", "D/a14"); }, 1},
      {"files gone and added between cached ones",
       [&] {
         fs::remove(at("d/f13"));
         contents.erase("d/f13");
         put("d/e/f18", small(7));
       },
       1},
      {"unchanged again", [] {}, 0},
  };
  for (const auto& step : steps) {
    step.change();
    const auto cached = scan({{root(), DuplicateScanLocationMode::cleanable}});
    ASSERT_TRUE(cached.has_value()) << step.what << ": " << cached.error().diagnostic;
    auto uncached_context = scan_context();
    uncached_context.cache = nullptr;
    const auto uncached =
        scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), uncached_context);
    ASSERT_TRUE(uncached.has_value()) << step.what;
    EXPECT_EQ(group_paths(cached->result), group_paths(uncached->result)) << step.what;
    const auto hashes = [](const DuplicateScanResult& result) {
      std::vector<std::string> out;
      for (const auto& g : result.groups) out.push_back(g.hash());
      return out;
    };
    EXPECT_EQ(hashes(cached->result), hashes(uncached->result)) << step.what;
    EXPECT_EQ(cached->statistics.sample_candidates - cached->statistics.sample_cache_hits, step.hashed) << step.what;

    const auto snapshot = cache_.load(kSamplePlan);
    ASSERT_EQ(snapshot.generations().size(), 1u) << step.what;
    EXPECT_LE(snapshot.generations().front()->pool().segments().size(), 4u) << step.what;
    for (const auto& [name, content] : contents) {
      const auto entry = find_valid_cache_entry(snapshot, candidate_of(at(name)));
      ASSERT_TRUE(entry.has_value() && entry->sample.has_value()) << step.what << ": " << name;
      if (content.size() <= kSampleWindowBytes) {
        EXPECT_EQ(*entry->sample, shared::hash::blake3(content)) << step.what << ": " << name;
      } else {
        ASSERT_TRUE(entry->full.has_value()) << step.what << ": " << name;
        EXPECT_EQ(*entry->full, shared::hash::blake3(content)) << step.what << ": " << name;
      }
    }
  }
}

// Tens of thousands of candidates are matched against the cache and made into groups on
// several threads, in ranges that split the sizes, one size's files across two ranges: the
// groups, their order and their files' order are still exactly those of a scan without the cache.
TEST_F(DuplicateScanTest, ManyCandidatesSplitAcrossThreadsGroupAsAScanWithoutTheCache) {
  // Seven files of each size from 1 to 2,600 bytes in 13 folders; of each size, files 0, 3 and 6
  // share one content, 1 and 4 another, 2 and 5 differ. Groups hold their files in path order and
  // stand in the order of a scan without the cache.
  const auto content = [](int size, int k) {
    const int variant = k % 3 == 0 ? 0 : k % 3 == 1 ? 1 : 2 + k;
    std::string text(static_cast<std::size_t>(size), 'a');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(variant) * 29) % 251);
    }
    return text;
  };
  const auto name = [](int size, int k) {
    return "d" + std::to_string((size + k) % 13) + "/s" + std::to_string(size) + "-" + std::to_string(k);
  };
  for (int size = 1; size <= 2600; ++size) {
    for (int k = 0; k < 7; ++k) tree_.write(name(size, k), content(size, k));
  }
  const auto hashes = [](const DuplicateScanResult& result) {
    std::vector<std::string> out;
    for (const auto& g : result.groups) out.push_back(g.hash());
    return out;
  };
  // The sets the fixture makes, each in path order, the sets sorted: with `joined`, file 4 of
  // every rewritten size holds the content of files 0, 3 and 6.
  const auto rewritten = [](int size) { return size >= 100 && (size - 100) % 250 == 0; };
  const auto expected = [&](bool joined) {
    std::vector<std::vector<std::string>> sets;
    for (int size = 1; size <= 2600; ++size) {
      const bool moved = joined && rewritten(size);
      std::vector<std::vector<int>> members{{0, 3, 6}};
      if (moved) {
        members[0].push_back(4);
      } else {
        members.push_back({1, 4});
      }
      for (const auto& ks : members) {
        std::vector<std::string> paths;
        for (const int k : ks) paths.push_back(at(name(size, k)));
        std::sort(paths.begin(), paths.end());
        sets.push_back(paths);
      }
    }
    std::sort(sets.begin(), sets.end());
    return sets;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool joined;
    std::uint64_t hashed;  // files whose grouping digest is computed, not served
  };
  const std::vector<Step> steps{
      {"first scan", [] {}, false, 2600 * 7},
      {"unchanged", [] {}, false, 0},
      {"files rewritten across the ranges",
       [&] {
         for (int size = 100; size <= 2600; size += 250) {
           tree_.write(name(size, 4) + ".new", content(size, 0));
           fs::rename(at(name(size, 4) + ".new"), at(name(size, 4)));
         }
       },
       true, 11},
  };
  for (const auto& [what, change, joined, hashed] : steps) {
    change();
    const auto cached = scan({{root(), DuplicateScanLocationMode::cleanable}});
    ASSERT_TRUE(cached.has_value()) << what << ": " << cached.error().diagnostic;
    auto uncached_context = scan_context();
    uncached_context.cache = nullptr;
    const auto uncached =
        scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), uncached_context);
    ASSERT_TRUE(uncached.has_value()) << what;
    auto found = group_paths(cached->result);
    for (const auto& paths : found) EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end())) << what;
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected(joined)) << what;
    EXPECT_EQ(cached->statistics.sample_candidates - cached->statistics.sample_cache_hits, hashed) << what;
    EXPECT_EQ(group_paths(cached->result), group_paths(uncached->result)) << what;
    EXPECT_EQ(hashes(cached->result), hashes(uncached->result)) << what;
    EXPECT_EQ(cached->result.reclaimable_bytes, uncached->result.reclaimable_bytes) << what;
  }
}

TEST(DuplicateHashCacheKey, AnEntryServesOnlyTheFileItWasMadeFrom) {
  const DuplicateCandidate base{"/r/f", 10, 4096, 111, 222, 1, 7, 0};
  DuplicateHashSnapshot snapshot{{"/r/f", CachedDigests{10, 111, 222, 1, 7, Blake3Digest{}, std::nullopt}}};
  struct Case {
    const char* what;
    DuplicateCandidate candidate;
    bool valid;
  };
  auto with = [&](auto change) {
    DuplicateCandidate c = base;
    change(c);
    return c;
  };
  const std::vector<Case> cases{
      {"same", base, true},
      {"path", with([](auto& c) { c.path = "/r/g"; }), false},
      {"size", with([](auto& c) { c.size = 11; }), false},
      {"modified", with([](auto& c) { c.modified_ns = 112; }), false},
      {"changed", with([](auto& c) { c.changed_ns = 223; }), false},
      {"inode", with([](auto& c) { c.inode = 8; }), false},
      {"device", with([](auto& c) { c.device = 2; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(find_valid_cache_entry(snapshot, c.candidate).has_value(), c.valid) << c.what;
}

// A generation of `files` listed files under `root`, the first of them with a digest.
std::shared_ptr<const DuplicateDigestGeneration> listed_generation(const std::string& root, std::uint32_t files) {
  auto table = std::make_shared<DuplicateScanTable>();
  const std::uint32_t folder = table->add_folder(root);
  for (std::uint32_t i = 0; i < files; ++i) {
    EXPECT_TRUE(table->add_file(folder, "f" + std::to_string(i), {1, 0, 1, 1, 1, i + 1}).has_value());
  }
  return std::make_shared<const DuplicateDigestGeneration>(
      table, std::vector<std::string>{root}, std::vector<std::uint32_t>{0}, DuplicateDigestPool({Blake3Digest{}}),
      std::vector<std::uint32_t>{0}, std::vector<std::pair<std::uint32_t, std::uint32_t>>{});
}

// The cache holds the newest listing whatever its size, and older ones only while all the
// listings it holds stay within the bound: a large scan replaced by a scan elsewhere goes.
TEST(DuplicateHashCacheBound, OlderListingsBeyondTheBoundLeave) {
  constexpr auto kLimit = static_cast<std::uint32_t>(DuplicateHashCache::kListedFileLimit);
  DuplicateHashCache cache;
  std::weak_ptr<const DuplicateDigestGeneration> large = [&] {
    auto g = listed_generation("/large", kLimit - 3);
    (void)cache.publish(kSamplePlan, g);
    return g;
  }();
  (void)cache.publish(kSamplePlan, listed_generation("/a", 3));
  EXPECT_EQ(cache.load(kSamplePlan).generations().size(), 2u);  // exactly at the bound
  EXPECT_FALSE(large.expired());
  (void)cache.publish(kSamplePlan, listed_generation("/b", 1));
  EXPECT_TRUE(large.expired());
  const auto kept = cache.load(kSamplePlan).generations();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]->roots(), std::vector<std::string>{"/b"});
  EXPECT_EQ(kept[1]->roots(), std::vector<std::string>{"/a"});

  // A newest listing beyond the bound alone stays, without the older ones.
  (void)cache.publish(kSamplePlan, listed_generation("/huge", kLimit + 1));
  ASSERT_EQ(cache.load(kSamplePlan).generations().size(), 1u);
  EXPECT_EQ(cache.load(kSamplePlan).generations()[0]->roots(), std::vector<std::string>{"/huge"});
}

TEST_F(DuplicateScanTest, DuplicateFoldersReplaceTheFileGroupsInsideThem) {
  for (const char* folder : {"one/album", "two/album"}) {
    tree_.write(std::string(folder) + "/p1.jpg", filled(5000, '1'));
    tree_.write(std::string(folder) + "/p2.jpg", filled(6000, '2'));
    tree_.write(std::string(folder) + "/sub/p3.jpg", filled(7000, '3'));
  }
  tree_.write("one/unique", "1");
  tree_.write("two/unique", "22");
  tree_.write("loose/copy.jpg", filled(5000, '1'));
  tree_.write("loose/notes", "loose is not a copy of three/album");
  tree_.write("three/album/p1.jpg", filled(5000, '1'));  // a partial copy is no duplicate folder
  const auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
  ASSERT_EQ(outcome->result.groups.size(), 2u);
  const auto& folders = outcome->result.groups[0];
  EXPECT_EQ(folders.kind, DuplicateGroupKind::directory);
  EXPECT_EQ(folders.hash().substr(0, 10), "directory:");
  EXPECT_EQ(folders.id().size(), 26u);
  EXPECT_EQ(folders.file_count_per_entry, 3u);
  EXPECT_EQ(folders.bytes_per_file, 18'000u);
  EXPECT_EQ(group_paths(outcome->result)[0], (std::vector<std::string>{at("one/album"), at("two/album")}));
  // p1 keeps the copies outside the folders; p2 and p3 live only inside them and leave.
  EXPECT_EQ(group_paths(outcome->result)[1],
            (std::vector<std::string>{at("loose/copy.jpg"), at("three/album/p1.jpg")}));
}

// The names a scan leaves out. Below a root every hidden folder is left out whole and counted
// once, however much it holds (a hidden file is compared; a hidden root is scanned); ".DS_Store"
// in any letter case is always left out; "dll", "jar" and "bin" files only under a broad root:
// the system's root, the home folder the program was given, or a folder above that home, also
// one reached through a link. Every file below is written in two folders, so a file kept makes a
// group.
TEST_F(DuplicateScanTest, HiddenFoldersAndNamedFilesAreLeftOutAndCounted) {
  using filesystem::SkipReason;
  struct Case {
    std::string name;
    std::string root;                                         // below the case's folder
    std::string home;                                         // below the case's folder; empty: no home known
    std::vector<std::string> files;                           // each written in "a/" and "b/" below the root
    std::vector<std::vector<std::string>> groups;             // below the root
    std::vector<std::pair<std::string, SkipReason>> skipped;  // below the root
  };
  const std::vector<std::string> program_files{"x.dll", "y.JAR", "z.Bin"};
  const std::vector<Case> cases{
      {"hidden folders below the root, each counted once",
       "repo",
       "",
       {".git/objects/pack/p.pack", ".git/HEAD", ".git/refs/heads/main", ".profile", "src/.cache/c"},
       {{"a/.profile", "b/.profile"}},
       {{"a/.git", SkipReason::hiddenFolder},
        {"a/src/.cache", SkipReason::hiddenFolder},
        {"b/.git", SkipReason::hiddenFolder},
        {"b/src/.cache", SkipReason::hiddenFolder}}},
      {"a hidden root is scanned", ".config", "", {"tool.conf"}, {{"a/tool.conf", "b/tool.conf"}}, {}},
      {".DS_Store in any letter case",
       "photos",
       "",
       {".DS_Store", ".ds_store", "x.DS_STORE"},
       {{"a/x.DS_STORE", "b/x.DS_STORE"}},
       {{"a/.DS_Store", SkipReason::skippedName},
        {"a/.ds_store", SkipReason::skippedName},
        {"b/.DS_Store", SkipReason::skippedName},
        {"b/.ds_store", SkipReason::skippedName}}},
      {"program files under an ordinary folder",
       "work",
       "",
       program_files,
       {{"a/x.dll", "b/x.dll"}, {"a/y.JAR", "b/y.JAR"}, {"a/z.Bin", "b/z.Bin"}},
       {}},
      {"program files under a folder inside the home",
       "home/ana/work",
       "home/ana",
       program_files,
       {{"a/x.dll", "b/x.dll"}, {"a/y.JAR", "b/y.JAR"}, {"a/z.Bin", "b/z.Bin"}},
       {}},
      {"program files, a name without an extension and a longer one under the home",
       "home/ana",
       "home/ana",
       {"x.dll", "y.JAR", "z.Bin", ".bin", "w.bins"},
       {{"a/.bin", "b/.bin"}, {"a/w.bins", "b/w.bins"}},
       {{"a/x.dll", SkipReason::skippedName},
        {"a/y.JAR", SkipReason::skippedName},
        {"a/z.Bin", SkipReason::skippedName},
        {"b/x.dll", SkipReason::skippedName},
        {"b/y.JAR", SkipReason::skippedName},
        {"b/z.Bin", SkipReason::skippedName}}},
      {"program files under a folder above the home",
       "",
       "home/ana",
       {"x.dll"},
       {},
       {{"a/x.dll", SkipReason::skippedName}, {"b/x.dll", SkipReason::skippedName}}},
      {"program files under a home reached through a link",
       "real/ana",
       "link/ana",
       {"x.dll"},
       {},
       {{"a/x.dll", SkipReason::skippedName}, {"b/x.dll", SkipReason::skippedName}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path folder = tree_.path() / ("case" + std::to_string(i));
    const fs::path root = c.root.empty() ? folder : folder / c.root;
    fs::create_directories(root);
    if (c.name.find("link") != std::string::npos) fs::create_directory_symlink(folder / "real", folder / "link");
    if (!c.home.empty()) fs::create_directories(folder / c.home);
    for (std::size_t f = 0; f < c.files.size(); ++f) {
      // Each name its own size, so that only its two copies are alike.
      for (const char* copy : {"a/", "b/"}) {
        const fs::path file = root / copy / c.files[f];
        fs::create_directories(file.parent_path());
        test_support::write_file(file, filled(100 + f, 'n'));
      }
    }
    // The two folders differ, so their files are compared one by one.
    test_support::write_file(root / "b" / "unique", "only b holds this");
    if (c.root.empty()) test_support::write_file(folder / c.home / "notes", "the home itself holds no copy");
    auto context = scan_context();
    context.home_folder = c.home.empty() ? std::string() : (folder / c.home).string();
    const auto outcome =
        scan_duplicate_files({{{root.string(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), context);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;

    std::vector<std::vector<std::string>> groups;
    for (const auto& group : c.groups) {
      std::vector<std::string> paths;
      for (const auto& path : group) paths.push_back((root / path).string());
      groups.push_back(paths);
    }
    auto found = group_paths(outcome->result);
    std::ranges::sort(found);
    std::ranges::sort(groups);
    EXPECT_EQ(found, groups);
    std::vector<filesystem::SkippedEntry> skipped;
    for (const auto& [path, reason] : c.skipped) skipped.push_back({(root / path).string(), reason});
    EXPECT_EQ(outcome->result.skipped_entries, skipped);
    EXPECT_EQ(outcome->result.skipped_count, c.skipped.size());
  }
}

// The system's root is broad whatever the home; a folder is broad as the home or above it only.
TEST(DuplicateBroadRoot, TheSystemRootTheHomeAndFoldersAboveItAreBroad) {
  const struct {
    std::string_view root;
    std::string_view home;
    bool broad;
  } cases[] = {
      {"/", "", true},
      {"/", "/home/ana", true},
      {"/home", "/home/ana", true},
      {"/home/ana", "/home/ana/", true},
      {"/home/ana/Projects", "/home/ana", false},
      {"/home/anastasia", "/home/ana", false},
      {"/home/ana", "", false},
      {"/srv", "/home/ana", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_broad_duplicate_root(c.root, c.home), c.broad) << c.root << " with home " << c.home;
  }
}

TEST_F(DuplicateScanTest, ProtectedEntriesAreMarkedAndCountNothingReclaimable) {
  tree_.write("keep/a", filled(4096 * 3, 'k'));
  tree_.write("free/a", filled(4096 * 3, 'k'));
  tree_.write("free/b", filled(4096 * 3, 'k'));
  const auto outcome = scan(
      {{root(), DuplicateScanLocationMode::cleanable}, {at("keep"), DuplicateScanLocationMode::protected_location}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
  ASSERT_EQ(outcome->result.groups.size(), 1u);
  const auto g = outcome->result.group(0);
  ASSERT_EQ(g.entries.size(), 3u);
  EXPECT_EQ(g.entries[2].native_path, at("keep/a"));
  EXPECT_EQ(g.entries[2].delete_policy, DuplicateDeletePolicy::protected_entry);
  EXPECT_EQ(g.reclaimable_bytes, g.entries[0].allocated_bytes + g.entries[1].allocated_bytes);
}

TEST_F(DuplicateScanTest, CancellationInAnyStageEndsCancelledAndABusyScanIsRefused) {
  tree_.write("a", filled(70'000, 'a'));
  tree_.write("b", filled(70'000, 'a'));
  for (const std::string_view stage : {"enumerated", "hashed"}) {
    auto context = scan_context();
    context.after_stage = [&](std::string_view at_stage) {
      if (at_stage == stage) cancel_duplicate_files_operation(coordinator_);
    };
    const auto outcome =
        scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), context);
    ASSERT_FALSE(outcome.has_value()) << stage;
    EXPECT_EQ(outcome.error().code, shared::error::CoreErrorCode::OperationCancelled) << stage;
  }
  auto held = coordinator_.begin_operation(shared::operations::OperationKind::duplicate_files);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(scan({{root(), DuplicateScanLocationMode::cleanable}}).error().code,
            shared::error::CoreErrorCode::OperationBusy);
}

// Files that cannot be read when their turn comes are skipped, counted and
// logged per stage with at most three samples; the summary line carries
// every counter, in its order.
TEST_F(DuplicateScanTest, UnreadableFilesAreLoggedPerStageAndTheSummaryCarriesEveryCounter) {
  const std::string big = filled(100'000, 'b');
  for (const char* name : {"big1", "big2", "big3"}) tree_.write(name, big);
  for (const char* name : {"small/gone0", "small/gone1", "small/gone2", "small/gone3", "small/kept1", "small/kept2"}) {
    tree_.write(name, "same");
  }
  auto context = scan_context();
  context.after_stage = [&](std::string_view stage) {
    if (stage == "enumerated") {
      for (int i = 0; i < 4; ++i) fs::remove(at("small/gone" + std::to_string(i)));
    } else if (stage == "sampled") {
      fs::remove(at("big3"));
    }
  };
  test_support::LogCapture log;
  const auto outcome =
      scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), context);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
  EXPECT_EQ(group_paths(outcome->result),
            (std::vector<std::vector<std::string>>{{at("big1"), at("big2")}, {at("small/kept1"), at("small/kept2")}}));
  EXPECT_EQ(outcome->result.skipped_count, 5u);

  std::vector<base::log::Level> levels;
  std::vector<std::string> failures;
  for (const auto& line : log.lines()) {
    if (!line.message.starts_with("duplicate_hash_stage_failures ")) continue;
    levels.push_back(line.level);
    failures.push_back(line.message);
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(levels, (std::vector<base::log::Level>{base::log::Level::Warn, base::log::Level::Warn}));
  const auto sample_of = [](const std::string& path) {
    return "\"path=" + filesystem::bounded_display_path(path) + " error=";
  };
  const auto count_of = [](const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(failures[0].contains(" stage=sample failure_count=4 samples=[")) << failures[0];
  EXPECT_EQ(count_of(failures[0], "\"path="), 3u) << failures[0];
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(failures[0].contains(sample_of(at("small/gone" + std::to_string(i))))) << failures[0];
  }
  EXPECT_TRUE(failures[1].contains(" stage=full failure_count=1 samples=[" + sample_of(at("big3")))) << failures[1];

  const auto scheduler = log.events("duplicate_hash_scheduler_configured");
  ASSERT_EQ(scheduler.size(), 1u);
  EXPECT_THAT(scheduler[0], ::testing::MatchesRegex("duplicate_hash_scheduler_configured operation_id=[0-9]+ "
                                                    "hash_workers=[0-9]+ identity_workers=[0-9]+ device_classes=.+ "
                                                    "device_access=.+ plan_source=.+"));
  EXPECT_FALSE(scheduler[0].contains("listing_workers")) << scheduler[0];

  const auto published = log.events("duplicate_hash_cache_published");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_THAT(published[0], ::testing::MatchesRegex("duplicate_hash_cache_published operation_id=[0-9]+ root_count=1 "
                                                    "entry_count=[0-9]+ elapsed_ms=[0-9]+"));

  const auto root_started = log.events("duplicate_scan_root_started");
  ASSERT_EQ(root_started.size(), 1u);
  EXPECT_TRUE(root_started[0].ends_with(" platform=linux root=" + filesystem::bounded_display_path(root()) +
                                        " root_index=0 root_count=1 requested_exclusions=0 active_exclusions=0"
                                        " unavailable_exclusions=0 out_of_scope_exclusions=0"))
      << root_started[0];

  const auto finished = log.events("duplicate_scan_finished");
  ASSERT_EQ(finished.size(), 1u);
  std::vector<std::string> keys;
  auto values = log_line_values(finished[0], &keys);
  const std::vector<std::string> expected_keys{"operation_id",
                                               "root_count",
                                               "protected_root_count",
                                               "protected_group_count",
                                               "protected_entry_count",
                                               "root_sample",
                                               "candidate_strategy",
                                               "scanned_files",
                                               "duplicate_groups",
                                               "returned_groups",
                                               "duplicate_files",
                                               "reclaimable_allocated_bytes",
                                               "skipped_count",
                                               "enumeration_ms",
                                               "group_identity_ms",
                                               "identity_hints",
                                               "identity_hints_verified",
                                               "identity_hint_fallback_directories",
                                               "identity_workers",
                                               "identity_peak_in_flight",
                                               "sample_hash_ms",
                                               "full_hash_ms",
                                               "allocation_measurement_ms",
                                               "allocation_measurement_fallbacks",
                                               "result_sort_ms",
                                               "sample_plan",
                                               "size_candidates",
                                               "aliases_filtered",
                                               "identity_unavailable",
                                               "sample_candidates",
                                               "sample_read_bytes",
                                               "sample_workers",
                                               "sample_peak_in_flight",
                                               "full_candidates",
                                               "full_read_bytes",
                                               "full_workers",
                                               "full_peak_in_flight",
                                               "hash_queue_capacity",
                                               "fully_sparse_candidates",
                                               "fully_sparse_groups",
                                               "fully_sparse_logical_bytes_skipped",
                                               "allocated_range_query_fallbacks",
                                               "cache_snapshot_found",
                                               "cache_candidate_matches",
                                               "sample_cache_hits",
                                               "full_cache_hits",
                                               "cache_load_ms",
                                               "cache_validation_ms",
                                               "cache_fallbacks",
                                               "cache_write_entries",
                                               "cache_write_ms",
                                               "directory_candidates",
                                               "directory_groups",
                                               "aggregated_file_entries",
                                               "directory_aggregation_ms",
                                               "stream_batches",
                                               "streamed_groups",
                                               "first_stream_group_ms",
                                               "elapsed_ms"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(values["root_sample"], "[\"" + filesystem::bounded_display_path(root()) + "\"]");
  EXPECT_EQ(values["candidate_strategy"], "generic_recursive_read_dir");
  EXPECT_EQ(values["skipped_count"], "5");
  EXPECT_EQ(values["size_candidates"], "9");
  EXPECT_EQ(values["sample_candidates"], "9");
  EXPECT_EQ(values["full_candidates"], "5");  // the three large files and the two small survivors
  EXPECT_EQ(values["duplicate_groups"], "2");
  EXPECT_EQ(values["sample_plan"], "head-middle-tail-16k");
  EXPECT_EQ(values["first_stream_group_ms"], "None");  // no group sink
}

TEST_F(DuplicateScanTest, ThePreviewCarriesTheTotalsOfTheWholeScan) {
  for (int i = 0; i < 45; ++i) {
    tree_.write("p/" + std::to_string(i) + "a", filled(100 + i, 'z'));
    tree_.write("p/" + std::to_string(i) + "b", filled(100 + i, 'z'));
  }
  // The second batch goes only when the first is 100 ms old by the time the scan ends; a clock
  // that stepped back counts as no time passed.
  struct Case {
    std::int64_t after_first_ms;
    std::size_t events;
  };
  for (const Case c : {Case{0, 1}, Case{99, 1}, Case{100, 2}, Case{-5'000, 1}}) {
    std::vector<DuplicateFileGroupsEvent> events;
    auto context = scan_context();
    // The wall time moves (or steps back) only once the first batch has left.
    context.emit_groups = [&](const DuplicateFileGroupsEvent& e) {
      events.push_back(e);
      if (events.size() == 1) clock_.set_wall(clock_.wall_now() + std::chrono::milliseconds{c.after_first_ms});
    };
    const auto outcome =
        scan_duplicate_files({{{root(), DuplicateScanLocationMode::cleanable}}, {}, 0}, coordinator_, clock_.clock(), context);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(events.size(), c.events) << c.after_first_ms;
    EXPECT_EQ(events[0].groups.size(), kPreviewBatchSize);
    EXPECT_EQ(events[0].found_group_count, 45u);
    EXPECT_EQ(events[0].found_file_count, 90u);
    EXPECT_EQ(events[0].found_reclaimable_bytes, outcome->result.reclaimable_bytes);
    EXPECT_EQ(events[0].sequence, 1u);
    if (c.events == 2) {
      EXPECT_EQ(events[1].sequence, 2u);
      EXPECT_EQ(events[1].groups.size(), kPreviewBatchSize);
      EXPECT_EQ(events[1].elapsed_ms, 100u);
    }
  }
}

// --- session and deletion ------------------------------------------------------

TEST_F(DuplicateScanTest, PagesWalkEveryGroupPastTheFirstAnswer) {
  for (int i = 0; i < 260; ++i) {
    tree_.write("g/" + std::to_string(i) + "a", filled(10 + i, 'p'));
    tree_.write("g/" + std::to_string(i) + "b", filled(10 + i, 'p'));
  }
  auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(outcome.has_value());
  const auto answer = create_duplicate_result_session(sessions_, std::move(outcome->result));
  EXPECT_EQ(answer.groups.size(), kScanAnswerGroupLimit);
  EXPECT_TRUE(answer.truncated);
  EXPECT_EQ(answer.total_group_count, 260u);

  std::set<std::string> seen;
  std::optional<std::uint64_t> offset = 0;
  std::vector<std::uint64_t> sizes;
  while (offset) {
    const auto page = get_duplicate_file_group_page(sessions_, answer.scan_id, *offset, 500);
    ASSERT_TRUE(page.has_value()) << page.error().diagnostic;
    sizes.push_back(page->groups.size());
    for (const auto& g : page->groups) seen.insert(g.hash);
    offset = page->next_offset;
  }
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{100, 100, 60}));
  EXPECT_EQ(seen.size(), 260u);
  EXPECT_EQ(get_duplicate_file_group_page(sessions_, answer.scan_id, 0, 0).error().diagnostic, kPageSizeZeroText);
  EXPECT_EQ(get_duplicate_file_group_page(sessions_, answer.scan_id, 261, 10).error().diagnostic, kPageOffsetText);
  EXPECT_EQ(get_duplicate_file_group_page(sessions_, answer.scan_id, 260, 10)->groups.size(), 0u);
  EXPECT_EQ(resolve_open_duplicate_file_entry(sessions_, answer.scan_id, at("nowhere")).error().diagnostic,
            kUnknownOpenItemText);
  EXPECT_EQ(get_duplicate_file_group_page(sessions_, answer.scan_id + 1, 0, 10).error().diagnostic,
            kSessionExpiredText);
  clear_duplicate_result_session(sessions_);
}

TEST_F(DuplicateScanTest, ARefusedOrFailedScanLeavesTheCurrentResult) {
  tree_.write("a", filled(5000, 'a'));
  tree_.write("b", filled(5000, 'a'));
  auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(outcome.has_value());
  const auto answer = create_duplicate_result_session(sessions_, std::move(outcome->result));
  EXPECT_FALSE(scan({{"  ", DuplicateScanLocationMode::cleanable}}).has_value());
  EXPECT_FALSE(scan({{at("a"), DuplicateScanLocationMode::cleanable}}).has_value());
  auto held = coordinator_.begin_operation(shared::operations::OperationKind::duplicate_files);
  EXPECT_FALSE(scan({{root(), DuplicateScanLocationMode::cleanable}}).has_value());
  const auto page = get_duplicate_file_group_page(sessions_, answer.scan_id, 0, 10);
  ASSERT_TRUE(page.has_value()) << page.error().diagnostic;
  EXPECT_EQ(page->total_count, 1u);
  clear_duplicate_result_session(sessions_);
}

filesystem::permanent_delete::PermanentDeleteCandidate selection_of(const DuplicateFileEntry& e) {
  return {filesystem::display_path_text(e.native_path), e.bytes,
          e.modified_at_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*e.modified_at_ms)) : std::nullopt};
}

TEST_F(DuplicateScanTest, DeletionRefusesUnsafeSelectionsAndKeepsOneCopyPerGroup) {
  tree_.write("a/f", filled(9000, 'f'));
  tree_.write("b/f", filled(9000, 'f'));
  tree_.write("c/f", filled(9000, 'f'));
  tree_.write("a/g", filled(8000, 'g'));
  tree_.write("b/g", filled(8000, 'g'));
  tree_.write("b/unique", "folders a and b differ");
  auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(outcome.has_value());
  const auto answer = create_duplicate_result_session(sessions_, std::move(outcome->result));
  ASSERT_EQ(answer.groups.size(), 2u);
  const auto& f = answer.groups[0].entries;
  const auto& g = answer.groups[1].entries;

  struct Refusal {
    const char* what;
    std::vector<filesystem::permanent_delete::PermanentDeleteCandidate> selection;
    std::string text;
  };
  auto stale = selection_of(f[1]);
  stale.expected_bytes += 1;
  const std::vector<Refusal> refusals{
      {"empty", {}, "at least one duplicate file must be selected"},
      {"twice", {selection_of(f[1]), selection_of(f[1])}, "a duplicate file was selected more than once"},
      {"all copies",
       {selection_of(g[0]), selection_of(g[1])},
       "at least one file must remain in every duplicate group"},
      {"stale", {stale}, "a duplicate file no longer matches the scan result"},
      {"unknown", {{at("nowhere"), 1, std::nullopt}}, "a selected file is not part of the current duplicate scan"},
  };
  for (const auto& r : refusals) {
    const auto result = delete_duplicate_files(sessions_, answer.scan_id, r.selection, delete_context(), area_.area());
    ASSERT_FALSE(result.has_value()) << r.what;
    EXPECT_EQ(result.error().diagnostic, r.text) << r.what;
  }
  EXPECT_TRUE(saved().empty());

  const auto deleted =
      delete_duplicate_files(sessions_, answer.scan_id, {selection_of(f[2]), selection_of(f[1]), selection_of(g[1])},
                             delete_context(), area_.area());
  ASSERT_TRUE(deleted.has_value()) << deleted.error().diagnostic;
  EXPECT_EQ(deleted->removed_paths, (std::vector<std::string>{f[1].native_path, f[2].native_path, g[1].native_path}));
  EXPECT_TRUE(fs::exists(f[0].native_path));
  EXPECT_TRUE(fs::exists(g[0].native_path));
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].category, history::OperationCategory::duplicateFileCleanup);
  EXPECT_TRUE(saved()[0].operation_id.starts_with("duplicate-file-cleanup-"));
  // Expected is what the copies took on disk, as the page confirmed it and as the deletion released
  // it: their logical sizes (9000, 9000 and 8000 bytes) are smaller than the blocks they held.
  const std::uint64_t on_disk = f[1].allocated_bytes + f[2].allocated_bytes + g[1].allocated_bytes;
  ASSERT_NE(on_disk, f[1].bytes + f[2].bytes + g[1].bytes);
  EXPECT_EQ(saved()[0].expected_bytes, on_disk);
  EXPECT_EQ(saved()[0].released_bytes, std::optional<std::uint64_t>(on_disk));
  // Groups left with one copy leave the session.
  EXPECT_EQ(get_duplicate_file_group_page(sessions_, answer.scan_id, 0, 10)->total_count, 0u);
  clear_duplicate_result_session(sessions_);
}

// "twin-\xfe" and "twin-\xff" are both shown as "twin-\uFFFD" and sit in two
// groups: the shown text names neither, for deleting or for opening.
TEST_F(DuplicateScanTest, ANameShownAlikeForTwoFilesIsRefusedAndNothingIsDeleted) {
  tree_.write(std::string("a/twin-\xfe"), filled(9000, 'p'));
  tree_.write("b/p", filled(9000, 'p'));
  tree_.write(std::string("a/twin-\xff"), filled(8000, 'q'));
  tree_.write("b/q", filled(8000, 'q'));
  tree_.write("b/unique", "the folders differ");
  auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(outcome.has_value());
  const auto answer = create_duplicate_result_session(sessions_, std::move(outcome->result));
  ASSERT_EQ(answer.groups.size(), 2u);
  const auto twin = std::ranges::find_if(answer.groups[0].entries,
                                         [](const DuplicateFileEntry& e) { return e.native_path.contains("/twin-"); });
  ASSERT_NE(twin, answer.groups[0].entries.end());

  const auto deleted =
      delete_duplicate_files(sessions_, answer.scan_id, {selection_of(*twin)}, delete_context(), area_.area());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().diagnostic, kAmbiguousSelectionText);
  const std::string shown = filesystem::display_path_text(twin->native_path);
  EXPECT_EQ(resolve_open_duplicate_file_entry(sessions_, answer.scan_id, shown).error().diagnostic,
            kAmbiguousSelectionText);
  EXPECT_TRUE(fs::exists(fs::path(at("a")) / std::string("twin-\xfe")));
  EXPECT_TRUE(fs::exists(fs::path(at("a")) / std::string("twin-\xff")));
  EXPECT_TRUE(saved().empty());

  // By their keys each twin is one file: opened under its own bytes, deleted alone.
  const auto key_of = [](const DuplicateFileEntry& e) { return shared::paths::encode_entry_key(e.native_path); };
  EXPECT_EQ(resolve_open_duplicate_file_entry(sessions_, answer.scan_id, {shown, key_of(*twin)}), twin->native_path);
  const auto other = std::ranges::find_if(answer.groups[1].entries,
                                          [](const DuplicateFileEntry& e) { return e.native_path.contains("/twin-"); });
  ASSERT_NE(other, answer.groups[1].entries.end());
  const auto refused_pairing =
      delete_duplicate_files(sessions_, answer.scan_id, {selection_of(*twin)}, delete_context(), area_.area(),
                             std::vector<std::string>{key_of(*twin), key_of(*other)});
  ASSERT_FALSE(refused_pairing.has_value());
  EXPECT_EQ(refused_pairing.error().diagnostic, kUnpairedKeysText);
  for (const auto* entry : {&*twin, &*other}) {
    const auto by_key = delete_duplicate_files(sessions_, answer.scan_id, {selection_of(*entry)}, delete_context(),
                                               area_.area(), std::vector<std::string>{key_of(*entry)});
    ASSERT_TRUE(by_key.has_value()) << by_key.error().diagnostic;
    EXPECT_EQ(by_key->removed_paths, std::vector<std::string>{entry->native_path});
  }
  EXPECT_FALSE(fs::exists(fs::path(at("a")) / std::string("twin-\xfe")));
  EXPECT_FALSE(fs::exists(fs::path(at("a")) / std::string("twin-\xff")));
  EXPECT_TRUE(fs::exists(at("b/p")) && fs::exists(at("b/q")));
  // Each deletion's record names its twin by key and still writes as JSON.
  const auto records = saved();
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* entry = i == 0 ? &*twin : &*other;
    const auto& item = records[i].details.file_cleanup_details()->items.at(0);
    EXPECT_EQ(item.key, key_of(*entry));
    EXPECT_TRUE(history::encode_operation_record(records[i]).has_value());
  }
  clear_duplicate_result_session(sessions_);
}

TEST_F(DuplicateScanTest, NothingOfAGroupIsDeletedWhenItsKeptCopiesAreGoneOrChanged) {
  for (const char* kind : {"gone", "changed"}) {
    const std::string base = std::string(kind) + "/";
    tree_.write(base + "keep", filled(3000, kind[0]));
    tree_.write(base + "drop", filled(3000, kind[0]));
  }
  auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(outcome.has_value());
  const auto answer = create_duplicate_result_session(sessions_, std::move(outcome->result));
  ASSERT_EQ(answer.groups.size(), 2u);
  fs::remove(at("gone/keep"));
  tree_.write("changed/keep", filled(3001, 'c'));

  std::vector<filesystem::permanent_delete::PermanentDeleteCandidate> selection;
  for (const auto& g : answer.groups) {
    for (const auto& e : g.entries) {
      if (e.native_path.ends_with("/drop")) selection.push_back(selection_of(e));
    }
  }
  const auto deleted = delete_duplicate_files(sessions_, answer.scan_id, selection, delete_context(), area_.area());
  ASSERT_TRUE(deleted.has_value()) << deleted.error().diagnostic;
  EXPECT_TRUE(deleted->removed_paths.empty());
  ASSERT_EQ(deleted->failed.size(), 2u);
  for (const auto& failure : deleted->failed) EXPECT_EQ(failure.message, kKeptCopiesChangedText);
  EXPECT_TRUE(fs::exists(at("gone/drop")));
  EXPECT_TRUE(fs::exists(at("changed/drop")));
  EXPECT_EQ(saved().size(), 1u);
  clear_duplicate_result_session(sessions_);
}

TEST_F(DuplicateScanTest, ADuplicateFolderIsDeletedWholeAndTheOtherCopyStays) {
  for (const char* folder : {"x/set", "y/set"}) {
    tree_.write(std::string(folder) + "/a", filled(5000, 'a'));
    tree_.write(std::string(folder) + "/b", filled(6000, 'b'));
  }
  tree_.write("y/unique", "the parents differ");
  auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(outcome.has_value());
  const auto answer = create_duplicate_result_session(sessions_, std::move(outcome->result));
  ASSERT_EQ(answer.groups.size(), 1u);
  ASSERT_EQ(answer.groups[0].kind, DuplicateGroupKind::directory);
  const auto deleted = delete_duplicate_files(sessions_, answer.scan_id, {selection_of(answer.groups[0].entries[1])},
                                              delete_context(), area_.area());
  ASSERT_TRUE(deleted.has_value()) << deleted.error().diagnostic;
  EXPECT_EQ(deleted->removed_paths, std::vector<std::string>{at("y/set")});
  EXPECT_FALSE(fs::exists(at("y/set")));
  EXPECT_TRUE(fs::exists(at("x/set/b")));
  clear_duplicate_result_session(sessions_);
}

// Each case is scanned on its own: which folders form a folder group, by
// content alone and only for trees that can be deleted whole.
TEST_F(DuplicateScanTest, FolderGroupsHoldSameContentTreesOnlyAndNeverLinksExclusionsOrDeepTrees) {
  struct Case {
    const char* what;
    std::function<void(const test_support::TempFolder&)> make;
    std::vector<std::string> excluded;  // relative to the case's root
    std::vector<std::vector<std::string>> folder_groups;
  };
  const auto pair = [](const test_support::TempFolder& t, std::string_view folder, std::string_view first,
                       std::string_view second) {
    t.write(std::string(folder) + "/" + std::string(first), filled(5000, 'p'));
    t.write(std::string(folder) + "/" + std::string(second), filled(6000, 'q'));
  };
  std::string deep_a = "a";
  std::string deep_b = "b";
  for (int level = 1; level <= 21; ++level) {
    deep_a += "/l" + std::to_string(level);
    deep_b += "/l" + std::to_string(level);
  }
  const std::vector<Case> cases{
      {"renamed files still match",
       [&](const auto& t) {
         pair(t, "a", "p.jpg", "q.jpg");
         pair(t, "b", "holiday-1.jpg", "holiday-2.jpg");
       },
       {},
       {{"a", "b"}}},
      {"a file moved into a subfolder does not",
       [&](const auto& t) {
         pair(t, "a", "p", "q");
         t.write("b/p", filled(5000, 'p'));
         t.write("b/sub/q", filled(6000, 'q'));
       },
       {},
       {}},
      {"a link keeps its folder out",
       [&](const auto& t) {
         pair(t, "a", "p", "q");
         pair(t, "b", "p", "q");
         fs::create_symlink("p", t.path() / "b" / "link");
       },
       {},
       {}},
      {"an excluded subfolder keeps its folder out",
       [&](const auto& t) {
         pair(t, "a", "p", "sub/q");
         pair(t, "b", "p", "sub/q");
         t.write("c/q", filled(6000, 'q'));
         t.write("c/unique", "u");
       },
       {"b/sub"},
       {}},
      {"an empty subfolder keeps its folder out",
       [&](const auto& t) {
         pair(t, "a", "p", "q");
         pair(t, "b", "p", "q");
         fs::create_directories(t.path() / "a" / "empty");
         fs::create_directories(t.path() / "b" / "empty");
       },
       {},
       {}},
      {"a third copy beside two folders holding the others is listed beside one of those",
       [&](const auto& t) {
         for (const char* copy : {"a/set", "b/set", "c/set"}) pair(t, copy, "p", "q");
         t.write("c/unique", "u");
       },
       {},
       {{"a", "b"}, {"a/set", "c/set"}}},
      {"folders holding every copy of their subfolder stay one group",
       [&](const auto& t) {
         for (const char* copy : {"a/set", "b/set"}) pair(t, copy, "p", "q");
       },
       {},
       {{"a", "b"}}},
      {"a tree deeper than 20 levels is offered from the level that fits",
       [&](const auto& t) {
         t.write(deep_a + "/f", filled(7000, 'd'));
         t.write(deep_b + "/f", filled(7000, 'd'));
       },
       {},
       {{"a/l1/l2", "b/l1/l2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempFolder tree{"quillmere-dup-case"};
    c.make(tree);
    std::vector<std::string> excluded;
    for (const auto& e : c.excluded) excluded.push_back((tree.path() / e).string());
    const auto outcome = scan_duplicate_files(
        {{{tree.path().string(), DuplicateScanLocationMode::cleanable}}, excluded, 0}, coordinator_, clock_.clock(), scan_context());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
    std::vector<std::vector<std::string>> found;
    for (std::size_t g = 0; g < outcome->result.groups.size(); ++g) {
      const auto group = outcome->result.group(g);
      if (group.kind != DuplicateGroupKind::directory) continue;
      std::vector<std::string> folders;
      for (const auto& e : group.entries) folders.push_back(fs::relative(e.native_path, tree.path()).string());
      found.push_back(folders);
    }
    std::ranges::sort(found);
    EXPECT_EQ(found, c.folder_groups);
  }
}

// The folder digest is a fixed function of the tree: a file's size and
// content digest, a subfolder's totals and digest, records in byte order.
TEST(DuplicateDirectoryDigest, FollowsItsDefinition) {
  const std::string p = shared::hash::to_hex(shared::hash::blake3(filled(5000, 'p')));
  const auto sub = digest_directory_children({directory_file_record(5000, p)}, 5000, 8192, 1);
  const auto top =
      digest_directory_children({directory_file_record(5000, p), directory_folder_record(sub)}, 10000, 16384, 2);
  shared::hash::Blake3Hasher hasher;
  hasher.update("quillmere-duplicate-directory-v1");
  std::string folder_record = "d";
  for (const auto v : {std::uint64_t{5000}, std::uint64_t{1}}) {
    const auto bytes = le64(v);
    folder_record.append(bytes.begin(), bytes.end());
  }
  folder_record.append(reinterpret_cast<const char*>(sub.digest.data()), 32);
  std::string file_record = "f";
  const auto size = le64(5000);
  file_record.append(size.begin(), size.end());
  file_record += p;
  for (const std::string* record : {&folder_record, &file_record}) {  // 'd' before 'f'
    const auto length = le64(record->size());
    hasher.update(std::span<const std::uint8_t>(length.data(), length.size()));
    hasher.update(*record);
  }
  EXPECT_EQ(top.digest, hasher.finalize());
  EXPECT_EQ(top.total_bytes, 10000u);
  EXPECT_EQ(top.file_count, 2u);
}

// A folder is deleted for its content: an edit that keeps every size and
// time, or a link slipped in, stops the deletion of that folder, and an edit
// of the kept folder stops the deletion of its copies.
TEST_F(DuplicateScanTest, AFolderIsDeletedOnlyWhileItAndItsKeptCopyHoldWhatWasScanned) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& kept, const fs::path& deleted)> change;
    std::string failure;
  };
  const auto overwrite_17_bytes = [](const fs::path& file) {
    const auto status = platform::host::symlink_status(file);
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(100);
      f << "seventeen bytes!!";
    }
    restore_duplicate_modified_ns(file, static_cast<std::uint64_t>(status->modified_ns));
  };
  const std::vector<Case> cases{
      {"a file of the deleted copy overwritten in place",
       [&](const fs::path&, const fs::path& deleted) { overwrite_17_bytes(deleted / "sub" / "b"); },
       std::string(kDirectoryContentsChangedText)},
      {"a file of the kept copy overwritten in place",
       [&](const fs::path& kept, const fs::path&) { overwrite_17_bytes(kept / "a"); },
       std::string(kKeptCopiesChangedText)},
      {"a link added to the deleted copy",
       [](const fs::path&, const fs::path& deleted) {
         const auto status = platform::host::symlink_status(deleted);
         fs::create_symlink("a", deleted / "link");
         restore_duplicate_modified_ns(deleted, static_cast<std::uint64_t>(status->modified_ns));
       },
       std::string(kDirectoryUnsupportedItemText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DuplicateFileScanResult answer;
    ASSERT_NO_FATAL_FAILURE(scan_two_equal_sets(answer));
    c.change(at("x/set"), at("y/set"));
    const auto deleted = delete_duplicate_files(sessions_, answer.scan_id, {selection_of(answer.groups[0].entries[1])},
                                                delete_context(), area_.area());
    ASSERT_TRUE(deleted.has_value()) << deleted.error().diagnostic;
    EXPECT_TRUE(deleted->removed_paths.empty());
    ASSERT_EQ(deleted->failed.size(), 1u);
    EXPECT_EQ(deleted->failed[0].message, c.failure);
    EXPECT_TRUE(fs::exists(at("y/set/sub/b")));
    clear_duplicate_result_session(sessions_);
  }
}

// Folders wide and deep enough for several workers to list their subfolders
// at once give the same groups and digests as one worker walking every folder,
// and the deletion's re-check reads the same digest back. The second copy's
// names list in another order; the third copy differs in one deep file, so
// it is ruled out and the folders inside it are walked on their own.
TEST_F(DuplicateScanTest, AWideDeepFolderTreeGroupsAlikeOnOneWorkerAndOnMany) {
  for (int top = 0; top < 12; ++top) {
    for (int mid = 0; mid < 6; ++mid) {
      for (int f = 0; f < 3; ++f) {
        const auto size = static_cast<std::size_t>(2000 + 100 * top + 10 * mid + f);
        const std::string content = filled(size, static_cast<char>('a' + (top + mid + f) % 26));
        const std::string at_mid = std::to_string(top) + "/" + std::to_string(mid) + "/";
        tree_.write("one/tree/" + at_mid + std::to_string(f), content);
        tree_.write("two/copy/z" + std::to_string(11 - top) + "/y" + std::to_string(5 - mid) + "/x" + std::to_string(f),
                    content);
        tree_.write("three/near/" + at_mid + std::to_string(f),
                    top == 11 && mid == 5 && f == 2 ? filled(size, '#') : content);
      }
    }
  }
  tree_.write("one/unique", "the parents differ");
  const auto groups_of = [](const DuplicateScanResult& result) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (std::size_t g = 0; g < result.groups.size(); ++g) {
      const auto group = result.group(g);
      std::vector<std::string> paths;
      for (const auto& e : group.entries) paths.push_back(e.native_path);
      out.emplace_back(group.hash, paths);
    }
    return out;
  };
  auto many = scan({{root(), DuplicateScanLocationMode::cleanable}});
  ASSERT_TRUE(many.has_value()) << many.error().diagnostic;
  std::optional<std::expected<DuplicateScanOutcome, shared::error::CoreError>> one;
  tbb::task_arena single(1);
  single.execute([&] { one.emplace(scan({{root(), DuplicateScanLocationMode::cleanable}})); });
  ASSERT_TRUE(one->has_value()) << one->error().diagnostic;
  EXPECT_EQ(groups_of(many->result), groups_of((*one)->result));

  const auto folder =
      std::ranges::find(many->result.groups, DuplicateGroupKind::directory, &DuplicateGroupRecord::kind);
  ASSERT_NE(folder, many->result.groups.end());
  const auto group = many->result.group(static_cast<std::size_t>(folder - many->result.groups.begin()));
  ASSERT_EQ(group.entries.size(), 2U);
  EXPECT_EQ(group.entries[0].native_path, at("one/tree"));
  EXPECT_EQ(group.entries[1].native_path, at("two/copy"));
  EXPECT_EQ(group.file_count_per_entry, 12U * 6 * 3);
  const std::atomic<bool> go_on{false};
  const auto verified = verify_duplicate_directory_unchanged(at("two/copy"), group.hash, group.bytes_per_file,
                                                             group.file_count_per_entry, go_on);
  EXPECT_TRUE(verified.has_value()) << verified.error().diagnostic;
  std::optional<std::expected<VerifiedDirectory, shared::error::CoreError>> verified_alone;
  single.execute([&] {
    verified_alone.emplace(verify_duplicate_directory_unchanged(at("three/near"), group.hash, group.bytes_per_file,
                                                                group.file_count_per_entry, go_on));
  });
  ASSERT_FALSE(verified_alone->has_value());
  EXPECT_EQ(verified_alone->error().diagnostic, kDirectoryContentsChangedText);
}

// A folder that shows something else inside it (another folder bound over a
// subfolder, a subfolder turned into a link to the kept copy's) or holds a
// pipe is no copy of what was scanned, even when reading through it would give
// the same content: the re-check refuses it, nothing is deleted, and the kept
// copy stays whole.
TEST_F(DuplicateScanTest, AFolderWithAMountALinkedFolderOrAPipeInsideIsNotDeleted) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<test_support::BindMount>(const fs::path& kept, const fs::path& deleted)> change;
  };
  const auto keeping_time = [](const fs::path& folder, const std::function<void()>& change) {
    const auto status = platform::host::symlink_status(folder);
    change();
    restore_duplicate_modified_ns(folder, static_cast<std::uint64_t>(status->modified_ns));
  };
  const std::vector<Case> cases{
      {"the kept copy's subfolder bound over the deleted copy's",
       [](const fs::path& kept, const fs::path& deleted) {
         return std::make_unique<test_support::BindMount>(kept / "sub", deleted / "sub");
       }},
      {"the deleted copy's subfolder turned into a link to the kept copy's",
       [&](const fs::path& kept, const fs::path& deleted) {
         keeping_time(deleted, [&] {
           fs::remove_all(deleted / "sub");
           fs::create_directory_symlink(kept / "sub", deleted / "sub");
         });
         return std::unique_ptr<test_support::BindMount>();
       }},
      {"a pipe added to the deleted copy",
       [&](const fs::path&, const fs::path& deleted) {
         keeping_time(deleted, [&] { EXPECT_TRUE(test_support::make_fifo(deleted / "pipe")); });
         return std::unique_ptr<test_support::BindMount>();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DuplicateFileScanResult answer;
    ASSERT_NO_FATAL_FAILURE(scan_two_equal_sets(answer));
    const auto mount = c.change(at("x/set"), at("y/set"));
    if (mount && !mount->failure().empty()) {
      clear_duplicate_result_session(sessions_);
      GTEST_SKIP() << mount->failure();
    }
    const auto& group = answer.groups[0];
    const std::atomic<bool> go_on{false};
    const auto verified = verify_duplicate_directory_unchanged(at("y/set"), group.hash, group.bytes_per_file,
                                                               group.file_count_per_entry, go_on);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().diagnostic, kDirectoryUnsupportedItemText);
    // The deletion engine refuses a folder holding a mount point on its own account as well.
    const auto deleted = delete_duplicate_files(sessions_, answer.scan_id, {selection_of(group.entries[1])},
                                                delete_context(), area_.area());
    ASSERT_TRUE(deleted.has_value()) << deleted.error().diagnostic;
    EXPECT_TRUE(deleted->removed_paths.empty());
    EXPECT_EQ(deleted->failed.size(), 1u);
    EXPECT_TRUE(fs::exists(at("y/set/a")));
    EXPECT_TRUE(fs::exists(at("x/set/sub/b")));
    clear_duplicate_result_session(sessions_);
  }
}

// A stop asked for while the deletion's re-check walks a folder ends it as
// cancelled, with the cancellation's own text: whether it comes as the folder
// is opened for its listing, before any of its thousands of subfolders is
// listed or read, or as the first file is opened for its content, once the
// whole tree was listed.
TEST(DuplicateDirectoryWalk, AStopDuringTheReCheckEndsItAsCancelled) {
  for (const bool while_reading : {false, true}) {
    SCOPED_TRACE(while_reading ? "while reading" : "while listing");
    test_support::TempFolder tree{"quillmere-dup-stop"};
    for (int a = 0; a < 48; ++a) {
      for (int b = 0; b < 48; ++b) tree.write(std::to_string(a) + "/" + std::to_string(b) + "/f", "x");
    }
    // The top folder's file is read first, and long enough to be read while the stop arrives.
    const auto first = tree.write("big", filled(8 << 20, 'b'));
    std::atomic<bool> cancelled{false};
    test_support::FolderOpenWatch stopper(while_reading ? first : tree.path(), cancelled);
    ASSERT_TRUE(stopper.armed());
    const auto verified = verify_duplicate_directory_unchanged(tree.path().string(), "directory:", 48 * 48 + (8 << 20),
                                                               48 * 48 + 1, cancelled);
    stopper.stop();
    EXPECT_TRUE(cancelled.load());
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().code, shared::error::CoreErrorCode::OperationCancelled);
    EXPECT_EQ(verified.error().diagnostic, kOperationCancelledText);
  }
}

// A rewrite that puts the modification time back still changes the change
// time: the copy is no longer the one the scan read.
TEST_F(DuplicateScanTest, ACopyRewrittenWithItsTimePutBackIsNeitherKeptNorDeleted) {
  struct Case {
    const char* rewritten;
    std::string failure;
  };
  const std::vector<Case> cases{{"keep", std::string(kKeptCopiesChangedText)},
                                {"drop", "the file changed after scanning"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rewritten);
    tree_.write("g/keep", filled(3000, 'k'));
    tree_.write("g/drop", filled(3000, 'k'));
    auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
    ASSERT_TRUE(outcome.has_value());
    const auto answer = create_duplicate_result_session(sessions_, std::move(outcome->result));
    ASSERT_EQ(answer.groups.size(), 1u);
    const auto& entries = answer.groups[0].entries;
    const auto drop = std::ranges::find_if(entries, [](const auto& e) { return e.native_path.ends_with("/drop"); });
    ASSERT_NE(drop, entries.end());
    const fs::path rewritten = at(std::string("g/") + c.rewritten);
    const auto before = platform::host::symlink_status(rewritten);
    tree_.write(std::string("g/") + c.rewritten, filled(3000, 'Z'));
    restore_duplicate_modified_ns(rewritten, static_cast<std::uint64_t>(before->modified_ns));
    const auto deleted =
        delete_duplicate_files(sessions_, answer.scan_id, {selection_of(*drop)}, delete_context(), area_.area());
    ASSERT_TRUE(deleted.has_value()) << deleted.error().diagnostic;
    EXPECT_TRUE(deleted->removed_paths.empty());
    ASSERT_EQ(deleted->failed.size(), 1u);
    EXPECT_EQ(deleted->failed[0].message, c.failure);
    EXPECT_TRUE(fs::exists(at("g/drop")));
    clear_duplicate_result_session(sessions_);
  }
}

// A deletion killed mid-batch: the next start records what went, from the
// batch's note, the journal's recovery and the disk, and counts the rest as
// not reached (still whole at their paths). Killed before the second copy moved, it is still there;
// killed while deleting it in staging, the recovery finishes it; killed once
// it and its journal entry were gone but before the note said so, only the
// disk shows it went.
TEST_F(DuplicateScanTest, ABatchKilledMidwayIsRecordedAtTheNextStart) {
  struct Case {
    const char* what;
    std::optional<filesystem::permanent_delete::testing::Step> kill_step;  // none: killed before the note
    std::vector<bool> deleted;                                             // per selected copy, in session order
  };
  using filesystem::permanent_delete::testing::Step;
  const std::vector<Case> cases{
      {"before the second copy moved", Step::rename, {true, false, false}},
      {"while the second copy was deleted", Step::remove, {true, true, false}},
      {"after the second copy went, before the note said so", std::nullopt, {true, true, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempFolder data{"quillmere-dup-data"};
    const fs::path journal = data.path() / "stranded-deletions.json";
    fs::remove_all(tree_.path() / "g");
    for (int i = 0; i < 3; ++i) {
      tree_.write("g/" + std::to_string(i) + "/keep", filled(4000 + i, 'a' + i));
      tree_.write("g/" + std::to_string(i) + "/drop", filled(4000 + i, 'a' + i));
      tree_.write("g/" + std::to_string(i) + "/unique", std::to_string(i));
    }
    auto outcome = scan({{root(), DuplicateScanLocationMode::cleanable}});
    ASSERT_TRUE(outcome.has_value());
    const auto answer = create_duplicate_result_session(sessions_, std::move(outcome->result));
    ASSERT_EQ(answer.groups.size(), 3u);
    std::vector<filesystem::permanent_delete::PermanentDeleteCandidate> selection;
    std::vector<std::string> drops;
    for (const auto& g : answer.groups) {
      for (const auto& e : g.entries) {
        if (!e.native_path.ends_with("/drop")) continue;
        selection.push_back(selection_of(e));
        drops.push_back(e.native_path);
      }
    }
    const auto ended_by = test_support::signal_ending_child([&] {
      filesystem::permanent_delete::testing::FaultInjectingFileSystem faults;
      int moves = 0;
      faults.hook = [&](Step step, const fs::path&, const fs::path& to) -> std::optional<int> {
        if (step == Step::rename && to.filename() == "target") ++moves;
        if (moves == 2 && step == c.kill_step) ::raise(SIGKILL);
        return std::nullopt;
      };
      // The program's services, their deleter on the failing file system and noting in `journal`.
      const auto noting = std::make_shared<filesystem::permanent_delete::FileDeletionJournal>(journal);
      const operations::AreaServices failing{coordinator_, area_.history(), area_.area().time(), area_.storage(),
                                             area_.area().processes(),
                                             filesystem::permanent_delete::Deleter(faults, noting, {})};
      auto context = delete_context();
      const auto notes = data.path() / "operation-notes";
      if (c.kill_step) {
        coordinator_.keep_notes_in(operations::file_note_book(notes));
      } else {
        coordinator_.keep_notes_in(std::make_shared<operations::testing::CrashingNoteBook>(
            notes, 1, operations::testing::CrashPoint::before_noting_removed));
      }
      try {
        (void)delete_duplicate_files(sessions_, answer.scan_id, selection, context, failing);
      } catch (const operations::testing::SimulatedCrash&) {
        ::raise(SIGKILL);
      }
    });
    ASSERT_EQ(ended_by, std::optional<int>(SIGKILL));
    ASSERT_TRUE(saved().empty());

    operations::NoteRecovery recovery;
    recovery.save = [this](history::OperationRecord record) {
      return operations::save_recovered_record(area_.history(), std::move(record));
    };
    const auto summary = filesystem::permanent_delete::recover_deletion_journal(
        journal, area_.area().time(), filesystem::permanent_delete::host_deletion_file_system());
    EXPECT_EQ(operations::recover_operation_notes(data.path() / "operation-notes", summary.deleted_targets, recovery,
                                                 area_.area().time()),
              1u);
    ASSERT_EQ(saved().size(), 1u);
    const auto saved_records = saved();
    const auto& record = saved_records[0];
    EXPECT_EQ(record.category, history::OperationCategory::duplicateFileCleanup);
    EXPECT_EQ(record.selected_item_count, 3u);
    std::map<std::string, history::FileCleanupStatus> statuses;
    for (const auto& item : record.details.file_cleanup_details()->items) statuses[item.path] = item.status;
    for (std::size_t i = 0; i < drops.size(); ++i) {
      EXPECT_EQ(fs::exists(drops[i]), !c.deleted[i]) << drops[i];
      EXPECT_EQ(statuses[drops[i]],
                c.deleted[i] ? history::FileCleanupStatus::deleted : history::FileCleanupStatus::notReached)
          << drops[i];
    }
    EXPECT_TRUE(fs::is_empty(data.path() / "operation-notes"));
    for (const auto& entry : fs::recursive_directory_iterator(tree_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".quillmere-delete-")) << entry.path();
    }
    ASSERT_TRUE(area_.history().clear_records().has_value());
    clear_duplicate_result_session(sessions_);
  }
}

}  // namespace
}  // namespace quillmere::core::storage::duplicates
