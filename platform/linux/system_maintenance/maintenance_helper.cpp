#include "platform/windows/system_maintenance/maintenance_helper.h"
#include "platform/windows/system_maintenance/maintenance_process_report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/sync/poisonable_mutex.h"
#include "platform/elevation/broker.h"
#include "platform/elevation/helper_channel.h"
#include "platform/elevation/helper_run.h"
#include "platform/elevation/maintenance_helper_request.h"
#include "platform/elevation/maintenance_step_diagnostics.h"
#include "platform/elevation/privileged_run.h"
#include "platform/elevation/socket_wait.h"
#include "platform/error/bounded_text.h"
#include "platform/error/io_error.h"
#include "platform/host/clock.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::windows::system_maintenance {
// Named, not unnamed: a class the header declares holds some of these types, and a class
// with linkage cannot hold a member of a type without it.
namespace maintenance_helper_parts {

using elevation::kMaintenanceProtocol;
using elevation::SystemMaintenanceHelperEvent;
using elevation::SystemMaintenanceHelperRequest;
using error::MutationState;
using error::PlatformError;
using error::PlatformErrorCode;
namespace log = base::log;
using namespace std::chrono_literals;
using SteadyTime = host::MonotonicTime;

constexpr std::size_t kLineLimit = 131073;
constexpr auto kHandshakeLimit = 2s;
constexpr auto kPingLimit = 5s;
// The exit code reported when the helper's own could not be read.
constexpr std::uint32_t kUnreadExitCode = 70;
#ifdef P_PIDFD
constexpr idtype_t kWaitByPidfd = P_PIDFD;
#else
constexpr auto kWaitByPidfd = static_cast<idtype_t>(3);
#endif

PlatformError helper_error(PlatformErrorCode code, std::string text,
                           MutationState state = MutationState::NotAttempted) {
  return error::make_platform_error(code, std::move(text), state);
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// How long the helper's each write waits for the application to take its lines, on the helper's clock.
constexpr std::chrono::milliseconds kHelperSendLimit = std::chrono::seconds(10);

// Why a read ended without a line, for the callers that treat these ends apart from failures.
enum class LineReadEnd : std::uint8_t { failed, cancelled, timed_out, closed, broken };

// A connection the peer reset or abandoned: an end like its closing, not a failure of the reader.
bool connection_broken(int error_number) {
  return error_number == ECONNRESET || error_number == ECONNABORTED || error_number == EPIPE;
}

// One connection read line by line, each read bounded by a deadline on the channel's clock and a
// cancellation check. The program's end reads its session's clock; the helper's own end the machine's.
class LineChannel {
 public:
  // `read_label` names a failed read: the application reads the helper's messages, the helper its requests.
  // `send_limit` bounds each write on the channel's clock.
  explicit LineChannel(host::UniqueDescriptor fd, host::MonotonicClock now, std::chrono::milliseconds send_limit,
                       std::string_view read_label = "read system maintenance helper message")
      : fd_(std::move(fd)), now_(std::move(now)), send_limit_(send_limit), read_label_(read_label) {}
  [[nodiscard]] host::NativeDescriptor fd() const { return fd_.get(); }
  [[nodiscard]] SteadyTime now() const { return now_(); }
  [[nodiscard]] const host::MonotonicClock& clock() const { return now_; }

  std::expected<std::string, PlatformError> read_line(std::optional<SteadyTime> deadline,
                                                      const MaintenanceCancellation& cancelled, LineReadEnd& ended) {
    ended = LineReadEnd::failed;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        // A line of the limit's length is refused even when its newline came with it.
        if (end + 1 >= kLineLimit) return too_large();
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (buffer_.size() >= kLineLimit) return too_large();
      if (cancelled && cancelled()) {
        ended = LineReadEnd::cancelled;
        return std::unexpected(helper_error(PlatformErrorCode::UserCancelled, "system maintenance task was cancelled"));
      }
      if (deadline && now_() >= *deadline) {
        ended = LineReadEnd::timed_out;
        return std::unexpected(helper_error(PlatformErrorCode::OperationFailed, "system maintenance helper timed out"));
      }
      // A slice of real time on the connection, so a line that comes is read at once; the deadline
      // is the channel's clock's to decide.
      const auto slice = deadline ? std::min<std::chrono::nanoseconds>(*deadline - now_(), host::kClockLookSlice)
                                  : std::chrono::nanoseconds(host::kClockLookSlice);
      pollfd entry{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, host::poll_ms(slice));
      if (ready < 0 && errno != EINTR) return read_failed(errno, ended);
      if (ready <= 0) continue;
      char chunk[8192];
      const auto want = std::min(sizeof(chunk), kLineLimit - buffer_.size());
      const auto got = ::recv(fd_.get(), chunk, want, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return read_failed(errno, ended);
      if (got == 0) {
        ended = LineReadEnd::closed;
        return std::unexpected(helper_error(PlatformErrorCode::Io, "system maintenance helper channel closed"));
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  std::expected<void, PlatformError> write_line(const std::string& json) {
    if (json.size() > elevation::kMaintenanceMessageTextLimit) return too_large();
    const std::string line = json + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const auto sent = elevation::send_before(fd_.get(), rest, now_, elevation::socket_deadline(now_, send_limit_));
      if (!sent)
        return std::unexpected(
            error::platform_error_from_errno("write system maintenance helper message", sent.error()));
      rest.remove_prefix(*sent);
    }
    return {};
  }

 private:
  static std::unexpected<PlatformError> too_large() {
    return std::unexpected(
        helper_error(PlatformErrorCode::InvalidData, "system maintenance helper message is too large"));
  }

  std::unexpected<PlatformError> read_failed(int error_number, LineReadEnd& ended) const {
    if (connection_broken(error_number)) ended = LineReadEnd::broken;
    return std::unexpected(error::platform_error_from_errno(std::string(read_label_), error_number));
  }

  host::UniqueDescriptor fd_;
  host::MonotonicClock now_;
  std::chrono::milliseconds send_limit_;
  std::string_view read_label_;
  std::string buffer_;
};

template <class T>
std::expected<void, PlatformError> write_message(LineChannel& channel, const T& message) {
  const auto json = base::json::write_json(message);
  if (!json)
    return std::unexpected(
        helper_error(PlatformErrorCode::InvalidData, "serialize system maintenance helper message failed"));
  return channel.write_line(*json);
}

struct HelperSession {
  std::string token;
  std::string session_id;
  SteadyTime started;
  std::unique_ptr<LineChannel> channel;
  host::UniqueDescriptor process;
  std::uint64_t next_request_id = 1;
  std::uint64_t take_id() { return next_request_id == UINT64_MAX ? next_request_id : next_request_id++; }
};

bool session_answers_ping(HelperSession& session) {
  const std::uint64_t id = session.take_id();
  LineReadEnd ended{};
  auto sent = write_message(*session.channel, SystemMaintenanceHelperRequest{elevation::MaintenancePingRequest{
                                                  std::string(kMaintenanceProtocol), session.token, id}});
  std::expected<std::string, PlatformError> line =
      sent ? session.channel->read_line(session.channel->now() + kPingLimit, {}, ended) : std::unexpected(sent.error());
  if (line) {
    const auto event = elevation::deserialize_system_maintenance_helper_event(*line);
    const auto* pong = event ? std::get_if<elevation::MaintenancePongEvent>(&*event) : nullptr;
    if (pong != nullptr && pong->protocol == kMaintenanceProtocol && pong->request_id == id) {
      log::info(kMaintenanceHelperLogTarget, "windows_system_maintenance_helper_session_reused",
                {{"session_id", session.session_id},
                 {"elapsed_ms", host::elapsed_ms(session.channel->clock(), session.started)}});
      return true;
    }
    // Never returned: the session is dropped and a new helper started.
    line = std::unexpected(
        helper_error(PlatformErrorCode::InvalidData, "system maintenance helper ping correlation failed"));
  }
  log::info(kMaintenanceHelperLogTarget, "windows_system_maintenance_helper_session_expired",
            {{"session_id", session.session_id},
             {"code", error::platform_error_code_name(line.error().code)},
             {"elapsed_ms", host::elapsed_ms(session.channel->clock(), session.started)}});
  return false;
}
// Turns TCP no-delay on and takes the connection once its first message is the helper's `ready` with
// the session's token, read within the handshake's limit. One socket serves both directions here, so
// there is no second handle to make and no read time-out to set or clear: each read carries its deadline.
std::expected<std::unique_ptr<LineChannel>, PlatformError> authenticate_helper_connection(
    host::UniqueDescriptor connection, const host::MonotonicClock& now, std::string_view token) {
  const int on = 1;
  if (::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    return std::unexpected(error::platform_error_from_errno("configure system maintenance helper channel", errno));
  }
  auto channel = std::make_unique<LineChannel>(std::move(connection), now, elevation::kNoSocketLimit);
  LineReadEnd ended{};
  const auto line = channel->read_line(channel->now() + kHandshakeLimit, {}, ended);
  if (!line) return std::unexpected(line.error());
  const auto event = elevation::deserialize_system_maintenance_helper_event(*line);
  const auto* ready = event ? std::get_if<elevation::MaintenanceReadyEvent>(&*event) : nullptr;
  if (ready == nullptr || ready->protocol != kMaintenanceProtocol || !same_secret(ready->token, token)) {
    return std::unexpected(
        helper_error(PlatformErrorCode::InvalidData, "system maintenance helper authentication failed"));
  }
  return channel;
}

// The helper a broker launched is not always this process's child: its exit code is read where the
// system lets us, and otherwise the preset value stands with the read marked as failed.
struct HelperExit {
  std::uint32_t wait_status = 0;
  bool exit_code_read_succeeded = false;
  std::uint32_t exit_code = kUnreadExitCode;
};

HelperExit read_helper_exit(int process, bool wait_failed) {
  HelperExit exit;
  if (wait_failed) {
    exit.wait_status = elevation::kWaitFailedStatus;
    return exit;
  }
  siginfo_t info{};
  if (::waitid(kWaitByPidfd, static_cast<id_t>(process), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    exit.exit_code_read_succeeded = true;
    exit.exit_code = info.si_code == CLD_EXITED ? static_cast<std::uint32_t>(info.si_status) : kUnreadExitCode;
  }
  return exit;
}

std::expected<HelperSession, PlatformError> start_helper_session(const MaintenanceProgressSink& progress,
                                                                 const MaintenanceHelperClientServices& services) {
  if (progress) {
    progress(SystemMaintenanceProgress{SystemMaintenancePhase::waiting_for_authorization, std::nullopt, std::nullopt,
                                       std::nullopt});
  }
  host::UniqueDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    return std::unexpected(error::platform_error_from_errno("bind system maintenance helper channel", errno));
  }
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(error::platform_error_from_errno("read system maintenance helper address", errno));
  }
  const auto token = elevation::make_session_token();
  if (!token)
    return std::unexpected(
        helper_error(PlatformErrorCode::OperationFailed, "create system maintenance helper token failed"));
  HelperSession session;
  session.token = *token;
  session.session_id = elevation::session_id_for_token(*token);
  log::info(kMaintenanceHelperLogTarget, "windows_system_maintenance_helper_launch_requested",
            {{"session_id", session.session_id}});
  const elevation::LaunchRequest request{elevation::MaintenanceLaunch{ntohs(address.sin_port), *token}};
  const auto collect = [&](elevation::ElevatedHelperProcess& helper) -> std::expected<HelperSession, PlatformError> {
    // The connection's wait is read on the helper's clock (its session's).
    const auto launched_at = helper.now();
    const auto since_launch = [&] { return host::elapsed_ms(helper.now, launched_at); };
    std::uint32_t rejected = 0;
    const int process = helper.process.get();
    bool wait_failed = false;
    const elevation::HelperChannelWait wait{listener.get(), helper.process_id, launched_at + services.connection_limit,
                                            [process, &wait_failed] {
                                              pollfd entry{process, POLLIN, 0};
                                              const int ready = ::poll(&entry, 1, 0);
                                              wait_failed = ready < 0;
                                              return ready == 0;
                                            }};
    for (;;) {
      auto connection = elevation::accept_helper_connection(wait, helper.now, rejected);
      if (!connection && connection.error().kind == elevation::HelperChannelFailure::Kind::ListenerFailed) {
        return std::unexpected(
            error::platform_error_from_errno("accept system maintenance helper", connection.error().error_number));
      }
      if (!connection) {
        const bool ended = !wait.helper_running();
        if (ended) {
          const HelperExit helper_exit = read_helper_exit(process, wait_failed);
          log::warn(kMaintenanceHelperLogTarget, "windows_system_maintenance_helper_start_failed",
                    {{"session_id", session.session_id},
                     {"wait_status", helper_exit.wait_status},
                     {"exit_code_read_succeeded", helper_exit.exit_code_read_succeeded},
                     {"exit_code", helper_exit.exit_code},
                     {"rejected_connection_count", rejected},
                     {"elapsed_ms", since_launch()}});
          return std::unexpected(helper_error(PlatformErrorCode::OperationFailed,
                                              "system maintenance helper exited before authentication"));
        }
        return std::unexpected(
            helper_error(PlatformErrorCode::OperationFailed, "system maintenance helper connection timed out"));
      }
      auto channel = authenticate_helper_connection(std::move(*connection), helper.now, session.token);
      if (!channel) {
        // Closed with the channel, never returned; the wait goes on.
        if (rejected != std::numeric_limits<std::uint32_t>::max()) ++rejected;
        continue;
      }
      log::info(kMaintenanceHelperLogTarget, "windows_system_maintenance_helper_session_started",
                {{"session_id", session.session_id},
                 {"rejected_connection_count", rejected},
                 {"elapsed_ms", since_launch()}});
      session.started = (*channel)->now();
      session.channel = std::move(*channel);
      session.process = std::move(helper.process);
      return std::move(session);
    }
  };
  return elevation::run_elevated_helper<HelperSession, PlatformError>(
      services.launch, {request, elevation::helper_launch_failure, collect});
}

}  // namespace maintenance_helper_parts
using namespace maintenance_helper_parts;

void log_maintenance_privileged_process_finished(std::string_view session_id, std::string_view task_id,
                                                 std::uint64_t request_id, bool completed,
                                                 std::optional<elevation::PrivilegedProcessFailureStage> stage,
                                                 const elevation::PrivilegedProcessDiagnostics& diagnostics) {
  elevation::log_maintenance_step_result(session_id, task_id, request_id, diagnostics.steps);
  const auto code = [](const auto& value) { return value ? std::to_string(*value) : std::string("none"); };
  log::info(kMaintenanceHelperLogTarget, "windows_system_maintenance_privileged_process_finished",
            {{"session_id", session_id},
             {"task_id", task_id},
             {"request_id", request_id},
             {"status", completed ? "completed" : "failed"},
             {"failure_stage", elevation::optional_privileged_failure_stage_log_text(completed ? std::nullopt : stage)},
             {"wait_status", diagnostics.wait_status},
             {"wait_error_code", code(diagnostics.wait_error_code)},
             {"exit_code_read_succeeded", diagnostics.exit_code_read_succeeded},
             {"exit_code", diagnostics.exit_code},
             {"progress_channel_enabled", diagnostics.progress_channel_enabled},
             {"progress_channel_authenticated", diagnostics.progress_channel_authenticated},
             {"progress_channel_failed", diagnostics.progress_channel_failed},
             {"progress_channel_error_code", code(diagnostics.progress_channel_error_code)},
             {"progress_channel_setup_failed", diagnostics.progress_channel_setup_failed},
             {"progress_channel_setup_error_code", code(diagnostics.progress_channel_setup_error_code)},
             {"progress_rejected_connection_count", diagnostics.progress_rejected_connection_count},
             {"progress_event_count", diagnostics.progress_event_count},
             {"diagnostic_step_count", diagnostics.steps.size()},
             {"native_elapsed_ms", diagnostics.elapsed_ms}});
}

struct MaintenanceHelperSession::State {
  // Broken when a task ended abnormally while it held the session: the connection may then be
  // part-way through a request, and no later task may read its answers as its own.
  base::sync::PoisonableMutex mutex;
  std::optional<HelperSession> session;
};

MaintenanceHelperSession::MaintenanceHelperSession() : state_(std::make_unique<State>()) {}
MaintenanceHelperSession::~MaintenanceHelperSession() = default;

void MaintenanceHelperSession::drop() {
  // Closing the connection ends the helper, whatever state the session was left in.
  base::sync::PoisonableMutex::Lock lock(state_->mutex);
  state_->session.reset();
}

std::expected<SystemMaintenanceHelperOutcome, PlatformError> open_system_maintenance_helper_session(
    std::string_view task_id, const MaintenanceProgressSink& progress, const MaintenanceCancellation& cancelled,
    const MaintenanceHelperClientServices& services) {
  // Services without a session keep the helper for this task only.
  MaintenanceHelperSession own;
  auto& kept = (services.session != nullptr ? *services.session : own).state();
  base::sync::PoisonableMutex::Lock lock(kept.mutex);
  if (!lock.usable()) {
    return std::unexpected(
        helper_error(PlatformErrorCode::OperationFailed, "system maintenance helper session lock is unavailable"));
  }
  auto& slot = kept.session;
  if (slot && !session_answers_ping(*slot)) slot.reset();
  if (!slot) {
    auto started = start_helper_session(progress, services);
    if (!started) return std::unexpected(started.error());
    slot = std::move(*started);
  }
  HelperSession& session = *slot;
  const std::uint64_t id = session.take_id();
  const auto execute_started = session.channel->now();
  const auto discard = [&](PlatformError failure, std::string_view stage) {
    failure.mutation_state = MutationState::MayHaveChanged;
    log::warn(kMaintenanceHelperLogTarget, "windows_system_maintenance_helper_session_discarded",
              {{"session_id", session.session_id},
               {"reason", "transport_failure"},
               {"stage", stage},
               {"code", error::platform_error_code_name(failure.code)},
               {"mutation_state", error::mutation_state_name(failure.mutation_state)},
               {"error", error::bounded_message_text(failure.diagnostic)}});
    // Closing the connection ends the helper, and with it a recipe still running.
    slot.reset();
    return std::unexpected(std::move(failure));
  };
  if (auto sent = write_message(*session.channel,
                                SystemMaintenanceHelperRequest{elevation::MaintenanceExecuteRequest{
                                    std::string(kMaintenanceProtocol), session.token, id, std::string(task_id)}});
      !sent) {
    return discard(sent.error(), "WriteRequest");
  }
  const auto deadline = execute_started + services.task_limit;
  for (;;) {
    LineReadEnd ended{};
    const auto line = session.channel->read_line(deadline, cancelled, ended);
    if (!line) {
      auto failure = line.error();
      if (ended == LineReadEnd::timed_out) {
        failure.failure_reason = error::PlatformFailureReason::TimedOut;
      }
      return discard(std::move(failure), "ReadResponse");
    }
    const auto event = elevation::deserialize_system_maintenance_helper_event(*line);
    if (!event) {
      return discard(helper_error(PlatformErrorCode::InvalidData, "system maintenance helper message is invalid"),
                     "ReadResponse");
    }
    const auto correlation = [&] {
      return discard(
          helper_error(PlatformErrorCode::InvalidData, "system maintenance helper response correlation failed"),
          "CorrelateResponse");
    };
    if (const auto* p = std::get_if<elevation::MaintenanceProgressEvent>(&*event)) {
      if (p->protocol != kMaintenanceProtocol || p->request_id != id) return correlation();
      if (progress) progress(SystemMaintenanceProgress{p->phase, p->current_step, p->total_steps, p->percent});
      continue;
    }
    if (const auto* c = std::get_if<elevation::MaintenanceCompletedEvent>(&*event)) {
      if (c->protocol != kMaintenanceProtocol || c->request_id != id) return correlation();
      log_maintenance_privileged_process_finished(session.session_id, task_id, id, true, std::nullopt, c->diagnostics);
      log::info(kMaintenanceHelperLogTarget, "windows_system_maintenance_helper_task_finished",
                {{"session_id", session.session_id},
                 {"task_id", task_id},
                 {"request_id", id},
                 {"status", "completed"},
                 {"restart_required", c->requires_restart},
                 {"elapsed_ms", host::elapsed_ms(session.channel->clock(), execute_started)}});
      return SystemMaintenanceHelperOutcome{c->diagnostics, c->requires_restart};
    }
    if (const auto* f = std::get_if<elevation::MaintenanceFailedEvent>(&*event)) {
      if (f->protocol != kMaintenanceProtocol || f->request_id != id) return correlation();
      log::warn(
          kMaintenanceHelperLogTarget, "windows_system_maintenance_helper_task_failed",
          {{"session_id", session.session_id},
           {"task_id", task_id},
           {"request_id", id},
           {"code", error::platform_error_code_name(f->error_code.value)},
           {"failure_stage", elevation::privileged_failure_stage_log_name(f->failure_stage)},
           {"native_error_code", f->native_error_code ? std::to_string(*f->native_error_code) : std::string("none")},
           {"mutation_possible", f->mutation_possible},
           {"diagnostic", error::bounded_message_text(f->diagnostic)},
           {"elapsed_ms", host::elapsed_ms(session.channel->clock(), execute_started)}});
      PlatformError failure = helper_error(f->error_code.value, f->diagnostic);
      if (f->diagnostics) {
        log_maintenance_privileged_process_finished(session.session_id, task_id, id, false, f->failure_stage,
                                                    *f->diagnostics);
        for (const auto& step : f->diagnostics->steps) {
          if (step.result == elevation::MaintenanceStepResult::failed) {
            failure = elevation::format_maintenance_step_failure(step);
            break;
          }
        }
      }
      failure.mutation_state = f->mutation_possible ? MutationState::MayHaveChanged : MutationState::NotAttempted;
      return std::unexpected(std::move(failure));
    }
    return correlation();
  }
}

std::expected<MaintenanceHelperArguments, PlatformError> parse_system_maintenance_helper_arguments(
    std::span<const std::string> arguments, std::string_view token_line) {
  if (arguments.size() != 3 || arguments[1] != kMaintenanceHelperSwitch) {
    return std::unexpected(
        helper_error(PlatformErrorCode::InvalidData, "system maintenance helper arguments are invalid"));
  }
  std::string_view port_text = arguments[2];
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  std::uint32_t port = 0;
  bool valid = !port_text.empty() && port_text.size() <= 5;
  for (const char c : port_text) {
    valid = valid && c >= '0' && c <= '9';
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!valid || port == 0 || port > 65535) {
    return std::unexpected(helper_error(PlatformErrorCode::InvalidData, "system maintenance helper port is invalid"));
  }
  std::string token;
  for (const char c : token_line) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    token.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (token.size() != 64 || token_line.size() != 64) {
    return std::unexpected(helper_error(PlatformErrorCode::InvalidData, "system maintenance helper token is invalid"));
  }
  return MaintenanceHelperArguments{static_cast<std::uint16_t>(port), std::move(token)};
}

std::expected<void, PlatformError> serve_system_maintenance_helper(const MaintenanceHelperArguments& arguments,
                                                                   const MaintenanceRecipeRunOptions& options) {
  host::UniqueDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(arguments.port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected(error::platform_error_from_errno("connect system maintenance helper channel", errno));
  }
  const int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
    return std::unexpected(error::platform_error_from_errno("configure system maintenance helper channel", errno));
  }
  LineChannel channel(std::move(fd), options.clock.steady(), kHelperSendLimit, "read system maintenance helper request");
  std::mutex writer;
  if (auto ready = write_message(channel, SystemMaintenanceHelperEvent{elevation::MaintenanceReadyEvent{
                                              std::string(kMaintenanceProtocol), arguments.token}});
      !ready) {
    return std::unexpected(ready.error());
  }
  elevation::MaintenanceRequestGate gate(arguments.token);
  // The application closing the connection stops a running recipe.
  const auto application_gone = [&channel] {
    pollfd entry{channel.fd(), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  for (;;) {
    LineReadEnd ended{};
    const auto line = channel.read_line(std::nullopt, {}, ended);
    if (!line) {
      // The application closing, resetting or abandoning the connection is the helper's normal end.
      if (ended == LineReadEnd::closed || ended == LineReadEnd::broken) return {};
      return std::unexpected(line.error());
    }
    const auto request = elevation::deserialize_system_maintenance_helper_request(*line);
    if (!request)
      return std::unexpected(
          helper_error(PlatformErrorCode::InvalidData, "system maintenance helper message is invalid"));
    if (auto checked = gate.check(*request); !checked) return std::unexpected(checked.error());
    std::expected<void, PlatformError> answered;
    std::uint64_t id = 0;
    if (const auto* ping = std::get_if<elevation::MaintenancePingRequest>(&*request)) {
      id = ping->request_id;
      std::lock_guard lock(writer);
      answered = write_message(channel, SystemMaintenanceHelperEvent{
                                            elevation::MaintenancePongEvent{std::string(kMaintenanceProtocol), id}});
    } else {
      const auto& execute = std::get<elevation::MaintenanceExecuteRequest>(*request);
      id = execute.request_id;
      const MaintenanceProgressSink progress = [&](const SystemMaintenanceProgress& p) {
        std::lock_guard lock(writer);
        (void)write_message(
            channel, SystemMaintenanceHelperEvent{elevation::MaintenanceProgressEvent{
                         std::string(kMaintenanceProtocol), id, p.phase, p.current_step, p.total_steps, p.percent}});
      };
      MaintenanceRecipeRunOptions run_options = options;
      run_options.cancelled = [&] { return application_gone() || (options.cancelled && options.cancelled()); };
      auto ran = run_maintenance_recipe_elevated(execute.task_id, progress, run_options);
      std::lock_guard lock(writer);
      if (ran) {
        answered = write_message(
            channel, SystemMaintenanceHelperEvent{elevation::MaintenanceCompletedEvent{
                         std::string(kMaintenanceProtocol), id, ran->requires_restart, std::move(ran->diagnostics)}});
      } else {
        auto& failed = ran.error();
        answered = write_message(channel,
                                 SystemMaintenanceHelperEvent{elevation::MaintenanceFailedEvent{
                                     std::string(kMaintenanceProtocol), id, elevation::WireErrorCode{failed.error.code},
                                     failed.error.mutation_state == MutationState::MayHaveChanged,
                                     elevation::failed_event_diagnostic(failed.error.diagnostic), failed.stage,
                                     failed.native_error_code, std::move(failed.diagnostics)}});
      }
    }
    if (!answered) return std::unexpected(answered.error());
    gate.accepted(id);
  }
}

}  // namespace quillmere::platform::windows::system_maintenance
