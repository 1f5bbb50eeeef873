#include "platform/file_icon/icon_decoder.h"

#include <utility>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "platform/error/bounded_text.h"
#include "platform/file_icon/png_data_url.h"
#include "platform/host/file_icons.h"

namespace quillmere::platform::file_icon {
namespace {

namespace log = base::log;
// The decoder's failures are told under the application icons' target, whose batches it first drew.
constexpr std::string_view kAppIconDecodeLogTarget = "quillmere_lib::services::application_icon::windows";

}  // namespace

std::optional<IconDecoder> installed_icon_decoder(const host::Clock& clock) {
  const auto path = host::installed_icon_decoder_path();
  if (!path) return std::nullopt;
  auto executable = command::identify_controlled_executable(*path);
  if (!executable) return std::nullopt;
  return IconDecoder{.executable = std::move(*executable), .clock = clock};
}

// Runs the decoder once; the decoded set, none when the run failed as a whole.
std::optional<std::unordered_map<std::string, std::string>> run_icon_decoder(
    const IconDecoder& decoder, const std::vector<IconDecodeRequest>& request,
    const std::function<bool(std::string_view)>& acceptable, bool quiet) {
  auto request_text = base::json::write_json(request);
  if (!request_text) return std::nullopt;

  command::ControlledCommandRequest run{.options = {.stdout_limit = decoder.output_limit,
                 .stderr_limit = 64 * 1024,
                 .timeout = decoder.timeout,
                 .clock = decoder.clock}};
  run.command_id = "application_icon_decode";
  run.executable = decoder.executable;
  run.arguments = decoder.arguments;
  run.standard_input = std::move(*request_text);
  run.quiet_failure = true;
  const auto requested = request.size();
  auto output = command::run_controlled_command(run);
  if (!output) {
    // Stopped by its bounds: the run is logged by the runner; the batch says which batch lost its icons.
    if (!quiet && (output.error() == command::ControlledCommandErrorKind::TimedOut ||
                   output.error() == command::ControlledCommandErrorKind::OutputLimitExceeded)) {
      log::warn(kAppIconDecodeLogTarget, "application_icon_decode_failed reason=process_limit",
                {{"requested", requested},
                 {"error", std::string(command::controlled_command_error_kind_debug_name(output.error()))}});
    }
    return std::nullopt;
  }
  if (!output->standard_input_written) {
    if (!quiet)
      log::debug(kAppIconDecodeLogTarget, "application_icon_decode_failed reason=input_not_written",
                 {{"requested", requested}});
    return std::nullopt;
  }
  if (output->exit_code != 0) {
    if (!quiet)
      log::warn(kAppIconDecodeLogTarget, "application_icon_decode_failed reason=process_exit",
                {{"requested", requested},
                 {"status", "Some(" + std::to_string(output->exit_code) + ")"},
                 {"stdout_bytes", output->stdout_bytes.size()},
                 {"stderr_bytes", output->stderr_byte_count}});
    return std::nullopt;
  }
  auto results = base::json::read_json<std::vector<IconDecodeResult>>(output->stdout_bytes);
  if (!results) {
    if (!quiet)
      log::warn(kAppIconDecodeLogTarget, "application_icon_decode_failed reason=invalid_output",
                {{"requested", requested},
                 {"stdout_bytes", output->stdout_bytes.size()},
                 {"stderr_bytes", output->stderr_byte_count},
                 {"error", error::bounded_message_text(results.error().display())}});
    return std::nullopt;
  }
  std::unordered_map<std::string, std::string> decoded;
  if (!quiet)
    log::debug(kAppIconDecodeLogTarget, "application_icon_decode_output",
               {{"results", results->size()}, {"stderr_bytes", output->stderr_byte_count}});
  for (auto& result : *results) {
    auto bytes = decode_standard_base64(result.data);
    if (!bytes || !acceptable(*bytes)) continue;
    decoded.insert_or_assign(std::move(result.source), std::move(*bytes));
  }
  if (!quiet && output->stderr_byte_count > 0) {
    log::warn(kAppIconDecodeLogTarget, "application_icon_decode_limited reason=script_stderr",
              {{"requested", requested}, {"resolved", decoded.size()}, {"stderr_bytes", output->stderr_byte_count}});
  }
  return decoded;
}

}  // namespace quillmere::platform::file_icon
