#include "core/cleanup/rules/validation.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "base/text/calendar_date.h"
#include "core/cleanup/rules/root_validation.h"

namespace quillmere::core::cleanup::rules {

namespace {

constexpr std::size_t kMaxValueBytes = 256;
constexpr std::size_t kMaxListItems = 64;
constexpr std::size_t kMaxRoots = 32;
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxReferences = 8;

using shared::error::CoreError;
using Result = std::expected<void, CoreError>;
std::unexpected<CoreError> fail(std::string message) {
  return std::unexpected(
      shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, std::move(message)));
}
std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(std::move(error)); }

bool has_control_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < size) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    if (c >= 0 && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return true;
  }
  return false;
}

bool has_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < size) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    const std::string_view one = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    if (trim_unicode_space(one).empty()) return true;
  }
  return false;
}

Result check_length(std::string_view value, std::string_view label) {
  const auto trimmed = trim_unicode_space(value);
  if (trimmed.empty() || trimmed.size() > kMaxValueBytes) {
    return fail(fmt::format("{} is empty or exceeds {} bytes", label, kMaxValueBytes));
  }
  return {};
}

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// A real day, none before the rules were first verified.
bool is_valid_date(std::string_view text) {
  const auto date = base::text::parse_dashed_calendar_date(text);
  return date && date->year >= 2020;
}

std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const auto next = text.find_first_of(separators, begin);
    parts.push_back(text.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin));
    if (next == std::string_view::npos) break;
    begin = next + 1;
  }
  return parts;
}

class RuleValidator {
 public:
  RuleValidator(const DeclarativeRuleSource& rule) : rule_(rule), id_(rule.id) {}

  Result run() {
    if (auto r = check_selection(); !r) return r;
    if (auto r = check_verification(); !r) return r;
    if (rule_.roots.empty() || rule_.roots.size() > kMaxRoots) {
      return fail(fmt::format("declarative rule {} must have 1-{} roots", id_, kMaxRoots));
    }
    if (rule_.applicability.empty() || rule_.applicability.size() > kMaxListItems) {
      return fail(fmt::format("declarative rule {} must have 1-{} applicability probes", id_, kMaxListItems));
    }
    for (const auto& probe : rule_.applicability) {
      if (auto r = check_probe(probe, 0); !r) return r;
    }
    std::set<std::string> templates;
    for (const auto& root : rule_.roots) {
      if (auto r = check_root(root, templates); !r) return r;
    }
    if (auto r = check_matcher(rule_.matcher, 0); !r) return r;
    if (auto r = check_whole_root(); !r) return r;
    return check_processes();
  }

 private:
  std::string message(std::string_view text) const { return fmt::format("declarative rule {} {}", id_, text); }

  Result check_selection() {
    if (rule_.default_selected && rule_.risk != SourceRisk::safe) return fail(message("has an unsafe default risk"));
    if (rule_.default_selected && rule_.recommended_selected == false) {
      return fail(message("cannot disable the interactive recommendation for an automatic rule"));
    }
    const bool recommended = rule_.recommended_selected.value_or(rule_.default_selected);
    if (recommended && rule_.risk == SourceRisk::recoverable &&
        !std::all_of(rule_.roots.begin(), rule_.roots.end(), [](const auto& r) { return r.verified_rebuildable; })) {
      return fail(message("must verify every rebuildable root before recommending recoverable cleanup"));
    }
    return {};
  }

  Result check_verification() {
    const auto& v = rule_.verification;
    if (v.lifecycle == SourceLifecycle::candidate || v.lifecycle == SourceLifecycle::disabled) {
      return fail(message("has a lifecycle that is not allowed in production"));
    }
    if (v.verified_platform != rule_.platform) return fail(message("has a mismatched verification platform"));
    if (auto r = check_length(v.evidence, "verification evidence"); !r) return r;
    if (v.references.size() > kMaxReferences) return fail(message("exceeds the verification reference limit"));
    std::set<std::string> seen;
    for (const auto& reference : v.references) {
      const bool bad = reference.size() < 8 || reference.size() > 1024 || !reference.starts_with("https://") ||
                       has_white_space(reference) || has_control_character(reference) ||
                       !seen.insert(ascii_lower(reference)).second;
      if (bad) return fail(message("contains an invalid verification reference"));
    }
    if (!is_valid_date(v.verified_at)) return fail(message("has an invalid verification date"));
    return {};
  }

