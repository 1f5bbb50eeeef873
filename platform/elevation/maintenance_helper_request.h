#pragma once

// Requests the application sends to the elevated maintenance helper, and the
// helper's check of each one before it acts.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::elevation {

inline constexpr std::string_view kMaintenanceProtocol = "quillmere-system-maintenance-helper-v4";

struct MaintenancePingRequest {
  std::string protocol;
  std::string token;
  std::uint64_t request_id = 0;
  friend bool operator==(const MaintenancePingRequest&, const MaintenancePingRequest&) = default;
};
struct MaintenanceExecuteRequest {
  std::string protocol;
  std::string token;
  std::uint64_t request_id = 0;
  std::string task_id;
  friend bool operator==(const MaintenanceExecuteRequest&, const MaintenanceExecuteRequest&) = default;
};
struct SystemMaintenanceHelperRequest : std::variant<MaintenancePingRequest, MaintenanceExecuteRequest> {
  using variant::variant;
};

// One JSON line without its line feed; trailing white space is allowed.
[[nodiscard]] std::expected<SystemMaintenanceHelperRequest, base::json::ReadError>
deserialize_system_maintenance_helper_request(std::string_view line);

// The helper's side of one session: every request must carry the label and
// the session token, and number itself above the last one accepted.
class MaintenanceRequestGate {
 public:
  explicit MaintenanceRequestGate(std::string session_token) : token_(std::move(session_token)) {}

  // Nothing is recorded: a request counts as accepted only once answered.
  [[nodiscard]] std::expected<void, error::PlatformError> check(const SystemMaintenanceHelperRequest& request) const;
  void accepted(std::uint64_t request_id) noexcept { last_accepted_ = request_id; }

 private:
  std::string token_;
  std::uint64_t last_accepted_ = 0;
};

}  // namespace quillmere::platform::elevation

namespace quillmere::base::json {

template <>
struct Record<platform::elevation::MaintenancePingRequest> {
  using R = platform::elevation::MaintenancePingRequest;
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = field_list(
      field("protocol", &R::protocol),
      field("token", &R::token),
      field("requestId", &R::request_id));
};
template <>
struct Record<platform::elevation::MaintenanceExecuteRequest> {
  using R = platform::elevation::MaintenanceExecuteRequest;
  static constexpr std::string_view name = "Execute";
  static constexpr auto fields = field_list(
      field("protocol", &R::protocol),
      field("token", &R::token),
      field("requestId", &R::request_id),
      field("taskId", &R::task_id));
};
template <>
struct Union<platform::elevation::SystemMaintenanceHelperRequest> {
  static constexpr std::string_view name = "SystemMaintenanceHelperRequest";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 2> names{"ping", "execute"};
};

}  // namespace quillmere::base::json
