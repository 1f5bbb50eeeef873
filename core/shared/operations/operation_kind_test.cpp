#include <string_view>

#include <gtest/gtest.h>

#include "core/shared/operations/operation_kind.h"

namespace quillmere::core::shared::operations {
namespace {

// The names are written in logs and in refusals of a busy resource; each value
// reads back as itself, and the first and last of each enumeration keep their text.
TEST(OperationKindNames, KeepTheirTextAndReadBack) {
  for (std::size_t i = 0; i < kOperationKindCount; ++i) {
    const auto kind = static_cast<OperationKind>(i);
    EXPECT_EQ(parse_operation_kind(operation_kind_name(kind)), kind) << i;
  }
  const std::pair<OperationKind, std::string_view> kinds[] = {
      {OperationKind::cleanup_scan, "cleanup_scan"},
      {OperationKind::application_leftover_cleanup, "application_leftover_cleanup"},
      {OperationKind::permanent_delete, "permanent_delete"},
      {OperationKind::privacy_execution, "privacy_execution"},
  };
  for (const auto& [kind, name] : kinds) EXPECT_EQ(operation_kind_name(kind), name);
  EXPECT_FALSE(parse_operation_kind("Cleanup_scan").has_value());
  EXPECT_FALSE(parse_operation_kind("").has_value());

  const std::pair<OperationResource, std::string_view> resources[] = {
      {OperationResource::filesystem_mutation, "filesystem_mutation"},
      {OperationResource::startup_configuration, "startup_configuration"},
      {OperationResource::privacy_data, "privacy_data"},
      {OperationResource::system_maintenance_session, "system_maintenance_session"},
      {OperationResource::system_settings_configuration, "system_settings_configuration"},
  };
  for (const auto& [resource, name] : resources) EXPECT_EQ(operation_resource_name(resource), name);
}

}  // namespace
}  // namespace quillmere::core::shared::operations
