#include "core/applications/leftovers/leftover_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/applications/uninstall/observation_document.h"
#include "core/history/history_store.h"
#include "core/operations/area_services_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "platform/applications/application_id.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/bind_mount.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::applications::leftovers {
namespace {

namespace fs = std::filesystem;
using platform::windows::api::standin::StandinTestMachine;

constexpr const char* kProgramFiles = "C:\\Program Files";
constexpr const char* kProfile = "C:\\Users\\standin";
constexpr const char* kRoaming = "C:\\Users\\standin\\AppData\\Roaming";
constexpr const char* kLocal = "C:\\Users\\standin\\AppData\\Local";
constexpr const char* kDocuments = "C:\\Users\\standin\\Documents";

class LeftoverServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* root : {kProgramFiles, kRoaming, kLocal, kDocuments}) fs::create_directories(host(root));
    sources_.inventory = [this] {
      catalog::ApplicationInventory inventory;
      inventory.applications = installed_;
      inventory.applications_complete = true;
      inventory.system_complete = true;
      return catalog::CapturedApplicationInventory{std::make_shared<const catalog::ApplicationInventory>(inventory),
                                                   "r1"};
    };
    sources_.revision = [this] { return revision_(); };
    sources_.processes = [this]() -> std::expected<std::vector<catalog::RunningProcess>, std::string> {
      return processes_;
    };
    sources_.observations = [this] { return std::optional<fs::path>(document_); };
    sources_.roots = [] {
      return std::optional<std::vector<std::string>>({kProgramFiles, kProfile, kRoaming, kLocal});
    };
    sources_.guarded = [] { return std::vector<std::string>{kDocuments}; };
    sources_.to_host = [this](std::string_view path) { return machine_->api().paths->to_host(path); };
    sources_.windows = machine_->api();
  }

  fs::path host(std::string_view windows_path) { return *machine_->api().paths->to_host(windows_path); }
  void file(std::string_view windows_path, std::string_view content) {
    const auto path = host(windows_path);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // The observation pass remembered these folders while the application was installed.
  void remember(std::string name, std::optional<std::string> application_path, std::vector<std::string> related) {
    uninstall::ApplicationObservation entry;
    entry.application_id = platform::applications::derive_application_id("key:" + name);
    entry.primary_identifier = "com." + name;
    entry.name = std::move(name);
    entry.application_path = std::move(application_path);
    entry.possible_related_paths = std::move(related);
    observations_.push_back(std::move(entry));
    ASSERT_TRUE(uninstall::persist_application_observations(document_, observations_, {}));
  }

  void install(std::string name, std::optional<std::string> path = std::nullopt,
               std::optional<std::string> publisher = std::nullopt) {
    platform::inventory::InstalledApplicationRecord record;
    record.identity_key = "key:" + name;
    record.name = std::move(name);
    record.application_path = std::move(path);
    record.publisher = std::move(publisher);
    installed_.push_back(std::move(record));
  }

  ApplicationLeftoverService service() { return ApplicationLeftoverService(sources_, area_.area()); }

  // The records the history keeps, newest first.
  std::vector<history::OperationRecord> saved() { return area_.history().list_records().value(); }

  static ApplicationLeftoverPlanItem reviewed(const ApplicationLeftoverCandidate& c) {
    return {c.candidate_id, c.bytes, c.file_count, c.snapshot_fingerprint};
  }
  static const ApplicationLeftoverCandidate& by_path(const ApplicationLeftoverScanResult& scan, std::string_view path) {
    for (const auto& c : scan.candidates) {
      if (c.path == path) return c;
    }
    throw std::runtime_error("no candidate " + std::string(path));
  }

  StandinTestMachine machine_;
  fs::path document_ = machine_.temp_folder() / "data" / "uninstall-observations.json";
  std::vector<uninstall::ApplicationObservation> observations_;
  std::vector<platform::inventory::InstalledApplicationRecord> installed_;
  std::vector<catalog::RunningProcess> processes_;
  std::function<std::optional<std::string>()> revision_ = [] { return std::optional<std::string>("r1"); };
  // Its scans are stamped at a fixed time.
  LeftoverScanSources sources_{platform::host::testing::ClockForTests(platform::host::WallTime{std::chrono::milliseconds{1'700'000'000'000}}).clock()};
  operations::testing::AreaServicesForTests area_{machine_.temp_folder() / "program"};
};

