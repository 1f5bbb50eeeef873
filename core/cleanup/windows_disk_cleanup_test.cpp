#include "core/cleanup/windows_disk_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/cleanup/windows_system_cleaners.h"
#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system_time.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_com.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"

namespace quillmere::core::cleanup::windows_system {
namespace {

namespace fs = std::filesystem;
namespace standin = platform::windows::api::standin;
using ::testing::HasSubstr;
using enum WindowsDiskCleanupAvailability;
using enum WindowsDiskCleanupExecutionStatus;
using Kind = WindowsDiskCleanupKind;

constexpr std::string_view kUpdateCleanupKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches\\Update Cleanup";
constexpr std::string_view kUpdateClass = "C0E2D4A1-1B7F-4E5A-9C3D-0A1B2C3D4E54";

// A stand-in machine with its disk-cleanup facilities installed and an empty estimate cache.
struct DiskCleanupMachine {
  explicit DiskCleanupMachine(std::string_view world = {}) : machine(world) {}

  fs::path host(std::string_view windows_path) { return *machine->to_host(windows_path); }
  void write(std::string_view windows_path, std::size_t bytes, std::chrono::hours age = std::chrono::hours(0)) {
    ASSERT_TRUE(machine->write_file(windows_path, std::string(bytes, 'x')));
    // Aged on the file system's time, which the logs' ages are measured against.
    const auto file = host(windows_path);
    const auto now = platform::host::file_system_now(file.parent_path());
    ASSERT_TRUE(now) << now.error().message;
    fs::last_write_time(file, fs::file_time_type::clock::from_sys(*now - age));
  }
  void set_dword(std::string_view key, std::string_view name, std::uint32_t value) {
    auto opened = machine->system_registry().create_key(api::RegistryRoot::LocalMachine, key,
                                                        {.access = api::registry_access::kAllAccess});
    ASSERT_TRUE(opened.has_value());
    const auto data = api::registry_dword_data(value);
    ASSERT_EQ((*opened)->set_value(name, api::RegistryValueType::Dword, data), 0U);
  }
  void set_text(std::string_view key, std::string_view name, std::string_view value) {
    auto opened = machine->system_registry().create_key(api::RegistryRoot::LocalMachine, key,
                                                        {.access = api::registry_access::kAllAccess});
    ASSERT_TRUE(opened.has_value());
    const auto data = api::registry_string_data(value);
    ASSERT_EQ((*opened)->set_value(name, api::RegistryValueType::String, data), 0U);
  }
  // The "Update Cleanup" handler over C:\Windows\SoftwareDistribution\Download.
  void declare_update_handler(std::string_view class_text = "{C0E2D4A1-1B7F-4E5A-9C3D-0A1B2C3D4E54}") {
    set_text(kUpdateCleanupKey, "", class_text);
    set_text(kUpdateCleanupKey, "StandinFolder", "C:\\Windows\\SoftwareDistribution\\Download");
    set_text("SOFTWARE\\Classes\\CLSID\\{" + std::string(kUpdateClass) + "}", "", "stand-in");
  }

  [[nodiscard]] api::WindowsApi api() { return machine->api(); }

