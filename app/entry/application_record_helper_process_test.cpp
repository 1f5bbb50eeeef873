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

  // The helper started the way the broker starts it, its answer read as the application reads it.
  uninstall::ElevatedRegistrationRemoval helper_program() {
    return uninstall::elevated_registration_removal([this](platform::elevation::LaunchRequest request) {
      return testing::start_helper_program(request, started_);
    });
  }

  reg::standin::StandinTestMachine machine_;
  std::vector<pid_t> started_;
};

// The whole answer reaches the application although the exit status keeps only
// its low byte: a refused key is reported as refused, not as a record that
// changed and might go on a retry.
TEST_F(ApplicationRecordHelperProgram, TheApplicationReadsTheHelpersWholeAnswer) {
  using platform::error::MutationState;
  using platform::error::PlatformErrorCode;
  const struct {
    std::string_view name;
    bool refused;
    int exit_status;
    std::string_view diagnostic;
  } cases[] = {
      {"removed", false, 0, ""},
      {"key refused", true, 262'149 & 0xFF, "stage=Delete reason=access_denied native_code=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_->set_elevated(true);
    add_key(reg::RegistryRoot::LocalMachine, "Stale\\Nested");
    ASSERT_TRUE(machine_->registry().clear_faults());
    if (c.refused) {
      ASSERT_TRUE(machine_->registry().inject_fault(
          {.key_path = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Stale",
           .operation = "delete"}));
    }
    const std::string id = uninstall::windows_registry_application_id("Stale", true);
    machine_->set_elevated(false);
    const auto removed = uninstall::remove_application_registration(machine_->api(), id, false, {}, helper_program());
    EXPECT_EQ(testing::reap_helper_programs(started_), std::vector<int>{c.exit_status});
    EXPECT_EQ(uninstall::verify_application_registration_absent(machine_->api(), id).has_value(), !c.refused);
    if (!c.refused) {
      EXPECT_TRUE(removed.has_value());
      continue;
    }
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, PlatformErrorCode::AccessDenied);
    EXPECT_EQ(removed.error().mutation_state, MutationState::NotAttempted);
    EXPECT_EQ(removed.error().diagnostic, "application record removal failed " + std::string(c.diagnostic));
  }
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
