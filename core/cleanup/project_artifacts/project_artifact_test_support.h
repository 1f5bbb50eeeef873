#pragma once

// For the project-artifact tests: the catalog's linux rules, and scan services that know no
// user folders, so that a scan walks only the roots a test names.

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <vector>

#include "core/cleanup/project_artifacts/project_scan.h"
#include "core/cleanup/project_artifacts/rule_catalog.h"
#include "platform/host/clock_for_tests.h"

namespace quillmere::core::cleanup::project_artifacts::fixtures {

inline std::vector<ProjectArtifactRuleSource> linux_catalog_rules() {
  auto catalog = loaded_project_artifact_catalog(SourcePlatform::linux);
  EXPECT_TRUE(catalog.has_value());
  if (!catalog) return {};
  return {catalog->begin(), catalog->end()};
}

inline ProjectScanServices scan_services_without_user_folders(std::size_t parallelism = 2) {
  ProjectScanServices services{.clock = platform::host::testing::ClockForTests{}.clock()};
  services.known_user_directories = [] {
    return std::expected<shared::known_folders::KnownUserDirectories, platform::error::PlatformError>(
        std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::AccessDenied,
                                                             "user profile is unavailable")));
  };
  services.available_parallelism = parallelism;
  return services;
}

}  // namespace quillmere::core::cleanup::project_artifacts::fixtures
