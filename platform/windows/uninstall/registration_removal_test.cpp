#include "platform/windows/uninstall/registration_removal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/uninstall/registered_command.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::uninstall {
namespace {

namespace reg = api;
using Stage = RegistrationRemovalStage;

constexpr std::string_view kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
const std::string kOrphanId = windows_registry_application_id("Orphan", false);
const std::string kMachineOrphanId = windows_registry_application_id("MachineOrphan", true);

bool logged(const test_support::LogCapture& log, const std::string& line) {
  return log.text().find(line) != std::string::npos;
}

class RegistrationRemovalTest : public ::testing::Test {
 protected:
  RegistrationRemovalTest() { machine_->set_elevated(true); }

  reg::Registry& registry() { return *machine_->api().registry; }

  void add_key(reg::RegistryRoot root, const std::string& path, reg::RegistryView view = reg::RegistryView::Key64) {
    auto key = registry().create_key(root, std::string(kUninstall) + path,
                                     {.access = reg::registry_access::kAllAccess, .view = view});
    ASSERT_TRUE(key.has_value()) << path;
    const std::vector<std::uint8_t> name = {'x', 0};
    ASSERT_EQ((*key)->set_value("DisplayName", reg::RegistryValueType::String, name), reg::win_status::kSuccess);
  }

  bool present(reg::RegistryRoot root, const std::string& path, reg::RegistryView view = reg::RegistryView::Key64) {
    return registry().open_key(root, std::string(kUninstall) + path, {.view = view, .open_link = true}).has_value();
  }

  reg::standin::StandinTestMachine machine_;
};

TEST_F(RegistrationRemovalTest, ApplicationIdsAreTheirPrefixAndTwentyFourHexDigitsOfEitherCase) {
  const struct {
    std::string_view id;
    bool valid;
  } cases[] = {
      {"application-0123456789abcdef01234567", true},   {"application-0123456789ABCDEF01234567", true},
      {"Application-0123456789abcdef01234567", false},  {"application-0123456789abcdef0123456", false},
      {"application-0123456789abcdef012345678", false}, {"application-0123456789abcdeg01234567", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_application_id(c.id), c.valid) << c.id;
}

TEST_F(RegistrationRemovalTest, RemovesTheWholeTreeDeepestFirstAndLeavesOtherRegistrations) {
  add_key(reg::RegistryRoot::CurrentUser, "Orphan\\Parts\\Deep");
  add_key(reg::RegistryRoot::CurrentUser, "Orphan\\Other");
  add_key(reg::RegistryRoot::CurrentUser, "Kept");
  test_support::LogCapture log;
  ASSERT_TRUE(remove_application_registration(machine_->api(), kOrphanId, false).has_value());
  EXPECT_FALSE(present(reg::RegistryRoot::CurrentUser, "Orphan"));
  EXPECT_TRUE(present(reg::RegistryRoot::CurrentUser, "Kept"));
  // The user's key shows in both views: two sources, and the second deletion finds it gone.
  EXPECT_TRUE(logged(
      log, "windows_application_record_removal_resolved application_id=" + kOrphanId + " sources=2 child_keys=6"))
      << log.text();
  EXPECT_TRUE(
      logged(log, "windows_application_record_removed application_id=" + kOrphanId + " verified=true files_deleted=0"));
}

TEST_F(RegistrationRemovalTest, APreviewAndAnAbsentRecordChangeNothing) {
  add_key(reg::RegistryRoot::CurrentUser, "Orphan");
  test_support::LogCapture log;
  ASSERT_TRUE(remove_application_registration(machine_->api(), kOrphanId, true).has_value());
  EXPECT_TRUE(present(reg::RegistryRoot::CurrentUser, "Orphan"));
  EXPECT_TRUE(logged(log, "windows_application_record_removal_preview application_id=" + kOrphanId + " machine=false"));
  ASSERT_TRUE(remove_application_registration(machine_->api(), kMachineOrphanId, false).has_value());
  EXPECT_TRUE(logged(log, "windows_application_record_removed application_id=" + kMachineOrphanId +
                              " already_absent=true files_deleted=0"));
}

TEST_F(RegistrationRemovalTest, AMalformedIdIsRefusedBeforeAnythingIsRead) {
  const auto removed = remove_application_registration(machine_->api(), "application-xyz", false);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, error::PlatformErrorCode::InvalidData);
  EXPECT_EQ(removed.error().diagnostic, "invalid application record ID");
}

TEST_F(RegistrationRemovalTest, ALinkKeyStopsTheRemovalAndNothingIsDeleted) {
  add_key(reg::RegistryRoot::CurrentUser, "Orphan\\Linked");
  {
    auto key = registry().open_key(reg::RegistryRoot::CurrentUser, std::string(kUninstall) + "Orphan\\Linked",
                                   {.access = reg::registry_access::kAllAccess});
    ASSERT_TRUE(key.has_value());
    const std::vector<std::uint8_t> target = {'a', 0};
    ASSERT_EQ((*key)->set_value("SymbolicLinkValue", reg::RegistryValueType::Link, target), reg::win_status::kSuccess);
  }
  const auto removed = remove_application_registration(machine_->api(), kOrphanId, false);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().diagnostic,
            "application record removal failed stage=Inspect reason=registry_link native_code=50");
  EXPECT_EQ(removed.error().code, error::PlatformErrorCode::Unsupported);
  EXPECT_TRUE(present(reg::RegistryRoot::CurrentUser, "Orphan\\Linked"));
}