// An uninstalled application's folder that holds, or lies in, what a still
// installed application keeps (its install folder, a folder observed for it)
// is never offered.
TEST_F(LeftoverServiceTest, FoldersOfStillInstalledApplicationsAreNeverOffered) {
  file("C:\\Program Files\\Contoso Suite\\Editor\\editor.exe", "5");
  file("C:\\Program Files\\Contoso Suite\\suite.dll", "5");
  file("C:\\Users\\standin\\AppData\\Roaming\\Quartz\\mail.db", "66");
  file("C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint\\settings.ini", "777");
  remember("Contoso Suite", "C:\\Program Files\\Contoso Suite", {});
  remember("Quartz Mail", std::nullopt, {"C:\\Users\\standin\\AppData\\Roaming\\Quartz"});
  remember("Quartz Calendar", std::nullopt, {"C:\\Users\\standin\\AppData\\Roaming\\Quartz"});
  remember("Orbit Paint", std::nullopt, {"C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint"});
  install("Contoso Editor", "C:\\Program Files\\Contoso Suite\\Editor");
  install("Quartz Calendar");

  auto scan = service().scan();
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  ASSERT_EQ(scan->candidates.size(), 1u);
  EXPECT_EQ(scan->candidates[0].path, "C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint");
  EXPECT_TRUE(scan->candidates[0].default_selected);
  EXPECT_EQ(scan->candidates[0].confidence, ApplicationLeftoverConfidence::high);
}

