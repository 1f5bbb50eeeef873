#pragma once

// The startup tasks that packaged (Store and MSIX) applications declare in
// their manifests, read by a fixed PowerShell inventory script. The system
// keeps their enabled state where no public interface reads it, so every item
// says its state is unavailable and only the system may change it.

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

// One startup task as the script prints it; all ten keys must be there.
struct StartupTaskRecord {
  std::string packageFamilyName;
  std::string packageName;
  std::string version{};
  std::string publisher{};
  std::string description{};
  std::string installLocation{};
  std::string applicationId{};
  std::string taskId;
  std::string displayName{};
  std::string executable{};
};

// One item per usable record (a family name and a task id that are not blank), in record order.
[[nodiscard]] std::vector<PlatformStartupItem> merge_packaged_startup_tasks(const api::WindowsApi& windows,
                                                                            std::span<const StartupTaskRecord> records);

struct PackagedStartupTaskLimits {
  std::size_t output_bytes = 8'388'608;
  std::size_t error_bytes = 262'144;
  std::chrono::milliseconds time_out{30'000};
};

// Never fails as a call: every failure is the scan's status and reason, with no items.
[[nodiscard]] PlatformStartupSourceScan list_packaged_startup_tasks(const api::WindowsApi& windows,
                                                                    const CancellationCheck& is_cancelled,
                                                                    const PackagedStartupTaskLimits& limits = {});

}  // namespace quillmere::platform::windows::startup

namespace quillmere::base::json {

template <>
struct Record<platform::windows::startup::StartupTaskRecord> {
  using R = platform::windows::startup::StartupTaskRecord;
  static constexpr std::string_view name = "StartupTaskRecord";
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
  static constexpr auto fields = field_list(
      field("packageFamilyName", &R::packageFamilyName),
      field("packageName", &R::packageName),
      field("version", &R::version),
      field("publisher", &R::publisher),
      field("description", &R::description),
      field("installLocation", &R::installLocation),
      field("applicationId", &R::applicationId),
      field("taskId", &R::taskId),
      field("displayName", &R::displayName),
      field("executable", &R::executable));
};

}  // namespace quillmere::base::json
