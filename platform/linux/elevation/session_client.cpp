#include "platform/elevation/session_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <list>
#include <mutex>

#include "base/log/log.h"
#include "base/sync/poisonable_mutex.h"
#include "blake3.h"
#include "platform/elevation/broker.h"
#include "platform/elevation/broker_handshake.h"
#include "platform/elevation/line_relay.h"
#include "platform/elevation/peer_check.h"
#include "platform/host/child_descriptors.h"
#include "platform/host/random_bytes.h"
#include "platform/host/monotonic_clock.h"

extern char** environ;

namespace quillmere::platform::elevation {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using error::MutationState;

constexpr std::string_view kClientLogTarget = "quillmere_platform::elevation";
constexpr std::string_view kHexDigits = "0123456789abcdef";

std::uint32_t client_errno_code() { return errno > 0 ? static_cast<std::uint32_t>(errno) : kBrokenPipeCode; }

// The broker's own lines, and its helpers' as it marked them, into this process's log.
void log_broker_line(std::string_view, std::string_view text) {
  if (const auto relayed = parse_relayed_helper_line(text)) {
    log_relayed_line(relayed->helper, relayed->line);
  } else {
    log_relayed_line("broker", text);
  }
}

// Starts `argv[0]` with the secret on standard input through a pipe and its standard output and
// error on another, read into the log; answers its pid and process descriptor.
std::expected<StartedBroker, std::uint32_t> client_spawn_with_secret(std::vector<std::string> argv_text,
                                                                     const std::vector<std::string>& extra_environment,
                                                                     std::string_view secret) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(client_errno_code());
  host::UniqueDescriptor read_end(pipe_ends[0]);
  host::UniqueDescriptor write_end(pipe_ends[1]);
  int output_ends[2];
  if (::pipe2(output_ends, O_CLOEXEC) != 0) return std::unexpected(client_errno_code());
  host::UniqueDescriptor output_read(output_ends[0]);
  host::UniqueDescriptor output_write(output_ends[1]);
  // A marked line is a helper's whole line behind its mark.
  auto relay = LineRelay::start("elevation-output", log_broker_line, kRelayLineLimit + 64, kRelayLinesPerBroker);
  if (!relay) return std::unexpected(kBrokenPipeCode);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDERR_FILENO);
  (void)host::close_inherited_descriptors(actions);

  std::vector<char*> argv;
  for (auto& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_text;
  for (char** entry = environ; *entry != nullptr; ++entry) environment_text.emplace_back(*entry);
  environment_text.insert(environment_text.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> environment;
  for (auto& entry : environment_text) environment.push_back(entry.data());
  environment.push_back(nullptr);

  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return std::unexpected(static_cast<std::uint32_t>(result));
  read_end.reset();
  output_write.reset();
  (*relay)->add("broker", std::move(output_read));
  // The child is ours and not yet reaped, so its id cannot have been reused.
  StartedBroker started{static_cast<std::uint32_t>(pid),
                        host::UniqueDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
                        std::shared_ptr<LineRelay>(std::move(*relay))};
  const std::string line = std::string(secret) + "\n";
  // The line fits the pipe's buffer; a broker that ended early must not stop us.
  [[maybe_unused]] const auto written = ::write(write_end.get(), line.data(), line.size());
  if (!started.process) {
    const std::uint32_t code = client_errno_code();
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(code);
  }
  return started;
}

class PkexecBrokerLauncher final : public BrokerLauncher {
 public:
  std::expected<StartedBroker, std::uint32_t> start(const fs::path& program, const std::vector<std::string>& arguments,
                                                    std::string_view standard_input) override {
    std::vector<std::string> argv;
    if (::geteuid() != 0) argv.emplace_back("/usr/bin/pkexec");
    argv.push_back(program.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return client_spawn_with_secret(std::move(argv), {}, standard_input);
  }
  // pkexec ends with 126 when the user dismissed its authentication dialog.
  [[nodiscard]] std::optional<std::uint32_t> declined_code(int exit_status) const override {
    if (WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 126) return kCancelledCode;
    return std::nullopt;
  }
};

class SameUserBrokerLauncher final : public BrokerLauncher {
 public:
  explicit SameUserBrokerLauncher(std::vector<std::string> environment) : environment_(std::move(environment)) {}
  std::expected<StartedBroker, std::uint32_t> start(const fs::path& program, const std::vector<std::string>& arguments,
                                                    std::string_view standard_input) override {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return client_spawn_with_secret(std::move(argv), environment_, standard_input);
  }

 private:
  std::vector<std::string> environment_;
};

bool client_process_running(host::NativeDescriptor process) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

}  // namespace

std::unique_ptr<BrokerLauncher> pkexec_broker_launcher() { return std::make_unique<PkexecBrokerLauncher>(); }

std::unique_ptr<BrokerLauncher> same_user_broker_launcher(
    std::vector<std::pair<std::string, std::string>> environment) {
  std::vector<std::string> entries;
  for (auto& [name, value] : environment) entries.push_back(name + "=" + value);
  return std::make_unique<SameUserBrokerLauncher>(std::move(entries));
}

std::expected<std::string, std::uint32_t> make_session_token() {
  std::array<unsigned char, 32> bytes{};
  if (host::fill_random_bytes(bytes) < bytes.size()) return std::unexpected(client_errno_code());
  std::string token;
  for (const unsigned char byte : bytes) {
    token.push_back(kHexDigits[byte >> 4]);
    token.push_back(kHexDigits[byte & 0x0F]);
  }
  return token;
}

std::string session_id_for_token(std::string_view token) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, token.data(), token.size());
  std::array<unsigned char, 6> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  std::string id;
  for (const unsigned char byte : digest) {
    id.push_back(kHexDigits[byte >> 4]);
    id.push_back(kHexDigits[byte & 0x0F]);
  }
  return id;
}

