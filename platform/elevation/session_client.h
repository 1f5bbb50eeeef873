#pragma once

// The one way the application obtains a privileged helper process: a broker
// session per program (its client is built once and handed to every area),
// started through the consent step when none
// answers, authenticated by a token the broker reads on its standard input and
// by the process behind its connection, then asked to launch the helper.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/elevation/protocol.h"
#include "platform/error/platform_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::elevation {

struct ElevatedLaunchError {
  std::uint32_t native_code = kBrokenPipeCode;
  error::MutationState mutation_state = error::MutationState::NotAttempted;
  bool item_changed = false;
  friend bool operator==(const ElevatedLaunchError&, const ElevatedLaunchError&) = default;
};

// A helper the broker started, pinned by a process descriptor (close-on-exec)
// that becomes readable when the helper ends. The helper is the broker's
// child, so only its end, not its exit code, can be observed from here: the
// callers learn their outcome from the helper's channel or response file.
struct ElevatedHelperProcess {
  // `now`: the clock every wait on this helper reads: the one of the session that launched it (the
  // program's), or whatever clock the starter of a helper started otherwise runs on.
  ElevatedHelperProcess(std::uint32_t id, host::UniqueDescriptor pinned, host::MonotonicClock clock)
      : process_id(id), process(std::move(pinned)), now(std::move(clock)) {}
  std::uint32_t process_id = 0;
  host::UniqueDescriptor process;
  host::MonotonicClock now;
};

// A broker process this process started (so it is reaped here).
class LineRelay;

struct StartedBroker {
  std::uint32_t pid = 0;
  host::UniqueDescriptor process;  // process descriptor, close-on-exec
  // Reads the broker's standard output and error (its own lines and its helpers') into the log,
  // as long as the broker is kept; none when the launcher keeps them elsewhere.
  std::shared_ptr<LineRelay> output;
};

// How the broker gets its rights. The consent step, if any, is the launcher's.
class BrokerLauncher {
 public:
  virtual ~BrokerLauncher() = default;
  // Starts `program` with `arguments`, `standard_input` written to its
  // standard input. An error code when it cannot be started.
  virtual std::expected<StartedBroker, std::uint32_t> start(const std::filesystem::path& program,
                                                            const std::vector<std::string>& arguments,
                                                            std::string_view standard_input) = 0;
  // The code for a broker that ended with `exit_status` before it connected,
  // when that ending means the user declined (kCancelledCode).
  [[nodiscard]] virtual std::optional<std::uint32_t> declined_code(int /*exit_status*/) const { return std::nullopt; }
};

// pkexec, or the program itself when this process already runs as root.
[[nodiscard]] std::unique_ptr<BrokerLauncher> pkexec_broker_launcher();
// The program as the same user with `environment` added (the stand-in's
// elevation property, for tests and the stand-in world).
[[nodiscard]] std::unique_ptr<BrokerLauncher> same_user_broker_launcher(
    std::vector<std::pair<std::string, std::string>> environment);

struct ElevationClientOptions {
  explicit ElevationClientOptions(host::MonotonicClock clock) : now(std::move(clock)) {}
  std::unique_ptr<BrokerLauncher> launcher;
  std::filesystem::path broker_program;
  std::chrono::milliseconds handshake_limit{120000};
  std::chrono::milliseconds hello_timeout{2000};
  std::chrono::milliseconds exchange_timeout{30000};
  // The clock the handshake's deadline is read on, handed on to every helper the session launches:
  // the program's.
  host::MonotonicClock now;
};

class ElevationSessionClient {
 public:
  explicit ElevationSessionClient(ElevationClientOptions options);
  ~ElevationSessionClient();
  ElevationSessionClient(const ElevationSessionClient&) = delete;
  ElevationSessionClient& operator=(const ElevationSessionClient&) = delete;

  // Blocks behind any launch in progress, the consent step and the handshake.
  [[nodiscard]] std::expected<ElevatedHelperProcess, ElevatedLaunchError> launch_elevated_helper(LaunchRequest request);

  // The running session's broker, if any.
  [[nodiscard]] std::optional<std::uint32_t> broker_pid() const;
  // As after a launch that ended abnormally while holding the session.
  void mark_broken();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A program's client: pkexec and its own executable, its waits on the program's clock.
[[nodiscard]] std::shared_ptr<ElevationSessionClient> make_program_elevation_client(host::MonotonicClock clock);

// How an area starts its helper: through the program's client, or a test's own launch.
using HelperLaunch = std::function<std::expected<ElevatedHelperProcess, ElevatedLaunchError>(LaunchRequest)>;
// Launches through `client`, which the launch keeps alive.
[[nodiscard]] HelperLaunch launch_through(std::shared_ptr<ElevationSessionClient> client);
// Launches with `launch`; an area handed none fails as a launch that did not start.
[[nodiscard]] std::expected<ElevatedHelperProcess, ElevatedLaunchError> launch_helper(const HelperLaunch& launch,
                                                                                      LaunchRequest request);

// 32 random bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::expected<std::string, std::uint32_t> make_session_token();
// The first 12 hexadecimal digits of the token's BLAKE3 digest; names the session in the log.
[[nodiscard]] std::string session_id_for_token(std::string_view token);
// The label a capability is logged with.
[[nodiscard]] std::string_view capability_label(LaunchCapability capability) noexcept;
// The error code carried by a failure, kBrokenPipeCode when it has none.
[[nodiscard]] std::uint32_t io_error_native_code(const IoFailure& failure) noexcept;

}  // namespace quillmere::platform::elevation