// A leftover folder named as an installed application's publisher or the
// application itself (what tells them apart, the company form, version and
// build dropped, case and punctuation aside), or holding a folder named after
// an installed application, may keep that application's data: it is offered
// unchosen and with low confidence. The installed applications are known only
// by their names and publishers, as the inventory knows them.
TEST_F(LeftoverServiceTest, FoldersSharedWithInstalledApplicationsAreNeverChosenForTheUser) {
  install("Contoso Editor", "C:\\Program Files\\Contoso Editor", "Contoso Ltd.");
  install("Fabrikam Viewer", std::nullopt, "Fabrikam, Inc.");
  install("Northwind Reader", std::nullopt, "Northwind Corporation");
  install("Tailspin Player", std::nullopt, "Tailspin GmbH");
  install("Wingtip Maps", std::nullopt, "WINGTIP LLC");
  install("Litware Studio 2.1 (x64)");
  install("Blue Yonder Airlines");
  install("Git");
  install("Quiet Tool", std::nullopt, "LLC");  // a publisher that is only a company form
  struct Row {
    std::string_view folder;                 // under the roaming folder
    std::string_view inside;                 // a file in it
    std::optional<std::string> shared_with;  // the installed application the page names
  };
  const Row rows[] = {
      {"Contoso", "contoso.json", "Contoso Editor"},
      {"fabrikam", "state.bin", "Fabrikam Viewer"},
      {"Northwind", "reader.ini", "Northwind Reader"},
      {"Tailspin GmbH", "player.ini", "Tailspin Player"},
      {"wingtip", "maps.db", "Wingtip Maps"},
      {"Litware Studio", "studio.ini", "Litware Studio 2.1 (x64)"},
      {"Blue Yonder", "Airlines\\booking.db",
       "Blue Yonder Airlines"},                                       // the folder and its parent name the application
      {"Contoso Cache", "Editor\\index.db", "Contoso Editor"},        // the parent carries the publisher's name
      {"Old Suite", "Fabrikam Viewer\\view.ini", "Fabrikam Viewer"},  // the folder alone names it
      {"Contoso Labs", "labs.ini", std::nullopt},                     // more than the publisher's name
      {"Orbit Paint", "Editor\\brush.ini", std::nullopt},             // "Editor" inside a folder not of its publisher
      {"Quartz", "repo\\Git\\HEAD", std::nullopt},                    // a name too short to tell apart
      {"LLC", "llc.txt", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto folder = std::string(kRoaming) + "\\" + std::string(row.folder);
    file(folder + "\\" + std::string(row.inside), "data");
    remember("Gone " + std::string(row.folder), std::nullopt, {folder});
  }

  auto scan = service().scan();
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  ASSERT_EQ(scan->candidates.size(), std::size(rows));
  for (const auto& row : rows) {
    const auto& c = by_path(*scan, std::string(kRoaming) + "\\" + std::string(row.folder));
    const bool shared = row.shared_with.has_value();
    EXPECT_EQ(c.shared_with, row.shared_with) << row.folder;
    EXPECT_EQ(c.default_selected, !shared) << row.folder;
    EXPECT_EQ(c.confidence, shared ? ApplicationLeftoverConfidence::low : ApplicationLeftoverConfidence::high)
        << row.folder;
    EXPECT_EQ(std::ranges::find(c.evidence, ApplicationLeftoverEvidence::installedOwnerAbsent) != c.evidence.end(),
              !shared)
        << row.folder;
  }
}

// Reviewed while nothing else of its publisher was installed, the folder is
// no longer the one the user chose once such an application is.
TEST_F(LeftoverServiceTest, AFolderThatBecameSharedAfterTheReviewIsNotDeleted) {
  file("C:\\Users\\standin\\AppData\\Roaming\\Contoso\\contoso.json", "{}");
  remember("Contoso", std::nullopt, {"C:\\Users\\standin\\AppData\\Roaming\\Contoso"});
  auto leftovers = service();
  auto scan = leftovers.scan();
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->candidates.size(), 1u);
  ASSERT_TRUE(scan->candidates[0].default_selected);
  install("Contoso Editor", std::nullopt, "Contoso Ltd.");

  auto run = leftovers.execute({reviewed(scan->candidates[0])}, false, "deep-1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->actions[0].reason, ApplicationLeftoverFailureReason::candidateChanged);
  EXPECT_TRUE(fs::exists(host("C:\\Users\\standin\\AppData\\Roaming\\Contoso\\contoso.json")));
}

// A per-user installer puts the program in the user's own program folder, one
// level below the local application data: left behind, it is offered like any
// other install folder, unless an installed application still lives there.
TEST_F(LeftoverServiceTest, TheUsersOwnProgramFolderIsOfferedWhenNoInstalledApplicationOwnsIt) {
  sources_.roots =
      default_leftover_scan_sources(machine_->api(), shared::storage_paths::storage_paths_below(machine_.temp_folder()),
                                    area_.area().time())
          .roots;
  file("C:\\Users\\standin\\AppData\\Local\\Programs\\Orbit\\orbit.exe", "12345");
  file("C:\\Users\\standin\\AppData\\Local\\Programs\\Quartz\\quartz.exe", "67");
  remember("Orbit", "C:\\Users\\standin\\AppData\\Local\\Programs\\Orbit", {});
  remember("Quartz Old", "C:\\Users\\standin\\AppData\\Local\\Programs\\Quartz", {});
  install("Quartz", "C:\\Users\\standin\\AppData\\Local\\Programs\\Quartz");

  auto scan = service().scan();
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  ASSERT_EQ(scan->candidates.size(), 1u);
  const auto& program = scan->candidates.front();
  EXPECT_EQ(program.path, "C:\\Users\\standin\\AppData\\Local\\Programs\\Orbit");
  EXPECT_EQ(program.source, ApplicationLeftoverSource::applicationScripts);
  EXPECT_TRUE(program.default_selected);
  EXPECT_EQ(program.bytes, 5u);
}

TEST_F(LeftoverServiceTest, ScanOffersOnlyPlainUnownedFoldersUnderTheRoots) {
  file("C:\\Program Files\\Orbit Paint\\orbit.exe", "12345");
  file("C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint\\settings.ini", "abc");
  file("C:\\Users\\standin\\AppData\\Local\\Temp\\x.tmp", "t");
  file("C:\\Users\\standin\\Documents\\letter.txt", "d");
  file("C:\\Windows\\System32\\drivers\\x.sys", "s");
  file("C:\\Program Files\\Shared Kit\\kit.dll", "k");
  file("C:\\Users\\standin\\AppData\\Roaming\\Elsewhere\\real.txt", "r");
  fs::create_symlink(host("C:\\Users\\standin\\AppData\\Roaming\\Elsewhere"),
                     host("C:\\Users\\standin\\AppData\\Local\\Orbit Paint"));
  file("C:\\Program Files\\Quartz Mail\\mail.exe", "m");
  // What a tampered or stale observation document might name: none of it may be offered.
  remember("Orbit Paint", "C:\\Program Files\\Orbit Paint",
           {"C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint", "C:\\Users\\standin\\AppData\\Local\\Orbit Paint",
            "C:\\Users\\standin\\AppData\\Local\\Temp", "C:\\Users\\standin\\Documents", "C:\\Users\\standin\\AppData",
            "C:\\Windows\\System32", "C:\\Program Files\\Shared Kit", "C:\\Program Files\\Never There"});
  remember("Quartz Mail", "C:\\Program Files\\Quartz Mail", {});
  install("Quartz Mail", "C:\\Program Files\\Quartz Mail");
  install("Kit Host", "C:\\Program Files\\Shared Kit\\bin");

  auto scan = service().scan();
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  EXPECT_TRUE(scan->supported);
  EXPECT_TRUE(scan->inventory_complete);
  ASSERT_EQ(scan->candidates.size(), 2u);
  const auto& program = by_path(*scan, "C:\\Program Files\\Orbit Paint");
  EXPECT_EQ(program.source, ApplicationLeftoverSource::applicationScripts);
  EXPECT_EQ(program.bytes, 5u);
  EXPECT_EQ(program.file_count, 1u);
  EXPECT_EQ(program.application_name, "Orbit Paint");
  EXPECT_TRUE(program.candidate_id.starts_with("application-leftover-"));
  const auto& data = by_path(*scan, "C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint");
  EXPECT_EQ(data.source, ApplicationLeftoverSource::applicationSupport);
  EXPECT_EQ(scan->total_bytes, 8u);
  EXPECT_EQ(scan->total_file_count, 2u);

  revision_ = [n = 0]() mutable { return std::optional<std::string>(++n == 1 ? "r1" : "r2"); };
  auto moving = service().scan();
  ASSERT_TRUE(moving);
  EXPECT_FALSE(moving->inventory_complete);
}

TEST_F(LeftoverServiceTest, EveryRefusalIsDecidedBeforeTheFirstDeletion) {
  for (const char* name : {"Alpha Draw", "Beta Sync", "Gamma Play", "Delta Notes", "Kappa Base"}) {
    file(std::string(kProgramFiles) + "\\" + name + "\\app.txt", "content");
    remember(name, std::string(kProgramFiles) + "\\" + name, {});
  }
  file("C:\\Program Files\\Gamma Play\\gamma.exe", "exe");
  auto leftovers = service();
  auto scan = leftovers.scan();
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->candidates.size(), 5u);
  std::vector<ApplicationLeftoverPlanItem> items;
  for (const auto& c : scan->candidates) items.push_back(reviewed(c));
  items.push_back({"application-leftover-000000000000000000000000", 1, 1, "f"});  // never shown

  // After the review: one folder changes, one owner comes back, one program runs.
  file("C:\\Program Files\\Beta Sync\\new.txt", "more");
  install("Delta Notes");
  processes_.push_back({"GAMMA.EXE", std::nullopt});

  auto run = leftovers.execute(items, false, "deep-1");
  ASSERT_TRUE(run) << run.error().diagnostic;
  struct Expected {
    std::string_view name;
    ApplicationActionStatus status;
    std::optional<ApplicationLeftoverFailureReason> reason;
    bool still_there;
  };
  const Expected table[] = {
      {"Alpha Draw", ApplicationActionStatus::completed, std::nullopt, false},
      {"Beta Sync", ApplicationActionStatus::failed, ApplicationLeftoverFailureReason::candidateChanged, true},
      {"Gamma Play", ApplicationActionStatus::failed, ApplicationLeftoverFailureReason::applicationRunning, true},
      {"Delta Notes", ApplicationActionStatus::failed, ApplicationLeftoverFailureReason::ownerReappeared, true},
      {"Kappa Base", ApplicationActionStatus::completed, std::nullopt, false},
  };
  ASSERT_EQ(run->actions.size(), 6u);
  for (const auto& row : table) {
    const auto& c = by_path(*scan, std::string(kProgramFiles) + "\\" + std::string(row.name));
    const auto action = std::ranges::find(run->actions, c.candidate_id, &ApplicationLeftoverActionResult::candidate_id);
    ASSERT_NE(action, run->actions.end()) << row.name;
    EXPECT_EQ(action->status, row.status) << row.name;
    EXPECT_EQ(action->reason, row.reason) << row.name;
    EXPECT_EQ(action->application_name, row.name);
    EXPECT_EQ(fs::exists(host(std::string(kProgramFiles) + "\\" + std::string(row.name))), row.still_there) << row.name;
  }
  const auto unknown = std::ranges::find(run->actions, std::string("application-leftover-000000000000000000000000"),
                                         &ApplicationLeftoverActionResult::candidate_id);
  ASSERT_NE(unknown, run->actions.end());
  EXPECT_EQ(unknown->reason, ApplicationLeftoverFailureReason::candidateChanged);
  EXPECT_EQ(unknown->application_name, "");
  EXPECT_EQ(run->affected_item_count, 2u);
  EXPECT_EQ(run->failed_item_count, 4u);
  EXPECT_EQ(run->released_bytes, 14u);
  EXPECT_TRUE(run->plan_id.starts_with("application-leftover-plan-"));
}

