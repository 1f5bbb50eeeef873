// A process killed in the middle of a change, in every area that notes its runs: the next start
// records the run once, as interrupted, with each item as the area judges it (done, cut short or
// not reached), and the disk or the machine shows the same; a run that keeps no record has its note
// told in the log and removed.
//
// Each area is built as the program builds it, over `AreaServicesForTests` (and the stand-in
// Windows machine where the area reaches Windows; the uninstallers and the privacy sources' platform
// stand in for the machine's own), and runs three items; the kill comes as the first item is about
// to change, or once the first has changed. An area contributes only how it makes its three items,
// how it runs them, how its judge reads them at the next start and where the page finds each item's
// state in the record; the recovery and the checks are the table's.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/applications/leftovers/leftover_service.h"
#include "core/applications/uninstall/observation_document.h"
#include "core/applications/uninstall/uninstall_execution.h"
#include "core/applications/uninstall/uninstall_preparation.h"
#include "core/cleanup/cleanup_execution.h"
#include "core/cleanup/cleanup_test_support.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/history/category_record_builders.h"
#include "core/history/history_document.h"
#include "core/maintenance/maintenance_jobs.h"
#include "core/maintenance/task_catalog.h"
#include "core/operations/area_services_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "core/operations/operation_notes.h"
#include "core/operations/operation_notes_test_support.h"
#include "core/privacy/privacy_platform_test_support.h"
#include "core/privacy/privacy_service.h"
#include "core/startup/startup_service.h"
#include "core/storage/deletion/selected_files_delete.h"
#include "core/storage/duplicates/duplicate_scan.h"
#include "core/storage/duplicates/duplicate_session.h"
#include "core/storage/index/analysis_cache.h"
#include "core/storage/large_files/large_file_scan.h"
#include "core/storage/large_files/large_file_session.h"
#include "core/system_settings/service.h"
#include "platform/applications/application_id.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/startup/startup_change_dispatch.h"
#include "test_support/allocated_file.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::operations {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::windows::api::standin::StandinTestMachine;

// Where the kill comes: as the first item is about to change, once one item has changed, or (for
// an item that removes several entries) inside the first item, once it removed one entry.
enum class Cut : std::uint8_t { at_the_first_item, after_one_item, inside_the_first_item };

// One area's part: three items, a run killed where the table says, the area's judge, and how the
// page reads each item's state and whether each item is still as it was before the run.
class KilledArea {
 public:
  explicit KilledArea(const fs::path& folder) : services(folder / "program") {}
  virtual ~KilledArea() = default;
  KilledArea(const KilledArea&) = delete;
  KilledArea& operator=(const KilledArea&) = delete;

  // Makes the three items and anything the run is checked against (a scan, a plan).
  virtual void make_items() = 0;
  // Runs the three items; the run ends by the simulated kill.
  virtual void run(Cut cut) = 0;
  // The area's judge of the items a run was stopped in, as the start hands it in.
  virtual void add_judge(NoteRecovery&) {}
  // Each item's state in the record as the page receives it, in the order the run took the items.
  [[nodiscard]] virtual std::vector<std::string> states(const json& record) const = 0;
  // The id the record is kept under, when the area names it (empty: any).
  [[nodiscard]] virtual std::string operation_id() const { return {}; }
  // Whether each item (in the same order) is still as it was before the run, as the disk or the
  // machine shows it.
  [[nodiscard]] virtual std::vector<bool> kept(const json& record) = 0;

  testing::AreaServicesForTests services;
  // The program's one deletion journal (the area's deleter notes in it), settled at the next start
  // before the notes are read.
  std::shared_ptr<filesystem::permanent_delete::FileDeletionJournal> journal = services.deletion_journal();

 protected:
  // The note book kills the run as item `item` is about to be applied.
  void kill_before(std::size_t item) {
    services.coordinator().keep_notes_in(std::make_shared<testing::CrashingNoteBook>(services.notes_folder(), item));
  }
  void kill_where(Cut cut) { kill_before(cut == Cut::at_the_first_item ? 0 : 1); }
};

// Each item's state at `items` (a JSON pointer into the record), read at `state` within the item
// and followed by the reason at `reason` when the item gives one ("failed/executionFailed").
std::vector<std::string> states_at(const json& record, std::string_view items, std::string_view state = "/status",
                                   std::string_view reason = {}) {
  std::vector<std::string> found;
  for (const auto& item : record.at(json::json_pointer(std::string(items)))) {
    auto text = item.at(json::json_pointer(std::string(state))).get<std::string>();
    if (!reason.empty()) {
      const auto& why = item.at(json::json_pointer(std::string(reason)));
      if (!why.is_null()) text += "/" + why.get<std::string>();
    }
    found.push_back(std::move(text));
  }
  return found;
}

// A batch of files' states in the order the files were chosen (the record lists them its own way).
std::vector<std::string> file_states(const json& record, const std::vector<std::string>& chosen) {
  std::vector<std::string> found;
  for (const auto& path : chosen) {
    for (const auto& item : record.at("details").at("payload").at("items")) {
      if (item.at("path") == path) found.push_back(item.at("status").get<std::string>());
    }
  }
  return found;
}

