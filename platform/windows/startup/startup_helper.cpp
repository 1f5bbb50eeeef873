#include "platform/windows/startup/startup_helper.h"

#include <algorithm>
#include <set>

#include "base/json/codec.h"
#include "base/json/enum_names.h"
#include "base/log/log.h"
#include "base/text/bounded_text.h"
#include "platform/elevation/broker.h"
#include "platform/elevation/diagnostic_rendering.h"
#include "platform/elevation/exchange_folder.h"
#include "platform/elevation/helper_exchange.h"
#include "platform/elevation/helper_run.h"
#include "platform/windows/startup/startup_artifact_digest.h"

namespace quillmere::platform::windows::startup {
namespace {

namespace fs = std::filesystem;
namespace el = elevation;
using error::MutationState;
using error::PlatformError;
using error::PlatformErrorCode;

constexpr std::string_view kLogTarget = "quillmere_platform::windows::startup";
constexpr std::size_t kLogDiagnosticLimit = 8192;

std::unexpected<PlatformError> fail(PlatformErrorCode code, std::string text,
                                    MutationState state = MutationState::NotAttempted) {
  return std::unexpected(error::make_platform_error(code, std::move(text), state));
}

// The request and the response are named as such in the failures of writing them.
constexpr el::HelperExchangeKind kExchange{.subject = "startup helper",
                                           .file_prefix = "quillmere-startup-",
                                           .document_limit = el::kStartupDocumentLimit,
                                           .request_name = "request",
                                           .response_name = "response",
                                           .write_failure_is_serialization = true};

el::StartupWireState wire_desired(StartupDesiredState state) {
  switch (state) {
    case StartupDesiredState::enabled:
      return el::StartupWireState::enabled;
    case StartupDesiredState::disabled:
      return el::StartupWireState::disabled;
    case StartupDesiredState::removed:
      break;
  }
  return el::StartupWireState::removed;
}

StartupConfiguredState configured_from_wire(el::StartupWireState state) {
  switch (state) {
    case el::StartupWireState::enabled:
      return StartupConfiguredState::enabled;
    case el::StartupWireState::disabled:
      return StartupConfiguredState::disabled;
    case el::StartupWireState::removed:
    case el::StartupWireState::not_applicable:
      return StartupConfiguredState::notApplicable;
    case el::StartupWireState::unknown:
      break;
  }
  return StartupConfiguredState::unknown;
}

el::StartupWireState wire_configured(StartupConfiguredState state) {
  switch (state) {
    case StartupConfiguredState::enabled:
      return el::StartupWireState::enabled;
    case StartupConfiguredState::disabled:
      return el::StartupWireState::disabled;
    case StartupConfiguredState::notApplicable:
      return el::StartupWireState::not_applicable;
    case StartupConfiguredState::unknown:
      break;
  }
  return el::StartupWireState::unknown;
}

struct BatchFacts {
  std::size_t item_count = 0;
  std::size_t source_count = 0;
};

std::unexpected<PlatformError> logged_launch_failure(const BatchFacts& facts, PlatformError failure) {
  base::log::warn(kLogTarget, "startup_helper_change_failed",
                  {{"item_count", facts.item_count},
                   {"source_count", facts.source_count},
                   {"failure_stage", "launch_or_response"},
                   {"reason", error::platform_error_code_name(failure.code)},
                   {"mutation_state", error::mutation_state_name(failure.mutation_state)},
                   {"diagnostic", base::text::truncated_text(failure.diagnostic, kLogDiagnosticLimit)}});
  return std::unexpected(std::move(failure));
}

}  // namespace

std::optional<std::string> startup_response_signature(std::string_view key, std::string_view text) {
  return el::helper_response_signature(key, text);
}

StartupHelperPaths startup_helper_message_paths(const fs::path& folder, std::string_view nonce) {
  return el::helper_exchange_paths(kExchange, folder, nonce);
}

std::string next_startup_helper_nonce() { return el::next_helper_batch_nonce(); }

std::expected<StartupChangeResults, PlatformError> send_startup_helper_batch(
    std::span<const PlatformStartupChangeRequest> changes, const StartupHelperServices& services) {
  if (changes.empty() || changes.size() > el::kStartupBatchLimit) {
    return fail(PlatformErrorCode::InvalidData, "startup helper batch size is invalid");
  }
  std::set<std::string_view> sources;
  for (const auto& change : changes) sources.insert(change.source_id);
  const BatchFacts facts{changes.size(), sources.size()};
  base::log::info(kLogTarget, "startup_helper_change_started",
                  {{"item_count", facts.item_count}, {"source_count", facts.source_count}});

  el::StartupHelperRequest request{std::string(el::kStartupProtocol), next_startup_helper_nonce(), {}};
  for (const auto& change : changes) {
    request.items.push_back({change.source_id, change.provider_item_id, startup_artifact_digest(change.item),
                             wire_desired(change.desired_state)});
  }
  auto text = el::serialize_startup_helper_request(request);
  if (!text) return std::unexpected(text.error());
  auto bytes = el::exchange_files_with_helper(
      services.launch, {kExchange, services.runtime_folder.value_or(el::user_runtime_folder()), request.nonce, *text,
                        [](const el::HelperExchangePaths& paths, std::string digest, std::string key) {
                          return el::LaunchRequest(
                              el::StartupLaunch{{paths.request}, {paths.response}, std::move(digest), std::move(key)});
                        },
                        services.before_launch, services.helper_wait});
  if (!bytes) {
    if (bytes.error().stage == el::FileExchangeStage::prepare) return std::unexpected(std::move(bytes.error().error));
    return logged_launch_failure(facts, std::move(bytes.error().error));
  }
  auto mismatch = el::StartupResponseMismatch::none;
  auto response = el::accept_startup_helper_response(*bytes, request, &mismatch);
  if (!response) {
    const auto& failure = response.error();
    if (mismatch == el::StartupResponseMismatch::item_count) {
      const auto parsed = base::json::read_json<el::StartupHelperResponse>(*bytes);
      base::log::warn(kLogTarget, "startup_helper_change_failed",
                      {{"item_count", facts.item_count},
                       {"source_count", facts.source_count},
                       {"failure_stage", "response_validation"},
                       {"reason", error::platform_error_code_name(failure.code)},
                       {"validation_reason", "result_count_mismatch"},
                       {"response_item_count", parsed ? parsed->items.size() : 0}});
    } else if (mismatch == el::StartupResponseMismatch::correlation) {
      base::log::warn(kLogTarget, "startup_helper_change_failed",
                      {{"item_count", facts.item_count},
                       {"source_count", facts.source_count},
                       {"failure_stage", "response_validation"},
                       {"reason", error::platform_error_code_name(failure.code)},
                       {"validation_reason", "correlation_mismatch"}});
    } else {
      return logged_launch_failure(facts, failure);
    }
    return std::unexpected(failure);
  }
  std::size_t failed_count = 0;
  for (const auto& item : response->items) failed_count += (!item.outcome || item.error_code) ? 1 : 0;
  base::log::info(kLogTarget, "startup_helper_change_finished",
                  {{"item_count", facts.item_count},
                   {"source_count", facts.source_count},
                   {"succeeded_count", facts.item_count - std::min(failed_count, facts.item_count)},
                   {"failed_count", failed_count}});
  StartupChangeResults results;
  results.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto outcome = el::interpret_startup_response_item(response->items[i]);
    if (!outcome) {
      if (response->items[i].error_code) {
        base::log::warn(kLogTarget, "startup_helper_item_failed",
                        {{"source_id", changes[i].source_id},
                         {"provider_item_id", changes[i].provider_item_id},
                         {"desired_state", base::json::enum_log_name(changes[i].desired_state)},
                         {"diagnostic", outcome.error().diagnostic}});
      }
      results.push_back(std::unexpected(std::move(outcome.error())));
      continue;
    }
    results.push_back(PlatformStartupChangeOutcome{configured_from_wire(outcome->previous_state),
                                                   configured_from_wire(outcome->configured_state), outcome->verified});
  }
  return results;
}

