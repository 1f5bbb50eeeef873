#pragma once

// The one form of a cleanup rule that applicability, matching, the scan plan
// and the cleanup itself work with, whether it came from the catalog or from
// the user. A rule set is an ordered list of them, catalog rules first.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/cleanup/rules/declarative_schema.h"
#include "core/cleanup/rules/rule_paths.h"
#include "core/history/cleanup_details.h"

namespace quillmere::core::cleanup::rules {

enum class CleanupCategory : std::uint8_t {
  custom,
  system,
  browser,
  application,
  development,
  project,
  xcode,
  application_optimization,
  ai,
  container,
};

enum class CompiledMatcherKind : std::uint8_t {
  all,
  file_only,
  name_equals,
  name_glob,
  extension_in,
  path_segment_in,
  older_than_days,
  newer_than_days,
  larger_than_bytes,
  smaller_than_bytes,
  max_depth,
  all_of,
  any_of,
  not_,
};

// `values` for the four name kinds, `number` for days, bytes and depth,
// `children` for all_of and any_of, and the one child of not_.
struct CompiledMatcher {
  CompiledMatcherKind kind = CompiledMatcherKind::all;
  std::vector<std::string> values;
  std::uint64_t number = 0;
  std::vector<CompiledMatcher> children;

  friend bool operator==(const CompiledMatcher&, const CompiledMatcher&) = default;
};

// Why a root of a rule was left out before anything was measured; the run's record names it too.
using LeftOutRootReason = history::LeftOutRootReason;

struct LeftOutRoot {
  std::string path;  // as the rule names it, in the rule set's dialect
  LeftOutRootReason reason = LeftOutRootReason::linked;

  friend bool operator==(const LeftOutRoot&, const LeftOutRoot&) = default;
};

struct CompiledCleanupRule {
  CompiledMatcher matcher;
  std::string id;
  // Path probes hold resolved paths.
  std::vector<DeclarativeApplicabilitySource> applicability;
  // Absolute paths in the dialect of the rule set.
  std::vector<std::string> roots;
  // Roots left out before the walk (a link or a file where a folder belongs, a linked folder
  // leading where the rule may not clean); the scan counts them as skipped and names each.
  std::vector<LeftOutRoot> left_out_roots;
  std::vector<std::string> required_stopped_processes;
  std::string evidence;
  std::string verified_at;
  SourceLifecycle lifecycle = SourceLifecycle::verified;
  std::uint32_t schema_version = 3;
  std::uint32_t rule_version = 1;
  ExecutionKind execution = ExecutionKind::delete_matching_contents;
  bool requires_app_close = false;
  bool default_selected = false;
  bool recommended_selected = false;
  bool remove_empty_directories = false;
  SourceRisk risk = SourceRisk::recoverable;
  CleanupCategory category = CleanupCategory::custom;

  friend bool operator==(const CompiledCleanupRule&, const CompiledCleanupRule&) = default;
};

[[nodiscard]] CompiledMatcher compile_declarative_matcher(const DeclarativeMatcherSource& matcher);
[[nodiscard]] CleanupCategory cleanup_category_from_source(SourceCategory category) noexcept;
// The label the plan digest writes for a kind: "all", "file-only", "name-equals", ...
[[nodiscard]] std::string_view compiled_matcher_label(CompiledMatcherKind kind) noexcept;
// The name platform labels and digests use: "macos", "windows", "linux".
[[nodiscard]] PathDialect dialect_of(SourcePlatform platform) noexcept;

}  // namespace quillmere::core::cleanup::rules

namespace quillmere::base::json {
template <>
struct Enum<core::cleanup::rules::CleanupCategory> {
  static constexpr std::string_view name = "CleanupCategory";
  static constexpr std::array<std::string_view, 10> names{
      "custom", "system",   "browser", "application", "development", "project", "xcode", "applicationOptimization",
      "ai",     "container"};
};
}  // namespace quillmere::base::json