// --- Deleting selected large files: each file re-checked and deleted, the batch noted file by file.
class LargeFiles final : public KilledArea {
 public:
  using KilledArea::KilledArea;
  void make_items() override {
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      const auto path = tree_.path() / name;
      ASSERT_TRUE(test_support::write_allocated_file(path, kFloor, kFloor)) << path;
      files_.push_back(path.string());
    }
    storage::large_files::LargeFileScanContext scan;
    scan.protection = shared::protected_paths::HostProtectionContext{};
    auto output = storage::large_files::run_large_file_scan(
        {tree_.path().string()}, 0, storage::large_files::LargeFileScanMode::quick, {}, services.coordinator(),
        services.area().time(), scan);
    ASSERT_TRUE(output) << output.error().diagnostic;
    scan_id_ =
        storage::large_files::create_large_file_result_session(
            sessions_, storage::large_files::build_large_file_result(
                           output->display_roots, output->scanned_at_ms, output->mode, output->requested_minimum_bytes,
                           output->skipped_count, std::move(output->candidates)))
            .scan_id;
  }
  void run(Cut cut) override {
    kill_where(cut);
    filesystem::permanent_delete::SelectedFilesDeleteContext context;
    context.cache = &cache_;
    (void)storage::large_files::delete_large_files(
        sessions_, scan_id_, std::vector<shared::paths::EntrySelection>(files_.begin(), files_.end()), context,
        services.area());
  }
  std::vector<std::string> states(const json& record) const override { return file_states(record, files_); }
  std::vector<bool> kept(const json&) override {
    std::vector<bool> found;
    for (const auto& file : files_) found.push_back(fs::exists(file));
    return found;
  }

 private:
  static constexpr std::uint64_t kFloor = storage::large_files::kLargeFileCandidateFloorBytes;
  test_support::TempFolder tree_{"quillmere-killed-large"};
  storage::large_files::LargeFileSessions sessions_;
  storage::index::AnalysisIndexCache cache_;
  std::vector<std::string> files_;
  std::uint64_t scan_id_ = 0;
};

// --- Deleting duplicate copies: one copy of each of three groups, the other kept.
class Duplicates final : public KilledArea {
 public:
  using KilledArea::KilledArea;
  void make_items() override {
    for (int i = 0; i < 3; ++i) {
      const std::string content(4000 + i, static_cast<char>('a' + i));
      tree_.write("g" + std::to_string(i) + "/keep", content);
      tree_.write("g" + std::to_string(i) + "/drop", content);
    }
    storage::duplicates::DuplicateScanContext scan;
    scan.cache = &hashes_;
    scan.list_volumes = [] { return std::vector<platform::host::VolumeDetails>{}; };
    // The plan must not follow the machine's disks: no device answers the probe.
    scan.probe_device = [](const fs::path&) { return std::optional<platform::host::DeviceAccessVerdict>{}; };
    auto outcome = storage::duplicates::scan_duplicate_files(
        {{{tree_.path().string(), storage::duplicates::DuplicateScanLocationMode::cleanable}}, {}, 0},
        services.coordinator(), services.area().time(), scan);
    ASSERT_TRUE(outcome) << outcome.error().diagnostic;
    const auto answer = storage::duplicates::create_duplicate_result_session(sessions_, std::move(outcome->result));
    scan_id_ = answer.scan_id;
    for (const auto& group : answer.groups) {
      for (const auto& entry : group.entries) {
        if (!entry.native_path.ends_with("/drop")) continue;
        selection_.push_back(
            {entry.native_path, entry.bytes,
             entry.modified_at_ms ? std::optional(static_cast<std::int64_t>(*entry.modified_at_ms)) : std::nullopt});
      }
    }
    ASSERT_EQ(selection_.size(), 3U);
  }
  void run(Cut cut) override {
    kill_where(cut);
    storage::duplicates::DuplicateDeleteContext context;
    context.cache = &cache_;
    context.hash_cache = &hashes_;
    (void)storage::duplicates::delete_duplicate_files(sessions_, scan_id_, selection_, context, services.area());
  }
  std::vector<std::string> states(const json& record) const override {
    std::vector<std::string> chosen;
    for (const auto& copy : selection_) chosen.push_back(copy.path);
    return file_states(record, chosen);
  }
  std::vector<bool> kept(const json&) override {
    std::vector<bool> found;
    for (const auto& copy : selection_) found.push_back(fs::exists(copy.path));
    return found;
  }

 private:
  test_support::TempFolder tree_{"quillmere-killed-duplicates"};
  storage::duplicates::DuplicateHashCache hashes_;
  storage::index::AnalysisIndexCache cache_;
  storage::duplicates::DuplicateSessions sessions_;
  std::vector<filesystem::permanent_delete::PermanentDeleteCandidate> selection_;
  std::uint64_t scan_id_ = 0;
};

