// The elevated settings helper as the built program, started the way the
// broker starts it for a user who is not the administrator: the exchange
// folder belongs to that user, the helper runs with administrator rights, and
// the signed response it leaves must be that user's to read.

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/entry/helper_program_test_support.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/system_settings/settings_helper.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::entry {
namespace {

namespace fs = std::filesystem;
namespace el = platform::elevation;
namespace api = platform::windows::api;
namespace settings = platform::windows::system_settings;

constexpr uid_t kUser = 65534;
constexpr std::string_view kSysMain = "SYSTEM\\CurrentControlSet\\Services\\SysMain";

struct FileFacts {
  uid_t owner = 0;
  mode_t mode = 0;
  bool user_can_read = false;
};

// Whether the user can open the file for reading, tried by a child that has become that user.
bool readable_by(uid_t user, const fs::path& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(user, user, user) != 0 || ::setgroups(0, nullptr) != 0 || ::setresuid(user, user, user) != 0) {
      ::_exit(2);
    }
    ::_exit(::access(path.c_str(), R_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SettingsHelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0U) << "the helper is started with administrator rights";
    // The helper counts itself elevated by its effective user id, never by
    // the stand-in's property, which this process leaves off.
    machine_->set_elevated(false);
    auto key = machine_->system_registry().create_key(api::RegistryRoot::LocalMachine, kSysMain,
                                                      {api::registry_access::kAllAccess});
    ASSERT_TRUE(key);
    (*key)->set_value("Start", api::RegistryValueType::Dword, api::registry_dword_data(2));
    // The user may pass through the runtime folder to the exchange folder, which is theirs.
    fs::permissions(runtime_.path(), fs::perms::owner_all | fs::perms::others_exec);
    services_.runtime_folder = runtime_.path();
    services_.helper_wait = test_support::patience();
    services_.before_launch = [](const settings::SettingsHelperPaths& paths) {
      ASSERT_EQ(::chown(paths.request.parent_path().c_str(), kUser, kUser), 0);
      ASSERT_EQ(::chown(paths.request.c_str(), kUser, kUser), 0);
    };
    // The files are looked at once the helper has ended, before the client removes them.
    services_.launch = [this](el::LaunchRequest request) {
      const auto paths = std::get<el::SettingsLaunch>(request);
      auto started = testing::start_helper_program(request, pids_);
      if (started) {
        pollfd watched{started->process.get(), POLLIN, 0};
        ::poll(&watched, 1, static_cast<int>(test_support::patience().count()));
        for (const fs::path& path :
             {paths.response.value, settings::system_settings_helper_message_paths(paths.response.value.parent_path(),
                                                                                   nonce_of(paths.response.value))
                                        .signature}) {
          struct stat status {};
          if (::lstat(path.c_str(), &status) != 0) continue;
          written_.push_back({status.st_uid, status.st_mode & 07777, readable_by(kUser, path)});
        }
      }
      return started;
    };
  }
  void TearDown() override { (void)testing::reap_helper_programs(pids_); }

  static std::string nonce_of(const fs::path& response) {
    const std::string name = response.filename().string();
    const std::string prefix = "quillmere-system-settings-";
    return name.substr(prefix.size(), 32);
  }
  std::optional<std::uint8_t> start_value() {
    auto key =
        machine_->system_registry().open_key(api::RegistryRoot::LocalMachine, kSysMain, {api::registry_access::kRead});
    if (!key) return std::nullopt;
    auto value = (*key)->query_value("Start");
    if (!value) return std::nullopt;
    return value->data[0];
  }

  api::standin::StandinTestMachine machine_;
  test_support::TempFolder runtime_;
  settings::SettingsHelperServices services_;
  std::vector<pid_t> pids_;
  std::vector<FileFacts> written_;
};

TEST_F(SettingsHelperProgram, ChangesMachineSettingsAndAnswersTheUserWhoAsked) {
  const std::vector<settings::PlatformSystemSettingChangeRequest> requests = {
      {"windows.services.disable-sysmain", el::SettingInteger{2}, el::SettingInteger{4}}};
  auto outcomes = settings::run_system_settings_helper_batch(requests, services_);
  ASSERT_TRUE(outcomes) << outcomes.error().diagnostic;
  ASSERT_EQ(outcomes->size(), 1u);
  ASSERT_TRUE((*outcomes)[0]) << (*outcomes)[0].error().diagnostic;
  EXPECT_TRUE((*outcomes)[0]->verified);
  EXPECT_EQ(start_value(), 4);
  EXPECT_EQ(testing::reap_helper_programs(pids_), std::vector<int>{0});
  // The response and its signature: the user's own, private, and readable by them.
  ASSERT_EQ(written_.size(), 2u);
  for (const auto& file : written_) {
    EXPECT_EQ(file.owner, kUser);
    EXPECT_EQ(file.mode, 0600u);
    EXPECT_TRUE(file.user_can_read);
  }
  EXPECT_TRUE(fs::is_empty(runtime_.path()));
}

TEST_F(SettingsHelperProgram, ARequestThatIsNotTheUsersOwnIsRefused) {
  // A request in the user's folder but planted by someone else.
  services_.before_launch = [](const settings::SettingsHelperPaths& paths) {
    ASSERT_EQ(::chown(paths.request.parent_path().c_str(), kUser, kUser), 0);
  };
  const std::vector<settings::PlatformSystemSettingChangeRequest> requests = {
      {"windows.services.disable-sysmain", el::SettingInteger{2}, el::SettingInteger{4}}};
  auto outcomes = settings::run_system_settings_helper_batch(requests, services_);
  ASSERT_FALSE(outcomes);
  EXPECT_EQ(outcomes.error().diagnostic, "system settings helper process failed");
  EXPECT_EQ(start_value(), 2);
  EXPECT_EQ(testing::reap_helper_programs(pids_), std::vector<int>{70});
  EXPECT_TRUE(written_.empty());
}

}  // namespace
}  // namespace quillmere::app::entry
