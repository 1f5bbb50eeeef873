#pragma once

// The monitoring commands of the resident monitor: the latest reading and the resource catalogue,
// a refresh, quitting an application named by the identity its memory entry shows, a memory
// release (which this platform cannot carry out: it answers "unsupported"), and the start at
// log-on.

#include <cstdint>
#include <optional>
#include <string>

#include "app/dispatch/dispatcher.h"
#include "core/shared/processes/application_quit.h"
#include "core/system_resources/readings.h"

namespace quillmere::app::resident {

enum class MemoryReleaseStatus : std::uint8_t { completed, cancelled, unsupported, failed, busy };

struct MemoryReleaseResult {
  std::uint32_t schema_version = 1;
  MemoryReleaseStatus status = MemoryReleaseStatus::failed;
  std::optional<std::uint64_t> observed_reduction_bytes;
};

struct QuitApplicationArguments {
  std::string application_id;
};
struct SetAutostartArguments {
  bool enabled = false;
};

using core::shared::processes::ApplicationQuitStatus;
using ResidentReading = core::system_resources::ResidentReading;

inline constexpr dispatch::Command<dispatch::NoArguments, ResidentReading> kMonitoringGetReading{
    {"monitoring_get_reading", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kMonitoringRefresh{
    {"monitoring_refresh", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, ResidentReading> kResidentGetCatalogue{
    {"resident_get_catalogue", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<QuitApplicationArguments, ApplicationQuitStatus> kMonitoringQuitApplication{
    {"monitoring_quit_application", "resident", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, MemoryReleaseResult> kMonitoringReleaseMemory{
    {"monitoring_release_memory", "resident", dispatch::CommandMode::PooledTask, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, bool> kResidentGetAutostart{
    {"resident_get_autostart", "resident", dispatch::CommandMode::Task, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<SetAutostartArguments, void> kResidentSetAutostart{
    {"resident_set_autostart", "resident", dispatch::CommandMode::Task, dispatch::Rejection::CommandError}};

void register_resident_monitoring_commands(dispatch::CommandRegistry& registry);

}  // namespace quillmere::app::resident

namespace quillmere::base::json {

template <>
struct Enum<quillmere::app::resident::MemoryReleaseStatus> {
  static constexpr std::string_view name = "MemoryReleaseStatus";
  static constexpr std::array<std::string_view, 5> names{"completed", "cancelled", "unsupported", "failed", "busy"};
};
template <>
struct Enum<quillmere::core::shared::processes::ApplicationQuitStatus> {
  static constexpr std::string_view name = "ApplicationQuitStatus";
  static constexpr std::array<std::string_view, 3> names{"requested", "unavailable", "unsupported"};
};
template <>
struct Record<quillmere::app::resident::MemoryReleaseResult> {
  using T = quillmere::app::resident::MemoryReleaseResult;
  static constexpr std::string_view name = "MemoryReleaseResult";
  static constexpr auto fields = std::tuple{field("schemaVersion", &T::schema_version), field("status", &T::status),
                                            field("observedReductionBytes", &T::observed_reduction_bytes)};
};
template <>
struct Record<quillmere::app::resident::QuitApplicationArguments> {
  using T = quillmere::app::resident::QuitApplicationArguments;
  static constexpr std::string_view name = "QuitApplicationArguments";
  static constexpr auto fields = std::tuple{field("applicationId", &T::application_id)};
};
template <>
struct Record<quillmere::app::resident::SetAutostartArguments> {
  using T = quillmere::app::resident::SetAutostartArguments;
  static constexpr std::string_view name = "SetAutostartArguments";
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled)};
};

}  // namespace quillmere::base::json