// --- The cleanup: three rules, each taking the two logs of its own folder.
class Cleanup final : public KilledArea {
 public:
  explicit Cleanup(const fs::path& folder) : KilledArea(folder), fixture_(folder / "cleanup") {}
  void make_items() override {
    for (const char* name : {"one", "two", "three"}) {
      const auto root = tree_.path() / name;
      cleanup::testing::write_file(root / "a.log", 10);
      cleanup::testing::write_file(root / "b.log", 10);
      logs_.push_back(root);
      cleanup::rules::CustomCleanupRule rule;
      rule.schema_version = 1;
      rule.id = name;
      rule.name = "Logs";
      rule.roots = {root.native()};
      rule.name_patterns = {"*.log"};
      rule.recursive = true;
      rules_.push_back(std::move(rule));
      ids_.push_back(std::string("custom.") + name);
    }
  }
  void run(Cut cut) override {
    cleanup::CleanupExecutionServices execution{.cleanup = fixture_.services};
    if (cut == Cut::inside_the_first_item) {
      // The first rule's second log is about to go: the first went, and its rule noted it.
      kill_before(3);
      execution.before_entry_delete = [deleting = 0](const fs::path&) mutable {
        if (++deleting == 2) throw testing::SimulatedCrash{};
      };
    } else {
      kill_where(cut);
    }
    (void)cleanup::run_cleanup_execution(
        {ids_, false, {}, {}}, "deep-killed", false, rules_, false, {}, [](const auto&) {}, execution,
        services.area());
  }
  std::vector<std::string> states(const json& record) const override {
    return states_at(record, "/details/payload/cleanup/actions", "/status", "/reasonCode");
  }
  void add_judge(NoteRecovery& recovery) override {
    recovery.judges[history::OperationCategory::deepCleanup] = [](history::OperationRecord record,
                                                                  const StoppedItems& stopped) {
      return cleanup::judge_stopped_cleanup(std::move(record), stopped);
    };
  }
  // The deep cleanup's, which the run's record is merged into.
  std::string operation_id() const override { return "deep-killed"; }
  // Both logs of the rule's folder still there.
  std::vector<bool> kept(const json&) override {
    std::vector<bool> found;
    for (const auto& root : logs_) found.push_back(fs::exists(root / "a.log") && fs::exists(root / "b.log"));
    return found;
  }

 private:
  test_support::TempFolder tree_{"quillmere-killed-cleanup"};
  cleanup::testing::FixtureServices fixture_;
  std::vector<cleanup::rules::CustomCleanupRule> rules_;
  std::vector<std::string> ids_;
  // Each rule's folder.
  std::vector<fs::path> logs_;
};