  standin::StandinTestMachine machine;
  DiskCleanupCache cache;
};

WindowsDiskCleanupEstimate scan_one(const api::WindowsApi& windows, Kind kind, DiskCleanupCache* cache = nullptr,
                                    bool use_cache = false) {
  const std::array<Kind, 1> kinds{kind};
  return scan_windows_disk_cleanup(windows, kinds, {}, use_cache, cache).at(0);
}

TEST(WindowsDiskCleanupKinds, EveryKindHasItsNamesAndTheVolumeRootFollowsTheWindowsDirectory) {
  struct Row {
    Kind kind;
    std::string_view log_name, cleaner_id;
    std::optional<std::string_view> handler_key;
  };
  const std::array<Row, 7> rows{{
      {Kind::RecycleBin, "recycle_bin", "special.windows-recycle-bin", std::nullopt},
      {Kind::SystemLogs, "system_logs", "special.windows-system-logs", std::nullopt},
      {Kind::InternetCache, "internet_cache", "special.windows-internet-cache", "Internet Cache Files"},
      {Kind::DeliveryOptimization, "delivery_optimization", "special.windows-delivery-optimization",
       "Delivery Optimization Files"},
      {Kind::DefenderCache, "defender_cache", "special.windows-defender-cache", "Windows Defender"},
      {Kind::UpdateCleanup, "update_cleanup", "special.windows-update-cleanup", "Update Cleanup"},
      {Kind::PreviousInstallations, "previous_installations", "special.windows-previous-installations",
       "Previous Installations"},
  }};
  for (const auto& row : rows) {
    EXPECT_EQ(disk_cleanup_kind_log_name(row.kind), row.log_name);
    EXPECT_EQ(disk_cleanup_kind_cleaner_id(row.kind), row.cleaner_id);
    EXPECT_EQ(disk_cleanup_handler_key_name(row.kind), row.handler_key);
    EXPECT_EQ(disk_cleanup_kind_of_cleaner_id(row.cleaner_id), row.kind);
  }
  EXPECT_EQ(disk_cleanup_kind_of_cleaner_id("special.windows-recycle-bin2"), std::nullopt);

  const std::vector<std::pair<std::string_view, std::string>> roots{
      {"C:\\Windows", "C:\\"},
      {"d:\\Windows", "D:\\"},
      {"\\\\?\\e:\\Windows", "E:\\"},
      {"\\\\server\\share\\Windows", "Windows system directory is not on a local drive"},
      {"\\\\?\\UNC\\server\\share", "Windows system directory is not on a local drive"},
      {"C:Windows", "Windows system directory has no drive root"},
      {"\\Windows", "Windows system directory is not absolute"},
  };
  for (const auto& [directory, expected] : roots) {
    const auto root = volume_root_of_windows_directory(directory);
    EXPECT_EQ(root.has_value() ? *root : root.error().diagnostic, expected) << directory;
  }
}

TEST(WindowsDiskCleanupHandlers, EachHandlerAnswerBecomesTheKindsEstimate) {
  struct Case {
    std::string name;
    std::function<void(DiskCleanupMachine&)> script;
    WindowsDiskCleanupAvailability availability;
    std::uint64_t bytes, items;
    std::string failure_line;  // empty: none
  };
  const auto files = [](DiskCleanupMachine& m) {
    m.declare_update_handler();
    m.write("C:\\Windows\\SoftwareDistribution\\Download\\a.cab", 300);
  };
  const std::vector<Case> cases{
      {"no handler key",
       [](DiskCleanupMachine& m) {
         m.set_text("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches\\Other", "", "x");
       },
       NotApplicable, 0, 0, ""},
      {"measured", files, Ready, 300, 1, ""},
      {"class without braces",
       [&](DiskCleanupMachine& m) {
         m.declare_update_handler(kUpdateClass);
         files(m);
       },
       Ready, 0 + 300, 1, ""},
      {"nothing to clean", [](DiskCleanupMachine& m) { m.declare_update_handler(); }, Ready, 0, 0, ""},
      {"file not found is nothing",
       [&](DiskCleanupMachine& m) {
         files(m);
         m.set_dword(kUpdateCleanupKey, "StandinScanResult", 0x80070002u);
       },
       Ready, 0, 0, ""},
      {"S_FALSE",
       [&](DiskCleanupMachine& m) {
         files(m);
         m.set_dword(kUpdateCleanupKey, "StandinScanResult", 1);
       },
       Limited, 0, 0, "stage=scan code=native_failure error=cleanup handler measurement is unavailable"},
      {"initialisation refused",
       [&](DiskCleanupMachine& m) {
         files(m);
         m.set_dword(kUpdateCleanupKey, "StandinInitializeResult", 0x80070005u);
       },
       Limited, 0, 0, "stage=scan code=access_denied error=cleanup handler initialization failed: Error"},
      {"class of 37 characters",
       [](DiskCleanupMachine& m) { m.declare_update_handler("{C0E2D4A1-1B7F-4E5A-9C3D-0A1B2C3D4E541}"); }, Limited, 0,
       0, "cleanup handler class is invalid: Error { code: HRESULT(0x80070057)"},
      {"class not registered",
       [](DiskCleanupMachine& m) { m.set_text(kUpdateCleanupKey, "", "{00000000-0000-0000-0000-000000000000}"); },
       Limited, 0, 0, "cleanup handler activation failed: Error { code: HRESULT(0x80040154)"},
      {"handler key unreadable",
       [&](DiskCleanupMachine& m) {
         files(m);
         ASSERT_TRUE(m.machine->registry().inject_fault(
             {"HKEY_LOCAL_MACHINE\\" + std::string(kUpdateCleanupKey), std::nullopt, "open", 5}));
       },
       Limited, 0, 0,
       "code=native_failure error=cleanup handler registry access failed: Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskCleanupMachine m;
    c.script(m);
    test_support::LogCapture log;
    const auto estimate = scan_one(m.api(), Kind::UpdateCleanup);
    EXPECT_EQ(estimate.availability, c.availability);
    EXPECT_EQ(estimate.bytes, c.bytes);
    EXPECT_EQ(estimate.item_count, c.items);
    const auto failures = log.events("windows_disk_cleanup_handler_failed");
    if (c.failure_line.empty()) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1U);
      EXPECT_THAT(failures[0], HasSubstr("kind=update_cleanup"));
      EXPECT_THAT(failures[0], HasSubstr(c.failure_line));
    }
    EXPECT_EQ(log.events("windows_disk_cleanup_scanned").size(), 1U);
  }
}

TEST(WindowsDiskCleanupHandlers, AnAbortedMeasurementIsLimitedWithoutAScanLineAndDeactivationOnlyWarns) {
  DiskCleanupMachine m;
  m.declare_update_handler();
  m.write("C:\\Windows\\SoftwareDistribution\\Download\\a.cab", 300);
  m.set_dword(kUpdateCleanupKey, "StandinScanResult", 0x80004004u);
  {
    test_support::LogCapture log;
    const auto estimate = scan_one(m.api(), Kind::UpdateCleanup);
    EXPECT_EQ(estimate.availability, Limited);
    EXPECT_EQ(estimate.bytes, 0U);
    EXPECT_TRUE(log.events("windows_disk_cleanup_scanned").empty());
  }
  m.set_dword(kUpdateCleanupKey, "StandinScanResult", 0);
  m.set_dword(kUpdateCleanupKey, "StandinDeactivateResult", 0x80004005u);
  test_support::LogCapture log;
  const auto estimate = scan_one(m.api(), Kind::UpdateCleanup);
  EXPECT_EQ(estimate.availability, Ready);
  EXPECT_EQ(estimate.bytes, 300U);
  EXPECT_EQ(log.events("windows_disk_cleanup_handler_deactivate_failed").size(), 1U);
}

TEST(WindowsDiskCleanupScan, CachedEstimatesAreServedUntilMeasuredAgainOrInvalidated) {
  DiskCleanupMachine m;
  m.write("C:\\$Recycle.Bin\\$R1.txt", 100);
  const auto first = scan_one(m.api(), Kind::RecycleBin, &m.cache, true);
  EXPECT_EQ(first.bytes, 100U);
  m.write("C:\\$Recycle.Bin\\$R2.txt", 50);
  {
    test_support::LogCapture log;
    const auto hit = scan_one(m.api(), Kind::RecycleBin, &m.cache, true);
    EXPECT_EQ(hit.bytes, 100U) << "a hit measures nothing";
    EXPECT_EQ(hit.elapsed_ms, 0U);
    EXPECT_THAT(log.events("windows_disk_cleanup_scan_cache_hit"), ::testing::ElementsAre(HasSubstr("kind_count=1")));
    EXPECT_TRUE(log.events("windows_recycle_bin_scanned").empty());
  }
  EXPECT_EQ(scan_one(m.api(), Kind::RecycleBin, &m.cache, false).bytes, 150U);
  EXPECT_EQ(scan_one(m.api(), Kind::RecycleBin, &m.cache, true).bytes, 150U) << "the uncached scan replaced the entry";
  m.write("C:\\$Recycle.Bin\\$R3.txt", 25);
  m.cache.invalidate();
  EXPECT_EQ(scan_one(m.api(), Kind::RecycleBin, &m.cache, true).bytes, 175U);

  // A Limited estimate is never kept: the COM failure does not outlive itself.
  m.declare_update_handler();
  m.write("C:\\Windows\\SoftwareDistribution\\Download\\a.cab", 300);
  auto& com = m.machine->extensions().com();
  ASSERT_TRUE(com.set_initialize_failure(static_cast<api::HResult>(0x80004005u)));
  {
    test_support::LogCapture log;
    const std::array<Kind, 4> kinds{Kind::UpdateCleanup, Kind::RecycleBin, Kind::UpdateCleanup, Kind::InternetCache};
    const auto estimates = scan_windows_disk_cleanup(m.api(), kinds, {}, true, &m.cache);
    ASSERT_EQ(estimates.size(), 4U);
    EXPECT_EQ(estimates[0].availability, Limited);
    EXPECT_EQ(estimates[1].availability, Ready) << "measured without a handler";
    EXPECT_EQ(estimates[2], estimates[0]) << "a kind asked twice is listed twice";
    EXPECT_EQ(estimates[3].availability, Limited);
    EXPECT_THAT(
        log.events("windows_disk_cleanup_scan_limited"),
        ::testing::ElementsAre(HasSubstr("native disk cleanup COM initialization failed: HRESULT(0x80004005)")));
  }
  ASSERT_TRUE(com.set_initialize_failure(std::nullopt));
  EXPECT_EQ(scan_one(m.api(), Kind::UpdateCleanup, &m.cache, true).bytes, 300U);

  test_support::LogCapture log;
  EXPECT_TRUE(scan_windows_disk_cleanup(m.api(), {}, {}, true, &m.cache).empty());
  EXPECT_THAT(log.events("windows_disk_cleanup_scan_cache_hit"), ::testing::ElementsAre(HasSubstr("kind_count=0")));
}

// A cache that a failed holder left unusable is never read or written again: each use warns, and
// every scan measures what it is asked.
TEST(WindowsDiskCleanupScan, AnUnusableCacheWarnsAndEveryScanMeasures) {
  DiskCleanupMachine m;
  m.write("C:\\$Recycle.Bin\\$R1.txt", 100);
  EXPECT_EQ(scan_one(m.api(), Kind::RecycleBin, &m.cache, true).bytes, 100U);
  m.cache.mutex.mark_broken();
  m.write("C:\\$Recycle.Bin\\$R2.txt", 50);

  test_support::LogCapture log;
  const std::array<Kind, 2> kinds{Kind::RecycleBin, Kind::RecycleBin};
  const auto estimates = scan_windows_disk_cleanup(m.api(), kinds, {}, true, &m.cache);
  ASSERT_EQ(estimates.size(), 2U);
  EXPECT_EQ(estimates[0].bytes, 150U) << "measured, not served from the cache";
  EXPECT_EQ(log.events("windows_disk_cleanup_cache_unavailable"),
            (std::vector<std::string>{"windows_disk_cleanup_cache_unavailable reason=poisoned",
                                      "windows_disk_cleanup_cache_unavailable reason=poisoned"}));
  EXPECT_EQ(log.events("windows_disk_cleanup_cache_update_failed"),
            std::vector<std::string>{"windows_disk_cleanup_cache_update_failed reason=poisoned"});
  EXPECT_TRUE(log.events("windows_disk_cleanup_scan_cache_hit").empty());

  log.clear();
  EXPECT_EQ(scan_one(m.api(), Kind::RecycleBin, &m.cache, false).bytes, 150U);
  m.cache.invalidate();
  EXPECT_EQ(log.events("windows_disk_cleanup_cache_invalidate_failed"),
            (std::vector<std::string>{"windows_disk_cleanup_cache_invalidate_failed reason=poisoned",
                                      "windows_disk_cleanup_cache_invalidate_failed reason=poisoned"}));
}

TEST(WindowsDiskCleanupScan, PreviousInstallationsNeedElevationUnlessTheHandlerCanMeasureThem) {
  DiskCleanupMachine m;
  EXPECT_EQ(scan_one(m.api(), Kind::PreviousInstallations).availability, NotApplicable);
  ASSERT_TRUE(m.machine->write_file("C:\\Windows.old\\Windows\\old.dll", std::string(500, 'o')));
  m.set_text("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches\\Previous Installations", "",
             "{C0E2D4A1-1B7F-4E5A-9C3D-0A1B2C3D4E55}");
  m.set_text("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches\\Previous Installations",
             "StandinFolder", "C:\\Windows.old");
  m.set_text("SOFTWARE\\Classes\\CLSID\\{C0E2D4A1-1B7F-4E5A-9C3D-0A1B2C3D4E55}", "", "stand-in");
  m.machine->set_elevated(false);
  const auto unelevated = scan_one(m.api(), Kind::PreviousInstallations);
  EXPECT_EQ(unelevated.availability, ElevationRequired);
  EXPECT_EQ(unelevated.bytes, 0U);
  EXPECT_EQ(unelevated.item_count, 1U);
  m.machine->set_elevated(true);
  const auto elevated = scan_one(m.api(), Kind::PreviousInstallations);
  EXPECT_EQ(elevated.availability, Ready);
  EXPECT_EQ(elevated.bytes, 500U);
  m.machine->set_token_failure(api::TokenElevationFailure{});
  EXPECT_EQ(scan_one(m.api(), Kind::PreviousInstallations).availability, Limited);
}

// Sends the probe's one path where a case wants it; nothing maps when the case has no place.
class WindowsOldMapper final : public api::WindowsPathMapper {
 public:
  explicit WindowsOldMapper(std::optional<fs::path> place) : place_(std::move(place)) {}
  std::optional<fs::path> to_host(std::string_view) const override { return place_; }
  std::optional<fs::path> to_host_existing(std::string_view) const override { return place_; }
  std::optional<std::string> to_windows(const fs::path&) const override { return std::nullopt; }
  std::optional<std::string> long_component_name(std::string_view, std::string_view) const override {
    return std::nullopt;
  }

