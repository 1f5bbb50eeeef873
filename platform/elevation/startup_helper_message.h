#pragma once

// The two documents of one startup-item exchange with the elevated startup
// helper: the request naming the changes and the response reporting each.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "platform/elevation/maintenance_helper_event.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::elevation {

inline constexpr std::string_view kStartupProtocol = "quillmere-startup-helper-v4";
inline constexpr std::size_t kStartupDocumentLimit = 1048576;
inline constexpr std::size_t kStartupBatchLimit = 128;
inline constexpr std::size_t kStartupDiagnosticLimit = 1024;

enum class StartupWireState : std::uint8_t { enabled, disabled, removed, unknown, not_applicable };

struct StartupHelperRequestItem {
  std::string source_id;
  std::string provider_item_id;
  std::string expected_artifact_digest;
  StartupWireState desired_state = StartupWireState::enabled;
  friend bool operator==(const StartupHelperRequestItem&, const StartupHelperRequestItem&) = default;
};
struct StartupHelperRequest {
  std::string protocol;
  std::string nonce;
  std::vector<StartupHelperRequestItem> items;
  friend bool operator==(const StartupHelperRequest&, const StartupHelperRequest&) = default;
};

struct StartupWireOutcome {
  StartupWireState previous_state = StartupWireState::unknown;
  StartupWireState configured_state = StartupWireState::unknown;
  bool verified = false;
  friend bool operator==(const StartupWireOutcome&, const StartupWireOutcome&) = default;
};
struct StartupHelperResponseItem {
  std::optional<StartupWireOutcome> outcome;
  std::optional<WireErrorCode> error_code;
  std::optional<std::string> diagnostic;  // left out of the document when absent
  bool mutation_possible = false;
  friend bool operator==(const StartupHelperResponseItem&, const StartupHelperResponseItem&) = default;
};
struct StartupHelperResponse {
  std::string protocol;
  std::string nonce;
  std::vector<StartupHelperResponseItem> items;
  friend bool operator==(const StartupHelperResponse&, const StartupHelperResponse&) = default;
};

[[nodiscard]] std::expected<std::string, error::PlatformError> serialize_startup_helper_request(
    const StartupHelperRequest& request);
[[nodiscard]] std::expected<std::string, error::PlatformError> serialize_startup_helper_response(
    const StartupHelperResponse& response);

// Helper side: the request parsed and checked (label, nonce form, batch and
// desired states) before anything is changed.
[[nodiscard]] std::expected<StartupHelperRequest, error::PlatformError> accept_startup_helper_request(
    std::string_view bytes);

// A failure item as the helper writes it, its diagnostic bounded.
[[nodiscard]] StartupHelperResponseItem startup_failure_item(const error::PlatformError& failure);

// Which check a well-formed response failed against its request.
enum class StartupResponseMismatch : std::uint8_t { none, correlation, item_count };

// Application side, after the helper ran. Whole-response failures report that
// items may have changed: the helper may have applied some before its answer
// went wrong. `mismatch`, when given, says which check a well-formed response failed.
[[nodiscard]] std::expected<StartupHelperResponse, error::PlatformError> accept_startup_helper_response(
    std::string_view bytes, const StartupHelperRequest& request, StartupResponseMismatch* mismatch = nullptr);

[[nodiscard]] std::expected<StartupWireOutcome, error::PlatformError> interpret_startup_response_item(
    const StartupHelperResponseItem& item);

// 32 characters, each a digit or a letter a to f in either case.
[[nodiscard]] bool is_exchange_nonce(std::string_view nonce) noexcept;

}  // namespace quillmere::platform::elevation

namespace quillmere::base::json {

template <>
struct Enum<platform::elevation::StartupWireState> {
  static constexpr std::string_view name = "StartupWireState";
  static constexpr std::array<std::string_view, 5> names{"enabled", "disabled", "removed", "unknown", "notApplicable"};
};
template <>
struct Record<platform::elevation::StartupHelperRequestItem> {
  using R = platform::elevation::StartupHelperRequestItem;
  static constexpr std::string_view name = "StartupHelperRequestItem";
  static constexpr auto fields = field_list(
      field("sourceId", &R::source_id),
      field("providerItemId", &R::provider_item_id),
      field("expectedArtifactDigest", &R::expected_artifact_digest),
      field("desiredState", &R::desired_state));
};
template <>
struct Record<platform::elevation::StartupHelperRequest> {
  using R = platform::elevation::StartupHelperRequest;
  static constexpr std::string_view name = "StartupHelperRequest";
  static constexpr auto fields = field_list(
      field("protocol", &R::protocol),
      field("nonce", &R::nonce),
      field("items", &R::items));
};
template <>
struct Record<platform::elevation::StartupWireOutcome> {
  using R = platform::elevation::StartupWireOutcome;
  static constexpr std::string_view name = "WireOutcome";
  static constexpr auto fields = field_list(
      field("previousState", &R::previous_state),
      field("configuredState", &R::configured_state),
      field("verified", &R::verified));
};
template <>
struct Record<platform::elevation::StartupHelperResponseItem> {
  using R = platform::elevation::StartupHelperResponseItem;
  static constexpr std::string_view name = "StartupHelperResponseItem";
  static constexpr auto fields = field_list(
      field("outcome", &R::outcome),
      field("errorCode", &R::error_code),
      field("diagnostic", &R::diagnostic, omit_if_absent),
      field("mutationPossible", &R::mutation_possible, defaulted));
};
template <>
struct Record<platform::elevation::StartupHelperResponse> {
  using R = platform::elevation::StartupHelperResponse;
  static constexpr std::string_view name = "StartupHelperResponse";
  static constexpr auto fields = field_list(
      field("protocol", &R::protocol),
      field("nonce", &R::nonce),
      field("items", &R::items));
};

}  // namespace quillmere::base::json