// --- The leftovers of three uninstalled applications, on the stand-in machine's drive.
class Leftovers final : public KilledArea {
 public:
  explicit Leftovers(const fs::path& folder) : KilledArea(folder) {
    sources_.inventory = [] {
      applications::catalog::ApplicationInventory inventory;
      inventory.applications_complete = true;
      inventory.system_complete = true;
      return applications::catalog::CapturedApplicationInventory{
          std::make_shared<const applications::catalog::ApplicationInventory>(inventory), "r1"};
    };
    sources_.revision = [] { return std::optional<std::string>("r1"); };
    sources_.processes = []() -> std::expected<std::vector<applications::catalog::RunningProcess>, std::string> {
      return std::vector<applications::catalog::RunningProcess>{};
    };
    sources_.observations = [this] { return std::optional<fs::path>(document_); };
    sources_.roots = [] { return std::optional<std::vector<std::string>>({kProgramFiles}); };
    sources_.guarded = [] { return std::vector<std::string>{}; };
    sources_.to_host = [this](std::string_view path) { return machine_->api().paths->to_host(path); };
    sources_.windows = machine_->api();
    service_.emplace(sources_, services.area());
  }
  void make_items() override {
    std::vector<applications::uninstall::ApplicationObservation> observed;
    for (const char* name : {"Orbit Paint", "Nova Draw", "Vega Notes"}) {
      const std::string folder = std::string(kProgramFiles) + "\\" + name;
      const auto file = *machine_->api().paths->to_host(folder + "\\data.txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << name;
      applications::uninstall::ApplicationObservation entry;
      entry.application_id = platform::applications::derive_application_id(std::string("key:") + name);
      entry.primary_identifier = std::string("com.") + name;
      entry.name = name;
      entry.application_path = folder;
      observed.push_back(std::move(entry));
    }
    ASSERT_TRUE(applications::uninstall::persist_application_observations(document_, observed, {}));
    auto scan = service_->scan();
    ASSERT_TRUE(scan) << scan.error().diagnostic;
    ASSERT_EQ(scan->candidates.size(), 3U);
    for (const auto& c : scan->candidates) {
      reviewed_.push_back({c.candidate_id, c.bytes, c.file_count, c.snapshot_fingerprint});
    }
  }
  void run(Cut cut) override {
    kill_where(cut);
    (void)service_->execute(reviewed_, false, "deep-killed");
  }
  std::vector<std::string> states(const json& record) const override {
    return states_at(record, "/details/payload/applicationLeftovers/actions", "/status", "/reason");
  }
  std::string operation_id() const override { return "deep-killed"; }
  std::vector<bool> kept(const json& record) override {
    std::vector<bool> found;
    for (const auto& action : record.at("details").at("payload").at("applicationLeftovers").at("actions")) {
      found.push_back(fs::exists(*machine_->api().paths->to_host(
          std::string(kProgramFiles) + "\\" + action.at("applicationName").get<std::string>() + "\\data.txt")));
    }
    return found;
  }

 private:
  static constexpr const char* kProgramFiles = "C:\\Program Files";
  StandinTestMachine machine_;
  fs::path document_ = machine_.temp_folder() / "data" / "uninstall-observations.json";
  applications::leftovers::LeftoverScanSources sources_{platform::host::testing::ClockForTests(platform::host::WallTime{std::chrono::milliseconds{1'700'000'000'000}}).clock()};
  std::optional<applications::leftovers::ApplicationLeftoverService> service_;
  std::vector<applications::leftovers::ApplicationLeftoverPlanItem> reviewed_;
};

// --- Clearing three browsers' caches.
class Privacy final : public KilledArea {
 public:
  using KilledArea::KilledArea;
  void make_items() override {
    for (const char* name : {"one", "two", "three"}) {
      const auto cache = home_.path() / name / "Cache";
      home_.write(std::string(name) + "/Cache/data_0", "cache bytes");
      privacy::BrowserPrivacyProfile profile;
      profile.id = std::string(name) + ":Default";
      profile.name = "Default";
      profile.directory = home_.path() / name;
      profile.cache_paths = {cache};
      platform_.inventory.browsers.push_back(
          {name, name, {name}, {profile}, std::nullopt, privacy::BrowserFamily::Chromium, {}});
    }
    privacy::PrivacyServiceDependencies deps{.windows = platform::windows::api::WindowsApi(services.area().time())};
    deps.platform = &platform_;
    deps.running_processes = [](const privacy::CancellationProbe&)
        -> std::expected<platform::system_resources::ProcessControlSnapshot, std::string> { return {}; };
    deps.process_arguments = [](const platform::system_resources::ProcessIdentity&) {
      return std::optional<std::vector<std::string>>();
    };
    service_.emplace(std::move(deps), services.area());
    auto scan = service_->scan(privacy::PrivacyTimeRange::allTime);
    ASSERT_TRUE(scan) << scan.error().diagnostic;
    std::vector<std::string> tokens;
    for (const auto& item : scan->items) {
      if (item.kind == privacy::PrivacyDataKind::browserCache) tokens.push_back(item.token);
    }
    ASSERT_EQ(tokens.size(), 3U);
    auto plan = service_->prepare(scan->scan_id, tokens);
    ASSERT_TRUE(plan) << plan.error().diagnostic;
    plan_id_ = plan->plan_id;
  }
  void run(Cut cut) override {
    kill_where(cut);
    (void)service_->execute(plan_id_, {});
  }
  void add_judge(NoteRecovery& recovery) override {
    recovery.judges[history::OperationCategory::privacyCleanup] = [this](history::OperationRecord record,
                                                                         const StoppedItems& stopped) {
      return privacy::judge_stopped_privacy_cleanup(std::move(record), stopped.checks, platform_);
    };
  }
  std::vector<std::string> states(const json& record) const override {
    return states_at(record, "/details/payload/items");
  }
  std::string operation_id() const override { return "privacy-" + plan_id_; }
  std::vector<bool> kept(const json& record) override {
    std::vector<bool> found;
    for (const auto& item : record.at("details").at("payload").at("items")) {
      found.push_back(fs::exists(home_.path() / item.at("sourceId").get<std::string>() / "Cache" / "data_0"));
    }
    return found;
  }

