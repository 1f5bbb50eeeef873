#include "core/applications/uninstall/application_observations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

#include "core/applications/uninstall/observation_document.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "test_support/file_size_limit.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_umask.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::applications::uninstall {
namespace {

namespace fs = std::filesystem;
using platform::windows::api::standin::StandinTestMachine;

TEST(ApplicationNameTokensTest, NormalisationAndDistinctiveTokens) {
  EXPECT_EQ(normalize_application_name("Sky Notes 2.1"), "skynotes21");
  EXPECT_EQ(normalize_application_name("Acme Photo Studio"), "acmephotostudio");
  EXPECT_EQ(distinctive_name_tokens("Acme Photo Studio"), (std::vector<std::string>{"acme", "photo", "studio"}));
  EXPECT_EQ(normalize_application_name("7-Zip"), "7zip");
  EXPECT_TRUE(is_distinctive_application_name_token("7zip"));
  EXPECT_TRUE(distinctive_name_tokens("7-Zip").empty());
  const std::pair<std::string_view, bool> tokens[] = {
      {"git", false},
      {"2024", false},
      {"updater", false},
      {"software", false},
      {"application", false},
      {"microsoft", true},
      {"desktop", false},
      {"\xC3\xA9t\xC3\xA9s", true},
      {"", false},
  };
  for (const auto& [text, distinctive] : tokens)
    EXPECT_EQ(is_distinctive_application_name_token(text), distinctive) << text;
}

class ApplicationObservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* root : {kProfile, kRoaming, kLocal}) fs::create_directories(host(root));
    environment_.roots = [] { return std::optional<std::vector<std::string>>({kProfile, kRoaming, kLocal}); };
    environment_.document = [this] { return std::optional<fs::path>(document_); };
  }

  fs::path host(std::string_view windows_path) { return *machine_->api().paths->to_host(windows_path); }
  void folder(std::string_view windows_path) { fs::create_directories(host(windows_path)); }

  static ApplicationUninstallCandidate candidate(std::string name, ApplicationRecordState state,
                                                 std::optional<std::string> publisher = std::nullopt) {
    ApplicationUninstallCandidate c;
    c.application_id = "application-" + name;
    c.primary_identifier = name;
    c.name = std::move(name);
    c.publisher = std::move(publisher);
    c.record_state = state;
    return c;
  }

  ObservationPassSummary run(std::vector<ApplicationUninstallCandidate>& candidates) {
    std::stop_source never;
    auto summary = refresh_application_observations(candidates, never.get_token(), environment_, clock_.clock());
    EXPECT_TRUE(summary);
    return summary.value_or(ObservationPassSummary{});
  }

  static constexpr const char* kProfile = "C:\\Users\\standin";
  static constexpr const char* kRoaming = "C:\\Users\\standin\\AppData\\Roaming";
  static constexpr const char* kLocal = "C:\\Users\\standin\\AppData\\Local";
  StandinTestMachine machine_;
  fs::path document_ = machine_.temp_folder() / "data" / "uninstall-observations.json";
  ObservationEnvironment environment_{.windows = machine_->api()};
  // Records are stamped with this clock's wall time, which the test sets.
  platform::host::testing::ClockForTests clock_{platform::host::WallTime{std::chrono::milliseconds{1000}}};
  void set_now_ms(std::int64_t ms) { clock_.set_wall(platform::host::WallTime{std::chrono::milliseconds{ms}}); }
};

