#include "core/cleanup/project_artifacts/tracked_content.h"

#include <cstdio>

#include "base/text/utf8_text.h"
#include "core/cleanup/project_artifacts/artifact_checks.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup::project_artifacts {

namespace host = platform::host;
namespace command = platform::command;

std::optional<command::ControlledExecutable> find_system_git() { return command::find_system_executable("git"); }

std::string git_exit_code_text(std::int32_t code) {
  if (code < 0) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + buffer;
  }
  return "exit code: " + std::to_string(code);
}

std::optional<ArtifactRefusal> inspect_artifact_tracked_files(const std::filesystem::path& artifact,
                                                              const ProbeCancelled& is_cancelled,
                                                              const platform::host::Clock& clock,
                                                              const GitLocator& locate_git) {
  using enum CleanupSourceBlockReason;
  const auto unanswered = [](std::string text) { return ArtifactRefusal{tracking_unknown, std::move(text)}; };
  if (is_repository_or_keypair_file_name(artifact.filename().string())) {
    return ArtifactRefusal{authored_content, "artifact contains repository metadata or a program keypair"};
  }
  bool enclosed = false;
  for (auto folder = artifact.parent_path();; folder = folder.parent_path()) {
    auto status = host::symlink_status(folder / ".git");
    if (status) {
      if (!status->is_directory() && !status->is_regular_file()) {
        return ArtifactRefusal{authored_content, "repository metadata is a link"};
      }
      enclosed = true;
      break;
    }
    if (status.error().kind != platform::error::IoErrorKind::NotFound &&
        status.error().kind != platform::error::IoErrorKind::NotADirectory) {
      return unanswered(status.error().message);
    }
    if (folder == folder.parent_path() || folder.empty()) break;
  }
  if (!enclosed) return std::nullopt;
  const auto git = locate_git ? locate_git() : std::nullopt;
  if (!git) return unanswered("Git unavailable for artifact inspection");
  if (!base::text::is_valid_utf8(artifact.native())) return unanswered("artifact path is not valid Unicode");

  command::ControlledCommandRequest request{.options = {.stdout_limit = kTrackedFilesStdoutLimit,
                     .stderr_limit = kTrackedFilesStderrLimit,
                     .timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kTrackedFilesTimeout),
                     .clock = clock}};
  request.command_id = std::string(kTrackedFilesCommandId);
  request.executable = *git;
  request.arguments = {"--no-optional-locks",
                       "--literal-pathspecs",
                       "-c",
                       "core.fsmonitor=false",
                       "-C",
                       artifact.native(),
                       "ls-files",
                       "--cached",
                       "-z",
                       "--",
                       "."};
  request.environment = command::EnvironmentPolicy::Isolated;
  request.quiet_failure = true;
  request.cancellation = is_cancelled;
  auto output = command::run_controlled_command(request);
  if (!output) {
    return unanswered("Git artifact inspection failed: " +
                      std::string(command::controlled_command_error_kind_name(output.error())));
  }
  if (output->exit_code != 0) {
    return unanswered("Git artifact inspection exited with " + git_exit_code_text(output->exit_code));
  }
  if (!output->stdout_bytes.empty()) return ArtifactRefusal{git_tracked, "artifact contains Git-tracked files"};
  return std::nullopt;
}

}  // namespace quillmere::core::cleanup::project_artifacts
