#pragma once

// The storage side of the file-layout fast path: the disk analysis and the
// large-file scan offer a root to a volume that can list its whole layout at
// once, receive what it streams back and check it before anything is used.
// Roots that are not such a volume go the usual way, unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/filesystem/change_token.h"
#include "core/shared/protected_paths/protected_paths.h"
#include "core/storage/analysis/service.h"
#include "core/storage/large_files/large_file_scan.h"
#include "platform/windows/file_layout/layout_device.h"
#include "platform/windows/file_layout/volume_analysis.h"

namespace quillmere::core::storage::file_layout {

namespace pfl = quillmere::platform::windows::file_layout;

// The platform's volume analysis as the storage side calls it; tests stream their own records.
using PlatformDirectoryLayoutAnalysis =
    std::function<pfl::VolumeAnalysisOutcome(const pfl::PlatformAnalysisRequest&, const pfl::PlatformAnalysisSink&)>;

// Runs the platform's analysis of the root and fills a fresh index from its
// records: Completed after the stream matched its summary, Unavailable when
// the fast path did not apply (no reason) or fell back (its reason).
[[nodiscard]] analysis::PlatformLayoutOutcome analyze_with_platform_layout(
    const PlatformDirectoryLayoutAnalysis& platform, const std::string& root, std::uint64_t scanned_at_ms,
    const filesystem::FilesystemChangeToken& change_token, shared::progress::ScanProgressTracker& tracker,
    std::stop_token cancel, const std::vector<std::string>& exclusion_roots,
    const shared::protected_paths::HostProtectionContext& protection);

// The analysis's fast path over these volumes (AnalysisServiceContext::platform_layout).
// The volumes must outlive the analyzer; the protection context is the host's when absent.
[[nodiscard]] analysis::PlatformLayoutAnalyzer file_layout_analyzer(
    pfl::FileLayoutVolumes& volumes, platform::host::MonotonicClock steady,
    std::optional<shared::protected_paths::HostProtectionContext> protection = {});

// The large-file scan's candidate listing (LargeFileScanContext::producer): the
// volume's layout where it offers one; any other root it declines, for the walk.
[[nodiscard]] large_files::LargeFileCandidateProducer file_layout_candidate_producer(pfl::FileLayoutVolumes& volumes,
                                                                                   platform::host::MonotonicClock steady);

}  // namespace quillmere::core::storage::file_layout
