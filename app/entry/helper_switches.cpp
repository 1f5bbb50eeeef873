#include "app/entry/helper_switches.h"

#include <string_view>

#include "base/text/utf8_text.h"

namespace quillmere::app::entry {

namespace {

constexpr std::string_view kTaskbarLayoutSwitch = "--taskbar-layout-helper";
constexpr std::string_view kElevationBrokerPrefix = "--quillmere-elevation-helper";
constexpr std::string_view kApplicationRecordSwitch = "--quillmere-application-record-helper-v1";
constexpr std::string_view kStartupSwitch = "--quillmere-startup-helper-v4";
constexpr std::string_view kStartupPrefix = "--quillmere-startup-helper-";
constexpr std::string_view kSystemSettingsSwitch = "--quillmere-system-settings-helper-v2";
constexpr std::string_view kSystemMaintenanceSwitch = "--quillmere-system-maintenance-helper-v4";
constexpr std::string_view kDiskCleanupSwitch = "--quillmere-disk-cleanup-helper-v2";

constexpr HelperOutcome not_claimed() { return {}; }
constexpr HelperOutcome claimed(std::int32_t code) { return {true, code}; }

// Only the second element selects a helper mode.
std::optional<std::string_view> selector(const Arguments& arguments) {
  if (arguments.size() < 2) return std::nullopt;
  return std::string_view(arguments[1]);
}

// Exact matches compare bytes; a byte-equal element is valid text because the switches are.
bool selects(const Arguments& arguments, std::string_view name) { return selector(arguments) == name; }

HelperOutcome run_parsed(const std::function<std::optional<RunStep>(const Arguments&)>& parse,
                         const Arguments& arguments) {
  if (!parse) return claimed(kHelperFailed);
  const std::optional<RunStep> run = parse(arguments);
  if (!run || !*run) return claimed(kHelperFailed);
  return claimed((*run)() ? 0 : kHelperFailed);
}

}  // namespace

HelperOutcome run_taskbar_layout_helper(const Arguments& arguments, const HelperTable& helpers) {
  if (!selects(arguments, kTaskbarLayoutSwitch)) return not_claimed();
  if (!helpers.taskbar_layout) return claimed(kTaskbarLayoutBadArguments);
  return claimed(helpers.taskbar_layout(arguments));
}

HelperOutcome run_elevation_broker_switch(const Arguments& arguments, const HelperTable& helpers) {
  // The switch is matched on the element read as text with ill-formed sequences
  // replaced. The prefix is ASCII, so that equals a byte-wise prefix match: a
  // replaced sequence can never equal one of its bytes.
  const auto second = selector(arguments);
  if (!second || !second->starts_with(kElevationBrokerPrefix)) return not_claimed();
  return run_parsed(helpers.elevation_broker, arguments);
}

HelperOutcome run_application_record_helper(const Arguments& arguments, const HelperTable& helpers) {
  if (!selects(arguments, kApplicationRecordSwitch)) return not_claimed();
  if (!helpers.application_record) return claimed(kApplicationRecordRefused);
  const std::optional<ApplicationRecordStep> remove = helpers.application_record(arguments);
  if (!remove || !*remove) return claimed(kApplicationRecordRefused);
  const std::expected<void, ApplicationRecordFailure> result = (*remove)();
  if (result) return claimed(0);
  // stage × 65,536 + the low 16 bits of the code; stages are 1 to 9, so this fits.
  const std::uint32_t code = result.error().stage * 65'536u + (result.error().code % 65'536u);
  return claimed(static_cast<std::int32_t>(code));
}

HelperOutcome run_startup_helper(const Arguments& arguments, const HelperTable& helpers) {
  const auto second = selector(arguments);
  if (!second) return not_claimed();
  // The helper writes its signed response itself, for the user who asked.
  if (*second == kStartupSwitch) return run_parsed(helpers.startup, arguments);
  // Any other version is refused at once, without reading or writing anything.
  if (second->starts_with(kStartupPrefix) && base::text::is_valid_utf8(*second)) return claimed(kHelperFailed);
  return not_claimed();
}

HelperOutcome run_system_settings_helper(const Arguments& arguments, const HelperTable& helpers) {
  if (!selects(arguments, kSystemSettingsSwitch)) return not_claimed();
  // The helper writes its signed response itself, for the user who asked.
  return run_parsed(helpers.system_settings, arguments);
}

HelperOutcome run_system_maintenance_helper(const Arguments& arguments, const HelperTable& helpers) {
  if (!selects(arguments, kSystemMaintenanceSwitch)) return not_claimed();
  if (!helpers.system_maintenance) return claimed(kHelperFailed);
  const std::optional<RunStep> serve = helpers.system_maintenance(arguments);
  if (!serve || !*serve) return claimed(kHelperFailed);
  // Without elevation the helper must not connect back to anyone.
  if (!helpers.maintenance_elevation) return claimed(kHelperFailed);
  const auto elevated = helpers.maintenance_elevation();
  if (!elevated || !*elevated) return claimed(kHelperFailed);
  return claimed((*serve)() ? 0 : kHelperFailed);
}

HelperOutcome run_disk_cleanup_helper(const Arguments& arguments, const HelperTable& helpers) {
  if (!selects(arguments, kDiskCleanupSwitch)) return not_claimed();
  return run_parsed(helpers.disk_cleanup, arguments);
}

std::optional<std::int32_t> helper_exit_code(const Arguments& arguments, const HelperTable& helpers) {
  using Mode = HelperOutcome (*)(const Arguments&, const HelperTable&);
  static constexpr Mode kModes[] = {
      run_taskbar_layout_helper,  run_elevation_broker_switch,   run_application_record_helper, run_startup_helper,
      run_system_settings_helper, run_system_maintenance_helper, run_disk_cleanup_helper,
  };
  for (const Mode mode : kModes) {
    const HelperOutcome outcome = mode(arguments, helpers);
    if (outcome.claimed) return outcome.exit_code;
  }
  return std::nullopt;
}

int process_exit_status(std::int32_t exit_code) {
  return static_cast<int>(static_cast<std::uint32_t>(exit_code) & 0xFFu);
}

}  // namespace quillmere::app::entry
