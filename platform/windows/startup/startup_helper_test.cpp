#include "platform/windows/startup/startup_helper.h"

#include <sys/eventfd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/elevation/broker.h"
#include "platform/elevation/diagnostic_rendering.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/startup/startup_artifact_digest.h"
#include "platform/windows/startup/startup_helper_items.h"
#include "test_support/file_size_limit.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::windows::startup {
namespace {

namespace fs = std::filesystem;
namespace el = elevation;
using error::MutationState;
using error::PlatformErrorCode;

PlatformStartupItem helper_test_item() {
  PlatformStartupItem item;
  item.source_kind = StartupSourceKind::registryRun;
  item.scope = StartupScope::currentUser;
  item.provider_item_id = "registry:hkcu:run:Vendor";
  item.display_name = "Vendor";
  item.triggers = {StartupTrigger::userLogon};
  item.target = {StartupTargetKind::executable, "path:c:\\app\\app.exe", "C:\\App\\app.exe", "app.exe", {"/tray"}};
  item.identity.publisher = "Vendor Ltd";
  item.configured_state = StartupConfiguredState::enabled;
  item.control_capability = StartupControlCapability::toggleable;
  item.modified_at_ms = 1700000000000;
  return item;
}

TEST(StartupArtifactDigest, CoversWhatStartsAndLeavesOutWhatDescribes) {
  const auto item = helper_test_item();
  EXPECT_EQ(startup_artifact_text(item),
            R"(("registry:hkcu:run:Vendor", RegistryRun, CurrentUser, [UserLogon], None, )"
            R"(PlatformStartupTarget { kind: Executable, identity_key: "path:c:\\app\\app.exe", )"
            R"(path: Some("C:\\App\\app.exe"), executable_name: Some("app.exe"), arguments: ["/tray"] }, )"
            R"(Enabled, Toggleable, Some(1700000000000), []))");
  EXPECT_EQ(startup_artifact_digest(item), el::rendering_digest(startup_artifact_text(item)));
  EXPECT_EQ(startup_artifact_digest(item).size(), 64u);
  // Without the optional parts, and with characters that must be escaped.
  PlatformStartupItem bare;
  bare.provider_item_id = "a\"b\ne\xCC\x81";
  EXPECT_TRUE(startup_artifact_text(bare).starts_with(R"(("a\"b\ne\u{301}", RegistryRun, CurrentUser, [], None, )"));
  EXPECT_TRUE(startup_artifact_text(bare).ends_with(", Unknown, ViewOnly, None, [])"));

  struct Case {
    const char* name;
    std::function<void(PlatformStartupItem&)> change;
    bool changes_digest;
  };
  const std::vector<Case> cases = {
      {"display name", [](auto& i) { i.display_name = "Other"; }, false},
      {"publisher", [](auto& i) { i.identity.publisher = "Someone"; }, false},
      {"running state", [](auto& i) { i.runtime_state = StartupRuntimeState::running; }, false},
      {"trust", [](auto& i) { i.trust = StartupTrustState::verified; }, false},
      {"arguments", [](auto& i) { i.target.arguments.push_back("/x"); }, true},
      {"configuration path", [](auto& i) { i.configuration_path = "HKCU\\Run"; }, true},
      {"modification time", [](auto& i) { i.modified_at_ms = 1; }, true},
      {"configured state", [](auto& i) { i.configured_state = StartupConfiguredState::disabled; }, true},
      {"capability", [](auto& i) { i.control_capability = StartupControlCapability::removeOnly; }, true},
      {"diagnostics", [](auto& i) { i.diagnostics = {StartupDiagnosticCode::missingTarget}; }, true},
      {"a combining mark in the id", [](auto& i) { i.provider_item_id += "e\xCC\x81"; }, true},
  };
  for (const auto& c : cases) {
    auto changed = item;
    c.change(changed);
    EXPECT_EQ(startup_artifact_digest(changed) != startup_artifact_digest(item), c.changes_digest) << c.name;
  }
}

// --- The helper's own reading and checks -----------------------------------------

struct HelperSourceReads {
  std::vector<std::string> read;
  std::vector<PlatformStartupChangeRequest> applied;
};

StartupHelperSources helper_fake_sources(HelperSourceReads& reads, std::vector<PlatformStartupItem> run_items) {
  const auto scan = [&reads](std::string id, std::vector<PlatformStartupItem> items = {}) {
    reads.read.push_back(id);
    return PlatformStartupSourceScan{.source_id = std::move(id), .items = std::move(items)};
  };
  return {
      .services = [=] { return scan(std::string(kServicesSourceId)); },
      .registry_run = [=] { return scan(std::string(kRegistryRunSourceId), run_items); },
      .startup_folders =
          [=] {
            return std::vector{scan(std::string(kUserStartupFolderSourceId)),
                               scan(std::string(kCommonStartupFolderSourceId))};
          },
      .scheduled_tasks = [=] { return scan(std::string(kScheduledTasksSourceId)); },
      .advanced_autoruns = [=] { return scan(std::string(kAdvancedAutorunsSourceId)); },
      .apply = [&reads](const PlatformStartupChangeRequest& request) -> StartupChangeResult {
        reads.applied.push_back(request);
        return PlatformStartupChangeOutcome{StartupConfiguredState::enabled, StartupConfiguredState::disabled, true};
      },
  };
}

TEST(StartupHelperItems, ReadOnlyNamedSourcesAndChangeOnlyThePlannedEligibleItem) {
  auto elevated = helper_test_item();
  elevated.provider_item_id = "registry:hklm:run:Vendor";
  elevated.scope = StartupScope::machine;
  elevated.control_capability = StartupControlCapability::elevationRequired;
  auto machine_toggle = elevated;
  machine_toggle.provider_item_id = "registry:hklm:run:Toggle";
  machine_toggle.control_capability = StartupControlCapability::toggleable;
  auto machine_view = elevated;
  machine_view.provider_item_id = "registry:hklm:run:View";
  machine_view.control_capability = StartupControlCapability::viewOnly;
  auto user_toggle = helper_test_item();

  using W = el::StartupWireState;
  const auto ask = [](const PlatformStartupItem& item, W desired, std::string source = "windows.registry.run") {
    return el::StartupHelperRequestItem{std::move(source), item.provider_item_id, startup_artifact_digest(item),
                                        desired};
  };
  auto stale = ask(elevated, W::disabled);
  auto changed = elevated;
  changed.configured_state = StartupConfiguredState::disabled;  // someone else disabled it since the plan
  stale.expected_artifact_digest = startup_artifact_digest(changed);
  auto gone = ask(elevated, W::disabled);
  gone.provider_item_id = "registry:hklm:run:Gone";

  struct Case {
    const char* name;
    el::StartupHelperRequestItem item;
    std::string diagnostic;  // empty: applied
    PlatformErrorCode code = PlatformErrorCode::ItemChanged;
  };
  const std::vector<Case> cases = {
      {"elevation required, disabled", ask(elevated, W::disabled), ""},
      {"elevation required, removed", ask(elevated, W::removed), ""},
      {"machine toggle removed", ask(machine_toggle, W::removed), ""},
      {"machine toggle disabled goes direct, not here", ask(machine_toggle, W::disabled),
       "startup helper target changed after preflight"},
      {"view only is never removed", ask(machine_view, W::removed), "startup helper target changed after preflight"},
      {"a user item is never the helper's", ask(user_toggle, W::removed),
       "startup helper target changed after preflight"},
      {"changed since the plan", stale, "startup helper target changed after preflight"},
      {"removed since the plan", gone, "startup helper target no longer exists"},
      {"packaged tasks are not allowlisted", ask(elevated, W::disabled, "windows.packaged_startup_tasks"),
       "startup helper source is not allowlisted", PlatformErrorCode::Unsupported},
  };
  std::vector<el::StartupHelperRequestItem> items;
  for (const auto& c : cases) items.push_back(c.item);
  HelperSourceReads reads;
  const auto results = apply_startup_helper_items(
      items, helper_fake_sources(reads, {elevated, machine_toggle, machine_view, user_toggle}));
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].diagnostic.empty()) {
      EXPECT_TRUE(results[i]) << cases[i].name;
      continue;
    }
    ASSERT_FALSE(results[i]) << cases[i].name;
    EXPECT_EQ(results[i].error().diagnostic, cases[i].diagnostic) << cases[i].name;
    EXPECT_EQ(results[i].error().code, cases[i].code) << cases[i].name;
    EXPECT_EQ(results[i].error().mutation_state, MutationState::NotAttempted) << cases[i].name;
  }
  EXPECT_EQ(reads.read, std::vector<std::string>{"windows.registry.run"});
  ASSERT_EQ(reads.applied.size(), 3u);
  // The change is made on the helper's own fresh reading.
  EXPECT_EQ(reads.applied[1].desired_state, StartupDesiredState::removed);
  EXPECT_EQ(reads.applied[1].item.control_capability, StartupControlCapability::elevationRequired);

  // A folder id that names no real folder reads both folders, then is refused.
  reads = {};
  const auto odd = apply_startup_helper_items(std::vector{ask(elevated, W::disabled, "windows.startup_folder.other"),
                                                          ask(elevated, W::disabled, "windows.services")},
                                              helper_fake_sources(reads, {}));
  EXPECT_EQ(odd[0].error().diagnostic, "startup helper source is not allowlisted");
  EXPECT_EQ(odd[1].error().diagnostic, "startup helper target no longer exists");
  EXPECT_EQ(reads.read, (std::vector<std::string>{"windows.services", "windows.startup_folder.user",
                                                  "windows.startup_folder.common"}));
}

