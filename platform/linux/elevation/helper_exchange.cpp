#include "platform/elevation/helper_exchange.h"
#include "platform/elevation/helper_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text/hex.h"
#include "blake3.h"
#include "platform/elevation/diagnostic_rendering.h"
#include "platform/elevation/exchange_folder.h"
#include "platform/error/io_error.h"
#include "platform/host/clock.h"
#include "platform/host/random_bytes.h"

namespace quillmere::platform::elevation {
namespace {

namespace fs = std::filesystem;
using error::MutationState;
using error::PlatformError;
using error::PlatformErrorCode;

std::string said(const HelperExchangeKind& kind, std::string_view what) {
  return std::string(kind.subject) + " " + std::string(what);
}

std::unexpected<PlatformError> fail(PlatformErrorCode code, std::string text,
                                    MutationState state = MutationState::NotAttempted) {
  return std::unexpected(error::make_platform_error(code, std::move(text), state));
}

// An input or output step as the helpers' texts word it: "open system settings helper message".
std::string step(const HelperExchangeKind& kind, std::string_view verb, std::string_view document) {
  return std::string(verb) + " " + std::string(kind.subject) + " " + std::string(document);
}

std::unexpected<PlatformError> errno_failure(const HelperExchangeKind& kind, std::string_view verb,
                                             std::string_view document, int code) {
  return std::unexpected(error::platform_error_from_errno(step(kind, verb, document), code));
}

// Creates `name` new inside the folder (never through a link), writes it whole,
// gives it to `owner` when one is named and flushes it; `document` names it in the failures.
std::expected<void, PlatformError> write_new_file_at(const HelperExchangeKind& kind, std::string_view document,
                                                     int folder, const fs::path& name, std::string_view text,
                                                     std::optional<std::uint32_t> owner) {
  host::UniqueDescriptor fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errno_failure(kind, "create", document, errno);
  // The mode is set whatever the process's mask, which could only narrow it.
  if (::fchmod(fd.get(), 0600) != 0) return errno_failure(kind, "create", document, errno);
  if (owner && ::fchown(fd.get(), static_cast<uid_t>(*owner), static_cast<gid_t>(-1)) != 0) {
    return errno_failure(kind, "create", document, errno);
  }
  while (!text.empty()) {
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (kind.write_failure_is_serialization) {
        return fail(PlatformErrorCode::InvalidData, "serialize " + said(kind, document) + " failed");
      }
      return errno_failure(kind, "write", document, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd.get()) != 0) return errno_failure(kind, "persist", document, errno);
  return {};
}

// Reads an opened message whole, refusing one above the size limit by its
// size and by what it actually holds (at most one buffer past the limit).
std::expected<std::string, PlatformError> read_opened_message(const HelperExchangeKind& kind, int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno_failure(kind, "inspect", "message", errno);
  const auto too_large = [&] { return fail(PlatformErrorCode::InvalidData, said(kind, kind.too_large)); };
  if (static_cast<std::uint64_t>(status.st_size) > kind.document_limit) return too_large();
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= kind.document_limit) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_failure(kind, "read", "message", errno);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (bytes.size() > kind.document_limit) return too_large();
  return bytes;
}

std::expected<std::string, PlatformError> read_message(const HelperExchangeKind& kind, const fs::path& path) {
  host::UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return errno_failure(kind, "open", "message", errno);
  return read_opened_message(kind, fd.get());
}

// Whether the process ended within the limit.
bool wait_for_end(const ElevatedHelperProcess& process, std::chrono::milliseconds limit) {
  return wait_for_helper_end(process, limit, {}) == HelperEnd::ended;
}

}  // namespace

HelperEnd wait_for_helper_end(const ElevatedHelperProcess& helper, std::chrono::milliseconds limit,
                              const std::stop_token& stop) {
  // Short slices, so that a cancellation is seen soon.
  std::optional<HelperEnd> end;
  const bool settled = host::wait_in_slices(
      helper.now, helper.now() + limit,
      [&] {
        if (!end && stop.stop_requested()) end = HelperEnd::cancelled;
        return end.has_value();
      },
      [&](std::chrono::nanoseconds slice) {
        pollfd watched{helper.process.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, host::poll_ms(slice));
        if (ready > 0) {
          end = HelperEnd::ended;
        } else if (ready < 0 && errno != EINTR) {
          end = HelperEnd::failed;
        }
      });
  return settled ? *end : HelperEnd::timed_out;
}

