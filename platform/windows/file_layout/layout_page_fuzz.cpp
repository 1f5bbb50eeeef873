// Fuzz target for the file-layout page parser: any page must read or end in
// one refusal text, never crash or read outside the page; what it reads must
// keep the reader's own promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/windows/file_layout/layout_reader.h"

namespace {

using namespace quillmere::platform::windows::file_layout;

void check_layout_records(const FileLayoutRecords& records, const FileLayoutLimits& limits) {
  std::uint64_t names = 0;
  for (const auto& candidate : records.candidates) {
    if (candidate.empty()) std::abort();
    for (const auto& name : candidate) {
      if (!is_single_layout_component(name.name) || !layout_name_from_text(name.name)) std::abort();
    }
    names += candidate.size();
  }
  if (names != records.candidate_path_count || names > limits.candidate_paths) std::abort();
  for (const auto& [reference, directory] : records.directories) {
    if (!is_single_layout_component(directory.name)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small limits, so that the limit paths are reached too.
  const FileLayoutLimits limits{.entries = 64,
                                .directories = 8,
                                .direct_parents = 8,
                                .candidates = 8,
                                .candidate_paths = 12,
                                .names_per_entry = 16,
                                .streams_per_entry = 16};
  const std::span<const std::uint8_t> page(data, size);
  for (const auto mode : {FileLayoutReadMode::Analysis, FileLayoutReadMode::Candidates}) {
    FileLayoutRecords records;
    const auto parsed = parse_layout_page(page, 1, mode, CandidateSizeMetric::Allocated, {}, limits, records);
    if (!parsed) {
      const auto* invalid = std::get_if<FileLayoutInvalid>(&parsed.error());
      if (invalid == nullptr || invalid->text.empty()) std::abort();
      continue;
    }
    check_layout_records(records, limits);
    if (mode == FileLayoutReadMode::Candidates && !records.direct_totals.empty()) std::abort();
  }
  return 0;
}
