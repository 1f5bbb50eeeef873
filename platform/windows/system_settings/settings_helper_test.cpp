#include "platform/windows/system_settings/settings_helper.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>

#include "platform/elevation/broker.h"
#include "platform/elevation/session_client.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::windows::system_settings {
namespace {

namespace fs = std::filesystem;
namespace el = elevation;
using api::RegistryRoot;
using error::MutationState;
using error::PlatformErrorCode;

PlatformSystemSettingValue helper_integer(std::int64_t v) { return el::SettingInteger{v}; }
PlatformSystemSettingValue helper_missing() { return el::SettingMissing{}; }

constexpr std::string_view kSysMain = "SYSTEM\\CurrentControlSet\\Services\\SysMain";
constexpr std::string_view kDns = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";

// Batches through the real helper process, started by a real broker session.
class SettingsHelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    set_dword(RegistryRoot::LocalMachine, kSysMain, "Start", 2);
    el::ElevationClientOptions options(host::testing::ClockForTests().steady());
    options.launcher = el::same_user_broker_launcher({{"QUILLMERE_STANDIN_ELEVATED", "1"}});
    options.broker_program = QUILLMERE_BROKER_TEST_HOST;
    options.handshake_limit = test_support::patience();
    client_ = std::make_unique<el::ElevationSessionClient>(std::move(options));
    services_.launch = [this](el::LaunchRequest request) {
      return client_->launch_elevated_helper(std::move(request));
    };
    services_.runtime_folder = runtime_.path();
    services_.helper_wait = test_support::patience();
  }
  void set_dword(RegistryRoot root, std::string_view key, std::string_view name, std::uint32_t value) {
    auto opened = machine_->system_registry().create_key(root, key, {api::registry_access::kAllAccess});
    ASSERT_TRUE(opened);
    (*opened)->set_value(name, api::RegistryValueType::Dword, api::registry_dword_data(value));
  }
  std::optional<std::uint8_t> dword(RegistryRoot root, std::string_view key, std::string_view name) {
    auto opened = machine_->system_registry().open_key(root, key, {api::registry_access::kRead});
    if (!opened) return std::nullopt;
    auto value = (*opened)->query_value(name);
    if (!value) return std::nullopt;
    return value->data[0];
  }
  bool exchange_files_left() const { return !fs::is_empty(runtime_.path()); }

  api::standin::StandinTestMachine machine_;
  test_support::TempFolder runtime_;
  std::unique_ptr<el::ElevationSessionClient> client_;
  SettingsHelperServices services_;
};

TEST_F(SettingsHelperProcess, AppliesABatchAndAnswersWithASignedResponse) {
  const std::vector<PlatformSystemSettingChangeRequest> requests = {
      {"windows.services.disable-sysmain", helper_integer(2), helper_integer(4)},
      {"windows.network.disable-llmnr", helper_missing(), helper_integer(0)},
      // A user setting never reaches the helper's writer.
      {"windows.explorer.show-hidden-files", helper_missing(), helper_integer(1)},
      // A per-user policy lands in the hive of the user who asked.
      {"windows.explorer.confirm-file-delete", helper_missing(), helper_integer(1)},
  };
  auto outcomes = run_system_settings_helper_batch(requests, services_);
  ASSERT_TRUE(outcomes) << outcomes.error().diagnostic;
  ASSERT_EQ(outcomes->size(), 4u);
  ASSERT_TRUE((*outcomes)[0]) << (*outcomes)[0].error().diagnostic;
  EXPECT_EQ(*(*outcomes)[0], (PlatformSystemSettingChangeResult{helper_integer(4), true, true}));
  EXPECT_TRUE((*outcomes)[1] && (*outcomes)[1]->verified);
  ASSERT_FALSE((*outcomes)[2]);
  EXPECT_EQ((*outcomes)[2].error().diagnostic, "system settings helper rejected the requested change");
  EXPECT_EQ((*outcomes)[2].error().code, PlatformErrorCode::Unsupported);
  EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 4);
  EXPECT_EQ(dword(RegistryRoot::LocalMachine, kDns, "EnableMulticast"), 0);
  EXPECT_TRUE((*outcomes)[3] && (*outcomes)[3]->verified);
  EXPECT_EQ(dword(RegistryRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
                  "ConfirmFileDelete"),
            1);
  EXPECT_FALSE(exchange_files_left());
}

