#pragma once

// One batch of an elevated helper that answers through files. The application
// makes a private exchange folder, writes the request into it, has the broker
// start the helper with the request's digest on its command line and a fresh
// key on its standard input, waits a bounded time for the helper's end and
// reads back a response the helper signed with that key. The helper checks the
// folder and the request before reading it, and writes the signature and then
// the response, both created new and given to the folder's owner so that the
// unelevated application can read them. A response that is missing, late or
// not signed with the batch's key tells nothing about what the helper did: it
// is "may have changed", never success.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/elevation/session_client.h"
#include "platform/error/platform_error.h"
#include "platform/host/descriptor.h"

namespace quillmere::platform::elevation {

// What tells one helper's exchange from another's.
struct HelperExchangeKind {
  // Starts every diagnostic: "startup helper", "system settings helper".
  std::string_view subject;
  // Starts every file name, before the batch's nonce: "quillmere-startup-".
  std::string_view file_prefix;
  // The largest request or response.
  std::size_t document_limit = 0;
  // Follows the subject when a document is larger.
  std::string_view too_large = "message exceeds its size limit";
  // Name the request and the response in the texts of creating, writing and flushing them:
  // "create startup helper request", "persist system settings helper message".
  std::string_view request_name = "message";
  std::string_view response_name = "message";
  // Whether a failed write into a created document is told as the document's
  // serialization failing ("serialize startup helper request failed").
  bool write_failure_is_serialization = false;
};

struct HelperExchangePaths {
  std::filesystem::path request;
  std::filesystem::path response;
  // The response's signature: 64 hexadecimal digits of the keyed digest.
  std::filesystem::path signature;
};
[[nodiscard]] HelperExchangePaths helper_exchange_paths(const HelperExchangeKind& kind,
                                                        const std::filesystem::path& folder, std::string_view nonce);

// 32 hexadecimal digits from the process id, random bytes and a process-wide
// sequence: two batches of one process never share one.
[[nodiscard]] std::string next_helper_batch_nonce();

[[nodiscard]] bool is_hex_text(std::string_view text, std::size_t length);

// The keyed BLAKE3 digest of `text` as 64 lower-case hexadecimal digits;
// nothing for a key that is not 64 hexadecimal digits.
[[nodiscard]] std::optional<std::string> helper_response_signature(std::string_view key, std::string_view text);

// Compares in time independent of where the texts differ.
[[nodiscard]] bool same_secret_text(std::string_view a, std::string_view b);

enum class HelperEnd { ended, timed_out, cancelled, failed };
// Waits at most `limit` of the helper's clock for its end, giving up as soon as `stop` is requested.
[[nodiscard]] HelperEnd wait_for_helper_end(const ElevatedHelperProcess& helper, std::chrono::milliseconds limit,
                                            const std::stop_token& stop);

// The failure of a launch the broker refused or the user declined.
[[nodiscard]] error::PlatformError helper_launch_failure(const ElevatedLaunchError& failure);

// The application's end of one batch. The folder and every file in it are
// removed when the batch ends, whatever the helper did.
class HelperExchangeBatch {
 public:
  [[nodiscard]] static std::expected<HelperExchangeBatch, error::PlatformError> create(
      const HelperExchangeKind& kind, const std::filesystem::path& runtime_folder, std::string_view nonce);
  HelperExchangeBatch(HelperExchangeBatch&& other) noexcept;
  HelperExchangeBatch& operator=(HelperExchangeBatch&&) = delete;
  ~HelperExchangeBatch();

  [[nodiscard]] const HelperExchangePaths& paths() const { return paths_; }

  [[nodiscard]] std::expected<void, error::PlatformError> write_request(std::string_view text);

  // Waits at most `limit` for the helper's end, then returns the response's
  // text when its signature under `key` holds. Every failure says the helper
  // may have changed something.
  [[nodiscard]] std::expected<std::string, error::PlatformError> await_signed_response(
      const ElevatedHelperProcess& helper, std::chrono::milliseconds limit, std::string_view key) const;

 private:
  HelperExchangeBatch(const HelperExchangeKind& kind, std::filesystem::path folder, host::UniqueDescriptor descriptor,
                      HelperExchangePaths paths);

  HelperExchangeKind kind_;
  std::filesystem::path folder_;
  host::UniqueDescriptor descriptor_;
  HelperExchangePaths paths_;
};

// --- The helper's end -------------------------------------------------------------

// The folder a helper's messages must be in: its temporary folder as the broker set it.
[[nodiscard]] std::optional<std::filesystem::path> helper_temporary_folder();

struct ReceivedHelperRequest {
  host::UniqueDescriptor folder;  // the exchange folder, opened without following links
  std::uint32_t owner = 0;        // the folder's owner: the user who asked
  std::string text;
};

// Checks that the request's folder is a private directory, that the request is
// one regular file of the folder's owner within the size limit (opened without
// following links, and the very file inspected), and that its text has `digest`.
[[nodiscard]] std::expected<ReceivedHelperRequest, error::PlatformError> receive_helper_request(
    const HelperExchangeKind& kind, const std::filesystem::path& request, std::string_view digest);

// Writes the signature of `response` under `key` and then the response into
// the request's folder, both created new (never through a link), 0600 and
// given to the folder's owner: once the response exists, its signature does too.
[[nodiscard]] std::expected<void, error::PlatformError> answer_helper_request(const HelperExchangeKind& kind,
                                                                              const ReceivedHelperRequest& request,
                                                                              const HelperExchangePaths& paths,
                                                                              std::string_view key,
                                                                              std::string_view response);

}  // namespace quillmere::platform::elevation