std::string_view capability_label(LaunchCapability capability) noexcept {
  switch (capability) {
    case LaunchCapability::maintenance:
      return "maintenance";
    case LaunchCapability::settings:
      return "system_settings";
    case LaunchCapability::startup:
      return "startup";
    case LaunchCapability::disk_cleanup:
      return "disk_cleanup";
    case LaunchCapability::registration_removal:
      return "registration_removal";
    case LaunchCapability::uninstall:
      return "application_uninstall";
  }
  return "unknown";
}

std::uint32_t io_error_native_code(const IoFailure& failure) noexcept {
  return failure.kind == IoFailureKind::socket && failure.code != 0 ? failure.code : kBrokenPipeCode;
}

struct ElevationSessionClient::State {
  struct Session {
    std::string session_id;
    BrokerConnection connection;
    StartedBroker broker;
    std::uint64_t next_request_id = 1;
  };

  explicit State(ElevationClientOptions given) : options(std::move(given)) {}

  ElevationClientOptions options;
  base::sync::PoisonableMutex mutex;
  std::optional<Session> session;
  // Brokers whose session ended but which may still run: reaped once they end.
  std::list<StartedBroker> ended_brokers;
  mutable std::mutex pid_mutex;
  std::optional<std::uint32_t> current_pid;

