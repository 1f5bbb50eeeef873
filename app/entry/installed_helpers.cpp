#include <unistd.h>

#include "app/entry/helper_table.h"
#include "platform/elevation/broker.h"

namespace quillmere::app::entry {

// Each helper's subsystem fills its slot here; until then its switch is
// claimed and refused.
HelperTable installed_helpers() {
  HelperTable table;
  table.elevation_broker = [](const Arguments& arguments) -> std::optional<RunStep> {
    namespace elevation = platform::elevation;
    // Only a well-formed switch may wait for the session token on standard input.
    if (arguments.size() != 5 || arguments[1] != elevation::kBrokerSwitch) return std::nullopt;
    const auto token = elevation::read_secret_line(STDIN_FILENO);
    auto parsed = elevation::parse_elevation_broker_arguments(arguments, token.value_or(""));
    if (!parsed) return std::nullopt;
    return RunStep([parsed = std::move(*parsed)] {
      return elevation::run_elevation_broker(parsed, elevation::linux_broker_services()).has_value();
    });
  };
  table.maintenance_elevation = []() -> std::expected<bool, std::string> { return ::geteuid() == 0; };
  return table;
}

}  // namespace quillmere::app::entry