TEST_F(ApplicationObservationsTest, OrphansKeepTheFoldersRememberedWhileInstalled) {
  folder("C:\\Users\\standin\\AppData\\Roaming\\Acme Photo Studio");
  folder("C:\\Users\\standin\\AppData\\Local\\Acme Photo Studio");
  folder("C:\\Users\\standin\\AppData\\Local\\Unrelated");
  std::vector<ApplicationUninstallCandidate> installed{
      candidate("Acme Photo Studio", ApplicationRecordState::installed)};
  const auto summary = run(installed);
  EXPECT_GE(summary.related_directory_count, 4u);            // the two above, Unrelated, AppData in the profile
  EXPECT_TRUE(installed[0].possible_related_paths.empty());  // installed candidates are left as built
  auto loaded = load_application_observations(document_);
  ASSERT_TRUE(loaded.read);
  ASSERT_EQ(loaded.entries.size(), 1u);
  EXPECT_EQ(loaded.entries[0].possible_related_paths,
            (std::vector<std::string>{"C:\\Users\\standin\\AppData\\Local\\Acme Photo Studio",
                                      "C:\\Users\\standin\\AppData\\Roaming\\Acme Photo Studio"}));
  EXPECT_EQ(loaded.entries[0].observed_at_ms, 1000u);

  // Unchanged content: the document is not written again and keeps its time.
  const auto written = fs::last_write_time(document_);
  set_now_ms(2000);
  run(installed);
  EXPECT_EQ(fs::last_write_time(document_), written);
  EXPECT_EQ(load_application_observations(document_).entries[0].observed_at_ms, 1000u);

  // Gone: the orphan gets the remembered folders that still exist, not by its name.
  fs::remove_all(host("C:\\Users\\standin\\AppData\\Local\\Acme Photo Studio"));
  std::vector<ApplicationUninstallCandidate> orphan{
      candidate("Acme Photo Studio", ApplicationRecordState::orphanedRegistration)};
  test_support::LogCapture log;
  run(orphan);
  // The summary line has exactly its keys, in order; the reuse diagnostic has its own line.
  const auto ready = log.events("application_uninstall_observations_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      ready[0], std::regex("application_uninstall_observations_ready candidate_count=1 directory_count=[0-9]+ "
                           "orphaned_count=1 related_path_count=1 native_root_count=3 portable_fallback_count=0 "
                           "directory_elapsed_ms=[0-9]+ load_elapsed_ms=[0-9]+ matching_elapsed_ms=[0-9]+ "
                           "persistence_elapsed_ms=[0-9]+ elapsed_ms=[0-9]+")))
      << ready[0];
  EXPECT_EQ(log.events("application_uninstall_observations_reused").size(), 1u);
  EXPECT_EQ(orphan[0].possible_related_paths,
            std::vector<std::string>{"C:\\Users\\standin\\AppData\\Roaming\\Acme Photo Studio"});
  // Its entry is frozen: the orphan pass does not rewrite it.
  EXPECT_EQ(load_application_observations(document_).entries[0].possible_related_paths.size(), 2u);

  // A changed publisher is new content with the current time.
  set_now_ms(3000);
  installed[0].publisher = "Acme";
  run(installed);
  EXPECT_EQ(load_application_observations(document_).entries[0].observed_at_ms, 3000u);
}