 private:
  std::optional<fs::path> place_;
};

// A recycle bin that answers what a case says.
class AnsweringRecycleBin final : public api::DiskCleanupFacilities {
 public:
  explicit AnsweringRecycleBin(api::ComResult<api::RecycleBinContents> answer) : answer_(answer) {}
  api::ComResult<std::unique_ptr<api::DiskCleanupHandler>> create_handler(std::string_view) override {
    return std::unexpected(api::hresult::kClassNotRegistered);
  }
  api::ComResult<api::RecycleBinContents> query_recycle_bin() override { return answer_; }
  api::HResult empty_recycle_bin() override { return api::hresult::kFail; }

 private:
  api::ComResult<api::RecycleBinContents> answer_;
};

TEST(WindowsDiskCleanupTexts, TheProbeReasonsAndTheRecycleBinFailuresAreTheirFixedTexts) {
  DiskCleanupMachine m;
  const fs::path place = m.host("C:\\") / "probed";
  fs::create_directories(place / "folder");
  std::ofstream(place / "file") << 'x';
  fs::create_directory_symlink(place / "folder", place / "junction");
  fs::create_directories(place / "locked" / "inside");
  using State = PreviousInstallationsState;
  struct Probe {
    std::optional<fs::path> windows_old;
    State state;
    std::string_view reason;
  };
  std::vector<Probe> probes{
      {place / "missing", State::absent, ""},
      {place / "folder", State::present, "directoryPresent"},
      {place / "file", State::unavailable, "unexpectedEntryType"},
      {place / "junction", State::unavailable, "unexpectedEntryType"},
      {place / "file" / "Windows.old", State::unavailable, "probeFailed"},
      {std::nullopt, State::unavailable, "volumeUnavailable"},
  };
  // The superuser reads any folder's entries, so only another user meets the refusal.
  if (platform::host::current_user_id() != 0) {
    fs::permissions(place / "locked", fs::perms::none);
    probes.push_back({place / "locked" / "inside", State::present, "accessRestricted"});
  }
  for (const auto& probe : probes) {
    WindowsOldMapper mapper(probe.windows_old);
    auto windows = m.api();
    windows.paths = &mapper;
    const auto probed = probe_windows_previous_installations(windows);
    EXPECT_EQ(probed.state, probe.state) << probe.reason;
    EXPECT_EQ(probed.reason, probe.reason);
  }
  fs::permissions(place / "locked", fs::perms::owner_all);

  const std::string limited = "windows_recycle_bin_scan_limited error=";
  const struct {
    std::optional<api::ComResult<api::RecycleBinContents>> answer;  // none: no facility at all
    std::string error;
  } bins[] = {
      {std::unexpected(api::hresult::kFail),
       R"(recycle bin query failed: Error { code: HRESULT(0x80004005), message: "Unspecified error" })"},
      {std::nullopt, R"(recycle bin query failed: Error { code: HRESULT(0x80004001), message: "Not implemented" })"},
      {api::RecycleBinContents{-1, 3}, "recycle bin query returned a negative size"},
      {api::RecycleBinContents{10, -1}, "recycle bin query returned a negative item count"},
  };
  for (const auto& bin : bins) {
    std::optional<AnsweringRecycleBin> facility;
    if (bin.answer) facility.emplace(*bin.answer);
    auto windows = m.api();
    windows.disk_cleanup = facility ? &*facility : nullptr;
    test_support::LogCapture log;
    const auto estimate = scan_windows_recycle_bin(windows, {});
    EXPECT_EQ(estimate.availability, Limited);
    EXPECT_EQ(log.events("windows_recycle_bin_scan_limited"), std::vector<std::string>{limited + bin.error});
  }
}

TEST(WindowsDiskCleanupExecution, HandlerPurgesAreVerifiedByMeasuringAgain) {
  struct Case {
    std::string name;
    Kind kind;
    std::function<void(DiskCleanupMachine&, std::string_view key)> script;
    WindowsDiskCleanupExecutionStatus status;
    std::uint64_t expected, released, affected, failed;
  };
  const auto keep = [](std::uint32_t files) {
    return [files](DiskCleanupMachine& m, std::string_view key) { m.set_dword(key, "StandinPurgeKeepFiles", files); };
  };
  const std::vector<Case> cases{
      {"purged", Kind::UpdateCleanup, [](auto&, auto) {}, Completed, 300, 300, 1, 0},
      {"freed less than estimated", Kind::UpdateCleanup, keep(1), Completed, 300, 100, 1, 0},
      {"freed nothing", Kind::UpdateCleanup, keep(2), Failed, 300, 0, 0, 1},
      {"freed nothing, previous installations", Kind::PreviousInstallations, keep(2), VerificationFailed, 300, 0, 0, 1},
      {"purge answered S_FALSE", Kind::UpdateCleanup,
       [](DiskCleanupMachine& m, std::string_view key) { m.set_dword(key, "StandinPurgeResult", 1); }, Failed, 300, 0,
       0, 1},
      {"purge refused", Kind::UpdateCleanup,
       [](DiskCleanupMachine& m, std::string_view key) { m.set_dword(key, "StandinPurgeResult", 0x80070005u); }, Failed,
       300, 0, 0, 1},
      {"handler key unreadable", Kind::UpdateCleanup,
       [](DiskCleanupMachine& m, std::string_view key) {
         ASSERT_TRUE(
             m.machine->registry().inject_fault({"HKEY_LOCAL_MACHINE\\" + std::string(key), std::nullopt, "open", 5}));
       },
       Failed, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskCleanupMachine m;
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches\\" +
                            std::string(*disk_cleanup_handler_key_name(c.kind));
    m.set_text(key, "", "{C0E2D4A1-1B7F-4E5A-9C3D-0A1B2C3D4E54}");
    m.set_text(key, "StandinFolder", "C:\\Data");
    m.set_text("SOFTWARE\\Classes\\CLSID\\{C0E2D4A1-1B7F-4E5A-9C3D-0A1B2C3D4E54}", "", "stand-in");
    m.write("C:\\Data\\a.bin", 100);
    m.write("C:\\Data\\b.bin", 200);
    c.script(m, key);
    const auto result = execute_windows_disk_cleanup(m.api(), c.kind, {}, nullptr,
                                                     filesystem::permanent_delete::testing::shared_deleter_for_tests());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.bytes_expected, c.expected);
    EXPECT_EQ(result.released_bytes, c.released);
    EXPECT_EQ(result.affected_item_count, c.affected);
    EXPECT_EQ(result.failed_item_count, c.failed);
  }
}

TEST(WindowsDiskCleanupExecution, CancellationDuringThePurgeOfPreviousInstallationsCannotBeConfirmed) {
  for (const auto kind : {Kind::PreviousInstallations, Kind::UpdateCleanup}) {
    DiskCleanupMachine m;
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches\\" +
                            std::string(*disk_cleanup_handler_key_name(kind));
    m.set_text(key, "", "{C0E2D4A1-1B7F-4E5A-9C3D-0A1B2C3D4E54}");
    m.set_text(key, "StandinFolder", "C:\\Data");
    m.set_text("SOFTWARE\\Classes\\CLSID\\{C0E2D4A1-1B7F-4E5A-9C3D-0A1B2C3D4E54}", "", "stand-in");
    m.write("C:\\Data\\a.bin", 100);
    // The first two questions come before the purge (the loop, then the measurement).
    int asked = 0;
    const auto result = execute_windows_disk_cleanup(
        m.api(), kind, [&] { return ++asked > 2; }, nullptr,
        filesystem::permanent_delete::testing::shared_deleter_for_tests());
    EXPECT_EQ(result.bytes_expected, 100U);
    if (kind == Kind::PreviousInstallations) {
      EXPECT_EQ(result.status, VerificationFailed);
      EXPECT_EQ(result.failed_item_count, 1U);
    } else {
      EXPECT_EQ(result.status, Cancelled);
      EXPECT_EQ(result.failed_item_count, 0U);
    }
  }
}

TEST(WindowsDiskCleanupExecution, TheRecycleBinIsEmptiedAndCheckedAfterwards) {
  DiskCleanupMachine m;
  const auto empty = execute_windows_disk_cleanup(m.api(), Kind::RecycleBin, {}, nullptr,
                                                  filesystem::permanent_delete::testing::shared_deleter_for_tests());
  EXPECT_EQ(empty, (WindowsDiskCleanupExecutionResult{Kind::RecycleBin, Completed, 0, 0, 0, 0}));
  EXPECT_EQ(scan_one(m.api(), Kind::RecycleBin).availability, Ready);
  m.write("C:\\$Recycle.Bin\\$R1.txt", 100);
  m.write("C:\\$Recycle.Bin\\$R2\\inner.txt", 60);
  const auto emptied = execute_windows_disk_cleanup(m.api(), Kind::RecycleBin, {}, nullptr,
                                                    filesystem::permanent_delete::testing::shared_deleter_for_tests());
  EXPECT_EQ(emptied, (WindowsDiskCleanupExecutionResult{Kind::RecycleBin, Completed, 160, 160, 2, 0}));
  EXPECT_FALSE(fs::exists(m.host("C:\\$Recycle.Bin\\$R1.txt")));
}

TEST(WindowsSystemLogs, TheWalkTakesOldLogFilesOnlyAndCountsWhatItCannotExamine) {
  DiskCleanupMachine m;
  using std::chrono::hours;
  {
    const auto none = collect_system_log_files(m.api(), {});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->root_count, 0U);
    EXPECT_EQ(none->skipped_count, 0U);
    EXPECT_EQ(scan_one(m.api(), Kind::SystemLogs).availability, NotApplicable);
  }
  m.write("C:\\Windows\\Panther\\setupact.LOG", 10, hours(73));
  m.write("C:\\Windows\\Panther\\young.log", 10, hours(71));
  m.write("C:\\Windows\\Panther\\future.log", 10, hours(-5));
  m.write("C:\\Windows\\Logs\\x.lo_", 20, hours(100));
  m.write("C:\\Windows\\Logs\\x.lo", 20, hours(100));
  m.write("C:\\Windows\\Logs\\x.log1", 20, hours(100));
  m.write("C:\\Windows\\Logs\\archive.zip", 20, hours(100));
  m.write("C:\\Windows\\Logs\\.log", 20, hours(100));
  m.write("C:\\Windows\\Logs\\trace.etl", 30, hours(100));
  std::filesystem::permissions(m.host("C:\\Windows\\Logs\\trace.etl"), std::filesystem::perms(0444));
  // 17 folders below the root: the 16th is listed, the 17th is not entered.
  std::string deep = "C:\\Windows\\System32\\LogFiles";
  for (int level = 1; level <= 16; ++level) deep += "\\d" + std::to_string(level);
  m.write(deep + "\\deep.txt", 5, hours(100));
  m.write(deep + "\\d17\\deeper.txt", 5, hours(100));
  // A link to a log file outside the roots.
  m.write("C:\\Elsewhere\\outside.log", 7, hours(100));
  fs::create_symlink(m.host("C:\\Elsewhere\\outside.log"), m.host("C:\\Windows\\Logs") / "link.log");

