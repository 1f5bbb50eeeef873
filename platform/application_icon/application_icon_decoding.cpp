#include "platform/application_icon/application_icon_decoding.h"

#include <unordered_map>
#include <utility>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "platform/application_icon/application_icon_cache.h"
#include "platform/application_icon/icon_source_resolution.h"
#include "platform/error/bounded_text.h"
#include "platform/file_icon/png_data_url.h"
#include "platform/host/file_icons.h"

namespace quillmere::platform::application_icon {
namespace {

namespace log = base::log;
constexpr std::string_view kAppIconDecodeLogTarget = "quillmere_lib::services::application_icon::windows";

struct PendingApplicationIcon {
  std::string source;
  std::filesystem::path icon_file;
  std::string key;
  std::optional<std::string> background;
};

std::string decoder_source_text(const std::filesystem::path& icon_file) {
  return base::text::lossy_utf8(icon_file.native());
}

// Runs the decoder once; the decoded set, empty on every failure.
std::unordered_map<std::string, std::string> run_icon_decoder(const ApplicationIconDecoder& decoder,
                                                              const std::vector<PendingApplicationIcon>& pending) {
  std::vector<IconDecodeRequest> request;
  request.reserve(pending.size());
  for (const auto& entry : pending) request.push_back({decoder_source_text(entry.icon_file), entry.background});
  auto request_text = base::json::write_json(request);
  if (!request_text) return {};

  command::ControlledCommandRequest run;
  run.command_id = "application_icon_decode";
  run.executable = decoder.executable;
  run.arguments = decoder.arguments;
  run.options = {decoder.output_limit, 64 * 1024, decoder.timeout};
  run.standard_input = std::move(*request_text);
  run.quiet_failure = true;
  const auto requested = pending.size();
  auto output = command::run_controlled_command(run);
  if (!output) {
    // Stopped by its bounds: the run is logged by the runner; the batch says which batch lost its icons.
    if (output.error() == command::ControlledCommandErrorKind::TimedOut ||
        output.error() == command::ControlledCommandErrorKind::OutputLimitExceeded) {
      log::warn(kAppIconDecodeLogTarget, "application_icon_decode_failed reason=process_limit",
                {{"requested", requested},
                 {"error", std::string(command::controlled_command_error_kind_debug_name(output.error()))}});
    }
    return {};
  }
  if (!output->standard_input_written) {
    log::debug(kAppIconDecodeLogTarget, "application_icon_decode_failed reason=input_not_written",
               {{"requested", requested}});
    return {};
  }
  if (output->exit_code != 0) {
    log::warn(kAppIconDecodeLogTarget, "application_icon_decode_failed reason=process_exit",
              {{"requested", requested},
               {"status", "Some(" + std::to_string(output->exit_code) + ")"},
               {"stdout_bytes", output->stdout_bytes.size()},
               {"stderr_bytes", output->stderr_byte_count}});
    return {};
  }
  auto results = base::json::read_json<std::vector<IconDecodeResult>>(output->stdout_bytes);
  if (!results) {
    log::warn(kAppIconDecodeLogTarget, "application_icon_decode_failed reason=invalid_output",
              {{"requested", requested},
               {"stdout_bytes", output->stdout_bytes.size()},
               {"stderr_bytes", output->stderr_byte_count},
               {"error", error::bounded_message_text(results.error().display())}});
    return {};
  }
  std::unordered_map<std::string, std::string> decoded;
  log::debug(kAppIconDecodeLogTarget, "application_icon_decode_output",
             {{"results", results->size()}, {"stderr_bytes", output->stderr_byte_count}});
  for (auto& result : *results) {
    auto bytes = file_icon::decode_standard_base64(result.data);
    if (!bytes || !is_acceptable_application_icon_png(*bytes)) continue;
    decoded.insert_or_assign(std::move(result.source), std::move(*bytes));
  }
  if (output->stderr_byte_count > 0) {
    log::warn(kAppIconDecodeLogTarget, "application_icon_decode_limited reason=script_stderr",
              {{"requested", requested}, {"resolved", decoded.size()}, {"stderr_bytes", output->stderr_byte_count}});
  }
  return decoded;
}

}  // namespace

ApplicationIconData application_icon_data_url(std::string_view source, std::string_view png) {
  return {std::string(source), file_icon::png_data_url(png)};
}

std::optional<ApplicationIconDecoder> installed_application_icon_decoder() {
  const auto path = host::installed_icon_decoder_path();
  if (!path) return std::nullopt;
  auto executable = command::identify_controlled_executable(*path);
  if (!executable) return std::nullopt;
  return ApplicationIconDecoder{std::move(*executable), {}};
}

ApplicationIconBatch decode_application_icons(const std::vector<std::string>& sources,
                                              const std::optional<std::filesystem::path>& cache_folder,
                                              const std::optional<ApplicationIconDecoder>& decoder) {
  const auto cache = open_application_icon_cache(cache_folder);
  ApplicationIconBatch batch;
  std::vector<PendingApplicationIcon> pending;
  for (const auto& source : sources) {
    const auto file = application_icon_source_file(source);
    if (!file) continue;
    auto resolved = resolve_application_icon_file(*file);
    if (!resolved) continue;
    auto lookup = lookup_application_icon_cache(cache, resolved->icon_file, resolved->background.value_or(""));
    if (!lookup) continue;
    if (lookup->png) {
      batch.icons.push_back(application_icon_data_url(source, *lookup->png));
      ++batch.cache_hits;
      continue;
    }
    pending.push_back(
        {source, std::move(resolved->icon_file), std::move(lookup->key), std::move(resolved->background)});
  }
  if (pending.empty() || !decoder) return batch;
  const auto decoded = run_icon_decoder(*decoder, pending);
  for (const auto& entry : pending) {
    const auto found = decoded.find(decoder_source_text(entry.icon_file));
    if (found == decoded.end()) continue;
    store_application_icon_cache(cache, entry.key, found->second);
    batch.icons.push_back(application_icon_data_url(entry.source, found->second));
    ++batch.decoded;
  }
  return batch;
}

}  // namespace quillmere::platform::application_icon
