#pragma once

// The account of one removal of application leftovers: the reviewed
// candidates, the bytes they were expected to free and one result per
// candidate. It is the `applicationLeftovers` half of a deep-cleanup record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::core::history {

// What became of one leftover candidate or one uninstall component. `notReached`: a run the
// program stopped in never began it.
// `stillRunning`: an uninstaller the program started outlived it; its end is looked at later.
enum class ApplicationActionStatus : std::uint8_t { previewed, completed, cancelled, failed, notReached, stillRunning };

enum class ApplicationLeftoverFailureReason : std::uint8_t {
  candidateChanged,
  ownerReappeared,
  applicationRunning,
  permanentDeleteFailed,
};

struct ApplicationLeftoverActionResult {
  std::string candidate_id;
  // Empty when the candidate was not found again.
  std::string application_identifier;
  std::string application_name;
  ApplicationActionStatus status = ApplicationActionStatus::previewed;
  std::optional<ApplicationLeftoverFailureReason> reason;
  std::uint64_t expected_bytes = 0;
  std::uint64_t released_bytes = 0;
  // The folder as the scan showed it; empty in a record written before folders were kept, and when
  // the candidate was not shown.
  std::string path;

  friend bool operator==(const ApplicationLeftoverActionResult&, const ApplicationLeftoverActionResult&) = default;
};

struct ApplicationLeftoverOperationDetails {
  // In ascending byte order.
  std::vector<std::string> candidate_ids;
  std::uint64_t expected_bytes = 0;
  std::vector<ApplicationLeftoverActionResult> actions;

  friend bool operator==(const ApplicationLeftoverOperationDetails&,
                         const ApplicationLeftoverOperationDetails&) = default;
};

}  // namespace quillmere::core::history