// A request written as the client writes it, in a private folder, and the helper run on it in this process.
class StartupHelperBatchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() / "exchange";
    fs::create_directory(folder_);
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    write_request(nonce_);
  }
  void write_request(const std::string& nonce) {
    el::StartupHelperRequest request{
        std::string(el::kStartupProtocol),
        nonce,
        {{"windows.registry.run", "registry:hklm:run:Vendor", std::string(64, 'a'), el::StartupWireState::disabled}}};
    text_ = *el::serialize_startup_helper_request(request);
    const auto paths = startup_helper_message_paths(folder_, nonce_);
    fs::remove(paths.request);
    std::ofstream(paths.request, std::ios::binary) << text_;
    arguments_ = {paths.request, paths.response, el::rendering_digest(text_)};
  }
  std::expected<void, error::PlatformError> run(std::size_t results = 1) {
    return run_startup_helper_batch(arguments_, key_, [results](auto) {
      return std::vector<StartupChangeResult>(
          results, std::unexpected(error::make_platform_error(PlatformErrorCode::AccessDenied, "denied",
                                                              MutationState::MayHaveChanged)));
    });
  }

  test_support::TempFolder temp_;
  fs::path folder_;
  std::string nonce_ = "0123456789abcdef0123456789ABCDEF";
  std::string key_ = std::string(64, '7');
  std::string text_;
  StartupHelperArguments arguments_;
};

