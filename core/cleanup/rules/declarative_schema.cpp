#include "core/cleanup/rules/declarative_schema.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <utility>

#include "core/shared/toml/record_reader.h"

namespace quillmere::core::cleanup::rules {

namespace rd = shared::toml::reader;
using rd::Context;
using rd::Field;
using rd::Presence;
using rd::Status;

namespace {

std::unexpected<shared::error::CoreError> bad_template(std::string text) {
  return std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, std::move(text)));
}

template <class E>
std::span<const std::string_view> names_of() {
  const auto& names = base::json::Enum<E>::names;
  return {names.data(), names.size()};
}
template <class E>
std::span<const std::string_view> log_names_of() {
  const auto& names = base::json::Enum<E>::log_names;
  return {names.data(), names.size()};
}

Field string_field(std::string_view key, std::string& out, Presence presence = Presence::required) {
  return {key, presence, [&out](const ::toml::node& n, Context& c) { return rd::read_string(n, out, c); }};
}
Field optional_string_field(std::string_view key, std::optional<std::string>& out) {
  return {key, Presence::optional, [&out](const ::toml::node& n, Context& c) -> Status {
            std::string value;
            if (auto fault = rd::read_string(n, value, c)) return fault;
            out = std::move(value);
            return std::nullopt;
          }};
}
Field strings_field(std::string_view key, std::vector<std::string>& out, Presence presence = Presence::required) {
  return {key, presence, [&out](const ::toml::node& n, Context& c) { return rd::read_string_list(n, out, c); }};
}
Field bool_field(std::string_view key, bool& out, Presence presence = Presence::required) {
  return {key, presence, [&out](const ::toml::node& n, Context& c) { return rd::read_bool(n, out, c); }};
}
template <class E>
Field enum_field(std::string_view key, E& out, Presence presence = Presence::required) {
  return {key, presence, [&out](const ::toml::node& n, Context& c) { return rd::read_enum(n, out, c); }};
}

Status read_applicability(const ::toml::node& node, DeclarativeApplicabilitySource& out, Context& context);
Status read_matcher(const ::toml::node& node, DeclarativeMatcherSource& out, Context& context);

Status read_applicability(const ::toml::node& node, DeclarativeApplicabilitySource& out, Context& context) {
  using K = ApplicabilityKind;
  auto items_field = [&out](std::string_view key) {
    return Field{key, Presence::required, [&out](const ::toml::node& n, Context& c) -> Status {
                   out.items.clear();
                   return rd::read_list(n, c, [&](const ::toml::node& item) -> Status {
                     DeclarativeApplicabilitySource child;
                     if (auto fault = read_applicability(item, child, c)) return fault;
                     out.items.push_back(std::move(child));
                     return std::nullopt;
                   });
                 }};
  };
  rd::VariantFields fields = [&](std::size_t variant) -> std::vector<Field> {
    out.kind = static_cast<K>(variant);
    switch (out.kind) {
      case K::any_root_exists:
        return {};
      case K::path_exists:
        return {string_field("template", out.path)};
      case K::application_installed:
        return {strings_field("identifiers", out.values)};
      case K::executable_available:
        return {strings_field("names", out.values)};
      case K::application_version:
        return {string_field("identifier", out.identifier), optional_string_field("minimum", out.minimum),
                optional_string_field("maximum_exclusive", out.maximum_exclusive)};
      case K::system_version:
        return {optional_string_field("minimum", out.minimum),
                optional_string_field("maximum_exclusive", out.maximum_exclusive)};
      case K::file_system_in:
      case K::capability_available:
      case K::process_running:
        return {strings_field("values", out.values)};
      case K::any_of:
      case K::all_of:
        return {items_field("items")};
      case K::not_:
        return {Field{"item", Presence::required, [&out](const ::toml::node& n, Context& c) -> Status {
                        DeclarativeApplicabilitySource child;
                        if (auto fault = read_applicability(n, child, c)) return fault;
                        out.items.assign(1, std::move(child));
                        return std::nullopt;
                      }}};
    }
    return {};
  };
  std::size_t variant = 0;
  const rd::UnionShape shape{"DeclarativeApplicabilitySource", names_of<K>(), log_names_of<K>()};
  return rd::read_tagged(node, shape, variant, fields, context);
}