TEST_F(RegistrationRemovalTest, AChangedRecordOrAUserKeyGivenToTheHelperIsRefusedUntouched) {
  add_key(reg::RegistryRoot::CurrentUser, "Orphan");
  const auto stale = remove_application_registration_keys(machine_->api(), kOrphanId, std::string(64, '0'), false);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), (RegistrationRemovalFailure{Stage::Snapshot, 1306}));
  EXPECT_EQ(application_record_helper_exit_code(stale.error()), 8u * 65'536u + 1306u);
  const auto scoped = remove_application_registration_keys(machine_->api(), kOrphanId, std::string(64, '0'), true);
  ASSERT_FALSE(scoped.has_value());
  EXPECT_EQ(application_record_helper_exit_code(scoped.error()), 591'130u);
  EXPECT_TRUE(present(reg::RegistryRoot::CurrentUser, "Orphan"));
}

// The elevated removal as the application sees it: a helper's success is
// checked against the registry afterwards.
TEST_F(RegistrationRemovalTest, MachineKeysTheApplicationMayNotDeleteGoThroughTheHelper) {
  using error::MutationState;
  using error::PlatformErrorCode;
  struct Case {
    std::string_view name;
    // Whether the helper removes the keys, and what its launch or wait gives.
    bool removes;
    RegistrationRemoval outcome;
    std::optional<PlatformErrorCode> code;
    MutationState state;
    std::string_view diagnostic;
  };
  const Case cases[] = {
      {"helper removes", true, {}, std::nullopt, MutationState::NotAttempted, ""},
      {"helper answers success, record still there",
       false,
       {},
       PlatformErrorCode::ItemChanged,
       MutationState::MayHaveChanged,
       "stage=Verify reason=record_still_present native_code=1306"},
      {"prompt declined", false, std::unexpected(RegistrationRemovalFailure{Stage::Elevate, 1223}),
       PlatformErrorCode::UserCancelled, MutationState::NotAttempted,
       "stage=Elevate reason=user_cancelled native_code=1223"},
      {"wait cancelled", false, std::unexpected(RegistrationRemovalFailure{Stage::Elevate, 1223, true}),
       PlatformErrorCode::UserCancelled, MutationState::MayHaveChanged,
       "stage=Elevate reason=user_cancelled native_code=1223"},
      {"wait timed out", false, std::unexpected(RegistrationRemovalFailure{Stage::Elevate, 1460, true}),
       PlatformErrorCode::OperationFailed, MutationState::MayHaveChanged,
       "stage=Elevate reason=helper_unavailable_or_result_lost native_code=1460"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_->set_elevated(true);
    add_key(reg::RegistryRoot::LocalMachine, "MachineOrphan\\Sub");
    machine_->set_elevated(false);
    std::vector<std::string> asked;
    const ElevatedRegistrationRemoval helper = [&](std::string_view id, std::string_view digest,
                                                   const std::stop_token&) -> RegistrationRemoval {
      asked.emplace_back(id);
      if (!c.removes) return c.outcome;
      machine_->set_elevated(true);
      auto removed = remove_application_registration_keys(machine_->api(), id, digest, true);
      machine_->set_elevated(false);
      return removed;
    };
    const auto removed = remove_application_registration(machine_->api(), kMachineOrphanId, false, {}, helper);
    EXPECT_EQ(asked, std::vector<std::string>{kMachineOrphanId});
    EXPECT_EQ(present(reg::RegistryRoot::LocalMachine, "MachineOrphan"), c.code.has_value());
    if (!c.code) {
      EXPECT_TRUE(removed.has_value());
      continue;
    }
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().code, *c.code);
    EXPECT_EQ(removed.error().mutation_state, c.state);
    EXPECT_EQ(removed.error().diagnostic, "application record removal failed " + std::string(c.diagnostic));
    machine_->set_elevated(true);
    ASSERT_TRUE(remove_application_registration(machine_->api(), kMachineOrphanId, false).has_value());
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::uninstall