TEST_F(StartupHelperBatchRun, AnswersWithASignedResponseGivenToTheFolderOwner) {
  ASSERT_TRUE(run());
  const auto paths = startup_helper_message_paths(folder_, nonce_);
  std::ifstream in(paths.response);
  const std::string response((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(response, R"({"protocol":"quillmere-startup-helper-v4","nonce":")" + nonce_ +
                          R"(","items":[{"outcome":null,"errorCode":"accessDenied","diagnostic":"denied",)"
                          R"("mutationPossible":true}]})");
  std::ifstream sig(paths.signature);
  const std::string signature((std::istreambuf_iterator<char>(sig)), std::istreambuf_iterator<char>());
  EXPECT_EQ(signature, startup_response_signature(key_, response));
  struct stat status {};
  ASSERT_EQ(::stat(paths.response.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // A second run finds the response there and never replaces it.
  const auto again_run = run();
  ASSERT_FALSE(again_run);
  EXPECT_TRUE(again_run.error().diagnostic.starts_with("create startup helper response: kind=AlreadyExists"))
      << again_run.error().diagnostic;
  std::ifstream again(paths.response);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), response);
}

TEST_F(StartupHelperBatchRun, RefusesEveryRequestItCannotTrust) {
  const auto paths = startup_helper_message_paths(folder_, nonce_);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {"folder others may enter", [&] { fs::permissions(folder_, fs::perms::group_exec, fs::perm_options::add); },
       "startup helper exchange folder is not private"},
      {"request is a link to a valid request",
       [&] {
         fs::rename(paths.request, folder_ / "real");
         fs::create_symlink(folder_ / "real", paths.request);
       },
       "startup helper request file is invalid"},
      {"request has a second name", [&] { fs::create_hard_link(paths.request, temp_.path() / "other"); },
       "startup helper request file is invalid"},
      {"request too large", [&] { fs::resize_file(paths.request, el::kStartupDocumentLimit + 1); },
       "startup helper request file is invalid"},
      {"request changed after its digest",
       [&] {
         std::fstream file(paths.request, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(2);
         file.put('X');
       },
       "startup helper request integrity check failed"},
      {"nonce that does not name the files",
       [&] {
         const auto saved = arguments_;
         write_request("ffffffffffffffffffffffffffffffff");
         arguments_.request = saved.request;
         arguments_.response = saved.response;
       },
       "startup helper message names do not match the request nonce"},
      {"a key that is not one", [&] { key_ = "short"; }, "startup helper key is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::remove(temp_.path() / "other");
    SetUp();
    key_ = std::string(64, '7');
    c.prepare();
    const auto ran = run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().diagnostic, c.diagnostic);
    EXPECT_FALSE(fs::exists(paths.response));
    EXPECT_FALSE(fs::exists(paths.signature));
  }
  fs::remove_all(folder_);
  SetUp();
  key_ = std::string(64, '7');
  EXPECT_EQ(run(2).error().diagnostic, "startup helper platform batch result count is invalid");
}

TEST(StartupHelperArguments, AreCheckedBeforeAnythingIsRead) {
  test_support::TempFolder temp;
  const std::string folder = temp.path().string();
  const char* previous = std::getenv("TMPDIR");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("TMPDIR", folder.c_str(), 1);
  const std::string digest(64, 'a');
  const std::string request = folder + "/quillmere-startup-n.request.json";
  const std::string response = folder + "/quillmere-startup-n.response.json";
  struct Case {
    std::vector<std::string> arguments;
    std::string diagnostic;  // empty: accepted
  };
  const std::string program = "/usr/bin/quillmere";
  const std::string helper = std::string(kStartupHelperSwitch);
  const std::vector<Case> cases = {
      {{program, helper, request, response, digest}, ""},
      {{program, helper, request, response}, "startup helper argument count is invalid"},
      {{program, helper, request, request, digest}, "startup helper message paths are invalid"},
      {{program, helper, "relative.json", response, digest}, "startup helper message paths are invalid"},
      {{program, helper, "/elsewhere/r.json", response, digest},
       "startup helper messages are outside the temporary directory"},
      {{program, helper, request, response, "xyz"}, "startup helper request digest is invalid"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_startup_helper_arguments(c.arguments);
    EXPECT_EQ(parsed ? std::string() : parsed.error().diagnostic, c.diagnostic) << c.arguments.size();
  }
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// --- The client, with the helper played in this process ---------------------------

// A process handle that reads as ended at once (or never, for a helper that hangs). Its clock
// moves a second at each look, so the wait for a hung helper runs out at its first look.
el::ElevatedHelperProcess helper_process_ended(bool ended = true) {
  return {1, host::UniqueDescriptor(::eventfd(ended ? 1 : 0, EFD_CLOEXEC)),
          host::testing::clock_stepping_by(std::chrono::seconds(1)).steady()};
}

PlatformStartupChangeRequest helper_change(std::string id,
                                           StartupDesiredState desired = StartupDesiredState::disabled) {
  auto item = helper_test_item();
  item.provider_item_id = id;
  item.scope = StartupScope::machine;
  item.control_capability = StartupControlCapability::elevationRequired;
  return {item, id, std::string(kRegistryRunSourceId), desired};
}

class StartupHelperClient : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.runtime_folder = runtime_.path();
    services_.helper_wait = test_support::patience();
    // The helper: answers each item by what `answer` says, signed with the batch key.
    services_.launch =
        [this](el::LaunchRequest request) -> std::expected<el::ElevatedHelperProcess, el::ElevatedLaunchError> {
      const auto& launch = std::get<el::StartupLaunch>(request);
      ++launches_;
      StartupHelperArguments arguments{launch.request.value, launch.response.value, launch.digest};
      (void)run_startup_helper_batch(arguments, launch.key.value_or(""), [this](auto items) {
        batch_sizes_.push_back(items.size());
        std::vector<StartupChangeResult> results;
        for (const auto& item : items) results.push_back(answer(item));
        return results;
      });
      if (rewrite_) rewrite_(launch);
      return helper_process_ended();
    };
  }
  static StartupChangeResult answer(const el::StartupHelperRequestItem& item) {
    if (item.provider_item_id == "fails") {
      return std::unexpected(error::make_platform_error(PlatformErrorCode::AccessDenied, "registry write denied",
                                                        MutationState::MayHaveChanged));
    }
    return PlatformStartupChangeOutcome{StartupConfiguredState::enabled, StartupConfiguredState::notApplicable, true};
  }
  // Replaces the response (and, with the key, signs it) as another process of the user could.
  void replace_response(std::function<void(std::string&)> edit, bool sign) {
    rewrite_ = [edit, sign](const el::StartupLaunch& launch) {
      const fs::path response = launch.response.value;
      std::ifstream in(response);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      edit(text);
      std::ofstream(response, std::ios::trunc) << text;
      if (sign) {
        const fs::path signature = fs::path(response).replace_extension(".sig");
        std::ofstream(signature, std::ios::trunc) << *startup_response_signature(*launch.key, text);
      }
    };
  }
  bool exchange_files_left() const { return !fs::is_empty(runtime_.path()); }

  test_support::TempFolder runtime_;
  StartupHelperServices services_;
  int launches_ = 0;
  std::vector<std::size_t> batch_sizes_;
  std::function<void(const el::StartupLaunch&)> rewrite_;
};

TEST_F(StartupHelperClient, PairsEachResponseItemWithItsChange) {
  test_support::LogCapture log;
  const std::vector changes{helper_change("a"), helper_change("fails"),
                            helper_change("b", StartupDesiredState::removed)};
  auto results = send_startup_helper_batch(changes, services_);
  ASSERT_TRUE(results) << results.error().diagnostic;
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ(*(*results)[0], (PlatformStartupChangeOutcome{StartupConfiguredState::enabled,
                                                          StartupConfiguredState::notApplicable, true}));
  EXPECT_EQ((*results)[1].error(), error::make_platform_error(PlatformErrorCode::AccessDenied, "registry write denied",
                                                              MutationState::MayHaveChanged));
  EXPECT_TRUE((*results)[2]);
  EXPECT_FALSE(exchange_files_left());
  EXPECT_EQ(log.events("startup_helper_change_started"),
            std::vector<std::string>{"startup_helper_change_started item_count=3 source_count=1"});
  EXPECT_EQ(log.events("startup_helper_change_finished"),
            std::vector<std::string>{"startup_helper_change_finished item_count=3 source_count=1 succeeded_count=2 "
                                     "failed_count=1"});
  EXPECT_EQ(log.events("startup_helper_item_failed"),
            std::vector<std::string>{"startup_helper_item_failed source_id=windows.registry.run provider_item_id=fails "
                                     "desired_state=Disabled diagnostic=registry write denied"});
}

TEST_F(StartupHelperClient, AnAnswerItCannotTrustSaysItemsMayHaveChanged) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string diagnostic;
    std::string log_part;
  };
  const std::vector<Case> cases = {
      {"unsigned rewrite",
       [&] { replace_response([](std::string& t) { t.replace(t.find("true"), 4, "false"); }, false); },
       "startup helper response is not authenticated", "failure_stage=launch_or_response reason=InvalidData"},
      {"nonce in other letters",
       [&] {
         replace_response(
             [](std::string& t) {
               const auto at = t.find("nonce") + 8;
               for (std::size_t i = at; i < at + 32; ++i) t[i] = static_cast<char>(std::toupper(t[i]));
             },
             true);
       },
       "startup helper response correlation failed", "validation_reason=correlation_mismatch"},
      {"one item short", [&] { replace_response([](std::string& t) { t = t.substr(0, t.find(",{")) + "]}"; }, true); },
       "startup helper response item count is invalid",
       "validation_reason=result_count_mismatch response_item_count=1"},
      {"helper never ends",
       [&] {
         services_.helper_wait = std::chrono::milliseconds(50);
         auto launch = services_.launch;
         services_.launch = [launch](el::LaunchRequest request) {
           (void)launch(std::move(request));
           return std::expected<el::ElevatedHelperProcess, el::ElevatedLaunchError>(helper_process_ended(false));
         };
       },
       "startup helper process failed", "failure_stage=launch_or_response reason=OperationFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    rewrite_ = nullptr;
    c.prepare();
    test_support::LogCapture log;
    const auto results = send_startup_helper_batch(std::vector{helper_change("a"), helper_change("b")}, services_);
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().diagnostic, c.diagnostic);
    EXPECT_EQ(results.error().mutation_state, MutationState::MayHaveChanged);
    ASSERT_EQ(log.events("startup_helper_change_failed").size(), 1u);
    EXPECT_NE(log.events("startup_helper_change_failed")[0].find(c.log_part), std::string::npos)
        << log.events("startup_helper_change_failed")[0];
    EXPECT_FALSE(exchange_files_left());
  }
}