TEST_F(LeftoverServiceTest, AFolderReplacedAfterTheScanIsNotDeleted) {
  file("C:\\Program Files\\Orbit Paint\\orbit.txt", "12345");
  remember("Orbit Paint", "C:\\Program Files\\Orbit Paint", {});
  auto leftovers = service();
  auto scan = leftovers.scan();
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->candidates.size(), 1u);
  // Same name, same content, same times: only the identity tells it apart.
  const auto folder = host("C:\\Program Files\\Orbit Paint");
  const auto time = fs::last_write_time(folder / "orbit.txt");
  fs::rename(folder, host("C:\\Program Files\\Orbit Paint.old"));
  file("C:\\Program Files\\Orbit Paint\\orbit.txt", "12345");
  fs::last_write_time(folder / "orbit.txt", time);

  auto run = leftovers.execute({reviewed(scan->candidates[0])}, false, "deep-1");
  ASSERT_TRUE(run);
  ASSERT_EQ(run->actions.size(), 1u);
  EXPECT_EQ(run->actions[0].reason, ApplicationLeftoverFailureReason::candidateChanged);
  EXPECT_TRUE(fs::exists(folder / "orbit.txt"));
  EXPECT_TRUE(fs::exists(host("C:\\Program Files\\Orbit Paint.old\\orbit.txt")));
}

