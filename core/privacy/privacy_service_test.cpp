#include "core/privacy/privacy_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/enum_names.h"
#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/history/category_record_builders.h"
#include "core/operations/area_services_for_tests.h"
#include "core/privacy/browser_database_test_support.h"
#include "core/privacy/privacy_platform_test_support.h"
#include "core/privacy/privacy_records.h"
#include "core/privacy/privacy_traces.h"
#include "test_support/bind_mount.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::privacy {
namespace {

namespace fs = std::filesystem;
namespace fx = quillmere::core::privacy::testing;
using fx::FixturePlatform;
using Cap = PrivacyCapabilityState;
using Kind = PrivacyDataKind;

// Notes the target of every deletion it is asked to begin, or refuses them all.
struct NotingJournal final : filesystem::permanent_delete::DeletionJournal {
  std::vector<fs::path> noted;
  bool refuse = false;
  std::expected<void, std::string> begin(const filesystem::permanent_delete::PendingDeletion& run) override {
    if (refuse) return std::unexpected("journal is full");
    noted.push_back(run.target);
    return {};
  }
  void end(const filesystem::permanent_delete::PendingDeletion&, bool) override {}
};

SystemPrivacySource system_source(std::string id, std::string label, SystemPrivacySourceKind kind,
                                  std::vector<fs::path> paths, std::uint64_t item_count) {
  SystemPrivacySource source;
  source.id = std::move(id);
  source.label = std::move(label);
  source.kind = kind;
  source.paths = std::move(paths);
  source.item_count = item_count;
  return source;
}

// A home with one Chromium profile (History with the optional cascade tables,
// Cookies, a cache folder with a nested folder) and one Firefox profile
// (places in WAL mode without its -wal and -shm files).
class PrivacyServiceTest : public ::testing::Test {
 protected:
  PrivacyServiceTest() {
    area_.set_now_ms(fx::kNowMs);
    const auto chromium = home_.path() / ".config/chromium/Default";
    fs::create_directories(chromium);
    fx::run_sql(chromium / "History", fx::kChromiumHistory);
    fx::run_sql(chromium / "History", fx::kChromiumHistoryCascade);
    fx::run_sql(chromium / "Cookies", fx::kChromiumCookies);
    home_.write(".cache/chromium/Default/Cache/data_0", "cache bytes");
    home_.write(".cache/chromium/Default/Cache/index/entry", "nested");
    const auto firefox = home_.path() / ".mozilla/firefox/abc.default";
    fs::create_directories(firefox);
    fx::run_sql(firefox / "places.sqlite", "PRAGMA journal_mode=WAL;");
    fx::run_sql(firefox / "places.sqlite", fx::kFirefoxPlaces);
    history_ = chromium / "History";
    cookies_ = chromium / "Cookies";
    cache_ = home_.path() / ".cache/chromium/Default/Cache";
    places_ = firefox / "places.sqlite";

    BrowserPrivacyProfile chromium_profile;
    chromium_profile.id = "chromium:Default";
    chromium_profile.name = "Person 1";
    chromium_profile.directory = chromium;
    chromium_profile.history_database = history_;
    chromium_profile.cookie_database = cookies_;
    chromium_profile.cache_paths = {cache_};
    platform_.inventory.browsers.push_back({"chromium",
                                            "Chromium",
                                            {"chromium"},
                                            {chromium_profile},
                                            fs::path("/usr/lib/chromium/chromium"),
                                            BrowserFamily::Chromium,
                                            {fs::path("/usr/lib/chromium/chromium")}});
    BrowserPrivacyProfile firefox_profile;
    firefox_profile.id = "firefox:abc.default";
    firefox_profile.name = "default";
    firefox_profile.directory = firefox;
    firefox_profile.history_database = places_;
    platform_.inventory.browsers.push_back(
        {"firefox", "Firefox", {"firefox"}, {firefox_profile}, std::nullopt, BrowserFamily::Firefox, {}});
  }

  PrivacyService& service() {
    if (!service_) {
      PrivacyServiceDependencies deps{.windows = platform::windows::api::WindowsApi(area_.area().time())};
      deps.platform = &platform_;
      deps.running_processes = [this](const CancellationProbe&)
          -> std::expected<platform::system_resources::ProcessControlSnapshot, std::string> { return running_; };
      deps.process_arguments = [this](const platform::system_resources::ProcessIdentity& identity) {
        const auto found = arguments_.find(identity.pid);
        return found == arguments_.end() ? std::optional<std::vector<std::string>>() : found->second;
      };
      deps.process_still_runs = [this](const platform::system_resources::ProcessIdentity& identity) {
        return !ended_.contains(identity.pid) && std::ranges::any_of(running_, [&](const auto& process) {
          return process.identity == identity;
        });
      };
      deps.close_applications = [this](const std::vector<shared::processes::ApplicationCloseTarget>& targets,
                                       shared::processes::ApplicationCloseMode mode) {
        closed_targets_ = targets;
        running_ = {};
        return std::expected<shared::processes::ApplicationCloseResult, CoreError>(
            shared::processes::ApplicationCloseResult{.mode = mode});
      };
      service_.emplace(std::move(deps), noting_area_);
    }
    return *service_;
  }

  PrivacyScanResult scan(PrivacyTimeRange range = PrivacyTimeRange::allTime) {
    auto result = service().scan(range);
    if (!result) throw std::runtime_error(result.error().diagnostic);
    return *result;
  }

  static const PrivacyScanItem& item(const PrivacyScanResult& result, std::string_view source, Kind kind) {
    const auto found =
        std::ranges::find_if(result.items, [&](const auto& i) { return i.source_id == source && i.kind == kind; });
    if (found == result.items.end()) throw std::runtime_error("no such item");
    return *found;
  }

  // Runs the plan; each of its sources must come out cleared.
  std::optional<PrivacyExecutionResult> run_cleared(const std::string& plan_id, std::size_t sources) {
    auto run = service().execute(plan_id, {});
    if (!run) {
      ADD_FAILURE() << run.error().diagnostic;
      return std::nullopt;
    }
    EXPECT_EQ(run->items.size(), sources);
    for (const auto& outcome : run->items) {
      EXPECT_EQ(outcome.status, PrivacyClearStatus::cleared)
          << outcome.token << " " << outcome.failure_reason.value_or("");
    }
    return std::move(*run);
  }

  // A Chromium helper whose command line is rewritten into one line, as Chromium's helpers show theirs.
  void chromium_helper_runs(std::uint32_t pid, std::uint32_t parent, const std::string& line) {
    platform::system_resources::ProcessControlRecord helper;
    helper.identity = {pid, 2000};
    helper.parent_pid = parent;
    helper.image_name = "chromium";
    helper.image_path = fs::path("/usr/lib/chromium/chromium");
    helper.owner_class = platform::system_resources::ProcessOwnerClass::CurrentSession;
    running_.push_back(helper);
    arguments_[pid] = {line};
  }

  void chromium_runs() {
    platform::system_resources::ProcessControlRecord browser;
    browser.identity = {100, 1000};
    browser.image_name = "chromium";
    browser.image_path = fs::path("/usr/lib/chromium/chromium");
    browser.owner_class = platform::system_resources::ProcessOwnerClass::CurrentSession;
    running_.push_back(browser);
  }