Status read_matcher(const ::toml::node& node, DeclarativeMatcherSource& out, Context& context) {
  using K = DeclarativeMatcherKind;
  auto number_field = [&out](std::string_view key, std::string_view type) {
    return Field{key, Presence::required,
                 [&out, type](const ::toml::node& n, Context& c) { return rd::read_u64(n, out.number, type, c); }};
  };
  rd::VariantFields fields = [&](std::size_t variant) -> std::vector<Field> {
    out.kind = static_cast<K>(variant);
    switch (out.kind) {
      case K::all:
        return {};
      case K::name_equals:
      case K::name_glob:
      case K::extension_in:
      case K::path_segment_in:
        return {strings_field("values", out.values)};
      case K::older_than:
        return {number_field("days", "u64")};
      case K::larger_than:
      case K::smaller_than:
        return {number_field("bytes", "u64")};
      case K::max_depth:
        return {number_field("depth", "usize")};
      case K::all_of:
      case K::any_of:
        return {Field{"items", Presence::required, [&out](const ::toml::node& n, Context& c) -> Status {
                        out.items.clear();
                        return rd::read_list(n, c, [&](const ::toml::node& item) -> Status {
                          DeclarativeMatcherSource child;
                          if (auto fault = read_matcher(item, child, c)) return fault;
                          out.items.push_back(std::move(child));
                          return std::nullopt;
                        });
                      }}};
      case K::not_:
        return {Field{"item", Presence::required, [&out](const ::toml::node& n, Context& c) -> Status {
                        DeclarativeMatcherSource child;
                        if (auto fault = read_matcher(n, child, c)) return fault;
                        out.items.assign(1, std::move(child));
                        return std::nullopt;
                      }}};
    }
    return {};
  };
  std::size_t variant = 0;
  const rd::UnionShape shape{"DeclarativeMatcherSource", names_of<K>(), log_names_of<K>()};
  return rd::read_tagged(node, shape, variant, fields, context);
}

Status read_execution(const ::toml::node& node, DeclarativeExecutionSource& out, Context& context) {
  using K = ExecutionKind;
  rd::VariantFields fields = [&](std::size_t variant) -> std::vector<Field> {
    out.kind = static_cast<K>(variant);
    return {bool_field("requires_app_close", out.requires_app_close)};
  };
  std::size_t variant = 0;
  const rd::UnionShape shape{"DeclarativeExecutionSource", names_of<K>(), log_names_of<K>()};
  return rd::read_tagged(node, shape, variant, fields, context);
}

Status read_root(const ::toml::node& node, DeclarativeRootSource& out, Context& context) {
  const Field fields[] = {
      string_field("template", out.template_text),
      enum_field("kind", out.kind, Presence::defaulted),
      strings_field("child_names", out.child_names, Presence::defaulted),
      strings_field("child_prefixes", out.child_prefixes, Presence::defaulted),
      bool_field("include_all_children", out.include_all_children, Presence::defaulted),
      strings_field("suffixes", out.suffixes, Presence::defaulted),
      bool_field("verified_rebuildable", out.verified_rebuildable, Presence::defaulted),
  };
  return rd::read_record(node, {"DeclarativeRootSource", fields, true}, context);
}

Status read_verification(const ::toml::node& node, DeclarativeVerificationSource& out, Context& context) {
  const Field fields[] = {
      enum_field("lifecycle", out.lifecycle),
      string_field("evidence", out.evidence),
      string_field("verified_at", out.verified_at),
      enum_field("verified_platform", out.verified_platform),
      strings_field("references", out.references, Presence::defaulted),
  };
  return rd::read_record(node, {"DeclarativeVerificationSource", fields, true}, context);
}

}  // namespace