TEST_F(LeftoverServiceTest, ALinkInsideALeftoverIsRemovedAsALinkAndNeverFollowed) {
  file("C:\\Users\\standin\\Documents\\keep.txt", "precious");
  file("C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint\\cache\\a.bin", "aaaa");
  fs::create_directory_symlink(host(kDocuments), host("C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint\\docs"));
  remember("Orbit Paint", std::nullopt, {"C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint"});
  auto leftovers = service();
  auto scan = leftovers.scan();
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->candidates.size(), 1u);
  EXPECT_EQ(scan->candidates[0].file_count, 2u);  // the file and the link, nothing behind it

  auto run = leftovers.execute({reviewed(scan->candidates[0])}, false, "deep-1");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->actions[0].status, ApplicationActionStatus::completed);
  EXPECT_FALSE(fs::exists(host("C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint")));
  EXPECT_TRUE(fs::exists(host("C:\\Users\\standin\\Documents\\keep.txt")));
}

// What a leftover folder holds is measured without following anything: a link
// (a loop back into the folder, or one leading outside) is one entry, a file
// with two names inside counts once (removing both frees its blocks once), and
// a folder where another one is
// mounted (here the same disk's, which keeps its device number) is not offered.
TEST_F(LeftoverServiceTest, ALeftoverIsMeasuredWithoutCrossingLinksOrMounts) {
  const std::string paint = "C:\\Users\\standin\\AppData\\Roaming\\Orbit Paint";
  const std::string mail = "C:\\Users\\standin\\AppData\\Roaming\\Quartz Mail";
  file("C:\\Users\\standin\\Documents\\keep.txt", "precious and long");
  file(paint + "\\deep\\er\\a.bin", "aaaa");
  fs::create_directory_symlink(host(paint), host(paint + "\\deep\\loop"));
  fs::create_symlink(host("C:\\Users\\standin\\Documents\\keep.txt"), host(paint + "\\outside"));
  fs::create_hard_link(host(paint + "\\deep\\er\\a.bin"), host(paint + "\\again.bin"));
  file(mail + "\\mail.db", "m");
  fs::create_directories(host(mail + "\\docs"));
  test_support::BindMount docs(host(kDocuments), host(mail + "\\docs"));
  remember("Orbit Paint", std::nullopt, {paint});
  remember("Quartz Mail", std::nullopt, {mail});

  auto scan = service().scan();
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  const auto& measured = by_path(*scan, paint);
  EXPECT_EQ(measured.file_count, 3u);  // a.bin under either name, and the two links
  EXPECT_EQ(measured.bytes, 4u);       // nothing behind a link, nothing twice
  if (!docs.failure().empty()) GTEST_SKIP() << docs.failure();
  ASSERT_EQ(scan->candidates.size(), 1u);
  EXPECT_TRUE(scan->access_limited);
}

