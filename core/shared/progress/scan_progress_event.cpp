#include "core/shared/progress/scan_progress_event.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

namespace quillmere::core::shared::progress {
namespace {

constexpr std::array<std::string_view, 7> kStageNames = {
    "analyzing",         "validatingFiles",        "hashingFiles",           "discoveringApplications",
    "checkingProcesses", "validatingApplications", "inspectingApplications",
};

}  // namespace

std::string_view scan_progress_stage_name(ScanProgressStage stage) noexcept {
  return kStageNames[static_cast<std::size_t>(stage)];
}

nlohmann::ordered_json scan_progress_event_to_json(const ScanProgressEvent& event) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["operationId"] = event.operation_id;
  json["currentStage"] = scan_progress_stage_name(event.current_stage);
  json["currentPath"] = event.current_path;
  json["itemsScanned"] = event.items_scanned;
  json["bytesScanned"] = event.bytes_scanned;
  json["completedSteps"] = event.completed_steps;
  json["totalSteps"] = event.total_steps;
  json["foundItems"] = event.found_items;
  json["foundBytes"] = event.found_bytes;
  json["elapsedMs"] = event.elapsed_ms;
  return json;
}

ScanProgressEvent rebase_large_files_progress(const LargeFilesProgressState& state,
                                              const ScanProgressEvent& root_report,
                                              std::chrono::steady_clock::time_point now) {
  ScanProgressEvent event = root_report;
  event.items_scanned = saturating_add(root_report.items_scanned, state.finished_items);
  event.bytes_scanned = saturating_add(root_report.bytes_scanned, state.finished_bytes);
  event.completed_steps = saturating_add(root_report.completed_steps, state.finished_roots);
  event.total_steps = state.root_count;
  const auto elapsed = now > state.scan_started ? now - state.scan_started : std::chrono::steady_clock::duration{};
  event.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return event;
}

}  // namespace quillmere::core::shared::progress
