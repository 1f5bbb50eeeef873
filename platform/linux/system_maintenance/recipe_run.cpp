#include "platform/windows/system_maintenance/recipe_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json/codec.h"
#include "base/text/utf8_text.h"
#include "platform/command/controlled_command.h"
#include "platform/elevation/maintenance_step_diagnostics.h"
#include "platform/elevation/peer_check.h"
#include "platform/elevation/session_client.h"
#include "platform/linux/processes/process_entries.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/system_maintenance/recipe_script.h"
#include "platform/windows/windows_programs.h"

namespace quillmere::platform::windows::system_maintenance {
namespace {

using elevation::PrivilegedProcessFailureStage;
using error::MutationState;
using error::PlatformErrorCode;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kChannelReadBytes = 512;
constexpr std::size_t kChannelBufferLimit = 65536;
// How long a look at the channel blocks at most before the run looks whether the host has ended.
constexpr auto kChannelSlice = 50ms;
constexpr std::uint64_t kRecipeOutputLimit = 1024 * 1024;

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

void set_non_blocking(host::NativeDescriptor fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void reject(MaintenanceProgressChannel& channel) {
  channel.connection.reset();
  channel.buffer.clear();
  channel.recorder->connection_rejected();
}

std::optional<std::uint8_t> parse_percent(std::string_view text, bool& valid) {
  valid = true;
  if (text.empty()) return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned value = 0;
  valid = !text.empty() && text.size() <= 3;
  for (const char c : text) {
    if (c < '0' || c > '9') valid = false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (!valid || value > 255) {
    valid = false;
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(std::min(value, 100U));
}

std::expected<void, std::string> consume_line(MaintenanceProgressChannel& channel, std::string_view text,
                                              const MaintenanceProgressSink& progress) {
  if (!channel.authenticated) {
    if (text == channel.token) {
      channel.authenticated = true;
      channel.recorder->channel_authenticated();
      return {};
    }
    reject(channel);
    return {};
  }
  if (text.starts_with('{')) {
    auto step = base::json::read_json<elevation::MaintenanceStepDiagnostic>(text);
    if (!step) return std::unexpected("invalid maintenance step diagnostic");
    const bool verifying = step->stage == elevation::MaintenanceStepStage::verify;
    const std::size_t known = channel.recorder->finish(0).steps.size();
    const bool appends = step->index == known + 1;
    if (appends && verifying && step->index >= 1 && step->index <= elevation::kMaxPrivilegedRunSteps && progress) {
      progress(SystemMaintenanceProgress{SystemMaintenancePhase::verifying, std::nullopt, std::nullopt, std::nullopt});
    }
    if (!channel.recorder->step_reported(std::move(*step))) return std::unexpected("invalid maintenance step index");
    return {};
  }
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return {};
  bool valid = true;
  const auto percent = parse_percent(text.substr(bar + 1), valid);
  if (!valid) return {};
  const std::string_view phase = text.substr(0, bar);
  std::uint8_t step = 0;
  if (phase == "repairingComponentImage") {
    step = 1;
  } else if (phase == "checkingSystemFiles") {
    step = 2;
  } else {
    return {};
  }
  channel.recorder->phase_reported();
  if (progress) {
    progress(SystemMaintenanceProgress{
        step == 1 ? SystemMaintenancePhase::repairing_component_image : SystemMaintenancePhase::checking_system_files,
        step, 2, percent});
  }
  return {};
}

// The recipe host and whatever it starts: every process below this one.
bool connection_from_descendant(host::NativeDescriptor connection) {
  for (const std::uint32_t pid : linux::processes::descendant_processes(static_cast<std::uint32_t>(::getpid()))) {
    const auto verified = elevation::verify_loopback_peer_process(connection, pid);
    if (verified && *verified == elevation::PeerEvidence::ProcessDescriptor) return true;
  }
  return false;
}

PrivilegedMaintenanceFailure failure(PlatformErrorCode code, std::string text, PrivilegedProcessFailureStage stage,
                                     MutationState state = MutationState::NotAttempted) {
  return {error::make_platform_error(code, std::move(text), state), std::nullopt, std::nullopt, stage};
}

// A Windows exit code is 32 bits; a status on this host keeps only its low byte. A recipe host
// asking for a restart (3010) therefore ends with 194, which is read back as 3010.
std::uint32_t windows_exit_code(std::int32_t status) {
  constexpr std::int32_t kRestartLowByte = elevation::kRestartRequiredExitCode & 0xFF;
  return status == kRestartLowByte ? elevation::kRestartRequiredExitCode : static_cast<std::uint32_t>(status);
}

}  // namespace

std::expected<void, std::string> read_maintenance_progress_channel(MaintenanceProgressChannel& channel,
                                                                   const MaintenanceProgressSink& progress) {
  if (!channel.connection) {
    for (;;) {
      host::UniqueDescriptor accepted(::accept4(channel.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return {};
        return std::unexpected(std::string("accept maintenance progress channel failed"));
      }
      // Only the recipe host's own connection is read; a stranger's is closed and counted.
      if (channel.trusted_peer && !channel.trusted_peer(accepted.get())) {
        channel.recorder->connection_rejected();
        continue;
      }
      set_non_blocking(accepted.get());
      channel.connection = std::move(accepted);
      break;
    }
  }
  bool would_block = false;
  bool ended = false;
  std::array<char, kChannelReadBytes> chunk{};
  for (;;) {
    const auto got = ::recv(channel.connection.get(), chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      would_block = true;
      break;
    }
    if (got < 0) return std::unexpected(std::string("read maintenance progress channel failed"));
    if (got == 0) {
      ended = true;
      break;
    }
    if (channel.buffer.size() + static_cast<std::size_t>(got) > kChannelBufferLimit) {
      return std::unexpected(std::string("maintenance progress message exceeded its limit"));
    }
    channel.buffer.append(chunk.data(), static_cast<std::size_t>(got));
  }
  for (auto end = channel.buffer.find('\n'); channel.connection && end != std::string::npos;
       end = channel.buffer.find('\n')) {
    const std::string line = take_channel_line(channel.buffer, end);
    const std::string text = base::text::lossy_utf8(line);
    if (auto consumed = consume_line(channel, trim(text), progress); !consumed) return consumed;
  }
  if (!channel.connection) return {};
  if (ended && !channel.authenticated) {
    reject(channel);
    return {};
  }
  if (ended) channel.connection.reset();
  (void)would_block;
  return {};
}

std::expected<SystemMaintenanceHelperOutcome, PrivilegedMaintenanceFailure> run_maintenance_recipe_elevated(
    std::string_view task_id, const MaintenanceProgressSink& progress, const MaintenanceRecipeRunOptions& options) {
  const auto body = build_maintenance_recipe_script(task_id);
  if (!body) {
    return std::unexpected(failure(PlatformErrorCode::Unsupported, "unsupported maintenance recipe",
                                   PrivilegedProcessFailureStage::preparation));
  }
  const auto windows_directory = windows_directory_path(options.windows);
  if (!windows_directory) {
    return std::unexpected(PrivilegedMaintenanceFailure{windows_directory.error(), std::nullopt, std::nullopt,
                                                        PrivilegedProcessFailureStage::preparation});
  }
  const auto phase = *maintenance_recipe_initial_phase(task_id);
  elevation::PrivilegedRunRecorder recorder;
  MaintenanceProgressChannel channel;
  channel.recorder = &recorder;
  channel.trusted_peer = connection_from_descendant;
  std::uint16_t port = 0;
  {
    host::UniqueDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const auto token = elevation::make_session_token();
    if (listener && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener.get(), 8) == 0 &&
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0 && token) {
      set_non_blocking(listener.get());
      port = ntohs(address.sin_port);
      channel.listener = std::move(listener);
      channel.token = *token;
      recorder.channel_set_up();
    } else {
      recorder.channel_setup_failed(errno);
    }
  }
  const std::string script = fill_maintenance_recipe_template(*body, *windows_directory, port, channel.token);
  const std::string powershell = windows_powershell_path(*windows_directory);
  // The same question the inspection asked before the task was offered.
  auto executable = windows_maintenance_tool_runs(options.windows, powershell)
                        ? identify_windows_program(options.windows, powershell)
                        : std::unexpected(command::ControlledCommandErrorKind::InvalidExecutable);
  if (!executable) {
    return std::unexpected(failure(PlatformErrorCode::Unsupported, "Windows PowerShell is unavailable",
                                   PrivilegedProcessFailureStage::preparation));
  }
  command::ControlledCommandRequest request{.options = {kRecipeOutputLimit, kRecipeOutputLimit, options.time_limit, options.clock}};
  request.command_id = "windows_maintenance_recipe";
  request.executable = std::move(*executable);
  request.arguments = encoded_powershell_arguments(encode_powershell_command(script));
  request.environment = command::EnvironmentPolicy::Inherit;
  request.cancellation = options.cancelled;

  const auto started = options.clock.now();
  // The run's end is an event: the progress channel is read in real slices until it comes, while
  // the time limit is the command's, on the given clock.
  std::mutex done_lock;
  std::condition_variable done_signal;
  bool done = false;
  std::optional<std::expected<command::ControlledCommandOutput, command::ControlledCommandErrorKind>> result;
  std::thread host([&] {
    auto ran = command::run_controlled_command(request);
    const std::lock_guard lock(done_lock);
    result = std::move(ran);
    done = true;
    done_signal.notify_all();
  });
  if (progress) progress(SystemMaintenanceProgress{phase, std::nullopt, std::nullopt, std::nullopt});
  const auto read_channel = [&] {
    if (!recorder.channel_usable()) return;
    if (auto read = read_maintenance_progress_channel(channel, progress); !read) {
      recorder.channel_failed(std::nullopt);
      channel.connection.reset();
    }
  };
  // The channel is read as soon as the host connects or writes: its connection is taken while the
  // host still runs, since a host that has ended (a time-out's kill) is no peer that can be checked.
  const auto wait_for_channel = [&] {
    pollfd entry{.fd = channel.connection ? channel.connection.get() : channel.listener.get(), .events = POLLIN, .revents = 0};
    (void)::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kChannelSlice).count()));
  };
  for (;;) {
    read_channel();
    std::unique_lock lock(done_lock);
    if (done) break;
    if (recorder.channel_usable() && (channel.connection || channel.listener)) {
      lock.unlock();
      wait_for_channel();
      continue;
    }
    if (done_signal.wait_for(lock, kChannelSlice, [&] { return done; })) break;
  }
  host.join();
  read_channel();
  channel.connection.reset();
  channel.listener.reset();

