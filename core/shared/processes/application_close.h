#pragma once

// Closing the running processes of a batch of applications, each named by a close target, and the
// one result record that every closing command answers with.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/error/core_error.h"
#include "platform/system_resources/process_control.h"

namespace quillmere::core::shared::processes {

enum class ApplicationCloseMode { Graceful, Force };
// "graceful" / "force".
std::string_view application_close_mode_name(ApplicationCloseMode mode);

struct ApplicationCloseTarget {
  std::string target_id;
  std::vector<std::string> image_names;
  std::vector<std::filesystem::path> paths;
  std::vector<platform::system_resources::ProcessIdentity> identities;
};

enum class ApplicationCloseTargetStatus { Completed, Failed };

struct ApplicationCloseTargetResult {
  std::string target_id;
  ApplicationCloseTargetStatus status = ApplicationCloseTargetStatus::Completed;
  std::uint64_t matched_process_count = 0;
  std::uint64_t requested_process_count = 0;
  std::vector<std::string> remaining_processes;
};

struct ApplicationCloseResult {
  ApplicationCloseMode mode = ApplicationCloseMode::Graceful;
  std::uint64_t matched_process_count = 0;
  std::uint64_t requested_process_count = 0;
  std::uint64_t remaining_process_count = 0;
  std::uint64_t failed_target_count = 0;
  std::vector<ApplicationCloseTargetResult> targets{};
  std::uint64_t elapsed_ms = 0;
};

nlohmann::ordered_json application_close_result_to_json(const ApplicationCloseResult& result);

inline constexpr std::size_t kMaximumCloseTargets = 64;
inline constexpr std::size_t kMaximumCloseTargetIdBytes = 128;
inline constexpr std::size_t kMaximumCloseTargetIdentities = 128;

// Refuses before closing anything: a target count outside 1..64 ("the application close target count
// is invalid"), a blank, over-long or repeated target id ("the application close target identity is
// invalid"), names, paths and identities numbering outside 1..128 ("the application close process
// identity count is invalid"). A target fails when the platform failed it or when any of its
// processes remains, in either mode.
std::expected<ApplicationCloseResult, error::CoreError> close_application_targets(
    const std::vector<ApplicationCloseTarget>& targets, ApplicationCloseMode mode,
    const platform::system_resources::ProcessView& port,
    const platform::system_resources::ProcessCloseTimings& timings = {});

// The answer of a close as what runs after it, one target per id in this order: `asked` is what the
// close reported (a target it was not handed counts nothing), `remaining` the names of each
// target's processes found by one look after it, by the rule that chose them (none when that look
// failed: then a target the close found processes for is not known closed). A target with any
// process left has failed.
[[nodiscard]] ApplicationCloseResult close_answer_from_what_remains(
    ApplicationCloseMode mode, std::span<const std::string> target_ids, const ApplicationCloseResult& asked,
    const std::optional<std::vector<std::vector<std::string>>>& remaining);

}  // namespace quillmere::core::shared::processes