TEST_F(LeftoverServiceTest, TheRemovalIsRecordedInTheDeepCleanupHistoryAndADryRunChangesNothing) {
  file("C:\\Program Files\\Orbit Paint\\orbit.txt", "12345");
  remember("Orbit Paint", "C:\\Program Files\\Orbit Paint", {});
  auto leftovers = service();
  auto scan = leftovers.scan();
  ASSERT_TRUE(scan);
  const auto item = reviewed(scan->candidates[0]);

  auto preview = leftovers.execute({item}, true, "deep-6");
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->actions[0].status, ApplicationActionStatus::previewed);
  EXPECT_TRUE(fs::exists(host("C:\\Program Files\\Orbit Paint\\orbit.txt")));

  auto run = leftovers.execute({item}, false, "  deep-7 ");
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->history_saved);
  const auto records = saved();
  ASSERT_EQ(records.size(), 2u);
  const auto& record = records.front();
  EXPECT_EQ(record.operation_id, "deep-7");
  EXPECT_EQ(record.category, history::OperationCategory::deepCleanup);
  ASSERT_NE(record.details.deep_cleanup_details(), nullptr);
  ASSERT_TRUE(record.details.deep_cleanup_details()->application_leftovers);
  const auto& details = *record.details.deep_cleanup_details()->application_leftovers;
  EXPECT_EQ(details.candidate_ids, std::vector<std::string>{item.candidate_id});
  EXPECT_EQ(details.expected_bytes, 5u);
  ASSERT_EQ(details.actions.size(), 1u);
  EXPECT_EQ(details.actions[0], run->actions[0]);
  EXPECT_EQ(details.actions[0].released_bytes, 5u);
}