 private:
  test_support::TempFolder home_{"quillmere-killed-privacy"};
  privacy::testing::FixturePlatform platform_;
  std::optional<privacy::PrivacyService> service_;
  std::string plan_id_;
};

// --- Disabling three run entries of the stand-in machine's registry, in one platform call.
class Startup final : public KilledArea {
  StandinTestMachine machine_;
  startup::StartupServiceContext context_{.windows = machine_->api()};
  std::string plan_id_;
  auto run_key() {
    namespace api = platform::windows::api;
    return machine_->system_registry().create_key(api::RegistryRoot::CurrentUser,
                                                  "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                                  {api::registry_access::kAllAccess});
  }

 public:
  explicit Startup(const fs::path& folder) : KilledArea(folder) {}
  void make_items() override {
    namespace api = platform::windows::api;
    auto run = run_key();
    ASSERT_TRUE(run);
    for (const char* name : {"Agent 1", "Agent 2", "Agent 3"}) {
      ASSERT_EQ((*run)->set_value(name, api::RegistryValueType::String,
                                  api::registry_string_data(std::string("C:\\Tools\\") + name + ".exe")),
                0);
    }
    const auto catalog = startup::scan_startup_catalog_items(context_, services.area());
    ASSERT_TRUE(catalog) << catalog.error().diagnostic;
    startup::StartupChangeSelection selection{catalog->scan_id, {}, startup::StartupDesiredState::disabled};
    for (const auto& artifact : catalog->artifacts) selection.item_ids.push_back(artifact.item_id);
    ASSERT_EQ(selection.item_ids.size(), 3U);
    auto plan = startup::prepare_startup_change_plan(selection, context_, services.area());
    ASSERT_TRUE(plan) << plan.error().diagnostic;
    plan_id_ = plan->plan_id;
  }
  void run(Cut cut) override {
    auto context = context_;
    if (cut == Cut::at_the_first_item) kill_before(0);
    // The batch is one platform call: killed in it once the first entry is disabled and the second
    // half gone (removed, where a disable was asked).
    if (cut == Cut::after_one_item) {
      context.apply_changes = [this](std::span<const platform::windows::startup::PlatformStartupChangeRequest> requests,
                                     const std::string&)
          -> std::expected<platform::windows::startup::StartupChangeResults, platform::error::PlatformError> {
        (void)platform::windows::startup::apply_startup_change_to_source(machine_->api(), requests.front());
        auto run = run_key();
        if (run) (void)(*run)->delete_value(requests[1].item.display_name);
        throw testing::SimulatedCrash{};
      };
    }
    (void)startup::execute_startup_change_plan(plan_id_, "", context, services.area());
  }
  void add_judge(NoteRecovery& recovery) override {
    recovery.judges[history::OperationCategory::startupManagement] =
        [context = context_](history::OperationRecord record, const StoppedItems& stopped) {
          return startup::judge_stopped_startup_change(std::move(record), stopped.checks, context);
        };
  }
  std::vector<std::string> states(const json& record) const override {
    return states_at(record, "/details/payload/items", "/status", "/failureReason");
  }
  std::string operation_id() const override { return "startup-change-" + plan_id_.substr(13); }
  std::vector<bool> kept(const json& record) override {
    const auto catalog = startup::scan_startup_catalog_items(context_, services.area());
    std::vector<bool> found;
    if (!catalog) return found;
    for (const auto& item : record.at("details").at("payload").at("items")) {
      found.push_back(std::ranges::any_of(catalog->artifacts, [&](const auto& artifact) {
        return artifact.display_name == item.at("displayName").get<std::string>() &&
               artifact.configured_state == startup::StartupConfiguredState::enabled;
      }));
    }
    return found;
  }
};

// --- Three of the user's own Explorer settings on the stand-in machine, changed in one platform call.
class Settings final : public KilledArea {
 public:
  explicit Settings(const fs::path& folder)
      : KilledArea(folder), platform_(system_settings::default_settings_platform(machine_->api(), {})) {
    services.set_now_ms(1'700'000'000'000);
    auto crashing = platform_;
    crashing.apply =
        [this, base = platform_.apply](std::span<const system_settings::PlatformSystemSettingChangeRequest> requests) {
          // The batch is one platform call: killed in it once the first setting is written and the
          // second half (in neither value).
          if (!kill_in_call_) return base(requests);
          (void)base(requests.first(1));
          set(kSettings[1].value, 7);
          throw testing::SimulatedCrash{};
        };
    state_ = system_settings::make_system_settings_state(crashing, services.area());
  }
  void make_items() override {
    for (const auto& setting : kSettings) set(setting.value, setting.before);
    auto catalog = system_settings::scan_system_settings_catalog(*state_);
    ASSERT_TRUE(catalog) << catalog.error().diagnostic;
    system_settings::SystemSettingsChangeSelection selection{catalog->scan_id, {}};
    for (const auto& setting : kSettings) {
      selection.items.push_back({std::string(setting.id), system_settings::SystemSettingTargetState::optimized});
    }
    auto plan = system_settings::prepare_system_settings_change_plan(*state_, selection);
    ASSERT_TRUE(plan) << plan.error().diagnostic;
    ASSERT_EQ(plan->items.size(), 3U);
    plan_id_ = plan->plan_id;
  }
  void run(Cut cut) override {
    if (cut == Cut::at_the_first_item) kill_before(0);
    kill_in_call_ = cut == Cut::after_one_item;
    (void)system_settings::execute_system_settings_change_plan(*state_, plan_id_);
  }
  void add_judge(NoteRecovery& recovery) override {
    recovery.judges[history::OperationCategory::systemOptimization] =
        [platform = platform_](history::OperationRecord record, const StoppedItems& stopped) {
          return system_settings::judge_stopped_settings_change(std::move(record), stopped.checks, platform);
        };
  }
  std::vector<std::string> states(const json& record) const override {
    return states_at(record, "/details/payload/items", "/status", "/failureReason");
  }
  std::string operation_id() const override {
    return history::system_settings_change_operation_id(plan_id_, services.now_ms());
  }
  std::vector<bool> kept(const json& record) override {
    std::vector<bool> found;
    for (const auto& item : record.at("details").at("payload").at("items")) {
      for (const auto& setting : kSettings) {
        if (item.at("settingId") == setting.id) found.push_back(value(setting.value) == setting.before);
      }
    }
    return found;
  }

