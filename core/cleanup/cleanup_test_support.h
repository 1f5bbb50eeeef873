#pragma once

// Rules, plans and services over a temporary folder for the cleanup tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cleanup/cleanup_scan.h"
#include "core/cleanup/rules/scan_plan.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/host/file_system_time.h"
#include "test_support/waiting.h"

namespace quillmere::core::cleanup::testing {

inline rules::CompiledCleanupRule fixture_rule(std::string id, std::vector<std::string> roots,
                                               rules::CompiledMatcher matcher = {}) {
  rules::CompiledCleanupRule rule;
  rule.id = std::move(id);
  rule.category = rules::CleanupCategory::application;
  rule.risk = rules::SourceRisk::safe;
  rule.roots = std::move(roots);
  rule.matcher = std::move(matcher);
  return rule;
}

inline rules::CleanupScanPlan fixture_plan(std::vector<rules::CompiledCleanupRule> rules_list) {
  const std::unique_ptr<bool[]> flags(new bool[rules_list.size() + 1]);
  std::fill_n(flags.get(), rules_list.size(), true);
  auto plan = rules::build_cleanup_scan_plan(rules_list, std::span<const bool>(flags.get(), rules_list.size()), {},
                                             rules::SourcePlatform::linux);
  if (!plan) throw std::runtime_error(plan.error().diagnostic);
  return std::move(*plan);
}

inline void write_file(const std::filesystem::path& path, std::size_t bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// The time the file system that holds `folder` stamps a change with now (the scan's start is
// read the same way); fails the test when it gives none.
inline std::chrono::system_clock::time_point file_system_time(const std::filesystem::path& folder) {
  auto now = platform::host::file_system_now(folder);
  EXPECT_TRUE(now) << "no file system time in " << folder << ": " << (now ? "" : now.error().message);
  return now.value_or(std::chrono::system_clock::time_point{});
}

// File times are stamped from a coarse clock: waits, looking at the file system's time in `folder`,
// until it is after `since`, so that what the test writes next is stamped after it.
inline void let_the_file_clock_pass(const std::filesystem::path& folder, std::chrono::system_clock::time_point since) {
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        const auto now = platform::host::file_system_now(folder);
        return now && *now > since;
      },
      test_support::patience(), std::chrono::microseconds(200))) << "the file clock never passed the given time";
}

// A cleanup leaves what changed after the scan began, and the scan's start is kept to the
// millisecond: a fixture written in the millisecond the scan then starts in reads as changed
// since. Waits until the file system's time in `folder` has left the millisecond of the last write.
inline void let_the_writes_precede_the_scan(const std::filesystem::path& folder) {
  let_the_file_clock_pass(folder, file_system_time(folder) + std::chrono::milliseconds(1));
}

// This machine's file system with a fixture home: the catalog's rules resolve below it.
class FixtureHomeEnvironment final : public rules::RuleEnvironment {
 public:
  explicit FixtureHomeEnvironment(std::filesystem::path home) : home_(std::move(home)) {}
  rules::PathDialect dialect() const override { return host_->dialect(); }
  std::optional<std::string> variable(std::string_view name) const override {
    if (name == "HOME") return home_.native();
    if (name.starts_with("XDG_")) return std::nullopt;
    return host_->variable(name);
  }
  std::optional<std::string> temp_directory() const override { return (home_ / "tmp").native(); }
  rules::DirectoryListing list_directory(std::string_view path) const override { return host_->list_directory(path); }
  rules::PathState probe_path(std::string_view path) const override { return host_->probe_path(path); }

 private:
  std::filesystem::path home_;
  std::unique_ptr<rules::RuleEnvironment> host_ = rules::host_rule_environment();
};

// Services that touch nothing of the machine but the folders a test names.
// The scans and closes run on the program-built coordinator of `area`, as the executions do.
struct FixtureServices {
  explicit FixtureServices(const std::filesystem::path& runtime)
      : area(runtime / "program"),
        services(std::make_shared<FixtureHomeEnvironment>(runtime / "home"), rules::host_custom_root_checker(),
                 [] { return std::make_unique<rules::InventoryFacts>(); }, no_volumes, root_volume) {
    std::filesystem::create_directories(runtime / "home" / "tmp");
    services.cleaners = &registry;
    services.installed_applications = [this] {
      return std::make_shared<const applications::catalog::ApplicationInventory>(installed);
    };
    services.capture_processes = [this]() -> std::expected<shared::processes::RunningProcessIndex, std::string> {
      return processes;
    };
    // The worker plan must not follow the machine's disks: no device answers the probe.
    services.probe_device = [](const std::filesystem::path&) {
      return std::optional<platform::host::DeviceAccessVerdict>{};
    };
  }
  // No volume of the machine is listed; the system volume is a root disk at "/".
  static std::expected<std::vector<platform::host::VolumeDetails>, platform::error::PlatformError> no_volumes() {
    return std::vector<platform::host::VolumeDetails>{};
  }
  static std::expected<platform::host::VolumeDetails, platform::error::PlatformError> root_volume() {
    platform::host::VolumeDetails disk;
    disk.name = "root";
    disk.mount_point = "/";
    return disk;
  }
  operations::testing::AreaServicesForTests area;
  shared::operations::OperationCoordinator* coordinator = &area.coordinator();
  SpecialCleanerRegistry registry;
  shared::processes::RunningProcessIndex processes;
  applications::catalog::ApplicationInventory installed = applications::catalog::empty_application_inventory();
  CleanupServices services;
};

}  // namespace quillmere::core::cleanup::testing
