#pragma once

// The kinds of long operation and the resources each one claims.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillmere::core::shared::operations {

enum class OperationKind : std::uint8_t {
  cleanup_scan,
  analysis,
  large_files,
  duplicate_files,
  application_scan,
  application_leftover_scan,
  application_preparation,
  applications,
  application_leftover_cleanup,
  application_close,
  cleanup,
  permanent_delete,
  startup_scan,
  startup_change,
  system_settings_scan,
  system_settings_change,
  system_maintenance_scan,
  system_maintenance_execution,
  privacy_scan,
  privacy_execution,
};

inline constexpr std::size_t kOperationKindCount = 20;

// Things that operations of different kinds must not use at once.
enum class OperationResource : std::uint8_t {
  filesystem_mutation,
  startup_configuration,
  privacy_data,
  system_maintenance_session,
  system_settings_configuration,
};

// A shared claim conflicts only with an exclusive claim of the same resource;
// an exclusive claim conflicts with any claim of it.
enum class ClaimMode : std::uint8_t { Shared, Exclusive };

struct ResourceClaim {
  OperationResource resource;
  ClaimMode mode;
};

[[nodiscard]] std::string_view operation_kind_name(OperationKind kind) noexcept;
[[nodiscard]] std::optional<OperationKind> parse_operation_kind(std::string_view name) noexcept;
[[nodiscard]] std::string_view operation_resource_name(OperationResource resource) noexcept;
[[nodiscard]] std::span<const ResourceClaim> operation_kind_claims(OperationKind kind) noexcept;
[[nodiscard]] bool claims_conflict(std::span<const ResourceClaim> a, std::span<const ResourceClaim> b) noexcept;

}  // namespace quillmere::core::shared::operations