// An application whose registration records no folder of its own is remembered by the folder its
// uninstaller lies in, so that the folder is known once the application is gone; one that records
// its folder keeps it, and an uninstall by another program (here the system's installer) gives none.
TEST_F(ApplicationObservationsTest, AnApplicationThatRecordsNoFolderIsRememberedByItsUninstallersFolder) {
  const auto world = nlohmann::ordered_json::parse(R"({
    "files": [{"path": "C:\\Users\\standin\\AppData\\Local\\Programs\\Contoso\\uninstall.exe", "content": "MZ"}],
    "registry": [{"key": "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Contoso", "view": "64",
                  "values": [{"name": "DisplayName", "type": "REG_SZ", "data": "Contoso"},
                             {"name": "UninstallString", "type": "REG_SZ",
                              "data": "\"C:\\Users\\standin\\AppData\\Local\\Programs\\Contoso\\uninstall.exe\" /S"}]}]})");
  ASSERT_TRUE(platform::windows::api::standin::import_world(*machine_, world));
  platform::inventory::RegisteredUninstall registered;
  registered.key_name = "Contoso";
  registered.registry64 = true;
  auto bare = candidate("Contoso", ApplicationRecordState::installed);
  bare.uninstall_method = registered;
  auto recorded = candidate("Contoso Recorded", ApplicationRecordState::installed);
  recorded.uninstall_method = registered;
  recorded.application_path = "C:\\Program Files\\Contoso Recorded";
  auto by_installer = candidate("Contoso Installer", ApplicationRecordState::installed);
  by_installer.uninstall_method = platform::inventory::MsiUninstall{};
  std::vector<ApplicationUninstallCandidate> installed{bare, recorded, by_installer};
  run(installed);
  const auto loaded = load_application_observations(document_);
  const auto remembered = [&](std::string_view name) {
    const auto found = std::ranges::find(loaded.entries, name, &ApplicationObservation::name);
    EXPECT_NE(found, loaded.entries.end()) << name;
    return found == loaded.entries.end() ? std::optional<std::string>("missing") : found->application_path;
  };
  EXPECT_EQ(remembered("Contoso"), "C:\\Users\\standin\\AppData\\Local\\Programs\\Contoso");
  EXPECT_EQ(remembered("Contoso Recorded"), "C:\\Program Files\\Contoso Recorded");
  EXPECT_EQ(remembered("Contoso Installer"), std::nullopt);
}