  const auto collected = collect_system_log_files(m.api(), {});
  ASSERT_TRUE(collected.has_value());
  std::vector<std::string> names;
  for (const auto& candidate : collected->candidates) names.push_back(candidate.path.filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("setupact.LOG", "x.lo_", "deep.txt"));
  EXPECT_EQ(collected->root_count, 3U);
  EXPECT_EQ(collected->skipped_count, 2U) << "the 17th level and the link";

  int asked = 0;
  const auto cancelled = collect_system_log_files(m.api(), [&] { return ++asked > 3; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(std::holds_alternative<SystemLogsCancelled>(cancelled.error()));

  const auto result = execute_windows_disk_cleanup(m.api(), Kind::SystemLogs, {}, nullptr,
                                                   filesystem::permanent_delete::testing::shared_deleter_for_tests());
  EXPECT_EQ(result, (WindowsDiskCleanupExecutionResult{Kind::SystemLogs, Completed, 35, 35, 3, 0}));
  EXPECT_FALSE(fs::exists(m.host("C:\\Windows\\Panther\\setupact.LOG")));
  EXPECT_TRUE(fs::exists(m.host("C:\\Windows\\Panther\\young.log")));
  EXPECT_TRUE(fs::exists(m.host("C:\\Windows\\Logs\\trace.etl")));
  EXPECT_TRUE(fs::exists(m.host("C:\\Elsewhere\\outside.log")));
  EXPECT_TRUE(fs::is_symlink(m.host("C:\\Windows\\Logs") / "link.log"));
}

TEST(WindowsSystemLogs, ARootThatIsNoFolderIsSkipped) {
  DiskCleanupMachine m;
  m.write("C:\\Windows\\Logs", 3);
  m.write("C:\\Target\\a.log", 3, std::chrono::hours(100));
  fs::create_directories(m.host("C:\\Windows"));
  fs::create_directory_symlink(m.host("C:\\Target"), m.host("C:\\Windows") / "Panther");
  const auto collected = collect_system_log_files(m.api(), {});
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(collected->root_count, 0U);
  EXPECT_EQ(collected->skipped_count, 2U);
  EXPECT_TRUE(collected->candidates.empty());
}

}  // namespace
}  // namespace quillmere::core::cleanup::windows_system