 private:
  struct Setting {
    std::string_view id;
    std::string_view value;  // under Explorer's Advanced key
    std::uint32_t before;
  };
  static constexpr std::array<Setting, 3> kSettings{{{"windows.explorer.show-file-extensions", "HideFileExt", 1},
                                                     {"windows.explorer.show-hidden-files", "Hidden", 2},
                                                     {"windows.explorer.launch-this-pc", "LaunchTo", 2}}};
  static constexpr std::string_view kAdvanced = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
  void set(std::string_view name, std::uint32_t number) {
    namespace api = platform::windows::api;
    auto key = machine_->system_registry().create_key(api::RegistryRoot::CurrentUser, kAdvanced,
                                                      {api::registry_access::kAllAccess});
    ASSERT_TRUE(key);
    (*key)->set_value(name, api::RegistryValueType::Dword, api::registry_dword_data(number));
  }
  std::optional<std::uint32_t> value(std::string_view name) {
    namespace api = platform::windows::api;
    auto key =
        machine_->system_registry().open_key(api::RegistryRoot::CurrentUser, kAdvanced, {api::registry_access::kRead});
    if (!key) return std::nullopt;
    auto read = (*key)->query_value(name);
    if (!read || read->data.size() < 4) return std::nullopt;
    return read->data[0] | (read->data[1] << 8);
  }

  StandinTestMachine machine_;
  system_settings::SettingsPlatform platform_;
  std::shared_ptr<system_settings::SystemSettingsState> state_;
  bool kill_in_call_ = false;
  std::string plan_id_;
};

// --- Uninstalling three registered applications, each by its uninstaller; one that ran is gone
// from the catalog.
class Uninstall final : public KilledArea {
 public:
  explicit Uninstall(const fs::path& folder) : KilledArea(folder) {
    namespace un = applications::uninstall;
    catalog_.catalog_actionable = true;
    catalog_.catalog_revision = "revision-1";
    for (const char* id : {"app-a", "app-b", "app-c"}) {
      un::ApplicationUninstallCandidate c;
      c.application_id = id;
      c.primary_identifier = std::string("key-") + id;
      c.name = std::string("Name ") + id;
      c.version = "1.0";
      c.capability = un::ApplicationUninstallCapability::ready;
      c.installer_kind = un::ApplicationInstallerKind::windowsRegistered;
      c.known_executable_paths = {std::string("C:\\Program Files\\") + id + "\\app.exe"};
      c.uninstall_method =
          platform::inventory::RegisteredUninstall{c.primary_identifier,
                                                   std::string(64, 'd'),
                                                   100,
                                                   true,
                                                   true,
                                                   platform::inventory::RegisteredCommandKind::executable};
      catalog_.candidates.push_back(std::move(c));
    }
    services_.scan_catalog = [this](std::uint64_t, const std::stop_token&) { return scan(); };
    services_.query_state =
        [](const un::NativeUninstallCommand&) -> std::expected<platform::windows::uninstall::NativeRegistrationState,
                                                               platform::windows::uninstall::NativeUninstallError> {
      return platform::windows::uninstall::NativeRegistrationState::installed;
    };
    services_.execution.target_running = [](const un::UninstallCloseTarget&) -> std::expected<bool, std::string> {
      return false;
    };
    services_.execution.run_native = [this](const un::NativeComponentInspection& inspection, const std::string&,
                                            const std::stop_token&, const un::UninstallerStarted&) -> un::NativeUninstallOutcome {
      std::erase_if(catalog_.candidates, [&](const auto& c) { return c.application_id == inspection.application_id; });
      return un::NativeUninstallAnswer::completed;
    };
  }
  void make_items() override {
    namespace un = applications::uninstall;
    std::vector<un::ApplicationUninstallPlan> plans;
    for (const auto& c : catalog_.candidates) {
      const auto inspection = un::inspect_native_uninstall_component(c, "revision-1", services_.query_state, 1);
      ASSERT_TRUE(inspection);
      auto plan =
          un::build_uninstall_plan_from_inspection(*inspection, std::vector{inspection->components[0].component_id}, 1);
      ASSERT_TRUE(plan);
      plans.push_back(std::move(*plan));
    }
    auto batch = un::new_application_uninstall_batch_plan("revision-1", plans, 1);
    ASSERT_TRUE(batch);
    plan_ = std::move(*batch);
  }
  void run(Cut cut) override {
    kill_where(cut);
    (void)applications::uninstall::run_application_uninstall_batch(plan_, false, services_, services.area());
  }
  void add_judge(NoteRecovery& recovery) override {
    recovery.judges[history::OperationCategory::applicationUninstall] = [this](history::OperationRecord record,
                                                                               const StoppedItems& stopped) {
      return applications::uninstall::judge_stopped_uninstall(
          std::move(record), stopped, [this] { return scan(); },
          applications::uninstall::uninstaller_lookup(services.area().processes()));
    };
  }
  std::vector<std::string> states(const json& record) const override {
    return states_at(record, "/details/payload/applications", "/actions/0/status", "/actions/0/reason");
  }
  std::vector<bool> kept(const json& record) override {
    std::vector<bool> found;
    for (const auto& application : record.at("details").at("payload").at("applications")) {
      const auto id = application.at("applicationId").get<std::string>();
      found.push_back(std::ranges::any_of(catalog_.candidates, [&](const auto& c) { return c.application_id == id; }));
    }
    return found;
  }

