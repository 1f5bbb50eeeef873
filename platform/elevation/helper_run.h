#pragma once

// Every elevated helper is run by one sequence: ask the broker for it, tell a
// launch that did not start in the caller's terms, then collect what the
// running helper answers. What differs between helpers (the request, how a
// failed launch is reported and logged, how the answer arrives and is read) is
// handed in; the order, and that nothing is collected from a helper that never
// started, are decided here once.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/elevation/helper_exchange.h"
#include "platform/elevation/session_client.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::elevation {

template <class Answer, class Failure>
struct ElevatedHelperRun {
  LaunchRequest request;
  // The caller's failure for a launch the broker refused, the user declined or
  // that may have started unseen; logs what the caller logs of it.
  std::function<Failure(const ElevatedLaunchError&)> launch_failed;
  // Waits for the started helper and reads its answer.
  std::function<std::expected<Answer, Failure>(ElevatedHelperProcess&)> collect;
};

template <class Answer, class Failure>
[[nodiscard]] std::expected<Answer, Failure> run_elevated_helper(const HelperLaunch& launch,
                                                                 ElevatedHelperRun<Answer, Failure> run) {
  auto helper = launch_helper(launch, std::move(run.request));
  if (!helper) return std::unexpected(run.launch_failed(helper.error()));
  return run.collect(*helper);
}

// --- A helper that answers through files ------------------------------------------

struct FileExchangeRun {
  HelperExchangeKind kind;
  std::filesystem::path runtime_folder;
  std::string nonce;
  std::string request_text;
  // The launch for the batch's files, the request's digest and the response key.
  std::function<LaunchRequest(const HelperExchangePaths&, std::string digest, std::string key)> launch_request;
  // Runs once the request is written, just before the launch (tests tamper with the files here).
  std::function<void(const HelperExchangePaths&)> before_launch;
  std::chrono::milliseconds wait{};
};

enum class FileExchangeStage {
  // The exchange folder, the request file or the key: no helper was asked for.
  prepare,
  // The launch or the response: the helper may have run.
  launch_or_response,
};

struct FileExchangeFailure {
  FileExchangeStage stage = FileExchangeStage::prepare;
  error::PlatformError error;
};

// Writes the request into a fresh private folder, launches the helper on it,
// waits for its end and answers the response text once its signature under
// the batch's key holds. The folder and its files are gone when this returns.
[[nodiscard]] std::expected<std::string, FileExchangeFailure> exchange_files_with_helper(const HelperLaunch& launch,
                                                                                         const FileExchangeRun& run);

}  // namespace quillmere::platform::elevation
