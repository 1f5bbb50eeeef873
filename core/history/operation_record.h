#pragma once

// One entry of the operation history: the account of one finished change
// that the user asked for, with its details tagged by category.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/history/deep_cleanup_details.h"
#include "core/history/file_cleanup_details.h"
#include "core/history/privacy_details.h"
#include "core/history/startup_details.h"
#include "core/history/system_optimization_details.h"
#include "core/history/uninstall_details.h"

namespace quillmere::core::history {

// The only record version that may be appended or merged, and that stored
// records must carry.
inline constexpr std::uint32_t OPERATION_RECORD_SCHEMA_VERSION = 2;

// The order is the order of the details variants below.
enum class OperationCategory : std::uint8_t {
  deepCleanup,
  largeFileCleanup,
  duplicateFileCleanup,
  applicationUninstall,
  startupManagement,
  systemOptimization,
  privacyCleanup,
};

// There is no value for a failed operation: failures are per item. `interrupted`: the program
// stopped (was killed) in the run, whose record the next start wrote from the run's note.
enum class OperationOutcome : std::uint8_t { completed, completedWithWarnings, cancelled, interrupted };

// The details of a record, one alternative per category, in category order.
// Large-file and duplicate-file cleanups share one payload type and stay two
// alternatives, so always address them by index (`emplace<I>`, `std::get<I>`)
// or through `category()`.
struct OperationDetails
    : std::variant<DeepCleanupOperationDetails, FileCleanupOperationDetails, FileCleanupOperationDetails,
                   ApplicationUninstallOperationDetails, StartupManagementOperationDetails,
                   SystemOptimizationOperationDetails, PrivacyCleanupOperationDetails> {
  using variant::variant;

  [[nodiscard]] OperationCategory category() const { return static_cast<OperationCategory>(index()); }

  static OperationDetails deep_cleanup(DeepCleanupOperationDetails details) {
    return OperationDetails{std::in_place_index<0>, std::move(details)};
  }
  // `category` must be largeFileCleanup or duplicateFileCleanup.
  static OperationDetails file_cleanup(OperationCategory category, FileCleanupOperationDetails details);
  static OperationDetails uninstall(ApplicationUninstallOperationDetails details) {
    return OperationDetails{std::in_place_index<3>, std::move(details)};
  }
  static OperationDetails startup(StartupManagementOperationDetails details) {
    return OperationDetails{std::in_place_index<4>, std::move(details)};
  }
  static OperationDetails system_optimization(SystemOptimizationOperationDetails details) {
    return OperationDetails{std::in_place_index<5>, std::move(details)};
  }
  static OperationDetails privacy(PrivacyCleanupOperationDetails details) {
    return OperationDetails{std::in_place_index<6>, std::move(details)};
  }

  // The file-cleanup payload of either file category, else null.
  [[nodiscard]] const FileCleanupOperationDetails* file_cleanup_details() const;
  [[nodiscard]] const DeepCleanupOperationDetails* deep_cleanup_details() const { return std::get_if<0>(this); }

  friend bool operator==(const OperationDetails& a, const OperationDetails& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

struct OperationRecord {
  std::uint32_t schema_version = OPERATION_RECORD_SCHEMA_VERSION;
  std::string operation_id;
  OperationCategory category = OperationCategory::deepCleanup;
  std::uint64_t started_at_ms = 0;
  std::uint64_t finished_at_ms = 0;
  OperationOutcome outcome = OperationOutcome::completed;
  bool dry_run = false;
  std::uint64_t selected_item_count = 0;
  std::uint64_t affected_item_count = 0;
  std::uint64_t expected_bytes = 0;
  // None when nothing measurable was freed or the amount is only an estimate;
  // a present 0 is a measurement.
  std::optional<std::uint64_t> released_bytes;
  bool released_bytes_is_estimate = false;
  std::uint64_t failed_item_count = 0;
  OperationDetails details;

  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

}  // namespace quillmere::core::history