  test_support::TempFolder home_{"quillmere-privacy-home"};
  test_support::TempFolder runtime_{"quillmere-privacy-runtime"};
  operations::testing::AreaServicesForTests area_{runtime_.path()};
  shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  FixturePlatform platform_;
  platform::system_resources::ProcessControlSnapshot running_;
  // The command lines of the running processes, by id; a process without one cannot be read.
  std::map<std::uint32_t, std::vector<std::string>> arguments_;
  // Processes of the snapshot that ended before anything more was read of them.
  std::set<std::uint32_t> ended_;
  std::vector<shared::processes::ApplicationCloseTarget> closed_targets_;
  std::shared_ptr<NotingJournal> journal_ = std::make_shared<NotingJournal>();
  // The program's services, their deleter noting in `journal_`.
  const operations::AreaServices noting_area_{
      coordinator_,
      area_.history(),
      area_.area().time(),
      area_.storage(),
      area_.area().processes(),
      filesystem::permanent_delete::Deleter(filesystem::permanent_delete::host_deletion_file_system(), journal_, {})};
  std::optional<PrivacyService> service_;
  // The records the history keeps, oldest first.
  std::vector<history::OperationRecord> history_records() {
    auto records = area_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }
  fs::path history_, cookies_, cache_, places_;
};

TEST_F(PrivacyServiceTest, ScanMeasuresEveryDatabaseAndFolderOfEachProfile) {
  std::vector<PrivacyScanProgress> events;
  test_support::LogCapture log(base::log::Level::Info);
  auto result = service().scan(PrivacyTimeRange::allTime, [&](const auto& e) { events.push_back(e); });
  ASSERT_TRUE(result) << result.error().diagnostic;
  const auto completed = log.events("privacy_scan_completed");
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_TRUE(completed[0].starts_with("privacy_scan_completed operation_id=")) << completed[0];
  EXPECT_TRUE(completed[0].ends_with(" source_count=2 candidate_count=" + std::to_string(result->items.size()) +
                                     " elapsed_ms=" + std::to_string(result->elapsed_ms)))
      << completed[0];
  EXPECT_EQ(result->scan_id.size(), 64U);
  EXPECT_EQ(item(*result, "chromium", Kind::browsingHistory).item_count, 5U);
  EXPECT_EQ(item(*result, "chromium", Kind::browsingHistory).capability, Cap::ready);
  EXPECT_TRUE(item(*result, "chromium", Kind::browsingHistory).selected_by_default);
  EXPECT_EQ(item(*result, "chromium", Kind::cookies).capability, Cap::ready);
  EXPECT_FALSE(item(*result, "chromium", Kind::cookies).selected_by_default);  // signs the user out: never ticked
  // The cache counts what its removal deletes: its files, those in a nested folder too.
  EXPECT_EQ(item(*result, "chromium", Kind::browserCache).item_count, 2U);
  EXPECT_GT(item(*result, "firefox", Kind::browsingHistory).item_count, 0U);
  ASSERT_EQ(result->coverage.size(), 2U);
  EXPECT_EQ(result->coverage[0].icon_path, "/usr/lib/chromium/chromium");
  // Discovering, one per source, finalizing.
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events.back().stage, PrivacyScanStage::finalizing);
  // Browser items first, each browser's kinds in declaration order.
  EXPECT_TRUE(std::ranges::is_sorted(result->items, [](const auto& a, const auto& b) {
    return std::tie(a.category, a.source_name) < std::tie(b.category, b.source_name);
  }));
}

// A store the count reads but the cleaning does not know (a history without the bookmark table the
// cleaning keeps bookmarked pages by) is shown with its count and why, never offered nor run.
TEST_F(PrivacyServiceTest, AStoreTheCleaningCannotClearIsMarkedAtTheScanWithItsCount) {
  fx::run_sql(places_, "DROP TABLE moz_bookmarks;");
  const auto result = scan();
  const auto& history = item(result, "firefox", Kind::browsingHistory);
  EXPECT_EQ(history.capability, Cap::schemaUnsupported);
  EXPECT_GT(history.item_count, 0U);
  EXPECT_FALSE(history.selected_by_default);
  EXPECT_EQ(item(result, "chromium", Kind::browsingHistory).capability, Cap::ready);
  // Its entries can still be reviewed.
  EXPECT_TRUE(service().details({result.scan_id, history.token, 0, 10}));
  const auto coverage = std::ranges::find(result.coverage, "firefox", &PrivacySourceCoverage::source_id);
  ASSERT_NE(coverage, result.coverage.end());
  EXPECT_EQ(coverage->capability, Cap::schemaUnsupported);
}

// The signed-in account's own stores ("Login Data For Account", "Account Web Data") hold the same
// data as the profile's: one item each counts, lists and clears both.
TEST_F(PrivacyServiceTest, AccountStoresAreCountedListedAndClearedWithTheProfilesOwn) {
  const auto profile = history_.parent_path();
  fx::run_sql(profile / "Login Data", fx::kChromiumLoginData);
  fx::run_sql(profile / "Login Data For Account", fx::kChromiumLoginData);
  fx::run_sql(profile / "Login Data For Account", "DELETE FROM logins WHERE id = 1;");
  fx::run_sql(profile / "Account Web Data", fx::kChromiumWebData);
  auto& chromium = platform_.inventory.browsers[0].profiles[0];
  chromium.password_store = profile / "Login Data";
  chromium.account_password_store = profile / "Login Data For Account";
  chromium.account_form_data_database = profile / "Account Web Data";

  const auto result = scan();
  const auto& passwords = item(result, "chromium", Kind::savedPasswords);
  EXPECT_EQ(passwords.item_count, 5U);
  EXPECT_EQ(passwords.capability, Cap::ready);
  // Only the account keeps form data here: it is the item's one store.
  EXPECT_EQ(item(result, "chromium", Kind::autofillData).item_count, 3U);
  auto page = service().details({result.scan_id, passwords.token, 0, 200});
  ASSERT_TRUE(page) << page.error().diagnostic;
  EXPECT_EQ(page->entries, (std::vector<PrivacyDetailEntry>{
                               {"https://a.example/", 2}, {"https://b.example/", 1}, {"https://a.example/", 2}}));
  auto second = service().details({result.scan_id, passwords.token, 2, 1});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->entries, (std::vector<PrivacyDetailEntry>{{"https://a.example/", 2}}));

  auto plan = service().prepare(result.scan_id, {passwords.token, item(result, "chromium", Kind::autofillData).token});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  auto run = run_cleared(plan->plan_id, 2);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->affected_item_count, 8U);
  for (const auto* store : {"Login Data", "Login Data For Account"}) {
    EXPECT_EQ(fx::query_int(profile / store, "SELECT COUNT(*) FROM logins"), 0) << store;
  }
  EXPECT_EQ(fx::query_int(profile / "Account Web Data", "SELECT COUNT(*) FROM autofill"), 0);
  // The history names the source and profile as the page showed them.
  ASSERT_EQ(history_records().size(), 1U);
  const auto records = history_records();
  const auto& items = std::get<history::PrivacyCleanupOperationDetails>(records[0].details).items;
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].source_name, "Chromium");
  EXPECT_EQ(items[0].profile_name, "Person 1");
}

TEST_F(PrivacyServiceTest, ARangeOtherThanAllTimeLeavesFileKindsUnsupportedButCounted) {
  const auto result = scan(PrivacyTimeRange::lastHour);
  EXPECT_EQ(item(result, "chromium", Kind::browsingHistory).item_count, 3U);
  EXPECT_EQ(item(result, "chromium", Kind::browserCache).capability, Cap::unsupported);
  EXPECT_EQ(item(result, "chromium", Kind::browserCache).item_count, 2U);
}

TEST_F(PrivacyServiceTest, AnUnreadableSourceIsReportedAloneAndTheScanGoesOn) {
  fs::remove_all(cache_);
  fs::create_directory_symlink(home_.path(), cache_);
  const auto result = scan();
  EXPECT_EQ(item(result, "chromium", Kind::browserCache).capability, Cap::unavailable);
  EXPECT_EQ(item(result, "chromium", Kind::browsingHistory).capability, Cap::ready);
  const auto plan = service().prepare(result.scan_id, {item(result, "chromium", Kind::browserCache).token});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().diagnostic, "privacy selection contains an unknown token");
}

