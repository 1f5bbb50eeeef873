#include "platform/elevation/maintenance_helper_event.h"

#include "base/json/codec.h"
#include "base/text/bounded_text.h"

namespace quillmere::base::json {

namespace {

constexpr std::size_t kErrorCodeCount = 8;

// The wire names in code order, so a code's position is its name's index.
std::array<std::string_view, kErrorCodeCount> error_code_names() {
  std::array<std::string_view, kErrorCodeCount> names{};
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    names[i] = platform::error::platform_error_code_wire_name(static_cast<platform::error::PlatformErrorCode>(i));
  }
  return names;
}

}  // namespace

bool Codec<platform::elevation::WireErrorCode>::decode(const Val& v, platform::elevation::WireErrorCode& out,
                                                       ReadError& error) {
  static const auto names = error_code_names();
  std::size_t index = 0;
  if (!detail::read_enum_index(v, names, index, error)) return false;
  out.value = static_cast<platform::error::PlatformErrorCode>(index);
  return true;
}

void Codec<platform::elevation::WireErrorCode>::encode(JsonWriter& writer,
                                                       const platform::elevation::WireErrorCode& code) {
  writer.string(platform::error::platform_error_code_wire_name(code.value));
}

}  // namespace quillmere::base::json

namespace quillmere::platform::elevation {

std::expected<SystemMaintenanceHelperEvent, base::json::ReadError> deserialize_system_maintenance_helper_event(
    std::string_view line) {
  return base::json::read_json<SystemMaintenanceHelperEvent>(line);
}

std::expected<std::string, error::PlatformError> serialize_system_maintenance_helper_event(
    const SystemMaintenanceHelperEvent& event) {
  auto text = base::json::write_json(event);
  if (!text) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::InvalidData,
                                                      "serialize system maintenance helper message failed"));
  }
  if (text->size() > kMaintenanceMessageTextLimit) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::InvalidData,
                                                      "system maintenance helper message is too large"));
  }
  return std::move(*text);
}

std::string failed_event_diagnostic(std::string_view message) {
  return base::text::truncated_text(message, kMaintenanceDiagnosticLimit);
}

}  // namespace quillmere::platform::elevation