StartupHelperBatch elevated_startup_helper(StartupHelperServices services) {
  return
      [services = std::move(services)](
          std::span<const PlatformStartupChangeRequest> changes) -> std::expected<StartupChangeResults, PlatformError> {
        StartupChangeResults results;
        for (std::size_t start = 0; start < changes.size(); start += el::kStartupBatchLimit) {
          const auto batch = changes.subspan(start, std::min(el::kStartupBatchLimit, changes.size() - start));
          auto answered = send_startup_helper_batch(batch, services);
          if (!answered && start == 0) return std::unexpected(std::move(answered.error()));
          if (!answered) {
            for (std::size_t i = 0; i < batch.size(); ++i) results.push_back(std::unexpected(answered.error()));
            continue;
          }
          // A short answer is caught by the dispatcher's count check; keep the positions aligned here.
          answered->resize(batch.size(), std::unexpected(error::make_platform_error(PlatformErrorCode::InvalidData,
                                                                                    "startup change produced no result",
                                                                                    MutationState::MayHaveChanged)));
          for (auto& result : *answered) results.push_back(std::move(result));
        }
        return results;
      };
}

std::expected<StartupHelperArguments, PlatformError> parse_startup_helper_arguments(
    std::span<const std::string> arguments) {
  if (arguments.size() != 5) return fail(PlatformErrorCode::InvalidData, "startup helper argument count is invalid");
  const fs::path request(arguments[2]);
  const fs::path response(arguments[3]);
  if (!request.is_absolute() || !response.is_absolute() || request == response) {
    return fail(PlatformErrorCode::InvalidPath, "startup helper message paths are invalid");
  }
  const auto folder = el::helper_temporary_folder();
  if (!folder || !folder->is_absolute()) {
    return fail(PlatformErrorCode::InvalidPath, "startup helper temporary directory is not absolute");
  }
  if (request.parent_path() != *folder || response.parent_path() != *folder) {
    return fail(PlatformErrorCode::InvalidPath, "startup helper messages are outside the temporary directory");
  }
  if (!el::is_hex_text(arguments[4], 64))
    return fail(PlatformErrorCode::InvalidData, "startup helper request digest is invalid");
  return StartupHelperArguments{request, response, arguments[4]};
}