  void set_session(std::optional<Session> next) {
    if (session) retire(std::move(session->broker));
    session = std::move(next);
    std::lock_guard lock(pid_mutex);
    current_pid = session ? std::optional(session->broker.pid) : std::nullopt;
  }
  void retire(StartedBroker broker) {
    if (broker.process) ended_brokers.push_back(std::move(broker));
    reap_ended();
  }
  void reap_ended() {
    for (auto it = ended_brokers.begin(); it != ended_brokers.end();) {
      siginfo_t info{};
      const bool gone = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(it->process.get()), &info,
                                 WEXITED | WNOHANG) != 0 ||
                        info.si_pid != 0;
      it = gone ? ended_brokers.erase(it) : std::next(it);
    }
  }

  bool healthy(Session& current) {
    if (!client_process_running(current.broker.process.get())) return false;
    IoFailure failure;
    if (!write_elevation_request(*current.connection.transport, PingRequest{}, failure)) return false;
    ElevationResponse response;
    if (!read_elevation_response(*current.connection.reader, response, failure)) return false;
    return std::holds_alternative<PongResponse>(response);
  }

  std::expected<void, ElevatedLaunchError> start_session(std::string_view capability) {
    const auto started_at = options.now();
    const auto fail = [](std::uint32_t code) {
      return std::unexpected(ElevatedLaunchError{code, MutationState::NotAttempted, false});
    };
    host::UniqueDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return fail(client_errno_code());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return fail(client_errno_code());
    }
    const auto token = make_session_token();
    if (!token) return fail(token.error());
    const std::string session_id = session_id_for_token(*token);
    log::info(kClientLogTarget, "windows_elevation_authorization_requested",
              {{"session_id", session_id}, {"capability", capability}});
    const auto finished = [&](std::string_view status, std::uint32_t code) {
      log::info(kClientLogTarget, "windows_elevation_authorization_finished",
                {{"session_id", session_id},
                 {"capability", capability},
                 {"status", status},
                 {"native_code", code},
                 {"elapsed_ms", host::elapsed_ms(options.now, started_at)}});
      return fail(code);
    };

    const auto start_time = own_process_start_time();
    if (!start_time)
      return finished("failed", start_time.error().os_code ? static_cast<std::uint32_t>(*start_time.error().os_code)
                                                           : kBrokenPipeCode);
    const std::vector<std::string> arguments{std::string(kBrokerSwitch), std::to_string(ntohs(address.sin_port)),
                                             std::to_string(::getpid()), std::to_string(*start_time)};
    auto broker = options.launcher->start(options.broker_program, arguments, *token);
    if (!broker) return finished(broker.error() == kCancelledCode ? "cancelled" : "failed", broker.error());

    BrokerHandshake handshake;
    handshake.listener = listener.get();
    handshake.broker_pid = broker->pid;
    handshake.token = *token;
    handshake.session_id = session_id;
    handshake.deadline = options.now() + options.handshake_limit;
    handshake.broker_running = [process = broker->process.get()] { return client_process_running(process); };
    handshake.hello_timeout = options.hello_timeout;
    handshake.exchange_timeout = options.exchange_timeout;
    auto result = await_broker_hello(handshake, options.now);

    if (auto* connection = std::get_if<BrokerConnection>(&result)) {
      log::info(kClientLogTarget, "windows_elevation_authorization_finished",
                {{"session_id", session_id},
                 {"capability", capability},
                 {"status", "ready"},
                 {"helper_pid", broker->pid},
                 {"elapsed_ms", host::elapsed_ms(options.now, started_at)}});
      set_session(Session{session_id, std::move(*connection), std::move(*broker), 1});
      return {};
    }
    const auto warn_finished = [&](std::string_view status, std::optional<std::uint32_t> code) {
      std::vector<log::Field> fields{{"session_id", session_id}, {"capability", capability}, {"status", status}};
      if (code) fields.emplace_back("native_code", *code);
      fields.emplace_back("elapsed_ms", host::elapsed_ms(options.now, started_at));
      log::event(log::Level::Warn, kClientLogTarget, "windows_elevation_authorization_finished", fields);
    };
    std::uint32_t code = kHandshakeTimeoutCode;
    if (const auto* failed = std::get_if<BrokerBootstrapFailed>(&result)) {
      code = failed->code;
      warn_finished("bootstrap_failed", code);
    } else if (const auto* broken = std::get_if<BrokerHandshakeBroken>(&result)) {
      code = broken->code;
      warn_finished("failed", code);
    } else {
      // A broker that ended because the user declined reports the decline.
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(broker->process.get()), &info,
                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid != 0) {
        const int status = info.si_code == CLD_EXITED ? (info.si_status << 8) : info.si_status;
        if (const auto declined = options.launcher->declined_code(status)) {
          retire(std::move(*broker));
          return finished("cancelled", *declined);
        }
      }
      warn_finished("handshake_failed", std::nullopt);
    }
    retire(std::move(*broker));
    return fail(code);
  }

  std::expected<ElevatedHelperProcess, ElevatedLaunchError> launch(Session& current, LaunchRequest request,
                                                                   std::string_view capability,
                                                                   platform::host::MonotonicTime called_at) {
    const std::uint64_t request_id = current.next_request_id++;
    log::info(kClientLogTarget, "windows_elevation_launch_requested",
              {{"session_id", current.session_id}, {"request_id", request_id}, {"capability", capability}});
    const std::string session_id = current.session_id;
    const auto lost = [&](std::uint32_t code) {
      log::warn(kClientLogTarget, "windows_elevation_session_discarded",
                {{"session_id", session_id},
                 {"request_id", request_id},
                 {"capability", capability},
                 {"reason", "launch_response_lost"},
                 {"native_code", code},
                 {"may_have_started", true},
                 {"elapsed_ms", host::elapsed_ms(options.now, called_at)}});
      set_session(std::nullopt);
      return std::unexpected(ElevatedLaunchError{code, MutationState::MayHaveChanged, false});
    };
    IoFailure failure;
    if (!write_elevation_request(*current.connection.transport, LaunchMessage{request_id, std::move(request)},
                                 failure)) {
      return lost(io_error_native_code(failure));
    }
    ElevationResponse response;
    if (!read_elevation_response(*current.connection.reader, response, failure)) {
      return lost(io_error_native_code(failure));
    }
    if (const auto* launched = std::get_if<LaunchedResponse>(&response);
        launched && launched->request_id == request_id) {
      // The broker cannot hand over a descriptor; the helper is pinned here by
      // its id and the start time the broker read, so a reused id is refused.
      std::optional<host::UniqueDescriptor> pinned;
      if (launched->handle != 0 && launched->process_id != 0) {
        if (auto opened = open_elevation_caller_process(launched->process_id, launched->handle)) {
          pinned = std::move(*opened);
        }
      }
      if (!pinned) {
        log::warn(kClientLogTarget, "windows_elevation_session_discarded",
                  {{"session_id", session_id},
                   {"request_id", request_id},
                   {"capability", capability},
                   {"reason", "invalid_handle"}});
        set_session(std::nullopt);
        return std::unexpected(ElevatedLaunchError{kInvalidDataCode, MutationState::MayHaveChanged, false});
      }
      log::info(kClientLogTarget, "windows_elevation_launch_finished",
                {{"session_id", session_id},
                 {"request_id", request_id},
                 {"capability", capability},
                 {"status", "started"},
                 {"child_pid", launched->process_id},
                 {"elapsed_ms", host::elapsed_ms(options.now, called_at)}});
      return ElevatedHelperProcess{launched->process_id, std::move(*pinned), options.now};
    }
    if (const auto* rejected = std::get_if<RejectedResponse>(&response);
        rejected && rejected->request_id == request_id) {
      const bool item_changed = rejected->reason == LaunchRejectionReason::item_changed;
      log::warn(kClientLogTarget, "windows_elevation_launch_finished",
                {{"session_id", session_id},
                 {"request_id", request_id},
                 {"capability", capability},
                 {"status", "rejected"},
                 {"reason", item_changed ? "ItemChanged" : "Native"},
                 {"native_code", rejected->code},
                 {"elapsed_ms", host::elapsed_ms(options.now, called_at)}});
      return std::unexpected(ElevatedLaunchError{rejected->code, MutationState::NotAttempted, item_changed});
    }
    return lost(kInvalidDataCode);
  }
};

