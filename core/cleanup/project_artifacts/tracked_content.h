#pragma once

// Whether version control tracks anything below an artifact directory. A
// committed "build" or "vendor" folder is authored content, not output: the
// folder passes only when no repository encloses it or Git, run as a
// controlled child, positively lists no tracked file below it. Every doubt is
// a refusal text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/project_artifacts/project_walk.h"
#include "platform/command/controlled_command.h"

namespace quillmere::core::cleanup::project_artifacts {

inline constexpr std::string_view kTrackedFilesCommandId = "project-artifact-tracked-files";
inline constexpr std::uint64_t kTrackedFilesStdoutLimit = 1'048'576;
inline constexpr std::uint64_t kTrackedFilesStderrLimit = 8'192;
inline constexpr std::chrono::seconds kTrackedFilesTimeout{5};

using GitLocator = std::function<std::optional<platform::command::ControlledExecutable>()>;

// Git from the fixed system search path.
[[nodiscard]] std::optional<platform::command::ControlledExecutable> find_system_git();

// Why an artifact directory is not offered: the reason the page names (Git tracks files in it,
// it holds repository data, or Git could not answer) and the text the log keeps.
struct ArtifactRefusal {
  CleanupSourceBlockReason reason = CleanupSourceBlockReason::tracking_unknown;
  std::string text;
  bool operator==(const ArtifactRefusal&) const = default;
};

// None when nothing below the directory is tracked; otherwise why it may be. Git's run is timed on
// `clock`, the program's.
[[nodiscard]] std::optional<ArtifactRefusal> inspect_artifact_tracked_files(
    const std::filesystem::path& artifact, const ProbeCancelled& is_cancelled, const platform::host::Clock& clock,
    const GitLocator& locate_git = find_system_git);

// "exit code: 128", or "exit code: 0x8000000b" for a code with its highest bit set.
[[nodiscard]] std::string git_exit_code_text(std::int32_t code);

}  // namespace quillmere::core::cleanup::project_artifacts