  // A probe's list of values: count, length, form and repeats.
  Result check_value_list(const std::vector<std::string>& values, std::string_view label) {
    if (values.empty() || values.size() > kMaxListItems) {
      return fail(message(fmt::format("has an invalid number of {} values", label)));
    }
    std::set<std::string> seen;
    for (const auto& value : values) {
      if (auto r = check_length(value, label); !r) return r;
      if (trim_unicode_space(value) != value || has_control_character(value)) {
        return fail(message(fmt::format("has an invalid {}", label)));
      }
      if (!seen.insert(ascii_lower(value)).second) return fail(message(fmt::format("contains a duplicate {}", label)));
    }
    return {};
  }

  Result check_version_bound(const std::optional<std::string>& bound) {
    if (!bound) return {};
    if (auto r = check_length(*bound, "version"); !r) return r;
    const bool form = std::all_of(bound->begin(), bound->end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-';
    });
    const bool digit = std::any_of(bound->begin(), bound->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!form || !digit) return fail(message("has an invalid version"));
    return {};
  }

  Result check_probe(const DeclarativeApplicabilitySource& probe, std::size_t depth) {
    using K = ApplicabilityKind;
    if (depth > kMaxDepth) return fail(message("has applicability probes nested too deeply"));
    auto no_separators = [](const std::vector<std::string>& values) {
      return std::none_of(values.begin(), values.end(),
                          [](const std::string& v) { return v.find_first_of("/\\") != std::string::npos; });
    };
    switch (probe.kind) {
      case K::any_root_exists:
        return {};
      case K::path_exists: {
        auto parsed = parse_root_template(probe.path);
        if (!parsed) return fail(parsed.error());
        if (!variable_available_on(rule_.platform, parsed->variable)) {
          return fail(message("uses an applicability path unavailable on this platform"));
        }
        return {};
      }
      case K::application_installed:
        return check_value_list(probe.values, "application identifier");
      case K::executable_available:
        if (auto r = check_value_list(probe.values, "executable name"); !r) return r;
        if (!no_separators(probe.values)) return fail(message("tool probes must use executable names"));
        return {};
      case K::application_version:
        if (auto r = check_value_list({probe.identifier}, "application identifier"); !r) return r;
        [[fallthrough]];
      case K::system_version:
        if (!probe.minimum && !probe.maximum_exclusive) return fail(message("version probe has no range"));
        if (auto r = check_version_bound(probe.minimum); !r) return r;
        return check_version_bound(probe.maximum_exclusive);
      case K::file_system_in:
      case K::capability_available:
        return check_value_list(probe.values, "probe value");
      case K::process_running:
        if (auto r = check_value_list(probe.values, "process name"); !r) return r;
        if (!no_separators(probe.values)) return fail(message("process probes must use process names"));
        return {};
      case K::any_of:
      case K::all_of:
        if (probe.items.empty() || probe.items.size() > kMaxListItems) {
          return fail(message("has invalid applicability probe parameters"));
        }
        for (const auto& item : probe.items) {
          if (auto r = check_probe(item, depth + 1); !r) return r;
        }
        return {};
      case K::not_:
        for (const auto& item : probe.items) {
          if (auto r = check_probe(item, depth + 1); !r) return r;
        }
        return {};
    }
    return {};
  }

  Result check_expansion_list(const std::vector<std::string>& values, std::string_view label, bool is_suffix,
                              bool is_prefix) {
    std::set<std::string> seen;
    for (const auto& value : values) {
      if (auto r = check_length(value, label); !r) return r;
      const auto invalid = [&] {
        return fail(fmt::format("Declarative rule {} contains an invalid {}: {}", id_, label, value));
      };
      const auto trimmed = trim_unicode_space(value);
      const bool leading_space = trimmed.data() != value.data();
      const bool trailing_space = trimmed.data() + trimmed.size() != value.data() + value.size();
      if (leading_space || (trailing_space && !is_prefix)) return invalid();
      if (value.starts_with('/') || value.starts_with('\\') || value.ends_with('/') || value.ends_with('\\')) {
        return invalid();
      }
      for (const auto part : split_any(value, "/\\")) {
        if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos) return invalid();
      }
      if (!is_suffix && value.find_first_of("/\\") != std::string::npos) return invalid();
      if (!seen.insert(ascii_lower(value)).second) {
        return fail(fmt::format("Declarative rule {} contains a duplicate {}: {}", id_, label, value));
      }
    }
    return {};
  }

  Result check_expansion(const DeclarativeRootSource& root) {
    if (root.kind == DeclarativeRootKind::static_root) {
      if (root.include_all_children || !root.child_names.empty() || !root.child_prefixes.empty() ||
          !root.suffixes.empty()) {
        return fail(fmt::format("Declarative rule {} gives expansion fields to a static root", id_));
      }
      return {};
    }
    if (root.include_all_children && (!root.child_names.empty() || !root.child_prefixes.empty())) {
      return fail(fmt::format("Declarative rule {} combines all-child expansion with redundant filters", id_));
    }
    if (root.suffixes.empty() ||
        (!root.include_all_children && root.child_names.empty() && root.child_prefixes.empty())) {
      return fail(fmt::format("Declarative rule {} has an incomplete child-directory root", id_));
    }
    if (root.child_names.size() > kMaxListItems || root.child_prefixes.size() > kMaxListItems ||
        root.suffixes.size() > kMaxListItems) {
      return fail(fmt::format("Declarative rule {} exceeds root expansion limits", id_));
    }
    if (auto r = check_expansion_list(root.child_names, "child name", false, false); !r) return r;
    if (auto r = check_expansion_list(root.child_prefixes, "child prefix", false, true); !r) return r;
    return check_expansion_list(root.suffixes, "root suffix", true, false);
  }

  Result check_protected(const ParsedRootTemplate& parsed) {
    using V = ControlledPathVariable;
    if (std::any_of(parsed.segments.begin(), parsed.segments.end(),
                    [](const std::string& s) { return is_repository_metadata_name(s); })) {
      return fail(message("cannot own repository metadata"));
    }
    if (parsed.variable == V::home) {
      if (parsed.segments.empty()) return fail(message("cannot own the user home directory"));
      if (is_protected_home_path(parsed.segments)) return fail(message("cannot own protected user content"));
      if (is_home_user_content_name(parsed.segments[0]) && !ascii_iequals(parsed.segments[0], "downloads")) {
        return fail(message("cannot own protected user content"));
      }
    } else if (parsed.variable == V::user_library) {
      if (!parsed.segments.empty() && is_protected_library_name(parsed.segments[0])) {
        return fail(message("cannot own protected Library content"));
      }
    }
    return {};
  }

  Result check_downloads(const ParsedRootTemplate& parsed) {
    if (parsed.variable != ControlledPathVariable::home || parsed.segments.size() != 1 ||
        parsed.segments[0] != "Downloads") {
      return {};
    }
    const auto& m = rule_.matcher;
    if (m.kind != DeclarativeMatcherKind::all_of)
      return fail(message("cannot use Downloads as a general cleanup root"));
    bool old_enough = false, extensions = false, shallow = false;
    for (const auto& item : m.items) {
      if (item.kind == DeclarativeMatcherKind::older_than && item.number >= 7) old_enough = true;
      if (item.kind == DeclarativeMatcherKind::max_depth && item.number <= 3) shallow = true;
      if (item.kind == DeclarativeMatcherKind::extension_in && !item.values.empty() &&
          std::all_of(item.values.begin(), item.values.end(), [](const std::string& v) {
            std::string_view rest = v;
            while (rest.starts_with('.')) rest.remove_prefix(1);
            return ascii_iequals(rest, "crdownload") || ascii_iequals(rest, "download") ||
                   ascii_iequals(rest, "partial") || ascii_iequals(rest, "part");
          })) {
        extensions = true;
      }
    }
    const bool ok = id_ == "system.stale-partial-downloads" && rule_.risk == SourceRisk::recoverable &&
                    !rule_.default_selected && old_enough && extensions && shallow;
    if (!ok) return fail(message("does not meet the Downloads safety policy"));
    return {};
  }

  Result check_root(const DeclarativeRootSource& root, std::set<std::string>& templates) {
    auto parsed = parse_root_template(root.template_text);
    if (!parsed) return fail(parsed.error());
    if (!variable_available_on(rule_.platform, parsed->variable)) {
      return fail(fmt::format("declarative rule {} uses path variable ${{{}}}, which is not available on {}", id_,
                              base::json::enum_name(parsed->variable), base::json::enum_name(rule_.platform)));
    }
    if (!templates.insert(ascii_lower(root.template_text)).second) return fail(message("contains a duplicate root"));
    if (auto r = check_expansion(root); !r) return r;
    if (auto r = check_protected(*parsed); !r) return r;
    if (auto r = check_downloads(*parsed); !r) return r;
    if (matcher_is_broad(rule_.matcher)) {
      const auto candidates = root_candidate_paths(root, *parsed);
      const bool safe_whole =
          !rule_.default_selected && root.verified_rebuildable &&
          std::all_of(candidates.begin(), candidates.end(), [](const auto& c) { return is_safe_whole_root_path(c); });
      if (!safe_whole && !std::all_of(candidates.begin(), candidates.end(),
                                      [](const auto& c) { return is_explicit_cache_location(c); })) {
        return fail(
            message(fmt::format("uses a broad matcher outside an explicit cache root: {}", root.template_text)));
      }
    }
    return {};
  }

  Result check_matcher(const DeclarativeMatcherSource& matcher, std::size_t depth) {
    using K = DeclarativeMatcherKind;
    if (depth > kMaxDepth) return fail(message("has matchers nested too deeply"));
    switch (matcher.kind) {
      case K::all:
        return {};
      case K::older_than:
      case K::larger_than:
      case K::smaller_than:
      case K::max_depth:
        if (matcher.number < 1) return fail(message("has invalid matcher parameters"));
        return {};
      case K::all_of:
      case K::any_of:
        if (matcher.items.empty() || matcher.items.size() > kMaxListItems) {
          return fail(message("has invalid matcher parameters"));
        }
        for (const auto& item : matcher.items) {
          if (auto r = check_matcher(item, depth + 1); !r) return r;
        }
        return {};
      case K::not_:
        for (const auto& item : matcher.items) {
          if (auto r = check_matcher(item, depth + 1); !r) return r;
        }
        return {};
      case K::name_equals:
      case K::name_glob:
      case K::extension_in:
      case K::path_segment_in: {
        if (matcher.values.empty() || matcher.values.size() > kMaxListItems) {
          return fail(message("has an invalid number of matcher values"));
        }
        std::set<std::string> seen;
        for (const auto& value : matcher.values) {
          if (auto r = check_length(value, "matcher value"); !r) return r;
          if (trim_unicode_space(value) != value || has_control_character(value) ||
              value.find_first_of("/\\") != std::string::npos) {
            return fail(message("name matcher cannot contain a path"));
          }
          if (matcher.kind == K::name_glob && value.find("**") != std::string::npos) {
            return fail(message("name glob does not support `**`"));
          }
          if (!seen.insert(ascii_lower(value)).second) return fail(message("contains a duplicate matcher value"));
        }
        return {};
      }
    }
    return {};
  }

  Result check_whole_root() {
    if (rule_.execution.kind != ExecutionKind::delete_whole_root) return {};
    const bool allowed = !rule_.default_selected && rule_.matcher.kind == DeclarativeMatcherKind::all &&
                         std::all_of(rule_.roots.begin(), rule_.roots.end(), [](const auto& r) {
                           return r.kind == DeclarativeRootKind::static_root && r.verified_rebuildable;
                         });
    if (!allowed) {
      return fail(message("may delete whole roots only for non-default, rebuildable static roots with an all matcher"));
    }
    for (const auto& root : rule_.roots) {
      auto parsed = parse_root_template(root.template_text);
      if (!parsed || !is_safe_whole_root_path(*parsed)) {
        return fail(message(fmt::format("may not delete the whole root: {}", root.template_text)));
      }
    }
    return {};
  }

  Result check_processes() {
    const auto& names = rule_.required_stopped_processes;
    if (names.empty() == rule_.execution.requires_app_close) {
      return fail(message("has inconsistent app-close behavior and process names"));
    }
    std::set<std::string> seen;
    for (const auto& name : names) {
      if (auto r = check_length(name, "process name"); !r) return r;
      if (trim_unicode_space(name) != name || has_control_character(name) ||
          name.find_first_of("/\\,\"") != std::string::npos) {
        return fail(message("process names must be individual executable names"));
      }
      if (!seen.insert(ascii_lower(name)).second) return fail(message("contains a duplicate process name"));
    }
    return {};
  }

  const DeclarativeRuleSource& rule_;
  std::string_view id_;
};

