#pragma once

// Turns what the startup source providers reported into the content of a
// catalog: one artifact per item, the coverage of each source, the groups by
// owner, the catalog revision, the counts and whether every required source
// was read completely. Also the identity digest that gives items, owners,
// fingerprints and groups their stable 64-digit ids, and the removal rule.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/startup/catalog_records.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::core::startup {

using platform::windows::startup::PlatformStartupItem;
using platform::windows::startup::PlatformStartupSourceScan;

// 64 lower-case hexadecimal digits over the label and the parts, each with its length.
[[nodiscard]] std::string derive_startup_item_id(std::string_view label, std::span<const std::string_view> parts);
[[nodiscard]] std::string derive_startup_item_id(std::string_view label, std::initializer_list<std::string_view> parts);

// The id an item of `source_id` has in the catalog and the session.
[[nodiscard]] std::string startup_catalog_item_id(std::string_view source_id, const PlatformStartupItem& item);

[[nodiscard]] bool startup_item_supports_removal(const PlatformStartupItem& item);

// A Windows path as shown: without a verbatim prefix.
[[nodiscard]] std::string startup_display_path(std::string_view path);

struct AggregatedStartupCatalog {
  std::vector<StartupArtifact> artifacts;
  std::vector<StartupGroup> groups;
  std::vector<StartupSourceCoverage> coverage;
  std::string catalog_revision;
  StartupCatalogSummary summary;
  bool complete = true;
};

// Never fails; an empty list gives an empty, complete catalog.
[[nodiscard]] AggregatedStartupCatalog aggregate_startup_catalog(std::vector<PlatformStartupSourceScan> scans);

// One group from the artifacts of one owner, in ascending item-id order. An
// owner always has a first member: the group is built from it and the rest.
[[nodiscard]] StartupGroup build_startup_group(std::string_view owner_id, const StartupArtifact& first,
                                               std::span<const StartupArtifact* const> rest);

}  // namespace quillmere::core::startup
