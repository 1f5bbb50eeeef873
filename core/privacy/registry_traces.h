#pragma once

// The privacy traces kept in the current user's registry: the roots of the
// registry-backed system histories, the trace tables of applications, their
// revisions and counts, their detail pages and their clearing. Nothing outside
// HKEY_CURRENT_USER is read or changed; an absent key or value means empty.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

enum class RegistryEntryShape : std::uint8_t { WholeKey, MetadataKey, NamedValue, OfficeMru, DirectChildRecords };

struct RegistryTraceEntry {
  RegistryEntryShape shape = RegistryEntryShape::WholeKey;
  std::string_view key_path;          // the base key of an OfficeMru entry
  std::string_view value_name = {};   // NamedValue, DirectChildRecords
  std::string_view child_name = {};   // OfficeMru: empty for none
  std::string_view application = {};  // OfficeMru
};

// The registry roots of a registry-backed system kind, in processing order (empty for other kinds).
[[nodiscard]] std::span<const std::string_view> system_registry_roots(SystemPrivacySourceKind kind) noexcept;
// The registry trace table of an application kind (empty for kinds without one).
[[nodiscard]] std::span<const RegistryTraceEntry> registry_trace_table(ApplicationTraceKind kind) noexcept;

// "item" in any case, one blank, then ASCII digits only (none at all included).
[[nodiscard]] bool is_office_mru_item_value_name(std::string_view name) noexcept;

// Failures of the registry carry its status in `os_code`; a not-found status is kind NotFound.
[[nodiscard]] bool is_registry_not_found(const IoError& error) noexcept;
[[nodiscard]] IoError registry_io_error(std::uint32_t status);

[[nodiscard]] std::expected<std::vector<std::string>, IoError> resolve_office_mru_containers(
    const platform::windows::api::WindowsApi& windows, std::string_view base_key, std::string_view child_name);

struct RegistryDigest {
  std::uint64_t item_count = 0;
  std::string digest;  // 64 lower-case hexadecimal digits
};

// Missing (nullopt), or the count and digest of the tree at `key_path` below HKEY_CURRENT_USER.
[[nodiscard]] std::expected<std::optional<RegistryDigest>, IoError> digest_registry_tree(
    const platform::windows::api::WindowsApi& windows, std::string_view key_path);
[[nodiscard]] std::expected<RegistryDigest, IoError> compute_registry_roots_revision(
    const platform::windows::api::WindowsApi& windows, std::span<const std::string_view> roots);
// The count and "registry:" + digest of an application trace table.
[[nodiscard]] std::expected<RegistryDigest, IoError> compute_registry_trace_revision(
    const platform::windows::api::WindowsApi& windows, std::span<const RegistryTraceEntry> entries);

[[nodiscard]] SystemPrivacySource scan_registry_history_source(const platform::windows::api::WindowsApi& windows,
                                                               std::string_view id, std::string_view label,
                                                               SystemPrivacySourceKind kind);
[[nodiscard]] SystemPrivacySource scan_folder_view_history(const platform::windows::api::WindowsApi& windows);
// The Recent folder (a host path) when it could be looked up.
[[nodiscard]] SystemPrivacySource scan_recent_document_history(const platform::windows::api::WindowsApi& windows,
                                                               const std::optional<Path>& recent_folder);
[[nodiscard]] std::expected<std::optional<std::string>, PlatformError> read_recent_documents_registry_revision(
    const platform::windows::api::WindowsApi& windows, SystemPrivacySourceKind kind);

// The install folder (a host path) of the first registered package whose name starts with the prefix.
[[nodiscard]] std::optional<Path> find_packaged_app_install_folder(const platform::windows::api::WindowsApi& windows,
                                                                   std::string_view prefix);

[[nodiscard]] std::expected<bool, PlatformError> clear_privacy_registry_history(
    const platform::windows::api::WindowsApi& windows, std::span<const std::string_view> roots);
[[nodiscard]] std::expected<bool, PlatformError> clear_application_registry_traces(
    const platform::windows::api::WindowsApi& windows, std::span<const RegistryTraceEntry> entries);

[[nodiscard]] std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_privacy_registry_details(
    const platform::windows::api::WindowsApi& windows, SystemPrivacySourceKind kind, std::uint64_t offset,
    std::uint32_t limit);
[[nodiscard]] std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_application_registry_details(
    const platform::windows::api::WindowsApi& windows, std::span<const RegistryTraceEntry> entries,
    std::uint64_t offset, std::uint32_t limit);

}  // namespace quillmere::core::privacy
