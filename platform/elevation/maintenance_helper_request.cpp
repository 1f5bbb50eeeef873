#include "platform/elevation/maintenance_helper_request.h"

#include "base/json/codec.h"
#include "platform/elevation/token.h"

namespace quillmere::platform::elevation {

std::expected<SystemMaintenanceHelperRequest, base::json::ReadError> deserialize_system_maintenance_helper_request(
    std::string_view line) {
  return base::json::read_json<SystemMaintenanceHelperRequest>(line);
}

std::expected<void, error::PlatformError> MaintenanceRequestGate::check(
    const SystemMaintenanceHelperRequest& request) const {
  const auto [protocol, token, request_id] = std::visit(
      [](const auto& r) {
        return std::tuple<std::string_view, std::string_view, std::uint64_t>{r.protocol, r.token, r.request_id};
      },
      static_cast<const SystemMaintenanceHelperRequest::variant&>(request));
  // Both comparisons always run, so the timing does not tell which one failed.
  const bool protocol_ok = protocol == kMaintenanceProtocol;
  const bool token_ok = tokens_equal(token_, token);
  if (!protocol_ok || !token_ok) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::AccessDenied,
                                                      "system maintenance helper request authentication failed"));
  }
  if (request_id <= last_accepted_) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::InvalidData,
                                                      "system maintenance helper request sequence is invalid"));
  }
  return {};
}

}  // namespace quillmere::platform::elevation
