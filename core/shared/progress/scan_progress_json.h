#pragma once

// The JSON declaration of the scan progress payload. Kept apart from
// scan_progress_event.h so that the scans reporting progress do not compile
// the record kernel; the senders and readers of the payload include this.

#include <array>
#include <string_view>

#include "base/json/record.h"
#include "core/shared/progress/scan_progress_event.h"

namespace quillmere::base::json {

template <>
struct Enum<core::shared::progress::ScanProgressStage> {
  static constexpr std::string_view name = "ScanProgressStage";
  static constexpr std::array<std::string_view, 7> names{
      "analyzing",         "validatingFiles",        "hashingFiles",           "discoveringApplications",
      "checkingProcesses", "validatingApplications", "inspectingApplications",
  };
};

template <>
struct Record<core::shared::progress::ScanProgressEvent> {
  using T = core::shared::progress::ScanProgressEvent;
  static constexpr std::string_view name = "ScanProgressEvent";
  static constexpr auto fields = field_list(
      field("operationId", &T::operation_id),   field("currentStage", &T::current_stage),
      field("currentPath", &T::current_path),   field("itemsScanned", &T::items_scanned),
      field("bytesScanned", &T::bytes_scanned), field("completedSteps", &T::completed_steps),
      field("totalSteps", &T::total_steps),     field("foundItems", &T::found_items),
      field("foundBytes", &T::found_bytes),     field("elapsedMs", &T::elapsed_ms));
};

}  // namespace quillmere::base::json
