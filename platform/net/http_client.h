#pragma once

// The program's one HTTP client (libcurl, initialised once per process): one exchange whose answer
// is handed over piece by piece as it arrives. Every exchange verifies the server's certificate and
// name against the system's authorities (and the one `ca_file` adds), speaks TLS 1.2 or later,
// refuses plain HTTP unless the caller allows it for a loopback address it checked, follows a
// redirect only when the request allows it and only to the same kinds of address, and ends at its
// connect and total time-outs (the total one on the client's clock) or as soon as its caller stops or cancels it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::net {

struct HttpExchange {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};  // in the order sent
  std::string body{};                                          // sent with POST
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  // Plain HTTP is for loopback endpoints only; the caller has checked the address.
  bool allow_plain_http = false;
  // Redirects followed (each to an address of the kinds above); none by default.
  long max_redirects = 0;
  // Asks for a compressed answer and hands over the body decompressed; off where byte offsets of
  // the body matter (a resumed download's ranges).
  bool accept_compressed = false;
};

// The final response's status and header fields, in the order received (names in lower case,
// values trimmed). Of a redirect chain or an interim 1xx answer, only the last response's fields.
struct HttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> fields{};
};

enum class HttpFailureKind : std::uint8_t {
  connection,  // no answer, or one cut short (the message says what curl saw)
  timeout,     // the connect or total time-out passed
  stopped,     // the receiver asked to stop
  cancelled,   // the cancel probe fired
};
struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::connection;
  std::string message{};
};

// What the caller does with the answer: `on_head` once, before the first body piece (or at the end
// of an answer without one); `on_chunk` for each piece. Either returns false to stop reading (the
// exchange then fails with `stopped`). The probes are polled while the exchange waits, at least
// every few tens of milliseconds: `cancelled` ends it as `cancelled`, `should_stop` as `stopped`.
struct HttpReceiver {
  std::function<bool(const HttpHead&)> on_head{};
  std::function<bool(std::string_view)> on_chunk{};
  std::function<bool()> cancelled{};
  std::function<bool()> should_stop{};
};

struct HttpClientOptions {
  // A certificate authority trusted beside the system's (a test's server); never a way to skip
  // verification.
  std::optional<std::filesystem::path> ca_file{};
};

class HttpClient {
 public:
  // `now` is the clock every exchange's total time-out is measured on: the program's, so that
  // whoever moves that clock (a test) decides when an exchange has run too long.
  explicit HttpClient(host::MonotonicClock now, HttpClientOptions options = {});
  [[nodiscard]] std::expected<void, HttpFailure> perform(const HttpExchange& exchange,
                                                         const HttpReceiver& receiver) const;

 private:
  host::MonotonicClock now_;
  HttpClientOptions options_;
};

}  // namespace quillmere::platform::net