TEST_F(PrivacyServiceTest, DetailsPagesComeFromTheSessionAndStopAtTheLastRow) {
  const auto result = scan();
  const auto& history = item(result, "chromium", Kind::browsingHistory);
  auto first = service().details({result.scan_id, history.token, 0, 2});
  ASSERT_TRUE(first) << first.error().diagnostic;
  EXPECT_EQ(first->entries.size(), 2U);
  EXPECT_EQ(first->next_offset, 2U);
  EXPECT_EQ(first->total_item_count, 5U);
  auto last = service().details({result.scan_id, history.token, 2, 1});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->entries.size(), 1U);
  EXPECT_FALSE(last->next_offset);

  struct Case {
    PrivacyDetailsRequest request;
    std::string error;
  };
  const std::vector<Case> refused{
      {{result.scan_id, history.token, 0, 0}, "privacy detail page is outside the supported range"},
      {{result.scan_id, history.token, 0, 201}, "privacy detail page is outside the supported range"},
      {{result.scan_id, history.token, 100'001, 1}, "privacy detail page is outside the supported range"},
      {{"other", history.token, 0, 1}, "privacy scan session has expired"},
      {{result.scan_id, "unknown", 0, 1}, "privacy detail token is unknown"},
  };
  for (const auto& c : refused) {
    auto page = service().details(c.request);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().diagnostic, c.error);
  }
  EXPECT_TRUE(service().details({result.scan_id, history.token, 100'000, 200}));
}

TEST_F(PrivacyServiceTest, WhatASourceCountsItsDetailsListAndItsClearReportsAgree) {
  fs::create_directories(cache_ / "index/empty");
  const auto result = scan();
  std::vector<std::string> tokens;
  for (const auto kind : {Kind::browserCache, Kind::browsingHistory}) {
    SCOPED_TRACE(std::string(base::json::enum_log_name(kind)));
    const auto& shown = item(result, "chromium", kind);
    tokens.push_back(shown.token);
    auto page = service().details({result.scan_id, shown.token, 0, 200});
    ASSERT_TRUE(page) << page.error().diagnostic;
    std::uint64_t listed = 0;
    for (const auto& entry : page->entries) listed += entry.item_count;
    EXPECT_EQ(listed, shown.item_count);
    EXPECT_EQ(page->total_item_count, shown.item_count);
  }
  // The cache's two files, one of them a row for its folder; a folder holds no item of its own.
  EXPECT_EQ(item(result, "chromium", Kind::browserCache).item_count, 2U);
  EXPECT_EQ(item(result, "chromium", Kind::browserCache).estimated_bytes, 17U);
  // Deleting rows frees nothing of the database file.
  EXPECT_EQ(item(result, "chromium", Kind::browsingHistory).estimated_bytes, 0U);

  auto plan = service().prepare(result.scan_id, tokens);
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  auto run = service().execute(plan->plan_id, {});
  ASSERT_TRUE(run) << run.error().diagnostic;
  for (const auto& cleared : run->items) {
    const auto shown = std::ranges::find(result.items, cleared.token, &PrivacyScanItem::token);
    ASSERT_NE(shown, result.items.end());
    EXPECT_EQ(cleared.status, PrivacyClearStatus::cleared) << cleared.failure_reason.value_or("");
    EXPECT_EQ(cleared.affected_item_count, shown->item_count);
  }
}

TEST_F(PrivacyServiceTest, ABrowserStartedAfterTheScanIsOfferedForClosingByThePlan) {
  const auto result = scan();
  const auto& history = item(result, "chromium", Kind::browsingHistory);
  ASSERT_EQ(history.capability, Cap::ready);
  auto before = service().prepare(result.scan_id, {history.token});
  ASSERT_TRUE(before) << before.error().diagnostic;
  EXPECT_FALSE(before->requires_browser_close);

  chromium_runs();
  auto after = service().prepare(result.scan_id, {history.token});
  ASSERT_TRUE(after) << after.error().diagnostic;
  EXPECT_TRUE(after->requires_browser_close);
  ASSERT_EQ(after->browser_close_requirements.size(), 1U);
  EXPECT_EQ(after->browser_close_requirements[0].source_id, "chromium");
}

TEST_F(PrivacyServiceTest, FileBackedSystemSourcesShowTheirOwnRowsAndRecentItemsLoseOnlyShortcuts) {
  const auto shell = home_.write(".bash_history", "ls\n\ncd /tmp\n");
  const auto recent = home_.path() / "Recent";
  home_.write("Recent/a.lnk", "shortcut");
  home_.write("Recent/B.LNK", "shortcut");
  home_.write("Recent/notes.txt", "kept");
  platform_.inventory.system_sources = {
      system_source("shell_history", "Terminal history", SystemPrivacySourceKind::ShellHistory, {shell}, 3),
      system_source("recent_items", "Recent items", SystemPrivacySourceKind::RecentItems, {recent}, 2)};

  const auto result = scan();
  auto lines = service().details({result.scan_id, item(result, "shell_history", Kind::shellHistory).token, 0, 10});
  ASSERT_TRUE(lines) << lines.error().diagnostic;
  std::vector<std::string> labels;
  for (const auto& entry : lines->entries) labels.push_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Bash \u00b7 ls", "Bash", "Bash \u00b7 cd /tmp"}));
  const auto recent_token = item(result, "recent_items", Kind::recentItems).token;
  auto shortcuts = service().details({result.scan_id, recent_token, 0, 10});
  ASSERT_TRUE(shortcuts);
  EXPECT_EQ(shortcuts->entries.size(), 2U) << "the text file is not a recent item";

  auto plan = service().prepare(result.scan_id, {recent_token});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  auto run = service().execute(plan->plan_id, {}, [](const auto&) {});
  ASSERT_TRUE(run) << run.error().diagnostic;
  ASSERT_EQ(run->items.size(), 1U);
  EXPECT_EQ(run->items[0].status, PrivacyClearStatus::cleared) << run->items[0].failure_reason.value_or("");
  EXPECT_EQ(run->items[0].affected_item_count, 2U);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(recent), {}), std::vector<fs::path>{recent / "notes.txt"});
}

// Clearing the clipboard history keeps the items pinned in it: the run counts what went, and the
// result and its history record say how many of the scanned items were left and why, so the count
// the review showed and the one the run reports agree. A history cleared to the last item leaves
// nothing to explain. Until the next scan the list shows what was left, and running it again finds
// the source as the run left it.
TEST_F(PrivacyServiceTest, AClipboardHistoryClearSaysHowManyPinnedItemsItLeft) {
  struct Case {
    std::uint64_t left;
    std::uint64_t affected;
    std::optional<std::string> reason;
  };
  const Case cases[] = {{2, 3, "pinnedItemsKept"}, {0, 5, std::nullopt}};
  for (std::size_t run_index = 0; run_index < std::size(cases); ++run_index) {
    const auto& c = cases[run_index];
    SCOPED_TRACE(c.left);
    platform_.inventory.system_sources = {
        system_source("clipboard_history", "Clipboard history", SystemPrivacySourceKind::ClipboardHistory, {}, 5)};
    platform_.left_after_clear = {{SystemPrivacySourceKind::ClipboardHistory, c.left}};
    const auto result = scan();
    const auto recorded_before = history_records().size();
    auto plan = service().prepare(result.scan_id, {item(result, "clipboard_history", Kind::clipboardHistory).token});
    ASSERT_TRUE(plan) << plan.error().diagnostic;
    const auto run = run_cleared(plan->plan_id, 1);
    ASSERT_TRUE(run);
    const auto& done = run->items.at(0);
    EXPECT_TRUE(done.verified);
    EXPECT_EQ(done.affected_item_count, c.affected);
    EXPECT_EQ(done.left_item_count, c.left);
    EXPECT_EQ(done.left_reason, c.reason);
    const auto written = base::json::encode_command_result(done);
    ASSERT_TRUE(written);
    EXPECT_NE(written->find(R"("affectedItemCount":)" + std::to_string(c.affected) +
                            R"(,"verified":true,"failureReason":null,"leftItemCount":)" + std::to_string(c.left)),
              std::string::npos)
        << *written;

    // The history reads back what the run wrote.
    const auto records = history_records();
    ASSERT_EQ(records.size(), recorded_before + 1);
    const auto& recorded = std::get<history::PrivacyCleanupOperationDetails>(records.back().details).items.at(0);
    EXPECT_EQ(recorded.affected_item_count, c.affected);
    EXPECT_EQ(recorded.left_item_count, c.left);
    EXPECT_EQ(recorded.left_reason, c.reason);

    ASSERT_TRUE(run->scan);
    const auto& shown = item(*run->scan, "clipboard_history", Kind::clipboardHistory);
    EXPECT_EQ(shown.item_count, c.left);
    EXPECT_EQ(shown.capability, c.left > 0 ? Cap::ready : Cap::empty);
    const auto coverage =
        std::ranges::find(run->scan->coverage, std::string("clipboard_history"), &PrivacySourceCoverage::source_id);
    ASSERT_NE(coverage, run->scan->coverage.end());
    EXPECT_EQ(coverage->item_count, c.left);
    if (c.left == 0) continue;
    auto again = service().prepare(run->scan->scan_id, {shown.token});
    ASSERT_TRUE(again) << again.error().diagnostic;
    const auto second = service().execute(again->plan_id, {});
    ASSERT_TRUE(second) << second.error().diagnostic;
    EXPECT_EQ(second->items.at(0).status, PrivacyClearStatus::unchanged)
        << second->items.at(0).failure_reason.value_or("");
    EXPECT_EQ(second->items.at(0).affected_item_count, 0U);
    EXPECT_EQ(second->items.at(0).left_item_count, c.left);
  }
}

// The shortcuts go through the deletion engine, noted in the program's journal before each moves;
// one the engine will not take (here the journal cannot note it) keeps every shortcut, and the run
// and its history say the source failed without having changed anything.
TEST_F(PrivacyServiceTest, RecentItemsAreDeletedThroughTheDeletionEngineAndItsRefusalIsRecorded) {
  const auto recent = home_.path() / "Recent";
  home_.write("Recent/a.lnk", "shortcut");
  home_.write("Recent/b.lnk", "shortcut");
  home_.write("Recent/notes.txt", "kept");
  platform_.inventory.system_sources = {
      system_source("recent_items", "Recent items", SystemPrivacySourceKind::RecentItems, {recent}, 2)};
  const auto history_item = [&](std::size_t run) {
    const auto records = history_records();
    const auto& items = std::get<history::PrivacyCleanupOperationDetails>(records.at(run).details).items;
    EXPECT_EQ(items.size(), 1U);
    return items.at(0);
  };

  journal_->refuse = true;
  auto result = scan();
  auto plan = service().prepare(result.scan_id, {item(result, "recent_items", Kind::recentItems).token});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  auto refused = service().execute(plan->plan_id, {});
  ASSERT_TRUE(refused) << refused.error().diagnostic;
  EXPECT_EQ(refused->items.at(0).status, PrivacyClearStatus::failed);
  EXPECT_EQ(refused->items.at(0).failure_reason, "operationFailed");
  EXPECT_TRUE(fs::exists(recent / "a.lnk"));
  EXPECT_TRUE(fs::exists(recent / "b.lnk"));
  ASSERT_EQ(history_records().size(), 1U);
  EXPECT_EQ(history_item(0).status, history::PrivacyClearStatus::failed);
  EXPECT_EQ(history_item(0).failure_reason, "operationFailed");
  EXPECT_EQ(history_item(0).affected_item_count, 0U);

  journal_->refuse = false;
  result = scan();
  plan = service().prepare(result.scan_id, {item(result, "recent_items", Kind::recentItems).token});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  auto run = service().execute(plan->plan_id, {});
  ASSERT_TRUE(run) << run.error().diagnostic;
  EXPECT_EQ(run->items.at(0).status, PrivacyClearStatus::cleared) << run->items.at(0).failure_reason.value_or("");
  std::ranges::sort(journal_->noted);
  const auto real = fs::canonical(recent);
  EXPECT_EQ(journal_->noted, (std::vector<fs::path>{real / "a.lnk", real / "b.lnk"}));
  // The staging folders went with the shortcuts.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(recent), {}), std::vector<fs::path>{recent / "notes.txt"});
  ASSERT_EQ(history_records().size(), 2U);
  EXPECT_EQ(history_item(1).status, history::PrivacyClearStatus::cleared);
  EXPECT_EQ(history_item(1).affected_item_count, 2U);
  EXPECT_EQ(history_item(1).failure_reason, std::nullopt);
}

// The Recent folder holds the jump-list folders: clearing the jump lists first must not make the
// recent documents look changed when their turn comes, whichever order the tokens give.
TEST_F(PrivacyServiceTest, RecentDocumentsAndTheJumpListsInsideTheirFolderClearInOneRun) {
  const auto recent = home_.path() / "Recent";
  home_.write("Recent/report.docx.lnk", "shortcut");
  home_.write("Recent/photo.LNK", "shortcut");
  home_.write("Recent/AutomaticDestinations/5f7b5f1e01b83767.automaticDestinations-ms", "jump list");
  home_.write("Recent/CustomDestinations/a.customDestinations-ms", "jump list");
  platform_.inventory.system_sources = {
      system_source("recent_document_history", "Recent document history",
                    SystemPrivacySourceKind::RecentDocumentHistory, {recent}, 2),
      system_source("jump_lists", "Jump lists", SystemPrivacySourceKind::JumpLists,
                    {recent / "AutomaticDestinations", recent / "CustomDestinations"}, 2)};

  // A scan whose tokens put the jump lists first, the order in which they used to fail each other.
  PrivacyScanResult result;
  std::string documents_token;
  std::string jump_lists_token;
  for (int attempt = 0; attempt < 64; ++attempt) {
    area_.set_now_ms(area_.now_ms() + 1);
    result = scan();
    documents_token = item(result, "recent_document_history", Kind::recentItems).token;
    jump_lists_token = item(result, "jump_lists", Kind::jumpLists).token;
    if (jump_lists_token < documents_token) break;
  }
  ASSERT_LT(jump_lists_token, documents_token);
  EXPECT_TRUE(item(result, "recent_document_history", Kind::recentItems).selected_by_default);
  EXPECT_TRUE(item(result, "jump_lists", Kind::jumpLists).selected_by_default);

  auto plan = service().prepare(result.scan_id, {documents_token, jump_lists_token});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  auto run = service().execute(plan->plan_id, {});
  ASSERT_TRUE(run) << run.error().diagnostic;
  ASSERT_EQ(run->items.size(), 2U);
  for (const auto& outcome : run->items) {
    EXPECT_EQ(outcome.status, PrivacyClearStatus::cleared) << outcome.failure_reason.value_or("");
  }
  EXPECT_TRUE(fs::is_empty(recent / "AutomaticDestinations"));
  EXPECT_TRUE(fs::is_empty(recent / "CustomDestinations"));
  EXPECT_FALSE(fs::exists(recent / "report.docx.lnk"));
  EXPECT_FALSE(fs::exists(recent / "photo.LNK"));

  // A shortcut added after the review is still a change of the recent documents.
  home_.write("Recent/again.lnk", "shortcut");
  const auto rescanned = scan();
  home_.write("Recent/later.lnk", "shortcut");
  auto again =
      service().prepare(rescanned.scan_id, {item(rescanned, "recent_document_history", Kind::recentItems).token});
  ASSERT_TRUE(again) << again.error().diagnostic;
  auto changed = service().execute(again->plan_id, {});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->items[0].failure_reason, "sourceChanged");
  EXPECT_TRUE(fs::exists(recent / "again.lnk"));
}

