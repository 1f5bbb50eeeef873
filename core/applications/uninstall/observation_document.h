#pragma once

// What the observation pass last saw of each installed application, kept from
// one catalog scan to the next in "uninstall-observations.json", so that a
// registration whose application has gone can still point at the folders the
// application left. Read once per scan, written only when its content changes;
// anything unusable reads as empty and is replaced by the next write.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "platform/host/file_status.h"

namespace quillmere::core::applications::uninstall {

inline constexpr std::uint32_t kObservationSchemaVersion = 3;
inline constexpr std::size_t kObservationEntryLimit = 2048;
inline constexpr std::uint64_t kObservationDocumentByteLimit = 2097152;
inline constexpr std::string_view kObservationDocumentName = "uninstall-observations.json";

struct ObservationSourceIdentity {
  std::string source;  // snake_case source name
  std::string identifier;
  friend bool operator==(const ObservationSourceIdentity&, const ObservationSourceIdentity&) = default;
  friend auto operator<=>(const ObservationSourceIdentity&, const ObservationSourceIdentity&) = default;
};

struct ApplicationObservation {
  std::string application_id;
  std::string primary_identifier;
  std::vector<ObservationSourceIdentity> source_identities;
  std::string name;
  std::optional<std::string> publisher;
  std::optional<std::string> application_path;
  std::vector<std::string> possible_related_paths;
  std::uint64_t observed_at_ms = 0;
  friend bool operator==(const ApplicationObservation&, const ApplicationObservation&) = default;
};

struct ObservationDocument {
  std::uint32_t schema_version = kObservationSchemaVersion;
  std::vector<ApplicationObservation> entries;
};

struct LoadedObservations {
  std::vector<ApplicationObservation> entries;  // file order
  bool read = false;                            // a schema-3 document was read
};

[[nodiscard]] LoadedObservations load_application_observations(const std::filesystem::path& document);

// Which file the document is and how it was last changed: a write by anyone
// (this program replaces it by renaming a new file over it) changes the stamp.
struct ObservationDocumentStamp {
  platform::host::FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const ObservationDocumentStamp&, const ObservationDocumentStamp&) = default;
};

[[nodiscard]] std::optional<ObservationDocumentStamp> observation_document_stamp(const std::filesystem::path& document);

// The document as last read or written, kept while the file keeps its stamp,
// so that an unchanged document is not parsed again. The entries are shared,
// never changed: every pass that finds the document unchanged reads the same ones.
struct KeptObservationDocument {
  std::filesystem::path document;
  std::optional<ObservationDocumentStamp> stamp;
  std::shared_ptr<const LoadedObservations> loaded;
};

// As above, but served from `kept` while the file is the one it was taken from.
[[nodiscard]] std::shared_ptr<const LoadedObservations> load_application_observations(
    const std::filesystem::path& document, KeptObservationDocument& kept);

// Writes the merged entries (newest first, at most 2,048) unless they equal the
// loaded document entry for entry. The temporary file beside the document is
// created anew (never through a link); a failed write leaves the document as it was.
// `kept`, when given, then holds what the document holds (forgotten when that is unknown).
[[nodiscard]] std::expected<void, std::string> persist_application_observations(
    const std::filesystem::path& document, std::vector<ApplicationObservation> merged, const LoadedObservations& loaded,
    KeptObservationDocument* kept = nullptr);

}  // namespace quillmere::core::applications::uninstall

namespace quillmere::base::json {

template <>
struct Record<core::applications::uninstall::ObservationSourceIdentity> {
  using T = core::applications::uninstall::ObservationSourceIdentity;
  static constexpr std::string_view name = "ObservationSourceIdentity";
  static constexpr auto fields = field_list(field("source", &T::source), field("identifier", &T::identifier));
};

template <>
struct Record<core::applications::uninstall::ApplicationObservation> {
  using T = core::applications::uninstall::ApplicationObservation;
  static constexpr std::string_view name = "ApplicationObservation";
  static constexpr auto fields = field_list(
      field("applicationId", &T::application_id),
      field("primaryIdentifier", &T::primary_identifier),
      field("sourceIdentities", &T::source_identities),
      field("name", &T::name),
      field("publisher", &T::publisher),
      field("applicationPath", &T::application_path),
      field("possibleRelatedPaths", &T::possible_related_paths),
      field("observedAtMs", &T::observed_at_ms));
};

template <>
struct Record<core::applications::uninstall::ObservationDocument> {
  using T = core::applications::uninstall::ObservationDocument;
  static constexpr std::string_view name = "ObservationDocument";
  static constexpr auto fields = field_list(field("schemaVersion", &T::schema_version), field("entries", &T::entries));
};

}  // namespace quillmere::base::json