TEST_F(StartupHelperClient, ARequestItCannotWriteStartsNoHelperAndLogsNoFailure) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string diagnostic_start;
    PlatformErrorCode code;
  };
  std::optional<test_support::FileSizeLimit> limit;
  const std::vector<Case> cases = {
      {"no folder to make the exchange in", [&] { services_.runtime_folder = runtime_.path() / "missing"; },
       "create startup helper request: kind=NotFound", PlatformErrorCode::Io},
      {"request cut short by the file size limit", [&] { limit.emplace(16); },
       "serialize startup helper request failed", PlatformErrorCode::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    launches_ = 0;
    c.prepare();
    test_support::LogCapture log;
    const auto results = send_startup_helper_batch(std::vector{helper_change("a")}, services_);
    limit.reset();
    ASSERT_FALSE(results);
    EXPECT_TRUE(results.error().diagnostic.starts_with(c.diagnostic_start)) << results.error().diagnostic;
    EXPECT_EQ(results.error().code, c.code);
    EXPECT_EQ(results.error().mutation_state, MutationState::NotAttempted);
    EXPECT_EQ(launches_, 0);
    EXPECT_TRUE(log.events("startup_helper_change_failed").empty());
    EXPECT_FALSE(exchange_files_left());
  }
}

TEST_F(StartupHelperClient, SizesDeclinedPromptsAndLargePlans) {
  EXPECT_EQ(send_startup_helper_batch({}, services_).error().diagnostic, "startup helper batch size is invalid");
  const std::vector<PlatformStartupChangeRequest> many(129, helper_change("a"));
  EXPECT_EQ(send_startup_helper_batch(many, services_).error().diagnostic, "startup helper batch size is invalid");
  EXPECT_EQ(launches_, 0);
  EXPECT_FALSE(exchange_files_left());

  // Above one batch: consecutive batches, results in order.
  const auto results = elevated_startup_helper(services_)(many);
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), 129u);
  EXPECT_EQ(batch_sizes_, (std::vector<std::size_t>{128, 1}));

  services_.launch = [](el::LaunchRequest) -> std::expected<el::ElevatedHelperProcess, el::ElevatedLaunchError> {
    return std::unexpected(el::ElevatedLaunchError{el::kCancelledCode});
  };
  test_support::LogCapture log;
  const auto declined = send_startup_helper_batch(std::vector{helper_change("a")}, services_);
  EXPECT_EQ(declined.error(),
            error::make_platform_error(PlatformErrorCode::UserCancelled, "Windows privileged process launch failed"));
  EXPECT_EQ(
      log.events("startup_helper_change_failed"),
      std::vector<std::string>{"startup_helper_change_failed item_count=1 source_count=1 "
                               "failure_stage=launch_or_response reason=UserCancelled mutation_state=NotAttempted "
                               "diagnostic=Windows privileged process launch failed"});
  EXPECT_FALSE(exchange_files_left());
}

}  // namespace
}  // namespace quillmere::platform::windows::startup