TEST_F(PrivacyServiceTest, PlansRefuseWhatTheUserCannotClear) {
  const auto result = scan();
  const auto token = item(result, "chromium", Kind::browsingHistory).token;
  struct Case {
    std::string scan_id;
    std::vector<std::string> tokens;
    std::string error;
  };
  const std::vector<Case> refused{
      {result.scan_id, {}, "privacy selection count is invalid"},
      {result.scan_id, std::vector<std::string>(257, "x"), "privacy selection count is invalid"},
      {result.scan_id, {token, token}, "privacy selection contains duplicate tokens"},
      {"old", {token}, "privacy scan session has expired"},
      {result.scan_id, {"nope"}, "privacy selection contains an unknown token"},
  };
  for (const auto& c : refused) {
    auto plan = service().prepare(c.scan_id, c.tokens);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().diagnostic, c.error);
  }
}

TEST(PrivacyPlanIdTest, IsTheDigestOfThePlainConcatenationOfItsFields) {
  std::vector<PrivacySourceRecord> sources(2);
  sources[0].token = "tokA";
  sources[0].fingerprint = "fpA";
  sources[1].token = "tokB";
  sources[1].fingerprint = "fpB";
  // BLAKE3 of "scan-1" "rev-1" 1700000300000 (8 bytes, little-endian) "tokA" "fpA" "tokB" "fpB".
  EXPECT_EQ(privacy_plan_id("scan-1", "rev-1", 1'700'000'300'000, sources),
            "37a093ef11c7a7072f6ef6ef342b39210eb3a4ee88e4adcad65fd695b40182cd");
}