 private:
  std::expected<applications::uninstall::ApplicationUninstallCatalog, shared::error::CoreError> scan() const {
    return catalog_;
  }
  applications::uninstall::ApplicationUninstallCatalog catalog_;
  applications::uninstall::UninstallBatchServices services_;
  applications::uninstall::ApplicationUninstallBatchPlan plan_;
};

// --- Three system maintenance tasks, each its own run as a part of the session's operation. A task
// keeps no history record: the page's job record is its only account.
class Maintenance final : public KilledArea {
 public:
  using KilledArea::KilledArea;
  void make_items() override {
    const auto scanned = maintenance::scan_system_maintenance_catalog(
        services.coordinator(), catalog_,
        [](std::span<const std::string> ids,
           const std::function<bool()>&) -> std::expected<std::vector<maintenance::SystemMaintenanceTaskInspection>,
                                                          platform::error::PlatformError> {
          std::vector<maintenance::SystemMaintenanceTaskInspection> out;
          for (const auto& id : ids) out.push_back({id, false, maintenance::SystemMaintenanceStatus::available, {}});
          return out;
        },
        services.area().time());
    ASSERT_TRUE(scanned) << scanned.error().diagnostic;
    scan_id_ = scanned->scan_id;
  }
  // The tasks one after another; the kill comes on the task's worker, as the task is about to begin.
  void run(Cut cut) override {
    for (std::size_t i = 0; i < kTasks.size(); ++i) {
      if (i == (cut == Cut::at_the_first_item ? 0U : 1U)) kill_before(0);
      const auto job = executions_.enqueue({scan_id_, std::string(kTasks[i]), "Allow the task"}, [](const auto&) {});
      ASSERT_TRUE(job) << job.error().diagnostic;
      executions_.wait_for_workers();
      if (i == (cut == Cut::at_the_first_item ? 0U : 1U)) throw testing::SimulatedCrash{};
    }
  }
  std::vector<std::string> states(const json&) const override { return {}; }
  std::vector<bool> kept(const json&) override {
    std::vector<bool> found;
    for (const auto& task : kTasks) found.push_back(std::ranges::find(ran_, task) == ran_.end());
    return found;
  }