TEST_F(ApplicationObservationsTest, TheDocumentAndItsFolderAreTheUsersAloneWhateverTheUmask) {
  test_support::ScopedUmask open_to_all(0);
  folder("C:\\Users\\standin\\AppData\\Roaming\\Acme Photo Studio");
  std::vector<ApplicationUninstallCandidate> installed{
      candidate("Acme Photo Studio", ApplicationRecordState::installed)};
  run(installed);
  ASSERT_TRUE(fs::exists(document_));
  EXPECT_EQ(fs::status(document_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(document_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ApplicationObservationsTest, OrphansMatchOnlyByPublisherAndWholeTokens) {
  folder("C:\\Users\\standin\\AppData\\Roaming\\Acme Photo Studio");
  folder("C:\\Users\\standin\\Desktop");
  auto by_name = candidate("Acme Photo Studio", ApplicationRecordState::orphanedRegistration);
  auto by_publisher = candidate("Photo Studio", ApplicationRecordState::orphanedRegistration, "Acme");
  by_publisher.primary_identifier = "studio";
  auto generic = candidate("Desktop", ApplicationRecordState::installed);
  std::vector<ApplicationUninstallCandidate> candidates{by_name, by_publisher, generic};
  run(candidates);
  EXPECT_TRUE(candidates[0].possible_related_paths.empty());
  EXPECT_EQ(candidates[1].possible_related_paths,
            std::vector<std::string>{"C:\\Users\\standin\\AppData\\Roaming\\Acme Photo Studio"});
  const auto loaded = load_application_observations(document_);
  ASSERT_EQ(loaded.entries.size(), 1u);
  EXPECT_TRUE(loaded.entries[0].possible_related_paths.empty());
}

TEST_F(ApplicationObservationsTest, LinksAreNeverListedNorAcceptedAsRememberedPaths) {
  folder("C:\\Elsewhere\\Acme Photo Studio");
  fs::create_directory_symlink(host("C:\\Elsewhere\\Acme Photo Studio"),
                               host("C:\\Users\\standin\\AppData\\Roaming\\Acme Photo Studio"));
  std::vector<ApplicationUninstallCandidate> installed{
      candidate("Acme Photo Studio", ApplicationRecordState::installed)};
  run(installed);
  EXPECT_TRUE(load_application_observations(document_).entries[0].possible_related_paths.empty());
  const std::vector<std::string> roots{kProfile, kRoaming, kLocal};
  EXPECT_FALSE(revalidate_observed_related_path(machine_->api(),
                                                "C:\\Users\\standin\\AppData\\Roaming\\Acme Photo Studio", roots));
  EXPECT_FALSE(revalidate_observed_related_path(machine_->api(), "C:\\Elsewhere\\Acme Photo Studio", roots));
  folder("C:\\Users\\standin\\AppData\\Roaming\\Real");
  EXPECT_TRUE(revalidate_observed_related_path(machine_->api(), "c:\\users\\STANDIN\\appdata\\roaming\\Real", roots));
}

TEST_F(ApplicationObservationsTest, AtMostFourFoldersInComparisonOrder) {
  for (const char* name : {"Acme Zed", "acme b", "Acme C", "ACME a", "Acme D", "Acme E"}) {
    folder(std::string(kLocal) + "\\" + name);
  }
  auto orphan = candidate("Acme", ApplicationRecordState::orphanedRegistration, "Acme");
  std::vector<ApplicationUninstallCandidate> candidates{orphan};
  run(candidates);
  EXPECT_EQ(candidates[0].possible_related_paths,
            (std::vector<std::string>{std::string(kLocal) + "\\ACME a", std::string(kLocal) + "\\acme b",
                                      std::string(kLocal) + "\\Acme C", std::string(kLocal) + "\\Acme D"}));
}

TEST_F(ApplicationObservationsTest, CancellationAndMissingStorageLeaveTheDocumentAlone) {
  std::vector<ApplicationUninstallCandidate> installed{candidate("Tool", ApplicationRecordState::installed)};
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(refresh_application_observations(installed, stop.get_token(), environment_, clock_.clock()));
  EXPECT_FALSE(fs::exists(document_));
  environment_.document = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(run(installed).related_directory_count, 0u);
  environment_.roots = [] { return std::optional<std::vector<std::string>>(); };
  EXPECT_EQ(run(installed).elapsed_ms, 0u);
  EXPECT_FALSE(fs::exists(document_));
}

// A document that cannot be saved is told in the log by the step that failed,
// and the pass still answers; no half-written document is left in its place.
TEST_F(ApplicationObservationsTest, ADocumentThatCannotBeSavedIsLoggedByItsStepAndThePassGoesOn) {
  folder("C:\\Users\\standin\\AppData\\Roaming\\Acme Photo Studio");
  std::vector<ApplicationUninstallCandidate> installed{
      candidate("Acme Photo Studio", ApplicationRecordState::installed)};
  const struct {
    std::string_view step;
    std::string_view text;
  } cases[] = {
      {"write", "failed to write application observation temporary file: "},
      {"replace", "failed to save application observations: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(document_);
    fs::create_directories(document_.parent_path());
    if (c.step == "replace") fs::create_directories(document_ / "occupied");
    test_support::LogCapture log;
    {
      std::optional<test_support::FileSizeLimit> limit;
      if (c.step == "write") limit.emplace(8);
      EXPECT_GE(run(installed).related_directory_count, 1u);
    }
    const auto failed = log.events("application_uninstall_observation_save_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("application_uninstall_observation_save_failed error=" + std::string(c.text)))
        << failed[0];
    EXPECT_FALSE(fs::is_regular_file(document_));
  }
}

// A program keeps a memo across scans; whatever it skips, each pass must decide
// exactly what a pass without it decides over the same world.
TEST_F(ApplicationObservationsTest, TheMemoDecidesAsAFullPassAndSkipsOnlyUnchangedInputs) {
  auto remembering = environment_;
  const fs::path remembered_document = machine_.temp_folder() / "memo" / "uninstall-observations.json";
  remembering.document = [&] { return std::optional<fs::path>(remembered_document); };
  remembering.memo = std::make_shared<ObservationMemo>();
  const std::string roaming_gone = std::string(kRoaming) + "\\Gone Tool";
  const std::string local_gone = std::string(kLocal) + "\\Gone Tool";
  folder(std::string(kRoaming) + "\\Acme Photo Studio");
  folder(roaming_gone);
  folder(local_gone);
  std::vector<ApplicationUninstallCandidate> candidates{
      candidate("Acme Photo Studio", ApplicationRecordState::installed),
      candidate("Gone Tool", ApplicationRecordState::installed)};

  struct Step {
    std::string_view what;
    std::function<void()> change;
    bool unchanged;
    std::vector<std::string> orphan_paths;
  };
  const Step steps[] = {
      {"first pass", [] {}, false, {}},
      {"nothing changed", [] {}, true, {}},
      {"the application is gone",
       [&] { candidates[1].record_state = ApplicationRecordState::orphanedRegistration; },
       false,
       {local_gone, roaming_gone}},
      {"nothing changed", [] {}, true, {local_gone, roaming_gone}},
      {"a remembered folder is removed", [&] { fs::remove_all(host(local_gone)); }, false, {roaming_gone}},
      {"nothing changed", [] {}, true, {roaming_gone}},
      {"another program empties both documents",
       [&] {
         for (const auto& path : {document_, remembered_document})
           std::ofstream(path, std::ios::binary | std::ios::trunc) << R"({"schemaVersion":3,"entries":[]})";
       },
       false,
       {}},
      {"the publisher changes", [&] { candidates[0].publisher = "Acme"; }, false, {}},
      {"a folder appears", [&] { folder(std::string(kLocal) + "\\Acme Photo Studio"); }, false, {}},
      {"nothing changed", [] {}, true, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    clock_.advance(std::chrono::milliseconds(1000));
    auto plain = candidates;
    auto remembered = candidates;
    std::stop_source never;
    ASSERT_TRUE(refresh_application_observations(plain, never.get_token(), environment_, clock_.clock()));
    const auto summary = refresh_application_observations(remembered, never.get_token(), remembering, clock_.clock());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->inputs_unchanged, step.unchanged);
    EXPECT_EQ(remembered[1].possible_related_paths, plain[1].possible_related_paths);
    EXPECT_EQ(remembered[1].possible_related_paths, step.orphan_paths);
    EXPECT_EQ(load_application_observations(remembered_document).entries,
              load_application_observations(document_).entries);
  }
}

class ObservationDocumentTest : public ::testing::Test {
 protected:
  static ApplicationObservation entry(std::string id, std::uint64_t at, std::string primary = "p") {
    ApplicationObservation e;
    e.application_id = std::move(id);
    e.primary_identifier = std::move(primary);
    e.name = "n";
    e.observed_at_ms = at;
    return e;
  }
  void write(std::string_view text) {
    fs::create_directories(document_.parent_path());
    std::ofstream(document_, std::ios::binary) << text;
  }
  test_support::TempFolder folder_;
  fs::path document_ = folder_.path() / "data" / "uninstall-observations.json";
};

TEST_F(ObservationDocumentTest, UnusableDocumentsReadAsEmpty) {
  EXPECT_FALSE(load_application_observations(document_).read);
  const std::string good_entry =
      R"({"applicationId":"a","primaryIdentifier":"p","sourceIdentities":[],"name":"n","possibleRelatedPaths":[],"observedAtMs":1})";
  write(R"({"schemaVersion":3,"entries":[)" + good_entry + "]}\n\t ");
  auto loaded = load_application_observations(document_);
  ASSERT_TRUE(loaded.read);
  EXPECT_EQ(loaded.entries[0].publisher, std::nullopt);
  const std::string unusable[] = {
      R"({"schemaVersion":2,"entries":[]})",
      R"({"schemaVersion":3,"entries":[],"extra":1})",
      R"({"schemaVersion":3,"entries":[]} x)",
      "\xEF\xBB\xBF"
      R"({"schemaVersion":3,"entries":[]})",
      R"({"schemaVersion":3,"entries":[{"applicationId":"a","primaryIdentifier":"p","sourceIdentities":[],"name":"n","observedAtMs":1}]})",
  };
  for (const auto& text : unusable) {
    write(text);
    EXPECT_FALSE(load_application_observations(document_).read) << text;
  }
  std::string padded = R"({"schemaVersion":3,"entries":[]})";
  padded.resize(kObservationDocumentByteLimit, ' ');
  write(padded);
  EXPECT_TRUE(load_application_observations(document_).read);
  write(padded + " ");
  EXPECT_FALSE(load_application_observations(document_).read);
  // The array form of a record is read too.
  write(R"([3,[["a","p",[["windows_registry","k"]],"n",null,null,[],5]]])");
  loaded = load_application_observations(document_);
  ASSERT_TRUE(loaded.read);
  EXPECT_EQ(loaded.entries[0].source_identities[0].source, "windows_registry");
}

TEST_F(ObservationDocumentTest, WritesNewestFirstCappedAndOnlyWhenChanged) {
  std::vector<ApplicationObservation> merged;
  for (std::uint64_t i = 0; i < 2047; ++i) merged.push_back(entry("id" + std::to_string(i), 100 + i));
  merged.push_back(entry("zed", 50, "Zed"));
  merged.push_back(entry("alpha", 50, "alpha"));
  ASSERT_TRUE(persist_application_observations(document_, merged, {}));
  auto loaded = load_application_observations(document_);
  ASSERT_EQ(loaded.entries.size(), 2048u);
  EXPECT_EQ(loaded.entries.front().application_id, "id2046");
  // Of two equally old entries the larger identifier (ASCII case ignored) goes first.
  EXPECT_EQ(loaded.entries.back().application_id, "alpha");

  std::vector<ApplicationObservation> small{entry("b", 1), entry("a", 2)};
  ASSERT_TRUE(persist_application_observations(document_, small, {}));
  std::ifstream in(document_);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(
      text,
      R"({"schemaVersion":3,"entries":[{"applicationId":"a","primaryIdentifier":"p","sourceIdentities":[],"name":"n","publisher":null,"applicationPath":null,"possibleRelatedPaths":[],"observedAtMs":2},{"applicationId":"b","primaryIdentifier":"p","sourceIdentities":[],"name":"n","publisher":null,"applicationPath":null,"possibleRelatedPaths":[],"observedAtMs":1}]})");
  const auto written = fs::last_write_time(document_);
  loaded = load_application_observations(document_);
  fs::last_write_time(document_, written - std::chrono::hours(1));
  ASSERT_TRUE(persist_application_observations(document_, small, loaded));
  EXPECT_EQ(fs::last_write_time(document_), written - std::chrono::hours(1));
  // Loaded in another order: rewritten in the sorted order.
  std::reverse(loaded.entries.begin(), loaded.entries.end());
  ASSERT_TRUE(persist_application_observations(document_, small, loaded));
  EXPECT_NE(fs::last_write_time(document_), written - std::chrono::hours(1));
}

TEST_F(ObservationDocumentTest, WhatStandsAtTheOldTemporaryNameIsNeitherWrittenThroughNorStopsASave) {
  const std::vector<ApplicationObservation> first{entry("a", 1)};
  ASSERT_TRUE(persist_application_observations(document_, first, {}));
  const auto victim = folder_.path() / "victim";
  std::ofstream(victim) << "keep";
  const auto temporary = document_.parent_path() / "uninstall-observations.json.tmp";
  fs::create_symlink(victim, temporary);
  const std::vector<ApplicationObservation> second{entry("b", 2)};
  ASSERT_TRUE(persist_application_observations(document_, second, {}));
  std::ifstream victim_in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim_in)), {}), "keep");
  EXPECT_EQ(load_application_observations(document_).entries[0].application_id, "b");

  // A folder there (which no save could replace) stops nothing either: each save makes a name of its own.
  fs::remove(temporary);
  fs::create_directories(temporary / "blocker");
  ASSERT_TRUE(persist_application_observations(document_, first, {}));
  EXPECT_EQ(load_application_observations(document_).entries[0].application_id, "a");
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
