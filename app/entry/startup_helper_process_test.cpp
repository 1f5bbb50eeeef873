// The elevated startup helper as the built program: the application's client
// end writes the request, the launch runs the program with the command line,
// key and temporary folder the broker gives a startup launch, and the changes
// are read back from the stand-in machine the helper changed.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/entry/helper_program_test_support.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/service_items.h"
#include "platform/windows/startup/startup_change_dispatch.h"
#include "platform/windows/startup/startup_helper.h"
#include "platform/windows/startup/startup_test_world.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::entry {
namespace {

namespace fs = std::filesystem;
namespace el = platform::elevation;
namespace ws = platform::windows::startup;
using platform::error::MutationState;
using platform::error::PlatformErrorCode;

class StartupHelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper counts itself elevated by its effective user id, never by
    // the stand-in's property, which this process leaves off.
    ASSERT_EQ(::geteuid(), 0U) << "the helper is started with administrator rights";
    world_->set_elevated(false);
    services_.runtime_folder = runtime_.path();
    services_.helper_wait = test_support::patience();
    services_.launch = [this](el::LaunchRequest request) { return testing::start_helper_program(request, pids_); };
  }
  void TearDown() override { (void)reap(); }
  std::vector<int> reap() { return testing::reap_helper_programs(pids_); }

  ws::PlatformStartupChangeRequest run_request(std::string_view name, ws::StartupDesiredState desired) {
    for (const auto& item : ws::list_registry_run_items(world_->api(), [] { return false; }).items) {
      if (item.display_name == name)
        return {item, item.provider_item_id, std::string(ws::kRegistryRunSourceId), desired};
    }
    throw std::runtime_error("no run item");
  }
  ws::PlatformStartupChangeRequest service_request(std::string_view name, ws::StartupDesiredState desired) {
    const auto id = ws::service_provider_item_id(name);
    for (const auto& item : ws::list_service_startup_items(world_->api(), [] { return false; }).items) {
      if (item.provider_item_id == id) return {item, id, std::string(ws::kServicesSourceId), desired};
    }
    throw std::runtime_error("no service item");
  }
  ws::StartupConfiguredState run_state(std::string_view name) {
    return run_request(name, ws::StartupDesiredState::enabled).item.configured_state;
  }

  ws::testing::StartupTestWorld world_;
  test_support::TempFolder runtime_;
  ws::StartupHelperServices services_;
  std::vector<pid_t> pids_;
};

TEST_F(StartupHelperProgram, AppliesMachineChangesWhileUserChangesStayInTheApplication) {
  using D = ws::StartupDesiredState;
  const std::vector requests{run_request("VendorUpdate", D::disabled), run_request("Gone Helper", D::enabled),
                             service_request("VendorUpdate", D::disabled)};
  ASSERT_TRUE(ws::startup_change_needs_elevation(requests[0]));
  ASSERT_FALSE(ws::startup_change_needs_elevation(requests[1]));
  ASSERT_TRUE(ws::startup_change_needs_elevation(requests[2]));
  auto results = ws::apply_windows_startup_changes(world_->api(), requests, ws::elevated_startup_helper(services_));
  ASSERT_TRUE(results) << results.error().diagnostic;
  ASSERT_EQ(results->size(), 3u);
  for (const auto& result : *results) ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_TRUE((*results)[0]->verified);
  EXPECT_EQ((*results)[0]->configured_state, ws::StartupConfiguredState::disabled);
  EXPECT_EQ((*results)[2]->configured_state, ws::StartupConfiguredState::disabled);
  EXPECT_EQ(reap(), std::vector<int>{0});  // one helper for both machine changes
  EXPECT_EQ(run_state("VendorUpdate"), ws::StartupConfiguredState::disabled);
  EXPECT_EQ(run_state("Gone Helper"), ws::StartupConfiguredState::enabled);
  EXPECT_EQ(service_request("VendorUpdate", D::enabled).item.configured_state, ws::StartupConfiguredState::disabled);
  EXPECT_TRUE(fs::is_empty(runtime_.path()));

  // Back again, through a fresh helper.
  results = ws::apply_windows_startup_changes(world_->api(), std::vector{run_request("VendorUpdate", D::enabled)},
                                              ws::elevated_startup_helper(services_));
  ASSERT_TRUE(results && (*results)[0]);
  EXPECT_EQ(run_state("VendorUpdate"), ws::StartupConfiguredState::enabled);
}

TEST_F(StartupHelperProgram, RefusesARequestChangedAfterItsDigestAndAnItemChangedAfterThePlan) {
  using D = ws::StartupDesiredState;
  services_.before_launch = [](const ws::StartupHelperPaths& paths) {
    std::fstream file(paths.request, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(2);
    file.put('X');
  };
  auto sent = ws::send_startup_helper_batch(std::vector{run_request("VendorUpdate", D::disabled)}, services_);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().diagnostic, "startup helper process failed");
  EXPECT_EQ(sent.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_EQ(reap(), std::vector<int>{70});
  EXPECT_EQ(run_state("VendorUpdate"), ws::StartupConfiguredState::enabled);

  services_.before_launch = nullptr;
  auto planned = run_request("VendorUpdate", D::disabled);
  planned.item.modified_at_ms = 1;  // the plan saw another item than the helper finds
  sent = ws::send_startup_helper_batch(std::vector{planned}, services_);
  ASSERT_TRUE(sent) << sent.error().diagnostic;
  ASSERT_FALSE((*sent)[0]);
  EXPECT_EQ((*sent)[0].error().diagnostic, "startup helper target changed after preflight");
  EXPECT_EQ((*sent)[0].error().code, PlatformErrorCode::ItemChanged);
  EXPECT_EQ(reap(), std::vector<int>{0});
  EXPECT_EQ(run_state("VendorUpdate"), ws::StartupConfiguredState::enabled);
  EXPECT_TRUE(fs::is_empty(runtime_.path()));
}

}  // namespace
}  // namespace quillmere::app::entry