ElevationSessionClient::ElevationSessionClient(ElevationClientOptions options)
    : state_(std::make_unique<State>(std::move(options))) {}

ElevationSessionClient::~ElevationSessionClient() = default;

std::optional<std::uint32_t> ElevationSessionClient::broker_pid() const {
  std::lock_guard lock(state_->pid_mutex);
  return state_->current_pid;
}

void ElevationSessionClient::mark_broken() { state_->mutex.mark_broken(); }

std::expected<ElevatedHelperProcess, ElevatedLaunchError> ElevationSessionClient::launch_elevated_helper(
    LaunchRequest request) {
  const auto called_at = state_->options.now();
  const std::string_view capability = capability_label(capability_of(request));
  base::sync::PoisonableMutex::Lock lock(state_->mutex);
  if (!lock.usable()) return std::unexpected(ElevatedLaunchError{});
  State& state = *state_;
  state.reap_ended();
  if (state.session) {
    if (state.healthy(*state.session)) {
      log::info(kClientLogTarget, "windows_elevation_session_reused",
                {{"session_id", state.session->session_id}, {"capability", capability}});
    } else {
      log::info(kClientLogTarget, "windows_elevation_session_expired",
                {{"session_id", state.session->session_id}, {"reason", "health_check"}});
      state.set_session(std::nullopt);
    }
  }
  if (!state.session) {
    if (auto started = state.start_session(capability); !started) return std::unexpected(started.error());
  }
  return state.launch(*state.session, std::move(request), capability, called_at);
}

std::shared_ptr<ElevationSessionClient> make_program_elevation_client(host::MonotonicClock clock) {
  ElevationClientOptions options(std::move(clock));
  options.launcher = pkexec_broker_launcher();
  std::error_code error;
  options.broker_program = fs::read_symlink("/proc/self/exe", error);
  return std::make_shared<ElevationSessionClient>(std::move(options));
}

HelperLaunch launch_through(std::shared_ptr<ElevationSessionClient> client) {
  return [client = std::move(client)](LaunchRequest request) {
    return client->launch_elevated_helper(std::move(request));
  };
}

std::expected<ElevatedHelperProcess, ElevatedLaunchError> launch_helper(const HelperLaunch& launch,
                                                                        LaunchRequest request) {
  if (!launch) return std::unexpected(ElevatedLaunchError{});
  return launch(std::move(request));
}

}  // namespace quillmere::platform::elevation