std::expected<DeclarativeRuleSource, shared::toml::TomlReadError> parse_declarative_rule_source_toml(
    std::string_view text) {
  DeclarativeRuleSource rule;
  const Field fields[] = {
      string_field("id", rule.id),
      {"schema_version", Presence::required,
       [&](const ::toml::node& n, Context& c) { return rd::read_u32(n, rule.schema_version, c); }},
      {"rule_version", Presence::required,
       [&](const ::toml::node& n, Context& c) { return rd::read_u32(n, rule.rule_version, c); }},
      enum_field("platform", rule.platform),
      enum_field("category", rule.category),
      enum_field("risk", rule.risk),
      bool_field("default_selected", rule.default_selected),
      {"recommended_selected", Presence::optional,
       [&](const ::toml::node& n, Context& c) -> Status {
         bool value = false;
         if (auto fault = rd::read_bool(n, value, c)) return fault;
         rule.recommended_selected = value;
         return std::nullopt;
       }},
      strings_field("required_stopped_processes", rule.required_stopped_processes, Presence::defaulted),
      {"applicability", Presence::required,
       [&](const ::toml::node& n, Context& c) -> Status {
         rule.applicability.clear();
         return rd::read_list(n, c, [&](const ::toml::node& item) -> Status {
           DeclarativeApplicabilitySource probe;
           if (auto fault = read_applicability(item, probe, c)) return fault;
           rule.applicability.push_back(std::move(probe));
           return std::nullopt;
         });
       }},
      {"roots", Presence::required,
       [&](const ::toml::node& n, Context& c) -> Status {
         rule.roots.clear();
         return rd::read_list(n, c, [&](const ::toml::node& item) -> Status {
           DeclarativeRootSource root;
           if (auto fault = read_root(item, root, c)) return fault;
           rule.roots.push_back(std::move(root));
           return std::nullopt;
         });
       }},
      {"matcher", Presence::required,
       [&](const ::toml::node& n, Context& c) { return read_matcher(n, rule.matcher, c); }},
      {"execution", Presence::required,
       [&](const ::toml::node& n, Context& c) { return read_execution(n, rule.execution, c); }},
      {"verification", Presence::required,
       [&](const ::toml::node& n, Context& c) { return read_verification(n, rule.verification, c); }},
  };
  if (auto error = rd::read_document(text, {"DeclarativeRuleSource", fields, true})) return std::unexpected(*error);
  return rule;
}

std::string_view trim_unicode_space(std::string_view text) {
  auto is_space_at = [&](std::int32_t begin, std::int32_t& next) {
    UChar32 c = 0;
    std::int32_t i = begin;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
    next = i;
    return c >= 0 && u_isUWhiteSpace(c);
  };
  std::int32_t begin = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (begin < size) {
    std::int32_t next = 0;
    if (!is_space_at(begin, next)) break;
    begin = next;
  }
  std::int32_t end = size;
  while (end > begin) {
    std::int32_t start = end;
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), begin, start, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::expected<ParsedRootTemplate, shared::error::CoreError> parse_root_template(std::string_view text) {
  if (text.empty() || text.size() > kMaxRootTemplateBytes || trim_unicode_space(text) != text ||
      text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return bad_template("root templates must use `/` separators: " + std::string(text));
  }
  if (!text.starts_with("${") || text.find('}', 2) == std::string_view::npos) {
    return bad_template("root templates must start with a controlled variable: " + std::string(text));
  }
  const std::size_t close = text.find('}', 2);
  const std::string_view name = text.substr(2, close - 2);
  const auto variable = base::json::enum_from_name<ControlledPathVariable>(name);
  if (!variable) return bad_template("root template uses an unauthorized variable: " + std::string(name));
  const std::string_view rest = text.substr(close + 1);
  if (rest.find("${") != std::string_view::npos || rest.find("//") != std::string_view::npos ||
      (!rest.empty() && rest.front() != '/')) {
    return bad_template("root templates may contain only one leading variable: " + std::string(text));
  }
  ParsedRootTemplate parsed{*variable, {}};
  if (rest.empty()) return parsed;
  const auto invalid = [&] {
    return bad_template("root template contains an invalid path segment: " + std::string(text));
  };
  if (rest.back() == '/') return invalid();
  std::string_view remaining = rest.substr(1);
  while (true) {
    const std::size_t slash = remaining.find('/');
    const std::string_view part = remaining.substr(0, slash);
    if (part.empty() || trim_unicode_space(part) != part || part == "." || part == ".." ||
        part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
      return invalid();
    }
    parsed.segments.emplace_back(part);
    if (parsed.segments.size() > kMaxRootTemplateSegments) return invalid();
    if (slash == std::string_view::npos) break;
    remaining = remaining.substr(slash + 1);
  }
  return parsed;
}

}  // namespace quillmere::core::cleanup::rules