TEST_F(PrivacyServiceTest, PlanIdentifiersAreTakenOnceAndExpire) {
  const auto result = scan();
  const auto token = item(result, "chromium", Kind::browsingHistory).token;
  auto plan = service().prepare(result.scan_id, {token});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  EXPECT_EQ(plan->plan_id.size(), 64U);
  EXPECT_TRUE(std::ranges::all_of(plan->plan_id, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_TRUE(plan->requires_confirmation);
  EXPECT_FALSE(plan->requires_browser_close);
  auto wrong = service().execute("plan-0000000000000000", {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().diagnostic, "privacy execution plan does not match");
  auto gone = service().execute(plan->plan_id, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().diagnostic, "privacy execution plan has expired");

  auto again = service().prepare(result.scan_id, {token});
  ASSERT_TRUE(again);
  area_.set_now_ms(again->expires_at_ms + 1);
  auto late = service().execute(again->plan_id, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().diagnostic, "privacy execution plan has expired");
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 5);
}

TEST_F(PrivacyServiceTest, ExecutionClearsTwoKindsOfOneDatabaseAndRecordsTheRun) {
  const auto result = scan();
  const auto visits = item(result, "chromium", Kind::browsingHistory).token;
  const auto downloads = item(result, "chromium", Kind::downloadHistory).token;
  const auto cache = item(result, "chromium", Kind::browserCache).token;
  const auto firefox = item(result, "firefox", Kind::browsingHistory).token;
  // Reading the details leaves the reviewed databases as they were.
  ASSERT_TRUE(service().details({result.scan_id, firefox, 0, 10}));
  ASSERT_TRUE(service().details({result.scan_id, visits, 0, 10}));
  auto plan = service().prepare(result.scan_id, {visits, downloads, cache, firefox});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  std::vector<PrivacyExecutionProgress> events;
  auto run = service().execute(plan->plan_id, {}, [&](const auto& e) { events.push_back(e); });
  ASSERT_TRUE(run) << run.error().diagnostic;
  for (const auto& outcome : run->items) {
    EXPECT_EQ(outcome.status, PrivacyClearStatus::cleared) << outcome.failure_reason.value_or("");
    EXPECT_TRUE(outcome.verified);
  }
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM downloads"), 0);
  EXPECT_EQ(fx::query_int(places_, "SELECT COUNT(*) FROM moz_historyvisits WHERE visit_type <> 7"), 0);
  EXPECT_TRUE(fs::is_directory(cache_));
  EXPECT_TRUE(fs::is_empty(cache_));
  ASSERT_EQ(events.size(), 6U);  // validating, four sources, finalizing
  EXPECT_EQ(events.back().completed_item_count, 4U);

  ASSERT_EQ(history_records().size(), 1U);
  EXPECT_EQ(history_records()[0].operation_id, "privacy-" + plan->plan_id);
  EXPECT_EQ(history_records()[0].affected_item_count, run->affected_item_count);

  // The session follows: the cleared sources are empty and can no longer be chosen.
  ASSERT_TRUE(run->scan);
  EXPECT_NE(run->scan->scan_id, result.scan_id);
  EXPECT_EQ(item(*run->scan, "chromium", Kind::browsingHistory).capability, Cap::empty);
  auto stale = service().prepare(run->scan->scan_id, {visits});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().diagnostic, "privacy selection contains an unknown token");
}

TEST_F(PrivacyServiceTest, AHistoryThatCannotTakeTheRecordIsLoggedAndTheRunStands) {
  const auto result = scan();
  auto plan = service().prepare(result.scan_id, {item(result, "firefox", Kind::browsingHistory).token});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  area_.refuse_history("history is full");
  test_support::LogCapture log;
  auto run = service().execute(plan->plan_id, {});
  ASSERT_TRUE(run) << run.error().diagnostic;
  EXPECT_EQ(run->items.at(0).status, PrivacyClearStatus::cleared);
  EXPECT_EQ(log.events("privacy_history_save_failed"),
            std::vector<std::string>{"privacy_history_save_failed error=history is full"});
}

TEST_F(PrivacyServiceTest, NothingChangesWhileTheBrowserRunsAndTheRunGoesThroughOnceItIsClosed) {
  chromium_runs();
  const auto result = scan();
  const auto& visits = item(result, "chromium", Kind::browsingHistory);
  EXPECT_EQ(visits.capability, Cap::browserRunning);
  EXPECT_TRUE(visits.selected_by_default);
  const auto firefox = item(result, "firefox", Kind::browsingHistory).token;
  auto plan = service().prepare(result.scan_id, {visits.token, firefox});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  ASSERT_EQ(plan->browser_close_requirements.size(), 1U);
  EXPECT_EQ(plan->browser_close_requirements[0].processes, std::vector<std::string>{"chromium"});

  auto status = service().browser_status(plan->plan_id, {"chromium"});
  ASSERT_TRUE(status) << status.error().diagnostic;
  EXPECT_EQ(status->running_process_count, 1U);
  auto unknown = service().browser_status(plan->plan_id, {"firefox"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().diagnostic, "privacy browser process request contains an unknown source");

  auto blocked = service().execute(plan->plan_id, {});
  ASSERT_TRUE(blocked) << blocked.error().diagnostic;
  ASSERT_EQ(blocked->items.size(), 2U);
  for (const auto& outcome : blocked->items) {
    if (outcome.token == visits.token) {
      EXPECT_EQ(outcome.status, PrivacyClearStatus::failed);
      EXPECT_EQ(outcome.failure_reason, "browserRunning");
    } else {
      EXPECT_EQ(outcome.status, PrivacyClearStatus::cancelled);
      EXPECT_EQ(outcome.failure_reason, "preflightBlocked");
    }
  }
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 5);
  EXPECT_GT(fx::query_int(places_, "SELECT COUNT(*) FROM moz_historyvisits"), 0);
  EXPECT_EQ(history_records().size(), 1U);
  EXPECT_EQ(blocked->scan->scan_id, result.scan_id);

  auto again = service().prepare(result.scan_id, {visits.token, firefox});
  ASSERT_TRUE(again);
  auto closed =
      service().close_browsers(again->plan_id, {"chromium"}, shared::processes::ApplicationCloseMode::Graceful);
  ASSERT_TRUE(closed) << closed.error().diagnostic;
  // Closed by the exact processes found running the browser's program file, never by a name.
  ASSERT_EQ(closed_targets_.size(), 1U);
  EXPECT_EQ(closed_targets_[0].identities, (std::vector<platform::system_resources::ProcessIdentity>{{100, 1000}}));
  EXPECT_TRUE(closed_targets_[0].image_names.empty());
  EXPECT_TRUE(closed_targets_[0].paths.empty());

  auto run = service().execute(again->plan_id, {});
  ASSERT_TRUE(run) << run.error().diagnostic;
  for (const auto& outcome : run->items) EXPECT_EQ(outcome.status, PrivacyClearStatus::cleared);
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);
}

// When a Chromium ends, its helpers run on for a moment without it, each under a command line
// rewritten into one line. Those of another profile's browser (another test, another window) hold
// nothing of this profile, and the run asked for goes through; one that names this profile's
// folder still holds the run back.
TEST_F(PrivacyServiceTest, HelpersLeftByAnEndedBrowserHoldOnlyTheProfileTheirCommandLinesName) {
  const auto data = home_.path() / ".config/chromium";
  platform_.inventory.browsers[0].profiles[0].process_folder = data;
  const auto chosen = [&](Kind kind) {
    const auto result = scan();
    const auto& found = item(result, "chromium", kind);
    EXPECT_EQ(found.capability, Cap::ready);
    auto plan = service().prepare(result.scan_id, {found.token});
    if (!plan) throw std::runtime_error(plan.error().diagnostic);
    return plan->plan_id;
  };
  const auto helpers_of = [&](const std::string& folder) {
    running_.clear();
    arguments_.clear();
    // The zygote's browser (150) has ended; the renderer still has the zygote above it.
    chromium_helper_runs(200, 150, "/usr/lib/chromium/chromium --type=zygote --no-sandbox --user-data-dir=" + folder);
    chromium_helper_runs(201, 200,
                         "/usr/lib/chromium/chromium --type=renderer --user-data-dir=" + folder + " --lang=en-US");
  };

  const auto visits_plan = chosen(Kind::browsingHistory);
  helpers_of("/tmp/another run/chromium");
  ASSERT_TRUE(run_cleared(visits_plan, 1));
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);

  const auto cookies_plan = chosen(Kind::cookies);
  helpers_of(data.string());
  auto held = service().execute(cookies_plan, {});
  ASSERT_TRUE(held) << held.error().diagnostic;
  ASSERT_EQ(held->items.size(), 1U);
  EXPECT_EQ(held->items[0].failure_reason, "browserRunning");
  EXPECT_EQ(fx::query_int(cookies_, "SELECT COUNT(*) FROM cookies"), 3);
}