HelperExchangePaths helper_exchange_paths(const HelperExchangeKind& kind, const fs::path& folder,
                                          std::string_view nonce) {
  const std::string stem = std::string(kind.file_prefix) + std::string(nonce);
  return {folder / (stem + ".request.json"), folder / (stem + ".response.json"), folder / (stem + ".response.sig")};
}

std::string next_helper_batch_nonce() {
  static std::atomic<std::uint64_t> sequence{1};
  // Random bytes keep two processes that once held the same id apart; the sequence keeps the
  // batches of one process apart should the system give none.
  std::array<std::uint8_t, 16> random{};
  const std::size_t filled = host::fill_random_bytes(random);
  const std::string text = std::to_string(::getpid()) + "-" +
                           base::text::lower_hex(std::span<const std::uint8_t>(random.data(), filled)) + "-" +
                           std::to_string(sequence.fetch_add(1));
  return rendering_digest(text).substr(0, 32);
}

bool is_hex_text(std::string_view text, std::size_t length) {
  return text.size() == length && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> helper_response_signature(std::string_view key, std::string_view text) {
  if (!is_hex_text(key, 2 * BLAKE3_KEY_LEN)) return std::nullopt;
  std::uint8_t bytes[BLAKE3_KEY_LEN];
  const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  for (std::size_t i = 0; i < BLAKE3_KEY_LEN; ++i) {
    bytes[i] = static_cast<std::uint8_t>(nibble(key[2 * i]) << 4 | nibble(key[2 * i + 1]));
  }
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, bytes);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, sizeof(out));
  return base::text::lower_hex(std::span<const std::uint8_t>(out, sizeof(out)));
}

bool same_secret_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

PlatformError helper_launch_failure(const ElevatedLaunchError& failure) {
  const PlatformErrorCode code = failure.item_changed                    ? PlatformErrorCode::ItemChanged
                                 : failure.native_code == kCancelledCode ? PlatformErrorCode::UserCancelled
                                                                         : PlatformErrorCode::OperationFailed;
  return error::make_platform_error(code, "Windows privileged process launch failed", failure.mutation_state);
}

HelperExchangeBatch::HelperExchangeBatch(const HelperExchangeKind& kind, fs::path folder,
                                         host::UniqueDescriptor descriptor, HelperExchangePaths paths)
    : kind_(kind), folder_(std::move(folder)), descriptor_(std::move(descriptor)), paths_(std::move(paths)) {}

HelperExchangeBatch::HelperExchangeBatch(HelperExchangeBatch&& other) noexcept
    : kind_(other.kind_),
      folder_(std::exchange(other.folder_, {})),
      descriptor_(std::move(other.descriptor_)),
      paths_(std::exchange(other.paths_, {})) {}

HelperExchangeBatch::~HelperExchangeBatch() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove(paths_.request, ignored);
  fs::remove(paths_.response, ignored);
  fs::remove(paths_.signature, ignored);
  fs::remove(folder_, ignored);
}

std::expected<HelperExchangeBatch, PlatformError> HelperExchangeBatch::create(const HelperExchangeKind& kind,
                                                                              const fs::path& runtime_folder,
                                                                              std::string_view nonce) {
  auto folder = create_private_exchange_folder(runtime_folder);
  if (!folder)
    return std::unexpected(error::platform_error_from_io(step(kind, "create", kind.request_name), folder.error()));
  auto paths = helper_exchange_paths(kind, folder->path, nonce);
  return HelperExchangeBatch(kind, std::move(folder->path), std::move(folder->folder), std::move(paths));
}

std::expected<void, PlatformError> HelperExchangeBatch::write_request(std::string_view text) {
  return write_new_file_at(kind_, kind_.request_name, descriptor_.get(), paths_.request.filename(), text, std::nullopt);
}

std::expected<std::string, PlatformError> HelperExchangeBatch::await_signed_response(
    const ElevatedHelperProcess& helper, std::chrono::milliseconds limit, std::string_view key) const {
  // From the launch on, the helper may have changed items: every failure says so.
  constexpr MutationState kRan = MutationState::MayHaveChanged;
  const auto process_failed = [&] {
    return fail(PlatformErrorCode::OperationFailed, said(kind_, "process failed"), kRan);
  };
  if (!wait_for_end(helper, limit)) return process_failed();
  // The helper ends without a response after any failure of its own.
  std::error_code missing;
  if (!fs::exists(paths_.response, missing)) return process_failed();
  auto bytes = read_message(kind_, paths_.response);
  if (!bytes) {
    auto failure = bytes.error();
    failure.mutation_state = kRan;
    return std::unexpected(std::move(failure));
  }
  // A response not signed with this batch's key may come from any process of
  // the user: it tells nothing about what the helper did.
  auto signature = read_message(kind_, paths_.signature);
  const auto expected = helper_response_signature(key, *bytes);
  if (!signature || !expected || !same_secret_text(*signature, *expected)) {
    return fail(PlatformErrorCode::InvalidData, said(kind_, "response is not authenticated"), kRan);
  }
  return bytes;
}