TEST_F(SettingsHelperProcess, ARequestChangedAfterItsDigestIsRefusedByTheHelper) {
  services_.before_launch = [](const SettingsHelperPaths& paths) {
    std::fstream file(paths.request, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(2);
    file.put('X');
  };
  const std::vector<PlatformSystemSettingChangeRequest> requests = {
      {"windows.services.disable-sysmain", helper_integer(2), helper_integer(4)}};
  auto outcomes = run_system_settings_helper_batch(requests, services_);
  ASSERT_FALSE(outcomes);
  EXPECT_EQ(outcomes.error().diagnostic, "system settings helper process failed");
  EXPECT_EQ(outcomes.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 2);
  EXPECT_FALSE(exchange_files_left());
}

TEST_F(SettingsHelperProcess, AResponseNotSignedWithTheBatchKeyTellsNothing) {
  // Another process of the user replaces the answer once the helper has ended.
  services_.launch = [this](el::LaunchRequest request) {
    const auto& launch = std::get<el::SettingsLaunch>(request);
    const fs::path response = launch.response.value;
    auto started = client_->launch_elevated_helper(std::move(request));
    if (started) {
      pollfd watched{started->process.get(), POLLIN, 0};
      ::poll(&watched, 1, static_cast<int>(test_support::patience().count()));
      std::ifstream in(response);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto at = text.find(R"("errorCode":null)");
      if (at != std::string::npos) text.replace(at, 16, R"("errorCode":"accessDenied")");
      std::ofstream(response, std::ios::trunc) << text;
    }
    return started;
  };
  const std::vector<PlatformSystemSettingChangeRequest> requests = {
      {"windows.services.disable-sysmain", helper_integer(2), helper_integer(4)}};
  auto outcomes = run_system_settings_helper_batch(requests, services_);
  ASSERT_FALSE(outcomes);
  EXPECT_EQ(outcomes.error().diagnostic, "system settings helper response is not authenticated");
  EXPECT_EQ(outcomes.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_FALSE(exchange_files_left());
}

// A response swapped for a link once the helper has ended is never opened through it, and the
// failure names the step as the helper's texts do.
TEST_F(SettingsHelperProcess, AResponseSwappedForALinkIsNotOpenedAndTheFailureNamesTheHelpersMessage) {
  services_.launch = [this](el::LaunchRequest request) {
    const auto& launch = std::get<el::SettingsLaunch>(request);
    const fs::path response = launch.response.value;
    const fs::path request_file = launch.request.value;
    auto started = client_->launch_elevated_helper(std::move(request));
    if (started) {
      pollfd watched{started->process.get(), POLLIN, 0};
      ::poll(&watched, 1, static_cast<int>(test_support::patience().count()));
      fs::remove(response);
      fs::create_symlink(request_file, response);
    }
    return started;
  };
  const std::vector<PlatformSystemSettingChangeRequest> requests = {
      {"windows.services.disable-sysmain", helper_integer(2), helper_integer(4)}};
  auto outcomes = run_system_settings_helper_batch(requests, services_);
  ASSERT_FALSE(outcomes);
  EXPECT_TRUE(outcomes.error().diagnostic.starts_with("open system settings helper message"))
      << outcomes.error().diagnostic;
  EXPECT_EQ(outcomes.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_FALSE(exchange_files_left());
}

TEST_F(SettingsHelperProcess, BatchesOutsideTheirSizeAreRefusedBeforeAnythingIsWritten) {
  bool launched = false;
  services_.launch = [&](el::LaunchRequest) -> std::expected<el::ElevatedHelperProcess, el::ElevatedLaunchError> {
    launched = true;
    return std::unexpected(el::ElevatedLaunchError{});
  };
  const std::vector<PlatformSystemSettingChangeRequest> many(
      257, {"windows.network.disable-llmnr", helper_missing(), helper_integer(0)});
  auto outcomes = run_system_settings_helper_batch(many, services_);
  EXPECT_EQ(outcomes.error().diagnostic, "system settings helper batch size is invalid");
  EXPECT_FALSE(launched);
  EXPECT_FALSE(exchange_files_left());
  // A declined prompt.
  services_.launch = [](el::LaunchRequest) -> std::expected<el::ElevatedHelperProcess, el::ElevatedLaunchError> {
    return std::unexpected(el::ElevatedLaunchError{el::kCancelledCode});
  };
  outcomes = run_system_settings_helper_batch(std::span(many).first(1), services_);
  EXPECT_EQ(outcomes.error().diagnostic, "Windows privileged process launch failed");
  EXPECT_EQ(outcomes.error().code, PlatformErrorCode::UserCancelled);
  EXPECT_FALSE(exchange_files_left());
}

TEST(SettingsHelperArguments, AreCheckedBeforeAnythingIsRead) {
  const std::string digest(64, 'a');
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{"q", "--quillmere-system-settings-helper-v2", "/t/a.request.json", "/t/a.response.json", digest}, std::nullopt},
      {{"q", "--quillmere-system-settings-helper-v2", "/t/a", "/t/b"},
       "system settings helper argument count is invalid"},
      {{"q", "--quillmere-system-settings-helper-v2", "t/a", "/t/b", digest},
       "system settings helper paths are invalid"},
      {{"q", "--quillmere-system-settings-helper-v2", "/t/a", "/t/a", digest},
       "system settings helper paths are invalid"},
      {{"q", "--quillmere-system-settings-helper-v2", "/t/a", "/t/b", digest.substr(1)},
       "system settings helper request digest is invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_system_settings_helper_arguments(c.arguments);
    EXPECT_EQ(parsed ? std::nullopt : std::optional(parsed.error().diagnostic), c.refusal);
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::system_settings
