// The application-record helper as the built program: started with the
// command line the broker gives it, or with one it must refuse.

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/entry/helper_program_test_support.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/uninstall/registered_command.h"
#include "platform/windows/uninstall/registration_removal.h"
#include "test_support/waiting.h"

namespace quillmere::app::entry {
namespace {

namespace reg = platform::windows::api;
namespace uninstall = platform::windows::uninstall;

constexpr std::string_view kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The built program's exit status for `arguments` after the program path.
int run_program(const std::vector<std::string>& arguments) {
  std::vector<std::string> text = {QUILLMERE_EXECUTABLE};
  text.insert(text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& t : text) argv.push_back(t.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ApplicationRecordHelperProgram : public ::testing::Test {
 protected:
  ApplicationRecordHelperProgram() { machine_->set_elevated(true); }

  void add_key(reg::RegistryRoot root, const std::string& name) {
    auto key = machine_->api().registry->create_key(root, std::string(kUninstall) + name,
                                                    {.access = reg::registry_access::kAllAccess});
    ASSERT_TRUE(key.has_value());
  }

  // The helper started the way the broker starts it, waited for to its end.
  uninstall::ElevatedRegistrationRemoval helper_program() {
    return [this](std::string_view id, std::string_view digest,
                  const std::stop_token&) -> uninstall::RegistrationRemoval {
      std::vector<pid_t> started;
      auto helper = testing::start_helper_program(
          platform::elevation::RegistrationRemovalLaunch{std::string(id), std::string(digest)}, started);
      exit_codes_ = testing::reap_helper_programs(started);
      if (!helper)
        return std::unexpected(uninstall::RegistrationRemovalFailure{uninstall::RegistrationRemovalStage::Elevate, 31});
      return {};
    };
  }

  reg::standin::StandinTestMachine machine_;
  std::vector<int> exit_codes_;
};

TEST_F(ApplicationRecordHelperProgram, RemovesTheMachineKeysTheApplicationMayNotDelete) {
  add_key(reg::RegistryRoot::LocalMachine, "Stale\\Nested");
  const std::string id = uninstall::windows_registry_application_id("Stale", true);
  machine_->set_elevated(false);
  ASSERT_TRUE(uninstall::remove_application_registration(machine_->api(), id, false, {}, helper_program()).has_value());
  // The process exit status carries the low byte of the helper's exit code.
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_TRUE(uninstall::verify_application_registration_absent(machine_->api(), id).has_value());
}

TEST_F(ApplicationRecordHelperProgram, RefusesBadArgumentsAndUserKeysWithoutTouchingTheRegistry) {
  add_key(reg::RegistryRoot::CurrentUser, "Mine");
  const std::string id = uninstall::windows_registry_application_id("Mine", false);
  const std::string digest(64, 'a');
  const std::string sw(uninstall::kApplicationRecordHelperSwitch);
  const struct {
    std::string_view name;
    std::vector<std::string> arguments;
    std::uint32_t exit_code;
  } cases[] = {
      {"missing digest", {sw, id}, 65'623},
      {"extra argument", {sw, id, digest, "x"}, 65'623},
      {"63-digit digest", {sw, id, std::string(63, 'a')}, 65'623},
      {"malformed id", {sw, "application-xyz", digest}, 65'623},
      {"user key", {sw, id, digest}, 591'130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_program(c.arguments), static_cast<int>(c.exit_code & 0xFFu));
  }
  EXPECT_FALSE(uninstall::verify_application_registration_absent(machine_->api(), id).has_value());
}

}  // namespace
}  // namespace quillmere::app::entry