std::optional<fs::path> helper_temporary_folder() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return fs::path(value);
  }
  return std::nullopt;
}

std::expected<ReceivedHelperRequest, PlatformError> receive_helper_request(const HelperExchangeKind& kind,
                                                                           const fs::path& request,
                                                                           std::string_view digest) {
  // The folder must be the private one the application made: a directory, not
  // a link, that nobody but its owner may enter. Everything below is opened
  // relative to it, so no component of the path can be swapped meanwhile.
  const fs::path folder_path = request.parent_path();
  host::UniqueDescriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder_status {};
  if (!folder || ::fstat(folder.get(), &folder_status) != 0 || !S_ISDIR(folder_status.st_mode) ||
      (folder_status.st_mode & 077) != 0) {
    return fail(PlatformErrorCode::InvalidPath, said(kind, "exchange folder is not private"));
  }
  const fs::path name = request.filename();
  struct stat named {};
  if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno_failure(kind, "inspect", "request", errno);
  }
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1 || named.st_uid != folder_status.st_uid ||
      static_cast<std::uint64_t>(named.st_size) > kind.document_limit) {
    return fail(PlatformErrorCode::InvalidData, said(kind, "request file is invalid"));
  }
  host::UniqueDescriptor opened(::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!opened) return errno_failure(kind, "open", "message", errno);
  struct stat held {};
  if (::fstat(opened.get(), &held) != 0) return errno_failure(kind, "inspect", "message", errno);
  // What was opened must be what was inspected.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || held.st_nlink != 1) {
    return fail(PlatformErrorCode::InvalidData, said(kind, "request file is invalid"));
  }
  auto bytes = read_opened_message(kind, opened.get());
  if (!bytes) return std::unexpected(bytes.error());
  if (!same_secret_text(rendering_digest(*bytes), digest)) {
    return fail(PlatformErrorCode::InvalidData, said(kind, "request integrity check failed"));
  }
  return ReceivedHelperRequest{std::move(folder), folder_status.st_uid, std::move(*bytes)};
}

std::expected<void, PlatformError> answer_helper_request(const HelperExchangeKind& kind,
                                                         const ReceivedHelperRequest& request,
                                                         const HelperExchangePaths& paths, std::string_view key,
                                                         std::string_view response) {
  if (response.size() > kind.document_limit) {
    return fail(PlatformErrorCode::InvalidData, said(kind, kind.too_large));
  }
  const auto signature = helper_response_signature(key, response);
  if (!signature) return fail(PlatformErrorCode::InvalidData, said(kind, "key is invalid"));
  if (auto written = write_new_file_at(kind, kind.response_name, request.folder.get(), paths.signature.filename(),
                                       *signature, request.owner);
      !written) {
    return written;
  }
  return write_new_file_at(kind, kind.response_name, request.folder.get(), paths.response.filename(), response,
                           request.owner);
}

std::expected<std::string, FileExchangeFailure> exchange_files_with_helper(const HelperLaunch& launch,
                                                                           const FileExchangeRun& run) {
  const auto prepare_failed = [](PlatformError failure) {
    return std::unexpected(FileExchangeFailure{FileExchangeStage::prepare, std::move(failure)});
  };
  auto batch = HelperExchangeBatch::create(run.kind, run.runtime_folder, run.nonce);
  if (!batch) return prepare_failed(std::move(batch.error()));
  const auto& paths = batch->paths();
  if (auto written = batch->write_request(run.request_text); !written)
    return prepare_failed(std::move(written.error()));
  auto key = make_session_token();
  if (!key) {
    return prepare_failed(
        error::make_platform_error(PlatformErrorCode::OperationFailed, "Windows privileged process launch failed"));
  }
  if (run.before_launch) run.before_launch(paths);
  auto answered = run_elevated_helper<std::string, PlatformError>(
      launch, {run.launch_request(paths, rendering_digest(run.request_text), *key), helper_launch_failure,
               [&](ElevatedHelperProcess& helper) { return batch->await_signed_response(helper, run.wait, *key); }});
  if (!answered) {
    return std::unexpected(FileExchangeFailure{FileExchangeStage::launch_or_response, std::move(answered.error())});
  }
  return std::move(*answered);
}

}  // namespace quillmere::platform::elevation