std::expected<ValidatedRule, CoreError> validate_entry(const CatalogEntry& entry) {
  auto parsed = parse_declarative_rule_source_toml(entry.text);
  if (!parsed) {
    return fail(fmt::format("declarative rule {} has invalid TOML: {}", entry.path, parsed.error().report()));
  }
  const DeclarativeRuleSource& rule = *parsed;
  if (rule.schema_version != kDeclarativeSchemaVersion) {
    return fail(fmt::format("declarative rule {} must use schema version {}", entry.path, kDeclarativeSchemaVersion));
  }
  if (rule.rule_version < 1) return fail(fmt::format("declarative rule {} must have a positive version", entry.path));
  if (!is_valid_id(rule.id)) return fail(fmt::format("declarative rule {} has an invalid ID", entry.path));
  const std::string platform(base::json::enum_name(rule.platform));
  const std::string category(base::json::enum_name(rule.category));
  const auto parts = split_any(entry.path, "/");
  if (parts.size() != 3 || parts[0] != platform || parts[1] != category || parts[2] != rule.id + ".toml") {
    return fail(fmt::format("declarative rules must use platform/category/ID.toml paths: {} -> {}/{}/{}.toml",
                            entry.path, platform, category, rule.id));
  }
  if (auto r = RuleValidator(rule).run(); !r) return std::unexpected(r.error());
  return ValidatedRule{std::move(*parsed), std::string(entry.path)};
}

}  // namespace