// Browsers start and end all the time beside a run (another profile's, a test's). One the snapshot
// saw that ended before its command line was read holds nothing, and a helper it left is told by
// its own command line; one that still runs with a command line that cannot be read holds every
// profile, as does its helper that names this one.
TEST_F(PrivacyServiceTest, AProcessThatEndedBeforeItsCommandLineWasReadHoldsNothing) {
  const auto data = home_.path() / ".config/chromium";
  platform_.inventory.browsers[0].profiles[0].process_folder = data;
  const auto helper_line = [](const fs::path& folder) {
    return "/usr/lib/chromium/chromium --type=renderer --user-data-dir=" + folder.string() + " --lang=en-US";
  };
  struct Case {
    const char* what;
    std::function<void()> processes;
    bool held;
  };
  const Case cases[] = {
      {"a browser that runs, its command line unreadable", [&] { chromium_runs(); }, true},
      {"the browser ended, its helper names this profile",
       [&] {
         chromium_runs();
         ended_ = {100};
         chromium_helper_runs(101, 100, helper_line(data));
       },
       true},
      {"the browser and a process of it ended, its helper names another profile",
       [&] {
         chromium_runs();
         chromium_helper_runs(101, 100, helper_line("/tmp/another run/chromium"));
         chromium_helper_runs(102, 100, "");
         arguments_.erase(102);
         ended_ = {100, 102};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    running_.clear();
    arguments_.clear();
    ended_.clear();
    const auto result = scan();
    const auto& found = item(result, "chromium", Kind::cookies);
    ASSERT_EQ(found.capability, Cap::ready);
    auto plan = service().prepare(result.scan_id, {found.token});
    ASSERT_TRUE(plan) << plan.error().diagnostic;
    c.processes();
    auto run = service().execute(plan->plan_id, {});
    ASSERT_TRUE(run) << run.error().diagnostic;
    ASSERT_EQ(run->items.size(), 1U);
    EXPECT_EQ(run->items[0].failure_reason, c.held ? std::optional<std::string>("browserRunning") : std::nullopt);
    EXPECT_EQ(fx::query_int(cookies_, "SELECT COUNT(*) FROM cookies"), c.held ? 3 : 0);
  }
}

// A browser running at the scan keeps writing to its profile until it ends, and writes its last
// visits and cache entries as it closes. The run reads such sources again once the browser has
// ended and clears what is there then, instead of calling them changed for ever.
TEST_F(PrivacyServiceTest, SourcesOfABrowserClosedSinceTheScanAreReadAgainAndCleared) {
  chromium_runs();
  const auto result = scan();
  const auto& visits = item(result, "chromium", Kind::browsingHistory);
  const auto& cache = item(result, "chromium", Kind::browserCache);
  ASSERT_EQ(visits.capability, Cap::browserRunning);
  ASSERT_EQ(cache.capability, Cap::browserRunning);
  const auto firefox = item(result, "firefox", Kind::browsingHistory).token;
  auto plan = service().prepare(result.scan_id, {visits.token, cache.token, firefox});
  ASSERT_TRUE(plan) << plan.error().diagnostic;

  // The browser ends, writing as it goes.
  running_ = {};
  fx::run_sql(history_, "INSERT INTO visits VALUES (9, 1, 13344473200000000, 3, 0, 1);");
  home_.write(".cache/chromium/Default/Cache/index/at-exit", "last entry");

  test_support::LogCapture log(base::log::Level::Info);
  ASSERT_TRUE(run_cleared(plan->plan_id, 3));
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);
  EXPECT_FALSE(fs::exists(cache_ / "index/at-exit"));
  EXPECT_EQ(log.events("privacy_execution_selection_refreshed").size(), 1U);
  EXPECT_NE(log.text().find("refreshed_candidate_count=2 excluded_source_count=0"), std::string::npos) << log.text();
}

// A browser started after the scan writes to its profile until the page has it closed for the
// plan: its sources are read again then and cleared. One that ended by itself before the plan was
// prepared was closed by no one the run knows of; its source is reported changed, untouched.
TEST_F(PrivacyServiceTest, ABrowserStartedAfterTheScanAndClosedForThePlanHasItsSourcesReadAgain) {
  const auto result = scan();
  const auto& visits = item(result, "chromium", Kind::browsingHistory);
  const auto& cache = item(result, "chromium", Kind::browserCache);
  ASSERT_EQ(visits.capability, Cap::ready);
  const auto firefox = item(result, "firefox", Kind::browsingHistory).token;

  chromium_runs();
  fx::run_sql(history_, "INSERT INTO visits VALUES (9, 1, 13344473200000000, 3, 0, 1);");
  home_.write(".cache/chromium/Default/Cache/index/while-running", "entry");
  auto plan = service().prepare(result.scan_id, {visits.token, cache.token, firefox});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  ASSERT_TRUE(plan->requires_browser_close);
  auto closed =
      service().close_browsers(plan->plan_id, {"chromium"}, shared::processes::ApplicationCloseMode::Graceful);
  ASSERT_TRUE(closed) << closed.error().diagnostic;

  test_support::LogCapture log(base::log::Level::Info);
  ASSERT_TRUE(run_cleared(plan->plan_id, 3));
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);
  EXPECT_FALSE(fs::exists(cache_ / "index/while-running"));
  EXPECT_NE(log.text().find("refreshed_candidate_count=2 excluded_source_count=0"), std::string::npos) << log.text();
  ASSERT_EQ(history_records().size(), 1U);
  EXPECT_EQ(history_records()[0].failed_item_count, 0U);

  // Scanned again; the browser starts, writes and ends before the next plan.
  const auto rescan = scan();
  const auto& again = item(rescan, "chromium", Kind::downloadHistory);
  ASSERT_EQ(again.capability, Cap::ready);
  chromium_runs();
  fx::run_sql(history_, "INSERT INTO downloads VALUES (7, '/home/u/Downloads/late.iso', 13344473200000000);");
  running_ = {};
  auto unclosed = service().prepare(rescan.scan_id, {again.token});
  ASSERT_TRUE(unclosed) << unclosed.error().diagnostic;
  EXPECT_FALSE(unclosed->requires_browser_close);
  auto refused = service().execute(unclosed->plan_id, {});
  ASSERT_TRUE(refused) << refused.error().diagnostic;
  ASSERT_EQ(refused->items.size(), 1U);
  EXPECT_EQ(refused->items[0].failure_reason, "sourceChanged");
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM downloads"), 3);
}

// Clearing a Chromium history takes the search terms of its pages with it. Whichever of the two
// sources the run handles first (their order follows their tokens, new with every scan), search
// history reports the terms it held as cleared, and the run reports what the user confirmed.
TEST_F(PrivacyServiceTest, SearchTermsTakenWithTheHistoryAreClearedBySearchHistoryInEitherOrder) {
  std::set<bool> orders_seen;
  for (int attempt = 0; attempt < 16 && orders_seen.size() < 2; ++attempt) {
    fs::remove(history_);
    fx::run_sql(history_, fx::kChromiumHistory);
    fx::run_sql(history_, fx::kChromiumHistoryCascade);
    ASSERT_TRUE(area_.history().clear_records().has_value());
    const auto result = scan();
    const auto& visits = item(result, "chromium", Kind::browsingHistory);
    const auto& search = item(result, "chromium", Kind::searchHistory);
    ASSERT_EQ(search.item_count, 2U);
    auto plan = service().prepare(result.scan_id, {visits.token, search.token});
    ASSERT_TRUE(plan) << plan.error().diagnostic;
    std::uint64_t confirmed = 0;
    for (const auto& planned : plan->items) confirmed += planned.item_count;
    EXPECT_EQ(confirmed, 7U);
    const bool history_first = visits.token < search.token;
    orders_seen.insert(history_first);

    auto run = service().execute(plan->plan_id, {});
    ASSERT_TRUE(run) << run.error().diagnostic;
    for (const auto& outcome : run->items) {
      const bool is_search = outcome.token == search.token;
      const std::string which = std::string(is_search ? "search history" : "browsing history") +
                                (history_first ? ", history first" : ", search first");
      EXPECT_EQ(base::json::enum_name(outcome.status), "cleared") << which;
      EXPECT_EQ(outcome.affected_item_count, is_search ? 2U : 5U) << which;
      EXPECT_TRUE(outcome.verified) << which;
    }
    EXPECT_EQ(run->affected_item_count, confirmed);
    ASSERT_EQ(history_records().size(), 1U);
    EXPECT_EQ(history_records()[0].affected_item_count, confirmed);
    EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM keyword_search_terms"), 0);
    EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);
  }
  EXPECT_EQ(orders_seen.size(), 2U) << "the scans never put the two sources in both orders";
}

// What cannot be read again ends the run before anything changes: a cache folder swapped for a
// link while the browser closed is not followed.
TEST_F(PrivacyServiceTest, ASourceThatCannotBeReadAgainAfterItsBrowserClosedEndsTheRunUnchanged) {
  chromium_runs();
  const auto result = scan();
  const auto cache = item(result, "chromium", Kind::browserCache).token;
  const auto visits = item(result, "chromium", Kind::browsingHistory).token;
  auto plan = service().prepare(result.scan_id, {cache, visits});
  ASSERT_TRUE(plan) << plan.error().diagnostic;

  running_ = {};
  const auto elsewhere = home_.path() / "elsewhere";
  fs::rename(cache_, elsewhere);
  fs::create_directory_symlink(elsewhere, cache_);
  auto run = service().execute(plan->plan_id, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().diagnostic, "privacy directory contains an unsafe root link");
  EXPECT_TRUE(fs::exists(elsewhere / "data_0"));
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 5);
  EXPECT_TRUE(history_records().empty());
}

TEST_F(PrivacyServiceTest, ASourceChangedSinceTheReviewBlocksTheWholeRun) {
  const auto result = scan();
  const auto cache = item(result, "chromium", Kind::browserCache).token;
  const auto visits = item(result, "chromium", Kind::browsingHistory).token;
  auto plan = service().prepare(result.scan_id, {cache, visits});
  ASSERT_TRUE(plan);
  // A file written deep inside the cache after the review.
  home_.write(".cache/chromium/Default/Cache/index/later", "new");
  auto run = service().execute(plan->plan_id, {});
  ASSERT_TRUE(run);
  for (const auto& outcome : run->items) {
    EXPECT_EQ(outcome.failure_reason, outcome.token == cache ? "sourceChanged" : "preflightBlocked");
  }
  EXPECT_TRUE(fs::exists(cache_ / "index/later"));
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 5);
}