 private:
  static constexpr std::array<std::string_view, 3> kTasks{
      "windows.maintenance.dns-cache", "windows.maintenance.explorer-cache", "windows.maintenance.time-sync"};
  maintenance::SystemMaintenanceCatalogSession catalog_;
  std::vector<std::string> ran_;
  maintenance::SystemMaintenanceExecutions executions_{
      services.area(), catalog_,
      [this](std::string_view task, const std::function<bool()>&, std::string_view,
             const std::function<void(const maintenance::SystemMaintenanceProgress&)>&)
          -> std::expected<maintenance::SystemMaintenanceTaskOutcome, platform::error::PlatformError> {
        ran_.emplace_back(task);
        return maintenance::SystemMaintenanceTaskOutcome{std::string(task)};
      }};
  std::string scan_id_;
};

struct Row {
  const char* area;
  Cut cut;
  std::function<std::unique_ptr<KilledArea>(const fs::path&)> make;
  std::string category;
  // Each item's state in the record, and whether it is still as it was, in the record's order.
  std::vector<std::string> states;
  std::vector<bool> kept;
  // The items the record counts as changed and as failed.
  int affected;
  int failed;
  // The records the next start saves: none for an area whose runs keep none.
  std::size_t records = 1;
};

template <class Area>
std::unique_ptr<KilledArea> make(const fs::path& folder) {
  return std::make_unique<Area>(folder);
}

class KilledRun : public ::testing::TestWithParam<Row> {};

TEST_P(KilledRun, IsRecordedOnceAtTheNextStartAsTheAreaJudgesEachItem) {
  const Row& row = GetParam();
  test_support::TempFolder folder{"quillmere-killed-run"};
  const auto area = row.make(folder.path());
  area->make_items();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THROW(area->run(row.cut), testing::SimulatedCrash);
  ASSERT_TRUE(area->services.history().list_records()->empty()) << "a killed run saves nothing itself";
  ASSERT_FALSE(fs::is_empty(area->services.notes_folder())) << "the killed run leaves its note";

  // The next start: the stranded deletions settled first, then the notes, with the area's judge.
  const auto settled = filesystem::permanent_delete::recover_deletion_journal(
      area->journal->file(), area->services.area().time(), filesystem::permanent_delete::host_deletion_file_system());
  NoteRecovery recovery;
  recovery.save = [&](history::OperationRecord record) {
    return save_recovered_record(area->services.history(), std::move(record));
  };
  area->add_judge(recovery);
  test_support::LogCapture log;
  EXPECT_EQ(recover_operation_notes(area->services.notes_folder(), settled.deleted_targets, recovery,
                                    area->services.area().time()),
            row.records);
  EXPECT_TRUE(fs::is_empty(area->services.notes_folder()));
  EXPECT_EQ(recover_operation_notes(area->services.notes_folder(), {}, recovery, area->services.area().time()), 0U) << "recorded once";
  if (row.records == 0) {
    // The note of a run that keeps no record is told in the log and removed.
    EXPECT_EQ(log.events("operation_note_without_record").size(), 1U);
    EXPECT_TRUE(area->services.history().list_records()->empty());
    EXPECT_EQ(area->kept({}), row.kept);
    return;
  }

  const auto records = area->services.history().list_records();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1U);
  const auto text = history::encode_operation_history_list(*records);
  ASSERT_TRUE(text);
  const json record = json::parse(*text).at(0);
  SCOPED_TRACE(record.dump());
  EXPECT_EQ(record.at("category"), row.category);
  EXPECT_EQ(record.at("outcome"), "interrupted");
  EXPECT_EQ(record.at("selectedItemCount"), 3);
  if (const auto id = area->operation_id(); !id.empty()) {
    EXPECT_EQ(record.at("operationId"), id);
  }
  EXPECT_EQ(area->states(record), row.states);
  EXPECT_EQ(record.at("affectedItemCount"), row.affected);
  EXPECT_EQ(record.at("failedItemCount"), row.failed);
  EXPECT_EQ(area->kept(record), row.kept);
}

constexpr auto kFirst = Cut::at_the_first_item;
constexpr auto kAfterOne = Cut::after_one_item;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EveryArea, KilledRun,
    ::testing::Values(
        // The file the kill came in is still whole at its path, and those after it were never
        // begun: not reached, and none failed.
        Row{"LargeFiles", kFirst, make<LargeFiles>, "largeFileCleanup",
            {"notReached", "notReached", "notReached"}, {true, true, true}, 0, 0},
        Row{"LargeFiles", kAfterOne, make<LargeFiles>, "largeFileCleanup",
            {"deleted", "notReached", "notReached"}, {false, true, true}, 1, 0},
        Row{"Duplicates", kFirst, make<Duplicates>, "duplicateFileCleanup",
            {"notReached", "notReached", "notReached"}, {true, true, true}, 0, 0},
        Row{"Duplicates", kAfterOne, make<Duplicates>, "duplicateFileCleanup",
            {"deleted", "notReached", "notReached"}, {false, true, true}, 1, 0},
        // The rule the kill came in is judged by what it noted removed: nothing, not reached; one
        // log of two, cut short. The rules after it were never begun.
        Row{"Cleanup", kFirst, make<Cleanup>, "deepCleanup",
            {"notReached", "notReached", "notReached"}, {true, true, true}, 0, 0},
        Row{"Cleanup", kAfterOne, make<Cleanup>, "deepCleanup",
            {"completed", "notReached", "notReached"}, {false, true, true}, 2, 0},
        Row{"Cleanup", Cut::inside_the_first_item, make<Cleanup>, "deepCleanup",
            {"cutShort", "notReached", "notReached"}, {false, true, true}, 1, 0},
        Row{"Leftovers", kFirst, make<Leftovers>, "deepCleanup",
            {"failed/permanentDeleteFailed", "cancelled", "cancelled"}, {true, true, true}, 0, 1},
        Row{"Leftovers", kAfterOne, make<Leftovers>, "deepCleanup",
            {"completed", "failed/permanentDeleteFailed", "cancelled"}, {false, true, true}, 1, 1},
        // The source the kill came in is counted again: all still there, not reached. The sources
        // after it were never begun, and hold all the scan counted.
        Row{"Privacy", kFirst, make<Privacy>, "privacyCleanup",
            {"notReached", "notReached", "notReached"}, {true, true, true}, 0, 0},
        Row{"Privacy", kAfterOne, make<Privacy>, "privacyCleanup",
            {"cleared", "notReached", "notReached"}, {false, true, true}, 1, 0},
        // Read again at the start: an entry still as it was was not reached, one disabled was changed,
        // one in neither state (a disabled entry gone) was cut short; none failed with a reason.
        Row{"Startup", kFirst, make<Startup>, "startupManagement",
            {"notReached", "notReached", "notReached"}, {true, true, true}, 0, 0},
        Row{"Startup", kAfterOne, make<Startup>, "startupManagement",
            {"changed", "cutShort", "notReached"}, {false, false, true}, 1, 1},
        Row{"Settings", kFirst, make<Settings>, "systemOptimization",
            {"notReached", "notReached", "notReached"}, {true, true, true}, 0, 0},
        Row{"Settings", kAfterOne, make<Settings>, "systemOptimization",
            {"changed", "cutShort", "notReached"}, {false, false, true}, 1, 1},
        // Still registered at the start, the application the kill came in failed.
        Row{"Uninstall", kFirst, make<Uninstall>, "applicationUninstall",
            {"failed/executionAborted", "notReached", "notReached"}, {true, true, true}, 0, 1},
        Row{"Uninstall", kAfterOne, make<Uninstall>, "applicationUninstall",
            {"completed", "failed/executionAborted", "notReached"}, {false, true, true}, 1, 1},
        // No record: the task the kill came in never reached the platform.
        Row{"Maintenance", kFirst, make<Maintenance>, "", {}, {true, true, true}, 0, 0, 0},
        Row{"Maintenance", kAfterOne, make<Maintenance>, "", {}, {false, true, true}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<Row>& info) {
      const char* where = info.param.cut == kFirst           ? "_AtTheFirstItem"
                          : info.param.cut == kAfterOne ? "_AfterOneItem"
                                                        : "_InsideTheFirstItem";
      return std::string(info.param.area) + where;
    });
// clang-format on

}  // namespace
}  // namespace quillmere::core::operations
