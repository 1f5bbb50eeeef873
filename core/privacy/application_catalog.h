#pragma once

// The fixed list of desktop applications whose traces the privacy cleaner can
// show and clear, with the trace sources each offers: path-backed sources
// (files and folders the privacy service lists and deletes itself) and native
// sources (read, counted and cleared here by the reader of their trace kind).

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

// The cache folders of an editor's data folder (the editors of one
// application framework share their layout on every system).
inline constexpr std::array<std::string_view, 13> kEditorCacheFolders = {"Cache",
                                                                         "Code Cache",
                                                                         "GPUCache",
                                                                         "CachedConfigurations",
                                                                         "CachedData",
                                                                         "CachedExtensionVSIXs",
                                                                         "CachedProfilesData",
                                                                         "Crashpad",
                                                                         "DawnGraphiteCache",
                                                                         "DawnWebGPUCache",
                                                                         "DawnCache",
                                                                         "blob_storage",
                                                                         "Network Persistent State"};

// The Windows catalog, from the user's local and roaming application data folders (host paths).
[[nodiscard]] std::vector<ApplicationPrivacyEntry> build_application_privacy_catalog(
    const platform::windows::api::WindowsApi& windows, const Path& local, const Path& roaming);

// A path-backed source of the candidates that are present and no reparse point.
[[nodiscard]] ApplicationTraceSource build_path_trace_source(std::string_view application_id, std::string_view label,
                                                             ApplicationDataKind data_kind,
                                                             std::span<const Path> candidates);
// The cache, logs and sessions a code editor keeps in its data folder, each a source of the entry.
void add_code_editor_data_sources(ApplicationPrivacyEntry& entry, std::string_view application_id, const Path& data);
// A native source whose revision and count the kind's reader gives; a reader failure
// becomes the source's availability with revision "unavailable" and count 0.
[[nodiscard]] ApplicationTraceSource scan_native_application_source(const platform::windows::api::WindowsApi& windows,
                                                                    std::string_view application_id,
                                                                    std::string_view label,
                                                                    ApplicationDataKind data_kind,
                                                                    ApplicationTraceKind trace_kind);
// A native source from a reader's answer.
[[nodiscard]] ApplicationTraceSource native_source_from(std::string_view application_id, std::string_view label,
                                                        ApplicationDataKind data_kind, ApplicationTraceKind trace_kind,
                                                        const std::expected<HistorySummary, PlatformError>& summary);
// Whether the entry is installed or leaves a trace.
[[nodiscard]] bool application_has_evidence(const ApplicationPrivacyEntry& entry);

// The native traces of one application source on Windows; true when none remains.
[[nodiscard]] std::expected<bool, PlatformError> clear_application_privacy_traces(
    const platform::windows::api::WindowsApi& windows, ApplicationTraceKind kind, const TraceDeleter& deleter);
[[nodiscard]] std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_application_privacy_details(
    const platform::windows::api::WindowsApi& windows, ApplicationTraceKind kind, std::uint64_t offset,
    std::uint32_t limit);

}  // namespace quillmere::core::privacy
