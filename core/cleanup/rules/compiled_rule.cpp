#include "core/cleanup/rules/compiled_rule.h"

namespace quillmere::core::cleanup::rules {

CompiledMatcher compile_declarative_matcher(const DeclarativeMatcherSource& matcher) {
  using D = DeclarativeMatcherKind;
  using C = CompiledMatcherKind;
  CompiledMatcher out;
  switch (matcher.kind) {
    case D::all:
      out.kind = C::all;
      break;
    case D::name_equals:
      out.kind = C::name_equals;
      break;
    case D::name_glob:
      out.kind = C::name_glob;
      break;
    case D::extension_in:
      out.kind = C::extension_in;
      break;
    case D::path_segment_in:
      out.kind = C::path_segment_in;
      break;
    case D::older_than:
      out.kind = C::older_than_days;
      break;
    case D::larger_than:
      out.kind = C::larger_than_bytes;
      break;
    case D::smaller_than:
      out.kind = C::smaller_than_bytes;
      break;
    case D::max_depth:
      out.kind = C::max_depth;
      break;
    case D::all_of:
      out.kind = C::all_of;
      break;
    case D::any_of:
      out.kind = C::any_of;
      break;
    case D::not_:
      out.kind = C::not_;
      break;
  }
  out.values = matcher.values;
  out.number = matcher.number;
  out.children.reserve(matcher.items.size());
  for (const auto& item : matcher.items) out.children.push_back(compile_declarative_matcher(item));
  return out;
}

CleanupCategory cleanup_category_from_source(SourceCategory category) noexcept {
  switch (category) {
    case SourceCategory::system:
      return CleanupCategory::system;
    case SourceCategory::browser:
      return CleanupCategory::browser;
    case SourceCategory::application:
      return CleanupCategory::application;
    case SourceCategory::development:
      return CleanupCategory::development;
    case SourceCategory::ai:
      return CleanupCategory::ai;
    case SourceCategory::container:
      return CleanupCategory::container;
  }
  return CleanupCategory::system;
}

std::string_view compiled_matcher_label(CompiledMatcherKind kind) noexcept {
  static constexpr std::string_view labels[] = {"all",
                                                "file-only",
                                                "name-equals",
                                                "name-glob",
                                                "extension-in",
                                                "path-segment-in",
                                                "older-than-days",
                                                "newer-than-days",
                                                "larger-than-bytes",
                                                "smaller-than-bytes",
                                                "max-depth",
                                                "all-of",
                                                "any-of",
                                                "not"};
  return labels[static_cast<std::size_t>(kind)];
}

PathDialect dialect_of(SourcePlatform platform) noexcept {
  return platform == SourcePlatform::windows ? PathDialect::windows : PathDialect::host;
}

}  // namespace quillmere::core::cleanup::rules
