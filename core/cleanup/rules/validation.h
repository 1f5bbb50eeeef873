#pragma once

// What a rule of the embedded catalog may hold beyond its structure: form,
// counts, dates, and the safety policy on roots, matchers and whole-root
// deletion. Pure: no files, no environment, no log.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/rules/declarative_schema.h"
#include "core/shared/error/core_error.h"

namespace quillmere::core::cleanup::rules {

struct CatalogEntry {
  std::string_view path;  // "<platform>/<category>/<id>.toml"
  std::string_view text;
};

struct ValidatedRule {
  DeclarativeRuleSource rule;
  std::string path;
};

inline constexpr std::uint32_t kDeclarativeSchemaVersion = 3;

// Every entry read and checked in order; the first violation's message, or all rules.
[[nodiscard]] std::expected<std::vector<ValidatedRule>, shared::error::CoreError> validate_declarative_catalog(
    std::span<const CatalogEntry> entries);

// The templates a root can stand for: itself, or per suffix the template's
// segments, "<selected-child>" and the suffix's parts.
[[nodiscard]] std::vector<ParsedRootTemplate> root_candidate_paths(const DeclarativeRootSource& root,
                                                                   const ParsedRootTemplate& parsed);
[[nodiscard]] bool matcher_is_broad(const DeclarativeMatcherSource& matcher);
[[nodiscard]] bool variable_available_on(SourcePlatform platform, ControlledPathVariable variable);

}  // namespace quillmere::core::cleanup::rules
