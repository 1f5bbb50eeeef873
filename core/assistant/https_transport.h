#pragma once

// One HTTPS exchange over the program's HTTP client (platform/net/http_client.h)
// whose answer body is handed over piece by piece as it arrives: no redirects, no
// retries, a connect and a total time-out, and abandoned (connection dropped) when
// the request's cancel signal fires.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/assistant/runtime.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::assistant {

struct HttpsRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};  // in the order sent
  std::string body;
  std::chrono::seconds total_timeout{180};
  std::chrono::seconds connect_timeout{10};
  // Plain HTTP is for loopback endpoints only; the caller has checked the address.
  bool allow_plain_http = false;
};

struct HttpsResponseHead {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, first value kept
};

enum class TransportFailureKind : std::uint8_t { connection, timeout, stopped, cancelled };
struct TransportFailure {
  TransportFailureKind kind = TransportFailureKind::connection;
  std::string message;
};

// Where the system's certificate store is not what a test's server uses.
struct HttpsTransportOptions {
  std::optional<std::filesystem::path> ca_file;
};

// What the exchange's consumer does with the answer: `on_head` once, before
// the first body chunk; `on_chunk` for each; either returns false to stop
// reading (the exchange then fails with `stopped`).
struct HttpsConsumer {
  std::function<bool(const HttpsResponseHead&)> on_head;
  std::function<bool(std::string_view)> on_chunk;
  // Polled while waiting; true stops the exchange with `stopped` (a deadline of the consumer's).
  std::function<bool()> should_stop{};
};

class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;
  [[nodiscard]] virtual std::expected<void, TransportFailure> perform(const HttpsRequest& request,
                                                                      const HttpsConsumer& consumer,
                                                                      const CancelReceiver& cancel) = 0;
};

// `now` is the clock every exchange's total time-out is measured on (the program's).
[[nodiscard]] std::unique_ptr<HttpsTransport> make_curl_https_transport(platform::host::MonotonicClock now,
                                                                        HttpsTransportOptions options);

}  // namespace quillmere::core::assistant