// The plan is taken only once the run holds the operation: a run refused as busy leaves it to the
// next attempt.
TEST_F(PrivacyServiceTest, ARunRefusedAsBusyKeepsThePlan) {
  const auto result = scan();
  auto plan = service().prepare(result.scan_id, {item(result, "chromium", Kind::browsingHistory).token});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  {
    auto other =
        shared::operations::begin_operation_on(&coordinator_, shared::operations::OperationKind::privacy_execution);
    ASSERT_TRUE(other);
    auto busy = service().execute(plan->plan_id, {});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, shared::error::CoreErrorCode::OperationBusy) << busy.error().diagnostic;
    // Still held (an empty slot would answer "has expired"); nothing of it needs a browser closed.
    auto status = service().browser_status(plan->plan_id, {"chromium"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().diagnostic, "privacy browser process request contains an unknown source");
  }
  auto run = service().execute(plan->plan_id, {});
  ASSERT_TRUE(run) << run.error().diagnostic;
  EXPECT_EQ(run->items[0].status, PrivacyClearStatus::cleared);
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 0);
}

// A registry-backed source whose clear cannot be confirmed may have changed: the run's line says so.
TEST_F(PrivacyServiceTest, TheCompletedLineCountsPartialAndUncertainFailures) {
  auto run_dialog =
      system_source("run_dialog_history", "Run dialog history", SystemPrivacySourceKind::RunDialogHistory, {}, 2);
  run_dialog.revision = "registry:0123";
  platform_.inventory.system_sources = {run_dialog};
  platform_.clear_confirms = false;
  const auto result = scan();
  auto plan = service().prepare(result.scan_id, {item(result, "run_dialog_history", Kind::runDialogHistory).token,
                                                 item(result, "chromium", Kind::browsingHistory).token});
  ASSERT_TRUE(plan) << plan.error().diagnostic;
  test_support::LogCapture log;
  auto run = service().execute(plan->plan_id, {});
  ASSERT_TRUE(run) << run.error().diagnostic;
  const auto lines = log.events("privacy_execution_completed");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(" affected_count=5 failed_count=1 cancelled_count=0 partial_failure_count=0 "
                          "uncertain_failure_count=1 scan_reconciled=true"),
            std::string::npos)
      << lines[0];
}

TEST_F(PrivacyServiceTest, ExclusionsNameOnlySourcesThatNeedClosing) {
  chromium_runs();
  const auto result = scan();
  const auto visits = item(result, "chromium", Kind::browsingHistory).token;
  const auto firefox = item(result, "firefox", Kind::browsingHistory).token;
  auto plan = service().prepare(result.scan_id, {visits, firefox});
  ASSERT_TRUE(plan);
  auto refused = service().execute(plan->plan_id, {"firefox"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "privacy execution excludes an unauthorized source");

  auto again = service().prepare(result.scan_id, {visits, firefox});
  ASSERT_TRUE(again);
  auto run = service().execute(again->plan_id, {"chromium"});
  ASSERT_TRUE(run) << run.error().diagnostic;
  ASSERT_EQ(run->items.size(), 1U);
  EXPECT_EQ(run->items[0].status, PrivacyClearStatus::cleared);
  EXPECT_EQ(fx::query_int(history_, "SELECT COUNT(*) FROM visits"), 5);
}

TEST(PrivacyClassificationTest, OnlyRecommendedKindsWithSomethingToClearAreTicked) {
  struct Case {
    Kind kind;
    Cap capability;
    std::uint64_t count;
    bool ticked;
  };
  const std::vector<Case> cases{
      {Kind::browsingHistory, Cap::browserRunning, 3, true},
      {Kind::browsingHistory, Cap::ready, 0, false},
      {Kind::browsingHistory, Cap::unavailable, 3, false},
      {Kind::cookies, Cap::ready, 3, false},
      {Kind::recentItems, Cap::ready, 1, true},
      {Kind::shellHistory, Cap::ready, 1, false},
  };
  for (const auto& c : cases) {
    PrivacyScanItem item;
    item.kind = c.kind;
    item.capability = c.capability;
    item.item_count = c.count;
    EXPECT_EQ(new_privacy_scan_item(item).selected_by_default, c.ticked) << static_cast<int>(c.kind);
  }
  EXPECT_EQ(combine_privacy_capability_states({Cap::ready, Cap::unsupported, Cap::applicationRunning}, 2),
            Cap::unsupported);
  EXPECT_EQ(combine_privacy_capability_states({}, 0), Cap::empty);
}

TEST(BrowserProfileClaimTest, TheProfileIsToldByTheBrowsersOwnArguments) {
  struct Case {
    BrowserFamily family;
    std::vector<std::string> arguments;
    std::optional<fs::path> folder;
    std::optional<std::string> name;
    bool helper;
  };
  const std::vector<Case> cases{
      {BrowserFamily::Chromium, {"chromium", "--user-data-dir=/h/.config/chromium"}, "/h/.config/chromium", {}, false},
      // A separate word is a page to open, not the folder.
      {BrowserFamily::Chromium, {"chromium", "--user-data-dir", "/x"}, {}, {}, false},
      {BrowserFamily::Chromium, {"chromium", "--type=renderer", "--lang=en"}, {}, {}, true},
      {BrowserFamily::Firefox, {"firefox-esr", "-profile", "/h/p"}, "/h/p", {}, false},
      {BrowserFamily::Firefox, {"firefox-esr", "--profile=/h/q"}, "/h/q", {}, false},
      {BrowserFamily::Firefox, {"firefox-esr", "-P", "work"}, {}, "work", false},
      {BrowserFamily::Firefox, {"firefox-esr", "-P", "-new-tab"}, {}, {}, false},
      {BrowserFamily::Firefox, {"firefox-esr", "-contentproc", "-isForBrowser", "tab"}, {}, {}, true},
      // A helper's command line rewritten into one line is read as its words; a folder keeps its spaces.
      {BrowserFamily::Chromium,
       {"/usr/lib/chromium/chromium --type=renderer --user-data-dir=/h/My Data --lang=en"},
       "/h/My Data",
       {},
       true},
      {BrowserFamily::Chromium, {"/usr/lib/chromium/chromium --type=zygote"}, {}, {}, true},
      {BrowserFamily::Chromium, {"/opt/my browser/chromium"}, {}, {}, false},
      // The program's own name is never read as an argument.
      {BrowserFamily::Firefox, {"-profile", "x"}, {}, {}, false},
  };
  for (const auto& c : cases) {
    const auto claim = browser_profile_claim(c.family, c.arguments);
    EXPECT_EQ(claim.folder, c.folder) << c.arguments.back();
    EXPECT_EQ(claim.name, c.name) << c.arguments.back();
    EXPECT_EQ(claim.helper, c.helper) << c.arguments.back();
  }
}

class PrivacyTracesTest : public ::testing::Test {
 protected:
  test_support::TempFolder folder_{"quillmere-privacy-traces"};
};

TEST_F(PrivacyTracesTest, RemovalEmptiesListedFoldersDeletesFilesAndRefusesLinks) {
  const auto root = folder_.path() / "storage";
  folder_.write("storage/a", "1");
  folder_.write("storage/b", "2");
  folder_.write("storage/sub/c", "3");
  folder_.write("storage/sub/d/e", "4");
  const auto file = folder_.write("history.txt", "ls\n");
  auto removed =
      remove_privacy_trace_entries({root, file}, filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_TRUE(removed) << removed.error().error.diagnostic;
  EXPECT_EQ(*removed, 5U);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(fs::exists(file));

  // A link among the entries stops the removal before anything is deleted.
  folder_.write("storage/kept", "k");
  const auto outside = folder_.write("outside/precious", "p");
  fs::create_directory_symlink(outside.parent_path(), root / "link");
  auto refused =
      remove_privacy_trace_entries({root}, filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.diagnostic, "privacy directory contains a link-like entry");
  EXPECT_EQ(refused.error().error.mutation_state, shared::error::MutationState::NotAttempted);
  EXPECT_TRUE(fs::exists(root / "kept"));
  EXPECT_TRUE(fs::exists(outside));
}

// Each entry goes through the program's deletion engine: noted in the journal before it moves (a
// journal that cannot note it keeps the entry where it is), deleted from a staging folder that
// leaves nothing behind, and named by its real folder when the home is reached through a link.
TEST_F(PrivacyTracesTest, RemovalNotesEveryEntryInTheDeletionJournalFirst) {
  folder_.write("real/storage/a", "1");
  folder_.write("real/storage/sub/b", "2");
  folder_.write("real/history.txt", "ls\n");
  fs::create_directory_symlink(folder_.path() / "real", folder_.path() / "home");
  const auto root = folder_.path() / "home/storage";
  const auto file = folder_.path() / "home/history.txt";

  auto journal = std::make_shared<NotingJournal>();
  journal->refuse = true;
  const filesystem::permanent_delete::Deleter deleter(filesystem::permanent_delete::host_deletion_file_system(),
                                                      journal, {});
  auto refused = remove_privacy_trace_entries({file, root}, deleter);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(root / "a"));

  journal->refuse = false;
  auto removed = remove_privacy_trace_entries({file, root}, deleter);
  ASSERT_TRUE(removed) << removed.error().error.diagnostic;
  EXPECT_EQ(*removed, 3U);
  std::ranges::sort(journal->noted);
  const auto real = fs::canonical(folder_.path() / "real");
  EXPECT_EQ(journal->noted, (std::vector<fs::path>{real / "history.txt", real / "storage/a", real / "storage/sub"}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(root));
  // The staging folders went with what they held.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path() / "real"), fs::directory_iterator()), 1);
}

// A folder among the traces where another folder is mounted (here the same disk's, which keeps
// its device number): the walk never crosses into it, so the mount's files are neither counted
// as traces nor removed; the source is refused like one holding a link.
TEST_F(PrivacyTracesTest, AFolderHoldingAMountIsNeitherMeasuredNorRemoved) {
  const auto root = folder_.path() / "storage";
  folder_.write("storage/profile/cache/a", "1");
  fs::create_directories(root / "profile/home");
  const auto precious = folder_.write("documents/thesis.odt", "the only copy");
  test_support::BindMount home(precious.parent_path(), root / "profile/home");
  if (!home.failure().empty()) GTEST_SKIP() << home.failure();

  const auto measured = privacy_directory_fingerprint({root}, {});
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error().diagnostic, "privacy directory contains a link-like entry");

  auto refused =
      remove_privacy_trace_entries({root}, filesystem::permanent_delete::testing::shared_deleter_for_tests());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.diagnostic, "privacy directory contains a link-like entry");
  EXPECT_EQ(refused.error().error.mutation_state, shared::error::MutationState::NotAttempted);
  EXPECT_EQ(refused.error().confirmed_affected_count, 0U);
  EXPECT_TRUE(fs::exists(precious));
  EXPECT_TRUE(fs::exists(root / "profile/cache/a"));
}

