#include "core/applications/uninstall/catalog_close.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/shared/operations/operation_coordinator.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::applications::uninstall {
namespace {

namespace fs = std::filesystem;
namespace processes = shared::processes;
using Mode = processes::ApplicationCloseMode;

ApplicationUninstallCandidate running(std::string id, std::optional<NativeUninstallCommand> method,
                                      std::vector<std::string> executables) {
  ApplicationUninstallCandidate c;
  c.application_id = std::move(id);
  c.name = "Orbit Paint";
  c.primary_identifier = "OrbitPaint";
  c.running_processes = {"orbit.exe", "Orbit Paint"};
  c.capability = ApplicationUninstallCapability::applicationRunning;
  c.uninstall_method = std::move(method);
  c.known_executable_paths = std::move(executables);
  return c;
}

class CatalogCloseTest : public ::testing::Test {
 protected:
  CatalogCloseTest() {
    catalog_.catalog_actionable = true;
    catalog_.candidates.push_back(
        running("app-msi", platform::inventory::MsiUninstall{.machine_context = true}, {"C:\\Orbit\\orbit.exe"}));
    catalog_.candidates.push_back(running("app-named", platform::inventory::ScoopUninstall{}, {}));
    auto idle = running("app-idle", platform::inventory::ScoopUninstall{}, {"C:\\Idle\\idle.exe"});
    idle.running_processes.clear();
    idle.capability = ApplicationUninstallCapability::ready;
    catalog_.candidates.push_back(idle);
    recount_uninstall_catalog(catalog_);
    services_.coordinator = &coordinator_;
    services_.to_host = [](std::string_view path) { return std::optional<fs::path>("/host/" + std::string(path)); };
    services_.close = [this](const std::vector<processes::ApplicationCloseTarget>& targets,
                             Mode mode) -> std::expected<processes::ApplicationCloseResult, shared::error::CoreError> {
      handed_ = targets;
      processes::ApplicationCloseResult result;
      result.mode = mode;
      for (const auto& target : targets) {
        processes::ApplicationCloseTargetResult one;
        one.target_id = target.target_id;
        // Name-only targets are counted by the closing service, never signalled: they stay.
        if (target.paths.empty()) one.remaining_processes = {"orbit.exe"};
        result.targets.push_back(one);
      }
      return result;
    };
  }