TEST(LeftoverPlanTest, RequestsAreRefusedBeforeAnyOperation) {
  const ApplicationLeftoverPlanItem good{"b", 1, 1, "f"};
  struct Case {
    std::vector<ApplicationLeftoverPlanItem> items;
    std::string_view id;
    std::string_view text;
  };
  const Case cases[] = {
      {{}, "deep", "application leftover plan contains no candidates"},
      {{good, good}, "deep", "application leftover plan contains duplicate candidates"},
      {{{"a", 1, 0, "f"}}, "deep", "application leftover plan contains an invalid reviewed candidate"},
      {{{"", 1, 1, "f"}}, "deep", "application leftover plan contains an invalid reviewed candidate"},
      {{{"a", 1, 1, ""}}, "deep", "application leftover plan contains an invalid reviewed candidate"},
      {{good}, " \t ", "deep cleanup operation id must not be empty"},
  };
  test_support::TempFolder folder;
  const operations::testing::AreaServicesForTests area(folder.path());
  LeftoverScanSources sources(area.area().time());
  ApplicationLeftoverService leftovers(sources, area.area());
  for (const auto& c : cases) {
    auto run = leftovers.execute(c.items, false, c.id);
    ASSERT_FALSE(run) << c.text;
    EXPECT_EQ(run.error().diagnostic, c.text);
  }
}

TEST(LeftoverPlanTest, PlansAreSortedAndSealedAndATamperedPlanIsRefused) {
  auto plan = build_application_leftover_plan({{"b", 2, 1, "fb"}, {"a", 3, 1, "fa"}, {"ab", 1, 1, "fab"}}, 7);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->items[0].candidate_id, "a");
  EXPECT_EQ(plan->items[1].candidate_id, "ab");
  EXPECT_EQ(plan->expected_bytes, 6u);
  EXPECT_EQ(plan->plan_id, "application-leftover-plan-" + plan->plan_hash.substr(0, 16));
  EXPECT_TRUE(verify_application_leftover_plan(*plan));
  auto saturated = build_application_leftover_plan({{"a", UINT64_MAX, 1, "f"}, {"b", 5, 1, "f"}}, 7);
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->expected_bytes, UINT64_MAX);

  const std::function<void(ApplicationLeftoverPlan&)> tampers[] = {
      [](ApplicationLeftoverPlan& p) { p.items[0].expected_bytes += 1; },
      [](ApplicationLeftoverPlan& p) { p.expected_bytes += 1; },
      [](ApplicationLeftoverPlan& p) { p.created_at_ms += 1; },
      [](ApplicationLeftoverPlan& p) { p.items[1].expected_snapshot_fingerprint = "x"; },
      [](ApplicationLeftoverPlan& p) { p.plan_id.back() = p.plan_id.back() == '0' ? '1' : '0'; },
  };
  for (const auto& tamper : tampers) {
    auto copy = *plan;
    tamper(copy);
    EXPECT_EQ(verify_application_leftover_plan(copy).error(), "application leftover plan integrity validation failed");
  }
  auto wrong_schema = *plan;
  wrong_schema.schema_version = 2;
  EXPECT_EQ(verify_application_leftover_plan(wrong_schema).error(),
            "unsupported application leftover plan schema version: 2");
}

}  // namespace
}  // namespace quillmere::core::applications::leftovers