  const auto& ran = *result;
  if (!ran && (ran.error() == command::ControlledCommandErrorKind::SpawnFailed ||
               ran.error() == command::ControlledCommandErrorKind::InvalidExecutable ||
               ran.error() == command::ControlledCommandErrorKind::ExecutableChanged)) {
    return std::unexpected(failure(PlatformErrorCode::OperationFailed,
                                   "system maintenance privileged process launch failed: error_code=" +
                                       std::string(command::controlled_command_error_kind_debug_name(ran.error())),
                                   PrivilegedProcessFailureStage::launch));
  }
  if (ran) {
    recorder.wait_finished(0, std::nullopt);
    recorder.exit_code_read(windows_exit_code(ran->exit_code));
  } else {
    recorder.wait_finished(elevation::kWaitFailedStatus, std::nullopt);
    recorder.exit_code_read(std::nullopt);
  }
  const auto elapsed = options.clock.elapsed_ms(started);
  auto diagnostics = recorder.finish(elapsed);
  const auto verdict = elevation::judge_privileged_run(diagnostics);
  if (!verdict.failure_stage) return SystemMaintenanceHelperOutcome{std::move(diagnostics), verdict.requires_restart};

  PrivilegedMaintenanceFailure failed;
  failed.stage = *verdict.failure_stage;
  if (!ran && ran.error() == command::ControlledCommandErrorKind::TimedOut) {
    failed.error = error::make_platform_error(PlatformErrorCode::OperationFailed, "maintenance process timed out",
                                              MutationState::MayHaveChanged);
    failed.error.failure_reason = error::PlatformFailureReason::TimedOut;
  } else if (!ran && ran.error() == command::ControlledCommandErrorKind::Cancelled) {
    failed.error = error::make_platform_error(PlatformErrorCode::UserCancelled, "maintenance process was cancelled",
                                              MutationState::MayHaveChanged);
  } else if (verdict.first_failed_step) {
    failed.error = elevation::format_maintenance_step_failure(*verdict.first_failed_step);
    failed.error.mutation_state = MutationState::MayHaveChanged;
    failed.native_error_code = verdict.first_failed_step->native_error;
  } else {
    failed.error = error::make_platform_error(
        PlatformErrorCode::OperationFailed,
        "maintenance process failed: stage=" +
            std::string(elevation::privileged_failure_stage_log_name(*verdict.failure_stage)) +
            " exit_code=" + std::to_string(diagnostics.exit_code),
        MutationState::MayHaveChanged);
  }
  failed.diagnostics = std::move(diagnostics);
  return std::unexpected(std::move(failed));
}

}  // namespace quillmere::platform::windows::system_maintenance
