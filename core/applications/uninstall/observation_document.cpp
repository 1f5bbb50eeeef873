#include "core/applications/uninstall/observation_document.h"

#include <algorithm>

#include "base/json/codec.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"
#include "platform/inventory/inventory_text.h"

namespace quillmere::core::applications::uninstall {

LoadedObservations load_application_observations(const std::filesystem::path& document) {
  const auto status = platform::host::status(document);
  if (!status) return {};
  const auto content = platform::host::read_file_bounded(document, kObservationDocumentByteLimit);
  if (!content || !*content) return {};
  auto parsed = base::json::read_json<ObservationDocument>(**content);
  if (!parsed || parsed->schema_version != kObservationSchemaVersion) return {};
  return {std::move(parsed->entries), true};
}

std::optional<ObservationDocumentStamp> observation_document_stamp(const std::filesystem::path& document) {
  const auto status = platform::host::status(document);
  if (!status || !status->is_regular_file()) return std::nullopt;
  return ObservationDocumentStamp{status->identity, status->size, status->modified_ns, status->changed_ns};
}

std::shared_ptr<const LoadedObservations> load_application_observations(const std::filesystem::path& document,
                                                                        KeptObservationDocument& kept) {
  const auto before = observation_document_stamp(document);
  if (before && kept.loaded && kept.stamp == before && kept.document == document) return kept.loaded;
  auto loaded = std::make_shared<const LoadedObservations>(load_application_observations(document));
  // Kept only when the file did not change while it was read.
  const auto after = observation_document_stamp(document);
  if (before && after == before) {
    kept = {document, before, loaded};
  } else {
    kept = {};
  }
  return loaded;
}

std::expected<void, std::string> persist_application_observations(const std::filesystem::path& document,
                                                                  std::vector<ApplicationObservation> merged,
                                                                  const LoadedObservations& loaded,
                                                                  KeptObservationDocument* kept) {
  std::ranges::stable_sort(merged, [](const ApplicationObservation& a, const ApplicationObservation& b) {
    if (a.observed_at_ms != b.observed_at_ms) return a.observed_at_ms > b.observed_at_ms;
    return platform::inventory::ascii_iless(a.primary_identifier, b.primary_identifier);
  });
  if (merged.size() > kObservationEntryLimit) merged.resize(kObservationEntryLimit);
  if (loaded.read && merged == loaded.entries) return {};
  if (kept != nullptr) *kept = {};

  if (!document.has_parent_path() || document.parent_path().empty()) {
    return std::unexpected("application observation path has no parent");
  }
  if (const std::error_code ec = platform::host::create_private_directories(document.parent_path())) {
    return std::unexpected("failed to create application observation directory: " + ec.message());
  }
  ObservationDocument out{kObservationSchemaVersion, std::move(merged)};
  const auto text = base::json::write_json(out);
  if (!text) return std::unexpected("failed to serialize application observations: " + text.error().message);

  // The stamp of the file this save made, taken before the rename puts it in place.
  std::optional<ObservationDocumentStamp> ours;
  const platform::host::DocumentWriteOptions write{
      .before_replace = [&](const std::filesystem::path& temporary) { ours = observation_document_stamp(temporary); }};
  if (auto written = platform::host::write_document_durably(document, *text, write); !written) {
    if (written.error().step == platform::host::DocumentWriteStep::create) {
      return std::unexpected("failed to create application observation temporary file: " +
                             written.error().platform_error().display_text());
    }
    if (written.error().step == platform::host::DocumentWriteStep::write) {
      return std::unexpected("failed to write application observation temporary file: " +
                             written.error().platform_error().display_text());
    }
    return std::unexpected("failed to save application observations: " + written.error().cause.message);
  }
  // The rename may touch the change time; the file is still ours while it is the same file of the same size.
  const auto now = observation_document_stamp(document);
  if (kept != nullptr && ours && now && now->identity == ours->identity && now->size == ours->size) {
    *kept = {document, now,
             std::make_shared<const LoadedObservations>(LoadedObservations{std::move(out.entries), true})};
  }
  return {};
}

}  // namespace quillmere::core::applications::uninstall
