#include "platform/elevation/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/text/decimal.h"
#include "platform/elevation/broker_handshake.h"
#include "platform/elevation/exchange_folder.h"
#include "platform/elevation/line_relay.h"
#include "platform/elevation/peer_check.h"
#include "platform/elevation/session_client.h"
#include "platform/host/child_descriptors.h"
#include "platform/linux/processes/process_entries.h"
#include "platform/windows/api/standin/standin_machine.h"

extern char** environ;

namespace quillmere::platform::elevation {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBrokerTokenLength = 64;
constexpr auto kBrokerSendTimeout = std::chrono::seconds(30);
constexpr auto kBootstrapDrainTimeout = std::chrono::seconds(2);
// The client takes a connection within 50 ms; until it has, no process holds its end.
constexpr auto kBrokerPeerWait = std::chrono::seconds(5);

bool broker_is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

BrokerFailure broker_errno_failure(std::string message) {
  const int code = errno;
  return BrokerFailure{static_cast<std::uint32_t>(code != 0 ? code : static_cast<int>(kBrokenPipeCode)),
                       std::move(message)};
}

BrokerFailure broker_io_failure(const IoFailure& failure) {
  return BrokerFailure{failure.kind == IoFailureKind::socket ? failure.code : kBrokenPipeCode, failure.message};
}

std::uint32_t broker_native_code(const error::IoError& error) {
  return error.os_code && *error.os_code > 0 ? static_cast<std::uint32_t>(*error.os_code) : kBrokenPipeCode;
}

// Whether the process behind `process` (a process descriptor) has ended.
bool broker_process_ended(host::NativeDescriptor process) {
  pollfd entry{process, POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

// Helpers that ended are reaped before each request: the client pinned each of
// them with a process descriptor before it sent its next request. Only the
// broker's own helpers: children of an uninstall are its executor's to wait for.
void broker_reap_ended_helpers(std::vector<pid_t>& helpers) {
  std::erase_if(helpers, [](pid_t helper) { return ::waitpid(helper, nullptr, WNOHANG) != 0; });
}

std::optional<std::uint64_t> broker_process_start_time(std::uint32_t pid) {
  const auto stat = linux::processes::read_process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

// The files of a settings, startup or application-record exchange: a request the caller wrote and
// a response not yet there, directly in a folder only the caller may enter.
std::uint32_t broker_check_exchange_files(const fs::path& request, const fs::path& response, std::uint32_t caller_uid) {
  if (!check_private_exchange_folder(request.parent_path(), caller_uid)) return kAccessDeniedCode;
  struct stat status {};
  if (::lstat(request.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != caller_uid ||
      status.st_nlink != 1) {
    return kAccessDeniedCode;
  }
  if (::lstat(response.c_str(), &status) == 0 || errno != ENOENT) return kAccessDeniedCode;
  return 0;
}

struct BrokerSpawnEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};

BrokerSpawnEnvironment broker_helper_environment(const std::optional<fs::path>& temporary_folder) {
  BrokerSpawnEnvironment environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (temporary_folder && (text.starts_with("TEMP=") || text.starts_with("TMP=") || text.starts_with("TMPDIR="))) {
      continue;
    }
    environment.entries.emplace_back(text);
  }
  if (temporary_folder) {
    for (const char* name : {"TEMP=", "TMP=", "TMPDIR="}) {
      environment.entries.push_back(std::string(name) + temporary_folder->string());
    }
  }
  for (auto& entry : environment.entries) environment.pointers.push_back(entry.data());
  environment.pointers.push_back(nullptr);
  return environment;
}

struct SpawnedHelperProcess {
  std::uint32_t pid = 0;
  // The reading end of the helper's standard output and error.
  host::UniqueDescriptor output;
};

// Starts the helper with standard output and error on one pipe, read by the broker's relay, and
// standard input carrying its secret, if any.
std::expected<SpawnedHelperProcess, std::uint32_t> broker_spawn_helper(const fs::path& program,
                                                                       const HelperCommand& command) {
  int secret[2] = {-1, -1};
  if (command.standard_input && ::pipe2(secret, O_CLOEXEC) != 0)
    return std::unexpected(static_cast<std::uint32_t>(errno));
  host::UniqueDescriptor secret_read(secret[0]);
  host::UniqueDescriptor secret_write(secret[1]);
  int output[2] = {-1, -1};
  if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected(static_cast<std::uint32_t>(errno));
  host::UniqueDescriptor output_read(output[0]);
  host::UniqueDescriptor output_write(output[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (secret_read) {
    posix_spawn_file_actions_adddup2(&actions, secret_read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDERR_FILENO);
  (void)host::close_inherited_descriptors(actions);

  std::vector<std::string> arguments{program.string()};
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  auto environment = broker_helper_environment(command.temporary_folder);

  pid_t pid = 0;
  const int result = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environment.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return std::unexpected(static_cast<std::uint32_t>(result));
  secret_read.reset();
  output_write.reset();
  if (command.standard_input) {
    // A short secret fits the pipe's buffer, so this write never waits on the helper.
    const std::string line = *command.standard_input + "\n";
    [[maybe_unused]] const auto written = ::write(secret_write.get(), line.data(), line.size());
  }
  return SpawnedHelperProcess{static_cast<std::uint32_t>(pid), std::move(output_read)};
}

// The name a helper's lines are marked with: the capability it serves.
std::string broker_helper_name(const LaunchRequest& request) {
  return std::string(capability_label(capability_of(request)));
}

// Hands a helper's line on over the broker's standard output, which the application reads into
// its log. Whole lines through stdio's lock, so that the broker's own lines never cut into them.
void broker_forward_helper_line(std::string_view helper, std::string_view line) {
  std::string text = std::string(kRelayHelperMark) + std::string(helper) + " " + std::string(line) + "\n";
  ::flockfile(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

// Ends the broker as soon as the application's process ends, whatever the main thread is blocked
// in. The thread is owned: every return from the broker wakes it through its stop counter and
// joins it.
class CallerLifetimeWatch {
 public:
  CallerLifetimeWatch() = default;
  CallerLifetimeWatch(const CallerLifetimeWatch&) = delete;
  CallerLifetimeWatch& operator=(const CallerLifetimeWatch&) = delete;
  ~CallerLifetimeWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

  std::expected<void, BrokerFailure> start(std::shared_ptr<host::UniqueDescriptor> caller_process) {
    stop_ = host::UniqueDescriptor(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) return std::unexpected(broker_errno_failure("lifetime stop"));
    try {
      thread_ = std::thread([caller_process = std::move(caller_process), stop = stop_.get()] {
        pollfd entries[2] = {{caller_process->get(), POLLIN, 0}, {stop, POLLIN, 0}};
        int ready = 0;
        while ((ready = ::poll(entries, 2, -1)) < 0 && errno == EINTR) {
        }
        if (ready < 0 || (entries[1].revents & POLLIN) == 0) ::_exit(0);
      });
    } catch (const std::system_error& failure) {
      return std::unexpected(BrokerFailure{static_cast<std::uint32_t>(failure.code().value()), "lifetime thread"});
    }
    ::pthread_setname_np(thread_.native_handle(), "elevation-life");
    return {};
  }

 private:
  host::UniqueDescriptor stop_;
  std::thread thread_;
};

}  // namespace

std::optional<ElevationBrokerArguments> parse_elevation_broker_arguments(std::span<const std::string> arguments,
                                                                         std::string_view token_line) {
  if (arguments.size() != 5 || arguments[1] != kBrokerSwitch) return std::nullopt;
  ElevationBrokerArguments parsed;
  const auto port = base::text::parse_unsigned_decimal<std::uint16_t>(arguments[2]);
  if (!port || *port == 0) return std::nullopt;
  parsed.port = *port;
  if (!broker_is_hex(token_line, kBrokerTokenLength)) return std::nullopt;
  parsed.token = std::string(token_line);
  const auto pid = base::text::parse_unsigned_decimal<std::uint32_t>(arguments[3]);
  if (!pid || *pid == 0) return std::nullopt;
  parsed.caller_pid = *pid;
  const auto start_time = base::text::parse_unsigned_decimal<std::uint64_t>(arguments[4]);
  if (!start_time || *start_time == 0) return std::nullopt;
  parsed.caller_start_time = *start_time;
  return parsed;
}

std::optional<std::string> read_secret_line(host::NativeDescriptor descriptor, std::size_t limit) {
  std::string line;
  char byte = 0;
  // Byte by byte: nothing after the line may be taken from the descriptor.
  while (line.size() <= limit) {
    const auto result = ::read(descriptor, &byte, 1);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return std::nullopt;
    if (byte == '\n') return line;
    line.push_back(byte);
  }
  return std::nullopt;
}

bool validate_helper_file_pair(const fs::path& request, const fs::path& response) {
  if (!request.is_absolute() || !response.is_absolute()) return false;
  const auto request_normal = request.lexically_normal();
  const auto response_normal = response.lexically_normal();
  if (request_normal == response_normal) return false;
  return request_normal.parent_path() == response_normal.parent_path();
}

std::expected<HelperCommand, std::uint32_t> helper_command_line_for_launch_request(const LaunchRequest& request) {
  const auto refuse = [] { return std::unexpected(kInvalidParameterCode); };
  return std::visit(
      [&](const auto& launch) -> std::expected<HelperCommand, std::uint32_t> {
        using Launch = std::decay_t<decltype(launch)>;
        if constexpr (std::is_same_v<Launch, MaintenanceLaunch>) {
          if (launch.port == 0 || !broker_is_hex(launch.token, 64)) return refuse();
          return HelperCommand{
              {"--quillmere-system-maintenance-helper-v4", std::to_string(launch.port)}, launch.token, std::nullopt};
        } else if constexpr (std::is_same_v<Launch, SettingsLaunch> || std::is_same_v<Launch, StartupLaunch>) {
          if (!validate_helper_file_pair(launch.request.value, launch.response.value) ||
              !broker_is_hex(launch.digest, 64)) {
            return refuse();
          }
          const std::string_view helper_switch = std::is_same_v<Launch, SettingsLaunch>
                                                     ? "--quillmere-system-settings-helper-v2"
                                                     : "--quillmere-startup-helper-v4";
          if (launch.key && !broker_is_hex(*launch.key, 64)) return refuse();
          const std::optional<std::string> key = launch.key;
          return HelperCommand{{std::string(helper_switch), launch.request.value.string(),
                                launch.response.value.string(), launch.digest},
                               key,
                               launch.request.value.parent_path()};
        } else if constexpr (std::is_same_v<Launch, DiskCleanupLaunch>) {
          if (launch.port == 0 || !broker_is_hex(launch.token, 64) || launch.parent_pid == 0) return refuse();
          return HelperCommand{{"--quillmere-disk-cleanup-helper-v2", launch.execute ? "execute" : "estimate",
                                std::to_string(launch.port), std::to_string(launch.parent_pid)},
                               launch.token,
                               std::nullopt};
        } else if constexpr (std::is_same_v<Launch, RegistrationRemovalLaunch>) {
          constexpr std::string_view kIdPrefix = "application-";
          if (!launch.id.starts_with(kIdPrefix) ||
              !broker_is_hex(std::string_view(launch.id).substr(kIdPrefix.size()), 24) ||
              !broker_is_hex(launch.digest, 64)) {
            return refuse();
          }
          // The command line stays the same either way: the helper finds the request in its temporary folder.
          const bool answers = launch.request || launch.response || launch.key;
          if (answers && (!launch.request || !launch.response || !launch.key ||
                          !validate_helper_file_pair(launch.request->value, launch.response->value) ||
                          !broker_is_hex(*launch.key, 64))) {
            return refuse();
          }
          return HelperCommand{{"--quillmere-application-record-helper-v1", launch.id, launch.digest},
                               launch.key,
                               answers ? std::optional<fs::path>(launch.request->value.parent_path()) : std::nullopt};
        } else {
          return refuse();
        }
      },
      static_cast<const LaunchRequest::variant&>(request));
}

RejectedLaunch rejected_uninstall(error::PlatformErrorCode code, std::uint32_t native_code) noexcept {
  using error::PlatformErrorCode;
  const bool own_code = code == PlatformErrorCode::Io || code == PlatformErrorCode::OperationFailed ||
                        code == PlatformErrorCode::Unsupported;
  return RejectedLaunch{own_code ? native_code : kInvalidDataCode, code == PlatformErrorCode::InvalidData
                                                                       ? LaunchRejectionReason::item_changed
                                                                       : LaunchRejectionReason::native};
}

BrokerServices linux_broker_services(host::MonotonicClock now) {
  BrokerServices services(std::move(now));
  services.token_elevation = []() -> std::expected<bool, std::uint32_t> {
    if (::geteuid() == 0) return true;
    // The stand-in machine gives its elevated processes this property, so that
    // tests run the broker as the same user.
    const char* standin = std::getenv(std::string(windows::api::standin::kElevatedVariable).c_str());
    return standin != nullptr && std::string_view(standin) == "1";
  };
  services.own_executable = []() -> std::expected<fs::path, std::uint32_t> {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(static_cast<std::uint32_t>(error.value()));
    return path;
  };
  if (auto own = services.own_executable()) services.caller_executable = *own;
  return services;
}

HelperLaunchOutcome launch_requested_helper_process(const LaunchRequest& request, const BrokerServices& services,
                                                    std::uint32_t caller_uid, LineRelay* relay) {
  if (const auto* uninstall = std::get_if<UninstallRequest>(&request)) {
    if (!services.run_uninstall) return rejected_uninstall(error::PlatformErrorCode::Unsupported, 50);
    return services.run_uninstall(*uninstall);
  }
  auto command = helper_command_line_for_launch_request(request);
  if (!command) return RejectedLaunch{command.error(), LaunchRejectionReason::native};
  const auto check_files = [&](const auto& launch) -> std::uint32_t {
    return broker_check_exchange_files(launch.request.value, launch.response.value, caller_uid);
  };
  std::uint32_t files = 0;
  if (const auto* settings = std::get_if<SettingsLaunch>(&request)) files = check_files(*settings);
  if (const auto* startup = std::get_if<StartupLaunch>(&request)) files = check_files(*startup);
  if (const auto* record = std::get_if<RegistrationRemovalLaunch>(&request); record && record->request) {
    files = broker_check_exchange_files(record->request->value, record->response->value, caller_uid);
  }
  if (files != 0) return RejectedLaunch{files, LaunchRejectionReason::native};

  const auto program = services.own_executable
                           ? services.own_executable()
                           : std::expected<fs::path, std::uint32_t>(std::unexpected(kBrokenPipeCode));
  if (!program)
    return RejectedLaunch{program.error() != 0 ? program.error() : kBrokenPipeCode, LaunchRejectionReason::native};
  auto spawned = broker_spawn_helper(*program, *command);
  if (!spawned)
    return RejectedLaunch{spawned.error() != 0 ? spawned.error() : kBrokenPipeCode, LaunchRejectionReason::native};
  // Without a relay the helper's lines are not read: the pipe closes and its writes go nowhere.
  if (relay != nullptr) relay->add(broker_helper_name(request), std::move(spawned->output));
  return SpawnedHelper{spawned->pid};
}

std::expected<void, BrokerFailure> run_elevation_broker(const ElevationBrokerArguments& arguments,
                                                        const BrokerServices& services) {
  const auto elevated = services.token_elevation();
  if (!elevated) return std::unexpected(BrokerFailure{elevated.error(), "the elevation cannot be read"});
  if (!*elevated) return std::unexpected(BrokerFailure{kAccessDeniedCode, "the broker is not elevated"});

  host::UniqueDescriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return std::unexpected(broker_errno_failure("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(arguments.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = 0;
  do {
    connected = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return std::unexpected(broker_errno_failure("connect"));

  if (const auto verified =
          await_loopback_peer_process(connection.get(), arguments.caller_pid, kBrokerPeerWait, services.now);
      !verified) {
    return std::unexpected(BrokerFailure{broker_native_code(verified.error()), verified.error().message});
  }
  // The broker reads the caller's requests for as long as the caller keeps the connection; its
  // sends wait on its clock.
  SocketLineTransport transport(std::move(connection), services.now,
                                SocketLimits{.receive = kNoSocketLimit, .send = kBrokerSendTimeout});

  auto caller =
      open_elevation_caller_process(arguments.caller_pid, arguments.caller_start_time, services.caller_executable);
  if (!caller) {
    IoFailure failure;
    if (!write_elevation_response(transport, BootstrapFailedResponse{broker_native_code(caller.error())}, failure)) {
      return std::unexpected(broker_io_failure(failure));
    }
    transport.limit_receives(kBootstrapDrainTimeout);
    // The client may still say something; give it a moment before closing.
    LineReader drain(transport);
    ElevationRequest ignored;
    (void)read_elevation_request(drain, ignored, failure);
    return std::unexpected(BrokerFailure{broker_native_code(caller.error()), caller.error().message});
  }
  const auto caller_process = std::make_shared<host::UniqueDescriptor>(std::move(*caller));
  const auto caller_uid = proc_peer_process_view().effective_uid(arguments.caller_pid);
  if (!caller_uid) return std::unexpected(BrokerFailure{broker_native_code(caller_uid.error()), "caller uid"});

  CallerLifetimeWatch lifetime;
  if (auto watching = lifetime.start(caller_process); !watching) return std::unexpected(watching.error());
  // The helpers' lines reach the application's log only through here; a broker that cannot read
  // them still serves its caller.
  auto relay = LineRelay::start("elevation-relay", broker_forward_helper_line);
  if (!relay) {
    log::warn("quillmere_platform::elevation", "elevated_helper_output_unavailable",
              {{"error", relay.error().diagnostic}});
  }

  IoFailure failure;
  if (!write_elevation_response(transport, HelloResponse{std::string(kProtocolLabel), arguments.token}, failure)) {
    return std::unexpected(broker_io_failure(failure));
  }
  LineReader reader(transport);
  std::uint64_t last_request_id = 0;
  std::vector<pid_t> helpers;
  while (true) {
    ElevationRequest request;
    if (!read_elevation_request(reader, request, failure)) {
      if (failure.kind == IoFailureKind::unexpected_end) return {};
      return std::unexpected(broker_io_failure(failure));
    }
    if (broker_process_ended(caller_process->get())) return {};
    broker_reap_ended_helpers(helpers);
    if (std::holds_alternative<PingRequest>(request)) {
      if (!write_elevation_response(transport, PongResponse{}, failure)) {
        return std::unexpected(broker_io_failure(failure));
      }
      continue;
    }
    const auto& launch = std::get<LaunchMessage>(request);
    if (launch.request_id <= last_request_id) {
      return std::unexpected(BrokerFailure{kInvalidDataCode, "the request id did not increase"});
    }
    const auto outcome =
        launch_requested_helper_process(launch.request, services, *caller_uid, relay ? relay->get() : nullptr);
    ElevationResponse response;
    if (const auto* rejected = std::get_if<RejectedLaunch>(&outcome)) {
      response = RejectedResponse{launch.request_id, rejected->code, rejected->reason};
    } else if (std::holds_alternative<StartedWithoutProcess>(outcome)) {
      return std::unexpected(BrokerFailure{kBrokenPipeCode, "the uninstall gave no process"});
    } else {
      const std::uint32_t pid = std::holds_alternative<SpawnedHelper>(outcome)
                                    ? std::get<SpawnedHelper>(outcome).pid
                                    : std::get<UninstallProcess>(outcome).pid;
      // The caller cannot be handed a descriptor over this connection; it pins
      // the helper itself by its id and this start time, which no later
      // process of the same id can share. The helper stays unreaped until then.
      const auto start_time = broker_process_start_time(pid);
      if (!start_time) return std::unexpected(BrokerFailure{kInvalidDataCode, "the helper cannot be identified"});
      response = LaunchedResponse{launch.request_id, *start_time, pid};
      if (std::holds_alternative<SpawnedHelper>(outcome)) helpers.push_back(static_cast<pid_t>(pid));
    }
    if (!write_elevation_response(transport, response, failure)) return std::unexpected(broker_io_failure(failure));
    last_request_id = launch.request_id;
  }
}

}  // namespace quillmere::platform::elevation
