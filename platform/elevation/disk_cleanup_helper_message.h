#pragma once

// The one message the disk-cleanup helper sends back over its loopback
// channel: the end of the message is the end of the connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::elevation {

inline constexpr std::size_t kDiskCleanupMessageLimit = 16384;
inline constexpr std::string_view kDiskCleanupProtocol = "quillmere-disk-cleanup-helper-v2";

enum class DiskCleanupAvailability : std::uint8_t { ready, not_applicable, limited, elevation_required };
enum class DiskCleanupExecutionStatus : std::uint8_t { completed, partial, verification_failed, failed, cancelled };
enum class DiskCleanupHelperErrorCode : std::uint8_t { invalid_data, operation_failed };

struct DiskCleanupEstimate {
  DiskCleanupAvailability availability = DiskCleanupAvailability::ready;
  std::uint64_t bytes = 0;
  std::uint64_t item_count = 0;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const DiskCleanupEstimate&, const DiskCleanupEstimate&) = default;
};
struct DiskCleanupExecution {
  DiskCleanupExecutionStatus status = DiskCleanupExecutionStatus::completed;
  std::uint64_t bytes_expected = 0;
  std::uint64_t released_bytes = 0;
  std::uint64_t affected_item_count = 0;
  std::uint64_t failed_item_count = 0;
  friend bool operator==(const DiskCleanupExecution&, const DiskCleanupExecution&) = default;
};
struct DiskCleanupHelperFailure {
  DiskCleanupHelperErrorCode code = DiskCleanupHelperErrorCode::operation_failed;
  friend bool operator==(const DiskCleanupHelperFailure&, const DiskCleanupHelperFailure&) = default;
};
struct DiskCleanupHelperPayload : std::variant<DiskCleanupEstimate, DiskCleanupExecution, DiskCleanupHelperFailure> {
  using variant::variant;
};

struct DiskCleanupHelperResponse {
  std::string protocol;
  std::string token;
  DiskCleanupHelperPayload payload;
  friend bool operator==(const DiskCleanupHelperResponse&, const DiskCleanupHelperResponse&) = default;
};

// Helper side: the message's bytes, refused (nothing to send) above the limit.
[[nodiscard]] std::expected<std::string, error::PlatformError> serialize_disk_cleanup_helper_response(
    const DiskCleanupHelperResponse& response);

// Application side: the bytes of a whole connection to the message, then the
// protocol label and the run's token checked.
[[nodiscard]] std::expected<DiskCleanupHelperResponse, error::PlatformError> read_disk_cleanup_helper_response(
    std::string_view bytes, std::string_view expected_token);

// What a run accepts from a correlated message: an estimate run only an
// estimate, an execute run only an execution; an error payload fails either.
[[nodiscard]] std::expected<DiskCleanupEstimate, error::PlatformError> accept_disk_cleanup_estimate(
    const DiskCleanupHelperPayload& payload);
[[nodiscard]] std::expected<DiskCleanupExecution, error::PlatformError> accept_disk_cleanup_execution(
    const DiskCleanupHelperPayload& payload);

// The helper's error code for a failure of its run.
[[nodiscard]] DiskCleanupHelperErrorCode disk_cleanup_error_code_for(error::PlatformErrorCode code) noexcept;

}  // namespace quillmere::platform::elevation

namespace quillmere::base::json {

template <>
struct Enum<platform::elevation::DiskCleanupAvailability> {
  static constexpr std::string_view name = "DiskCleanupAvailability";
  static constexpr std::array<std::string_view, 4> names{"ready", "notApplicable", "limited", "elevationRequired"};
};
template <>
struct Enum<platform::elevation::DiskCleanupExecutionStatus> {
  static constexpr std::string_view name = "DiskCleanupExecutionStatus";
  static constexpr std::array<std::string_view, 5> names{"completed", "partial", "verificationFailed", "failed",
                                                         "cancelled"};
};
template <>
struct Enum<platform::elevation::DiskCleanupHelperErrorCode> {
  static constexpr std::string_view name = "DiskCleanupHelperErrorCode";
  static constexpr std::array<std::string_view, 2> names{"invalidData", "operationFailed"};
};

template <>
struct Record<platform::elevation::DiskCleanupEstimate> {
  using R = platform::elevation::DiskCleanupEstimate;
  static constexpr std::string_view name = "Estimate";
  static constexpr auto fields = field_list(
      field("availability", &R::availability),
      field("bytes", &R::bytes),
      field("item_count", &R::item_count),
      field("elapsed_ms", &R::elapsed_ms));
};
template <>
struct Record<platform::elevation::DiskCleanupExecution> {
  using R = platform::elevation::DiskCleanupExecution;
  static constexpr std::string_view name = "Execution";
  static constexpr auto fields = field_list(
      field("status", &R::status),
      field("bytes_expected", &R::bytes_expected),
      field("released_bytes", &R::released_bytes),
      field("affected_item_count", &R::affected_item_count),
      field("failed_item_count", &R::failed_item_count));
};
template <>
struct Record<platform::elevation::DiskCleanupHelperFailure> {
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = field_list(field("code", &platform::elevation::DiskCleanupHelperFailure::code));
};
template <>
struct Union<platform::elevation::DiskCleanupHelperPayload> {
  static constexpr std::string_view name = "DiskCleanupHelperPayload";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> names{"estimate", "execution", "error"};
};
template <>
struct Record<platform::elevation::DiskCleanupHelperResponse> {
  using R = platform::elevation::DiskCleanupHelperResponse;
  static constexpr std::string_view name = "DiskCleanupHelperResponse";
  static constexpr auto fields = field_list(
      field("protocol", &R::protocol),
      field("token", &R::token),
      field("payload", &R::payload));
};

}  // namespace quillmere::base::json
