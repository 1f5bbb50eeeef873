#include "platform/windows/file_layout/volume_analysis.h"

#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/log/log.h"
#include "platform/error/bounded_text.h"
#include "platform/host/monotonic_clock.h"
#include "platform/windows/file_layout/layout_paths.h"

namespace quillmere::platform::windows::file_layout {
namespace {

bool add_layout_total(std::uint64_t& total, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += value;
  return true;
}

// The text of the first total that would overflow, or nothing after adding all four.
const char* add_directory_totals(DirectoryTotals& into, const DirectoryTotals& from) {
  DirectoryTotals sum = into;
  if (!add_layout_total(sum.logical_bytes, from.logical_bytes)) return "directory_bytes_overflow";
  if (!add_layout_total(sum.allocated_bytes, from.allocated_bytes)) return "directory_allocation_overflow";
  if (!add_layout_total(sum.file_count, from.file_count)) return "directory_file_count_overflow";
  if (!add_layout_total(sum.skipped_count, from.skipped_count)) return "directory_skipped_count_overflow";
  into = sum;
  return nullptr;
}

// Why the analysis stopped before delivering: cancelled, or a fallback text.
struct AnalysisStop {
  bool cancelled = false;
  std::string text;
};

AnalysisStop stop_from(const FileLayoutError& error) {
  if (std::holds_alternative<FileLayoutCancelled>(error)) return {true, {}};
  return {false, std::get<FileLayoutInvalid>(error).text};
}

// Everything folded before the sink is touched.
struct FoldedVolume {
  FileLayoutRecords records;
  FileLayoutPathCache paths;
  std::unordered_map<std::uint64_t, DirectoryTotals> slots;
  std::vector<std::uint64_t> post_order;
  std::uint64_t candidates = 0;
};

std::expected<FoldedVolume, AnalysisStop> fold_volume(FileLayoutDevice& device, std::uint64_t root_reference,
                                                      const LayoutProtectionCheck& is_protected,
                                                      const PlatformAnalysisRequest& request,
                                                      const LayoutPathRules& rules, const FileLayoutLimits& limits) {
  const auto cancelled = [&] { return request.is_cancelled && request.is_cancelled(); };
  const auto fallback = [](std::string text) { return std::unexpected(AnalysisStop{false, std::move(text)}); };
  const auto cancel = [] { return std::unexpected(AnalysisStop{true, {}}); };
  const CandidateSizeMetric metric =
      request.protection_mode == 3 ? CandidateSizeMetric::Logical : CandidateSizeMetric::Allocated;
  auto read = read_file_layout_records(device, request.minimum_candidate_size, FileLayoutReadMode::Analysis, metric,
                                       request.is_cancelled, limits);
  if (!read) return std::unexpected(stop_from(read.error()));
  FoldedVolume folded;
  folded.records = std::move(*read);
  const auto& directories = folded.records.directories;
  folded.paths.emplace(root_reference, request.root);

  for (const auto& [reference, record] : directories) {
    if (cancelled()) return cancel();
    auto resolved = resolve_layout_directory_path(reference, root_reference, request.root, directories, folded.paths,
                                                  request.is_cancelled, rules);
    if (!resolved) return std::unexpected(stop_from(resolved.error()));
  }

  // The root's own record (NTFS keeps one) is the root, measured in its own
  // slot; as an eligible directory it would be its own parent and never fold.
  std::unordered_set<std::uint64_t> eligible;
  for (const auto& [reference, record] : directories) {
    if (cancelled()) return cancel();
    if (reference == root_reference) continue;
    const auto& path = folded.paths.at(reference);
    if (!path) continue;
    if (!rules.equal(*path, request.root) && request.is_excluded && request.is_excluded(*path)) continue;
    if (!is_protected || !is_protected(*path, request.root, request.protection_mode)) eligible.insert(reference);
  }

  for (const auto& [parent, totals] : folded.records.direct_totals) {
    if (parent != root_reference && !directories.contains(parent)) return fallback("file_parent_directory_missing");
  }

  const auto direct_of = [&](std::uint64_t reference) {
    const auto found = folded.records.direct_totals.find(reference);
    return found == folded.records.direct_totals.end() ? DirectoryTotals{} : found->second;
  };
  folded.slots.emplace(root_reference, direct_of(root_reference));
  for (const std::uint64_t reference : eligible) folded.slots.emplace(reference, direct_of(reference));
  folded.records.direct_totals = {};

  for (const auto& [reference, record] : directories) {
    if (cancelled()) return cancel();
    if (reference == root_reference || eligible.contains(reference)) continue;
    if (record.kind == FileLayoutDirectoryKind::SystemRecord) continue;
    const auto parent = folded.slots.find(record.parent);
    if (parent == folded.slots.end()) continue;
    if (!add_layout_total(parent->second.skipped_count, 1)) return fallback("directory_skipped_count_overflow");
  }

  std::unordered_map<std::uint64_t, std::uint64_t> child_counts;
  child_counts.emplace(root_reference, 0);
  for (const std::uint64_t reference : eligible) child_counts.emplace(reference, 0);
  for (const std::uint64_t reference : eligible) {
    const auto parent = child_counts.find(directories.at(reference).parent);
    if (parent == child_counts.end()) return fallback("eligible_directory_parent_missing");
    if (!add_layout_total(parent->second, 1)) return fallback("directory_child_count_overflow");
  }

  std::deque<std::uint64_t> queue;
  for (const std::uint64_t reference : eligible) {
    if (child_counts.at(reference) == 0) queue.push_back(reference);
  }
  while (!queue.empty()) {
    if (cancelled()) return cancel();
    const std::uint64_t done = queue.front();
    queue.pop_front();
    const std::uint64_t parent = directories.at(done).parent;
    if (const char* overflow = add_directory_totals(folded.slots.at(parent), folded.slots.at(done))) {
      return fallback(overflow);
    }
    folded.post_order.push_back(done);
    if (--child_counts.at(parent) == 0 && parent != root_reference) queue.push_back(parent);
  }
  if (folded.post_order.size() != eligible.size() || child_counts.at(root_reference) != 0) {
    return fallback("directory_aggregation_cycle");
  }
  folded.post_order.push_back(root_reference);

  const int candidate_mode = request.protection_mode == 3 ? 3 : 2;
  for (const auto& names : folded.records.candidates) {
    for (const auto& name : names) {
      const auto parent = folded.paths.find(name.parent);
      if (parent == folded.paths.end() || !parent->second) continue;
      const std::string path = rules.join(*parent->second, name.name);
      if (is_protected && is_protected(path, request.root, candidate_mode)) continue;
      if (!add_layout_total(folded.candidates, 1)) return fallback("candidate_count_overflow");
    }
  }
  return folded;
}

}  // namespace

VolumeAnalysisOutcome analyze_volume_with_file_layout(FileLayoutVolumes& volumes,
                                                      const host::MonotonicClock& steady,
                                                      const LayoutProtectionCheck& is_protected,
                                                      const PlatformAnalysisRequest& request,
                                                      const PlatformAnalysisSink& sink,
                                                      const FileLayoutLimits& limits) {
  if (!request.excluded_paths.empty() || file_layout_disabled() || !volumes.is_volume_root(request.root)) {
    return LayoutNotApplicable{};
  }
  const auto started = steady();
  const auto fall_back = [&](std::string text) -> VolumeAnalysisOutcome {
    base::log::write(base::log::Level::Info, kFileLayoutTarget,
                     "windows_file_layout_analysis_fallback reason=" + std::string(layout_reason_of(text)) +
                         " error=" + error::bounded_message_text(text) +
                         " elapsed_ms=" + std::to_string(host::elapsed_ms(steady, started)));
    return LayoutAnalysisFallback{std::move(text)};
  };
  auto device = volumes.open_volume_device(request.root);
  if (!device) return fall_back("open_volume:" + device.error());
  const auto root_reference = volumes.root_file_reference(request.root);
  if (!root_reference) {
    device->reset();
    return fall_back("volume_root_id:" + root_reference.error());
  }
  const LayoutPathRules& rules = volumes.path_rules();
  auto folded = fold_volume(**device, *root_reference, is_protected, request, rules, limits);
  if (!folded) {
    device->reset();
    if (folded.error().cancelled) return LayoutAnalysisCancelled{};
    return fall_back(std::move(folded.error().text));
  }
  const auto cancelled = [&] { return request.is_cancelled && request.is_cancelled(); };
  const DirectoryTotals root_totals = folded->slots.at(*root_reference);
  if (request.report_totals) {
    request.report_totals(request.root, root_totals.file_count,
                          request.protection_mode == 3 ? root_totals.logical_bytes : root_totals.allocated_bytes);
  }

  const auto consumer_started = steady();
  for (const std::uint64_t reference : folded->post_order) {
    if (cancelled()) return LayoutAnalysisCancelled{};
    auto delivered = sink(PlatformAnalysisDirectory{*folded->paths.at(reference), folded->slots.at(reference)});
    if (!delivered) return LayoutConsumerFailed{std::move(delivered.error())};
  }
  const int candidate_mode = request.protection_mode == 3 ? 3 : 2;
  for (const auto& names : folded->records.candidates) {
    if (cancelled()) return LayoutAnalysisCancelled{};
    for (const auto& name : names) {
      const auto parent = folded->paths.find(name.parent);
      if (parent == folded->paths.end() || !parent->second) continue;
      std::string path = rules.join(*parent->second, name.name);
      if (is_protected && is_protected(path, request.root, candidate_mode)) continue;
      auto delivered = sink(PlatformAnalysisLargeFile{std::move(path)});
      if (!delivered) return LayoutConsumerFailed{std::move(delivered.error())};
    }
  }
  const std::uint64_t consumer_ms = host::elapsed_ms(steady, consumer_started);
  device->reset();

  PlatformAnalysisSummary summary;
  summary.strategy = std::string(kLayoutAnalysisStrategy);
  summary.root_totals = root_totals;
  summary.pages = folded->records.pages;
  summary.entries = folded->records.entries;
  summary.directories = folded->post_order.size();
  summary.candidates = folded->candidates;
  summary.returned_bytes = folded->records.returned_bytes;
  summary.consumer_ms = consumer_ms;
  base::log::write(base::log::Level::Info, kFileLayoutTarget,
                   std::string("windows_file_layout_analysis_finished candidate_size_metric=") +
                       (request.protection_mode == 3 ? "logical" : "allocated") +
                       " pages=" + std::to_string(summary.pages) + " entries=" + std::to_string(summary.entries) +
                       " directories=" + std::to_string(summary.directories) +
                       " candidates=" + std::to_string(summary.candidates) + " returned_bytes=" +
                       std::to_string(summary.returned_bytes) + " consumer_ms=" + std::to_string(summary.consumer_ms) +
                       " elapsed_ms=" + std::to_string(host::elapsed_ms(steady, started)));
  return summary;
}

}  // namespace quillmere::platform::windows::file_layout