  ApplicationUninstallCatalog catalog_;
  test_support::TempFolder runtime_;
  shared::operations::OperationCoordinator coordinator_{runtime_.path()};
  CatalogCloseServices services_;
  std::optional<std::vector<processes::ApplicationCloseTarget>> handed_;
};

TEST_F(CatalogCloseTest, RequestsAreRefusedBeforeAnyProcessIsTouched) {
  struct Case {
    std::vector<std::string> ids;
    Mode mode;
    std::string_view text;
  };
  const Case cases[] = {
      {{}, Mode::Graceful, "the application close selection is invalid"},
      {{"app-msi", "app-msi"}, Mode::Graceful, "the application close selection is invalid"},
      {{"app-msi", "app-gone"}, Mode::Graceful, "the application close request contains an unknown application"},
      {{"app-idle"}, Mode::Graceful, "the application close target is not running in the reviewed catalog"},
      {{"app-msi", "app-named"}, Mode::Force, "the application close target has no known executable to force closed"},
  };
  for (const auto& c : cases) {
    const auto before = catalog_;
    auto closed = close_uninstall_catalog_applications({c.ids, c.mode}, catalog_, services_);
    ASSERT_FALSE(closed) << c.text;
    EXPECT_EQ(closed.error().diagnostic, c.text);
    EXPECT_FALSE(handed_) << c.text;
    EXPECT_EQ(catalog_.ready_count, before.ready_count);
  }
  catalog_.catalog_actionable = false;
  auto stale = close_uninstall_catalog_applications({{"app-msi"}, Mode::Graceful}, catalog_, services_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().diagnostic, "application uninstall catalog is not actionable");
}

TEST_F(CatalogCloseTest, KnownExecutablesAreClosedByPathAndOnlyClosedApplicationsBecomeActionable) {
  auto closed = close_uninstall_catalog_applications({{"app-msi", "app-named"}, Mode::Graceful}, catalog_, services_);
  ASSERT_TRUE(closed) << closed.error().diagnostic;
  ASSERT_TRUE(handed_);
  ASSERT_EQ(handed_->size(), 2u);
  EXPECT_EQ((*handed_)[0].paths, std::vector<fs::path>{"/host/C:\\Orbit\\orbit.exe"});
  EXPECT_TRUE((*handed_)[0].image_names.empty());
  EXPECT_TRUE((*handed_)[1].paths.empty());
  EXPECT_EQ((*handed_)[1].image_names, (std::vector<std::string>{"Orbit Paint", "OrbitPaint", "orbit.exe"}));

  EXPECT_EQ(catalog_.candidates[0].capability, ApplicationUninstallCapability::requiresElevation);
  EXPECT_TRUE(catalog_.candidates[0].running_processes.empty());
  EXPECT_EQ(catalog_.candidates[1].capability, ApplicationUninstallCapability::applicationRunning);
  EXPECT_EQ(catalog_.candidates[1].running_processes.size(), 2u);
  EXPECT_EQ(catalog_.ready_count, 2u);
  EXPECT_EQ(catalog_.blocked_count, 1u);
}

// On the catalog's machine a process is known by its listed name and id: the process of a known
// executable is asked to end by its id; one that only shares a name of an application known by
// names alone is counted, never asked.
TEST_F(CatalogCloseTest, TheMachinesListedProcessOfAKnownExecutableIsEndedAndANameAloneNever) {
  namespace sr = platform::system_resources;
  std::vector<std::uint32_t> asked;
  sr::ProcessControlSnapshot listed;
  for (const auto& [name, pid] : std::vector<std::pair<std::string, std::uint32_t>>{{"orbit.exe", 41}, {"Orbit Paint", 42}}) {
    sr::ProcessControlRecord record;
    record.identity = {pid, 0};
    record.image_name = name;
    record.owner_class = sr::ProcessOwnerClass::CurrentSession;
    listed.push_back(record);
  }
  sr::ProcessControlPort port;
  port.capture_snapshot = [&]() -> std::expected<sr::ProcessControlSnapshot, platform::error::PlatformError> {
    return listed;
  };
  port.request_close = [&](const sr::ProcessControlRecord& process, sr::ProcessCloseMode) {
    asked.push_back(process.identity.pid);
    std::erase_if(listed, [&](const auto& r) { return r.identity.pid == process.identity.pid; });
    return sr::ProcessCloseAttempt{sr::ProcessCloseAttemptStatus::Requested, 0, {}};
  };
  port.sleep = [](std::chrono::milliseconds) {};
  auto clock = std::chrono::steady_clock::now();
  port.now = [&clock] { return clock += std::chrono::milliseconds(200); };
  services_.close = nullptr;
  services_.port = port;
  services_.to_host = [](std::string_view path) {
    std::string host(path.substr(3));
    std::ranges::replace(host, '\\', '/');
    return std::optional<fs::path>(fs::path("/host") / host);
  };

  auto closed = close_uninstall_catalog_applications({{"app-msi", "app-named"}, Mode::Graceful}, catalog_, services_);
  ASSERT_TRUE(closed) << closed.error().diagnostic;
  EXPECT_EQ(asked, std::vector<std::uint32_t>{41});
  ASSERT_EQ(closed->targets.size(), 2u);
  EXPECT_TRUE(closed->targets[0].remaining_processes.empty());
  EXPECT_EQ(closed->targets[1].remaining_processes, std::vector<std::string>{"Orbit Paint"});
  EXPECT_EQ(catalog_.candidates[0].capability, ApplicationUninstallCapability::requiresElevation);
  EXPECT_EQ(catalog_.candidates[1].capability, ApplicationUninstallCapability::applicationRunning);
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