std::expected<void, PlatformError> run_startup_helper_batch(const StartupHelperArguments& arguments,
                                                            std::string_view key,
                                                            const StartupHelperItemsApplier& apply) {
  if (!el::is_hex_text(key, 64)) return fail(PlatformErrorCode::InvalidData, "startup helper key is invalid");
  auto received = el::receive_helper_request(kExchange, arguments.request, arguments.digest);
  if (!received) return std::unexpected(received.error());
  auto request = el::accept_startup_helper_request(received->text);
  if (!request) return std::unexpected(request.error());
  const auto expected = startup_helper_message_paths(arguments.request.parent_path(), request->nonce);
  if (expected.request != arguments.request || expected.response != arguments.response) {
    return fail(PlatformErrorCode::InvalidPath, "startup helper message names do not match the request nonce");
  }
  const auto results = apply(request->items);
  if (results.size() != request->items.size()) {
    return fail(PlatformErrorCode::InvalidData, "startup helper platform batch result count is invalid");
  }
  el::StartupHelperResponse response{std::string(el::kStartupProtocol), request->nonce, {}};
  for (const auto& result : results) {
    if (!result) {
      response.items.push_back(el::startup_failure_item(result.error()));
      continue;
    }
    el::StartupHelperResponseItem item;
    item.outcome = el::StartupWireOutcome{wire_configured(result->previous_state),
                                          wire_configured(result->configured_state), result->verified};
    response.items.push_back(std::move(item));
  }
  auto text = el::serialize_startup_helper_response(response);
  if (!text) return std::unexpected(text.error());
  if (text->size() > el::kStartupDocumentLimit) {
    return fail(PlatformErrorCode::InvalidData, "serialize startup helper response failed");
  }
  return el::answer_helper_request(kExchange, *received, expected, key, *text);
}

}  // namespace quillmere::platform::windows::startup