TEST_F(PrivacyTracesTest, ADeferredDatabaseIdentityIsThePathSizeAndTimeWithoutTheContent) {
  const auto database = folder_.write("places.sqlite", "content one");
  const auto taken = fs::last_write_time(database);
  const auto first = deferred_database_identity(database);
  ASSERT_TRUE(first) << first.error().diagnostic;
  EXPECT_EQ(first->size(), 64U);
  EXPECT_TRUE(std::ranges::all_of(*first, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // Same size and time: the content is the browser's to change and is not read.
  folder_.write("places.sqlite", "content two");
  fs::last_write_time(database, taken);
  EXPECT_EQ(deferred_database_identity(database), *first);
  const auto copy = folder_.path() / "other.sqlite";
  fs::copy_file(database, copy);
  fs::last_write_time(copy, taken);
  EXPECT_NE(deferred_database_identity(copy), *first);
  folder_.write("places.sqlite", "content three");
  fs::last_write_time(database, taken);
  EXPECT_NE(deferred_database_identity(database), *first);

  fs::create_directory(folder_.path() / "folder.sqlite");
  fs::create_symlink(database, folder_.path() / "link.sqlite");
  const std::pair<fs::path, std::string_view> refused[] = {
      {folder_.path() / "missing.sqlite", "privacy deferred database identity failed kind=NotFound"},
      {folder_.path() / "folder.sqlite", "privacy deferred database identity is unsafe"},
      {folder_.path() / "link.sqlite", "privacy deferred database identity is unsafe"},
  };
  for (const auto& [path, text] : refused) {
    const auto identity = deferred_database_identity(path);
    ASSERT_FALSE(identity) << path;
    EXPECT_EQ(identity.error().diagnostic, text);
    EXPECT_EQ(identity.error().code, shared::error::CoreErrorCode::OperationFailed);
    EXPECT_EQ(identity.error().mutation_state, platform::error::MutationState::NotAttempted);
  }
}

TEST_F(PrivacyTracesTest, FingerprintsSeeChangesAtAnyDepthAndCompanionFiles) {
  folder_.write("root/sub/deep/file", "1");
  const std::vector<fs::path> roots{folder_.path() / "root"};
  const auto before = privacy_directory_fingerprint(roots, {});
  ASSERT_TRUE(before);
  folder_.write("root/sub/deep/file", "12");
  const auto after = privacy_directory_fingerprint(roots, {});
  ASSERT_TRUE(after);
  EXPECT_NE(before->fingerprint, after->fingerprint);
  EXPECT_EQ(after->item_count, 1U);  // the file; its folders are not items
  EXPECT_EQ(after->total_bytes, 2U);

  const auto database = folder_.write("History", "sqlite");
  const auto plain = privacy_file_fingerprint(database);
  ASSERT_TRUE(plain);
  folder_.write("History-wal", "");
  const auto with_wal = privacy_file_fingerprint(database);
  ASSERT_TRUE(with_wal);
  EXPECT_NE(*plain, *with_wal);

  EXPECT_NE(privacy_trace_identity("x", std::nullopt), privacy_trace_identity("x", std::string()));
}

}  // namespace
}  // namespace quillmere::core::privacy

namespace quillmere::core::privacy {
namespace {

// A run the process stopped in while it cleared a browser's history, judged at the next start from
// what its note kept: the database is counted again, so one the kill came before is not reached
// with all its visits left, one it had partly cleared is cut short with what went, and a note that
// does not read or a database that cannot be counted leaves the source as noted.
TEST(StoppedPrivacyRunTest, TheSourceInFlightIsCountedAgainAtTheNextStart) {
  test_support::TempFolder temp;
  const fs::path database = temp.path() / "History";
  fx::run_sql(database, fx::kChromiumHistory);
  PrivacySourceRecord record;
  record.item.source_id = "chromium";
  record.item.profile_name = "Default";
  record.item.kind = Kind::browsingHistory;
  record.item.item_count = 5;
  record.target = BrowserDatabaseTarget{
      Kind::browsingHistory, PrivacyTimeRange::allTime, BrowserFamily::Chromium, fx::kNowMs, database, false, {}};
  const std::string check = privacy_in_flight_check(record);
  const auto noted = [] {
    history::PrivacyCleanupOperationDetails details;
    details.plan_id = std::string(64, 'a');
    details.items.push_back({"chromium", Kind::browsingHistory, 0, history::PrivacyClearStatus::failed,
                             "outcomeUncertain", "Chromium", "Default", 0, std::nullopt});
    auto built = history::build_privacy_cleanup_operation_record(std::move(details), 1, 2);
    built.outcome = history::OperationOutcome::interrupted;
    return built;
  };
  const auto judged_item = [&](const std::vector<std::string>& checks) {
    const FixturePlatform platform;
    const auto judged = judge_stopped_privacy_cleanup(noted(), checks, platform);
    EXPECT_EQ(judged.outcome, history::OperationOutcome::interrupted);
    EXPECT_EQ(judged.operation_id, noted().operation_id);
    return std::get<history::PrivacyCleanupOperationDetails>(judged.details).items.at(0);
  };

  auto item = judged_item({check});
  EXPECT_EQ(item.status, history::PrivacyClearStatus::notReached);
  EXPECT_EQ(item.affected_item_count, 0U);
  EXPECT_EQ(item.left_item_count, 5U);
  EXPECT_EQ(item.failure_reason, std::nullopt);

  fx::run_sql(database, "DELETE FROM visits WHERE id IN (1, 2);");
  item = judged_item({check});
  EXPECT_EQ(item.status, history::PrivacyClearStatus::cutShort);
  EXPECT_EQ(item.affected_item_count, 2U);
  EXPECT_EQ(item.left_item_count, 3U);

  auto elsewhere = nlohmann::json::parse(check);
  elsewhere["database"] = "2f";  // "/": no database to count
  for (const std::string& unread :
       {std::string("{"), std::string(R"({"sourceId":"chromium","kind":0})"), elsewhere.dump()}) {
    item = judged_item({unread});
    EXPECT_EQ(item.status, history::PrivacyClearStatus::failed) << unread;
    EXPECT_EQ(item.failure_reason, "outcomeUncertain") << unread;
  }
}

}  // namespace
}  // namespace quillmere::core::privacy
