#include "platform/elevation/disk_cleanup_helper_message.h"

#include <utility>

#include "base/json/document.h"
#include "platform/elevation/token.h"

namespace quillmere::platform::elevation {

namespace {

using error::MutationState;
using error::PlatformErrorCode;

std::unexpected<error::PlatformError> cleanup_invalid_data(std::string diagnostic,
                                                           MutationState state = MutationState::NotAttempted) {
  return std::unexpected(error::make_platform_error(PlatformErrorCode::InvalidData, std::move(diagnostic), state));
}

std::unexpected<error::PlatformError> helper_failed(const DiskCleanupHelperFailure& failure) {
  const PlatformErrorCode code = failure.code == DiskCleanupHelperErrorCode::invalid_data
                                     ? PlatformErrorCode::InvalidData
                                     : PlatformErrorCode::OperationFailed;
  return std::unexpected(error::make_platform_error(code, "disk cleanup helper failed"));
}

}  // namespace

std::expected<std::string, error::PlatformError> serialize_disk_cleanup_helper_response(
    const DiskCleanupHelperResponse& response) {
  std::string text;
  std::string failure;
  if (!base::json::write_into(text, response, base::json::Layout::compact, failure)) {
    return cleanup_invalid_data("serialize disk cleanup helper response failed");
  }
  if (text.size() > kDiskCleanupMessageLimit) return cleanup_invalid_data("disk cleanup helper response is too large");
  return text;
}

std::expected<DiskCleanupHelperResponse, error::PlatformError> read_disk_cleanup_helper_response(
    std::string_view bytes, std::string_view expected_token) {
  if (bytes.size() > kDiskCleanupMessageLimit) return cleanup_invalid_data("disk cleanup helper response is too large");
  DiskCleanupHelperResponse response;
  base::json::ReadError read_error;
  if (!base::json::read_text_into(bytes, response, read_error)) {
    return cleanup_invalid_data("disk cleanup helper response is invalid");
  }
  // Both checks always run, so the timing does not tell which one failed.
  const bool protocol_ok = response.protocol == kDiskCleanupProtocol;
  const bool token_ok = tokens_equal(expected_token, response.token);
  if (!protocol_ok || !token_ok) return cleanup_invalid_data("disk cleanup helper response correlation failed");
  return response;
}

std::expected<DiskCleanupEstimate, error::PlatformError> accept_disk_cleanup_estimate(
    const DiskCleanupHelperPayload& payload) {
  if (const auto* estimate = std::get_if<DiskCleanupEstimate>(&payload)) return *estimate;
  if (const auto* failure = std::get_if<DiskCleanupHelperFailure>(&payload)) return helper_failed(*failure);
  return cleanup_invalid_data("disk cleanup helper returned an unexpected estimate response");
}

std::expected<DiskCleanupExecution, error::PlatformError> accept_disk_cleanup_execution(
    const DiskCleanupHelperPayload& payload) {
  if (const auto* execution = std::get_if<DiskCleanupExecution>(&payload)) return *execution;
  if (const auto* failure = std::get_if<DiskCleanupHelperFailure>(&payload)) return helper_failed(*failure);
  // The helper was told to execute and may have done so before answering oddly.
  return cleanup_invalid_data("disk cleanup helper returned an unexpected execution response",
                              MutationState::MayHaveChanged);
}

DiskCleanupHelperErrorCode disk_cleanup_error_code_for(PlatformErrorCode code) noexcept {
  return code == PlatformErrorCode::InvalidData || code == PlatformErrorCode::InvalidPath
             ? DiskCleanupHelperErrorCode::invalid_data
             : DiskCleanupHelperErrorCode::operation_failed;
}

}  // namespace quillmere::platform::elevation