bool variable_available_on(SourcePlatform platform, ControlledPathVariable variable) {
  using V = ControlledPathVariable;
  switch (platform) {
    case SourcePlatform::linux:
      return variable == V::home || variable == V::temp;
    case SourcePlatform::windows:
      return variable != V::user_library && variable != V::application_support && variable != V::darwin_user_cache;
    case SourcePlatform::macos:
      return variable == V::home || variable == V::temp || variable == V::system_root || variable == V::user_library ||
             variable == V::application_support || variable == V::darwin_user_cache;
  }
  return false;
}

std::vector<ParsedRootTemplate> root_candidate_paths(const DeclarativeRootSource& root,
                                                     const ParsedRootTemplate& parsed) {
  if (root.kind == DeclarativeRootKind::static_root) return {parsed};
  std::vector<ParsedRootTemplate> candidates;
  for (const auto& suffix : root.suffixes) {
    ParsedRootTemplate candidate = parsed;
    candidate.segments.emplace_back("<selected-child>");
    for (const auto part : split_any(suffix, "/\\")) candidate.segments.emplace_back(part);
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

bool matcher_is_broad(const DeclarativeMatcherSource& matcher) {
  using K = DeclarativeMatcherKind;
  switch (matcher.kind) {
    case K::all:
    case K::not_:
      return true;
    case K::name_glob:
      return std::any_of(matcher.values.begin(), matcher.values.end(), [](const std::string& v) {
        return !v.empty() && v.find_first_not_of("*?") == std::string::npos;
      });
    case K::all_of:
      return std::all_of(matcher.items.begin(), matcher.items.end(), [](const auto& i) { return matcher_is_broad(i); });
    case K::any_of:
      return std::any_of(matcher.items.begin(), matcher.items.end(), [](const auto& i) { return matcher_is_broad(i); });
    default:
      return false;
  }
}

std::expected<std::vector<ValidatedRule>, CoreError> validate_declarative_catalog(
    std::span<const CatalogEntry> entries) {
  std::vector<ValidatedRule> accepted;
  accepted.reserve(entries.size());
  for (const auto& entry : entries) {
    auto validated = validate_entry(entry);
    if (!validated) return std::unexpected(std::move(validated.error()));
    accepted.push_back(std::move(*validated));
  }
  std::map<std::pair<SourcePlatform, std::string_view>, std::size_t> first;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    auto [it, inserted] = first.try_emplace({accepted[i].rule.platform, accepted[i].rule.id}, i);
    if (!inserted) {
      return fail(fmt::format("duplicate declarative rule ID on the same platform: {} ({} / {})", accepted[i].rule.id,
                              accepted[it->second].path, accepted[i].path));
    }
  }
  return accepted;
}

}  // namespace quillmere::core::cleanup::rules
