#include "platform/windows/file_layout/layout_candidates.h"

#include <chrono>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "platform/error/bounded_text.h"
#include "platform/host/monotonic_clock.h"
#include "platform/windows/file_layout/layout_paths.h"

namespace quillmere::platform::windows::file_layout {
namespace {

using base::numeric::saturating_add;

bool candidate_excluded(const LayoutPathRules& rules, const std::vector<std::string>& excluded, std::string_view path) {
  for (const auto& root : excluded) {
    if (rules.is_within(path, root)) return true;
  }
  return false;
}

}  // namespace

LayoutCandidateOutcome scan_file_layout_large_file_candidates(FileLayoutVolumes& volumes,
                                                              const host::MonotonicClock& steady,
                                                              const LayoutFileProtectionCheck& is_protected,
                                                              const host::LargeFileCandidateRequest& request,
                                                              const host::LargeFileCandidateSink& sink,
                                                              const FileLayoutLimits& limits) {
  if (file_layout_disabled() || !volumes.is_volume_root(request.root)) return LayoutCandidatesNotUsed{};
  const auto started = steady();
  std::unique_ptr<FileLayoutDevice> device;
  const auto fall_back = [&](const std::string& text) -> LayoutCandidateOutcome {
    device.reset();
    base::log::write(base::log::Level::Info, kFileLayoutTarget,
                     "windows_file_layout_scan_fallback reason=" + std::string(layout_reason_of(text)) +
                         " error=" + error::bounded_message_text(text) +
                         " elapsed_ms=" + std::to_string(host::elapsed_ms(steady, started)));
    return LayoutCandidatesNotUsed{};
  };
  const auto cancelled = [&] { return request.is_cancelled && request.is_cancelled(); };

  auto opened = volumes.open_volume_device(request.root);
  if (!opened) return fall_back("open_volume:" + opened.error());
  device = std::move(*opened);
  const auto root_reference = volumes.root_file_reference(request.root);
  if (!root_reference) return fall_back("volume_root_id:" + root_reference.error());
  auto read = read_file_layout_records(*device, request.minimum_bytes, FileLayoutReadMode::Candidates,
                                       CandidateSizeMetric::Allocated, request.is_cancelled, limits);
  if (!read) {
    if (std::holds_alternative<FileLayoutCancelled>(read.error())) return host::LargeFileCandidatesCancelled{};
    return fall_back(std::get<FileLayoutInvalid>(read.error()).text);
  }
  const FileLayoutRecords& records = *read;
  const LayoutPathRules& rules = volumes.path_rules();
  FileLayoutPathCache paths;
  paths.emplace(*root_reference, request.root);

  enum class NameFate { Deliver, Skip, Ignore };
  // Resolves the name's parent and decides what becomes of it; the path goes to `path`.
  const auto judge = [&](const FileLayoutNameEntry& name,
                         std::string& path) -> std::expected<NameFate, FileLayoutError> {
    auto parent = resolve_layout_directory_path(name.parent, *root_reference, request.root, records.directories, paths,
                                                request.is_cancelled, rules);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return NameFate::Skip;
    path = rules.join(**parent, name.name);
    if (candidate_excluded(rules, request.excluded_paths, path)) return NameFate::Ignore;
    if (is_protected && is_protected(path)) return NameFate::Skip;
    return NameFate::Deliver;
  };

  host::LargeFileCandidateSummary summary;
  summary.strategy = std::string(kLayoutCandidateStrategy);
  std::string path;
  for (const auto& names : records.candidates) {
    if (cancelled()) return host::LargeFileCandidatesCancelled{};
    for (const auto& name : names) {
      const auto fate = judge(name, path);
      if (!fate) {
        if (std::holds_alternative<FileLayoutCancelled>(fate.error())) return host::LargeFileCandidatesCancelled{};
        return fall_back(std::get<FileLayoutInvalid>(fate.error()).text);
      }
      if (*fate == NameFate::Skip) summary.skipped_count = saturating_add(summary.skipped_count, 1);
    }
  }

  // Links and placeholders are not followed or measured, as a walk of the same drive leaves
  // them: each counts as skipped where its folder is one the scan would enter.
  std::unordered_map<std::uint64_t, std::uint64_t> unmeasured = records.unmeasured_names;
  for (const auto& [reference, directory] : records.directories) {
    if (directory.kind == FileLayoutDirectoryKind::ReparsePoint ||
        directory.kind == FileLayoutDirectoryKind::RemotePlaceholder) {
      unmeasured[directory.parent] = saturating_add(unmeasured[directory.parent], 1);
    }
  }
  for (const auto& [parent, count] : unmeasured) {
    auto folder = resolve_layout_directory_path(parent, *root_reference, request.root, records.directories, paths,
                                                request.is_cancelled, rules);
    if (!folder) {
      if (std::holds_alternative<FileLayoutCancelled>(folder.error())) return host::LargeFileCandidatesCancelled{};
      return fall_back(std::get<FileLayoutInvalid>(folder.error()).text);
    }
    if (!*folder) continue;
    if (!rules.equal(**folder, request.root) &&
        (candidate_excluded(rules, request.excluded_paths, **folder) || (is_protected && is_protected(**folder)))) {
      continue;
    }
    summary.skipped_count = saturating_add(summary.skipped_count, count);
  }

  std::uint64_t consumer_ns = 0;
  for (const auto& names : records.candidates) {
    if (cancelled()) return host::LargeFileCandidatesCancelled{};
    for (const auto& name : names) {
      // Every resolution was answered above, so only cancellation can end it here.
      const auto fate = judge(name, path);
      if (!fate) return host::LargeFileCandidatesCancelled{};
      if (*fate != NameFate::Deliver) continue;
      const auto call_started = steady();
      auto delivered = sink(std::move(path));
      if (!delivered) return host::LargeFileCandidateSinkFailed{std::move(delivered.error())};
      const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(steady() - call_started).count();
      consumer_ns = saturating_add(consumer_ns, static_cast<std::uint64_t>(spent));
      summary.candidate_count = saturating_add(summary.candidate_count, 1);
    }
  }
  device.reset();
  summary.native_directory_reads = 0;
  summary.consumer_ms = consumer_ns / 1'000'000;
  summary.producer_backpressure_ms = summary.consumer_ms;
  summary.peak_in_flight_candidates = records.candidate_path_count;
  base::log::write(base::log::Level::Info, kFileLayoutTarget,
                   "windows_file_layout_scan_finished pages=" + std::to_string(records.pages) + " entries=" +
                       std::to_string(records.entries) + " candidates=" + std::to_string(summary.candidate_count) +
                       " returned_bytes=" + std::to_string(records.returned_bytes) +
                       " elapsed_ms=" + std::to_string(host::elapsed_ms(steady, started)));
  return summary;
}

}  // namespace quillmere::platform::windows::file_layout
