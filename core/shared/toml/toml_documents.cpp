#include "core/shared/toml/toml_documents.h"

#include <array>
#include <utility>

#include "core/shared/toml/record_reader.h"

namespace quillmere::core::shared::toml {

namespace rd = reader;
using rd::Context;
using rd::Field;
using rd::Presence;
using rd::Status;

namespace {

Field text_field(std::string_view key, std::string& out) {
  return {key, Presence::required, [&out](const ::toml::node& n, Context& c) { return rd::read_string(n, out, c); }};
}
Field texts_field(std::string_view key, std::vector<std::string>& out, Presence presence = Presence::required) {
  return {key, presence, [&out](const ::toml::node& n, Context& c) { return rd::read_string_list(n, out, c); }};
}

Status read_artifact(const ::toml::node& node, ProjectArtifactSource& out, Context& context) {
  static constexpr std::array<std::string_view, 2> kinds{"relativeDirectory", "descendantDirectory"};
  static constexpr std::array<std::string_view, 2> variants{"RelativeDirectory", "DescendantDirectory"};
  ProjectArtifactRelativeDirectory relative;
  ProjectArtifactDescendantDirectory descendant;
  rd::VariantFields fields = [&](std::size_t variant) -> std::vector<Field> {
    if (variant == 0) return {text_field("path", relative.path)};
    return {text_field("name", descendant.name),
            {"max_depth", Presence::required,
             [&](const ::toml::node& n, Context& c) { return rd::read_u64(n, descendant.max_depth, "usize", c); }}};
  };
  std::size_t variant = 0;
  if (auto fault = rd::read_tagged(node, {"ProjectArtifactSource", kinds, variants}, variant, fields, context)) {
    return fault;
  }
  if (variant == 0) {
    out = std::move(relative);
  } else {
    out = std::move(descendant);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ProjectArtifactRuleSource, TomlReadError> parse_project_artifact_rule_source_toml(std::string_view text) {
  ProjectArtifactRuleSource rule;
  auto& m = rule.match;
  auto& v = rule.verification;
  const Field fields[] = {
      {"id", Presence::required, [&](const ::toml::node& n, Context& c) { return rd::read_string(n, rule.id, c); }},
      {"schema_version", Presence::required,
       [&](const ::toml::node& n, Context& c) { return rd::read_u32(n, rule.schema_version, c); }},
      {"rule_version", Presence::required,
       [&](const ::toml::node& n, Context& c) { return rd::read_u32(n, rule.rule_version, c); }},
      texts_field("platforms", rule.platforms),
      text_field("category", rule.category),
      text_field("risk", rule.risk),
      {"default_selected", Presence::required,
       [&](const ::toml::node& n, Context& c) { return rd::read_bool(n, rule.default_selected, c); }},
      {"match", Presence::required,
       [&](const ::toml::node& n, Context& c) -> Status {
         const Field match_fields[] = {texts_field("file_names_any", m.file_names_any, Presence::defaulted),
                                       texts_field("file_suffixes_any", m.file_suffixes_any, Presence::defaulted),
                                       texts_field("relative_paths_all", m.relative_paths_all, Presence::defaulted),
                                       texts_field("relative_paths_any", m.relative_paths_any, Presence::defaulted)};
         return rd::read_record(n, {"ProjectMatchSource", match_fields, true}, c);
       }},
      {"artifacts", Presence::required,
       [&](const ::toml::node& n, Context& c) -> Status {
         return rd::read_list(n, c, [&](const ::toml::node& item) -> Status {
           ProjectArtifactSource artifact;
           if (auto fault = read_artifact(item, artifact, c)) return fault;
           rule.artifacts.push_back(std::move(artifact));
           return std::nullopt;
         });
       }},
      {"verification", Presence::required,
       [&](const ::toml::node& n, Context& c) -> Status {
         const Field verification_fields[] = {text_field("lifecycle", v.lifecycle), texts_field("evidence", v.evidence),
                                              text_field("verified_at", v.verified_at)};
         return rd::read_record(n, {"ProjectVerificationSource", verification_fields, true}, c);
       }},
  };
  if (auto error = rd::read_document(text, {"ProjectArtifactRuleSource", fields, true})) return std::unexpected(*error);
  return rule;
}

std::expected<RustToolchainFile, TomlReadError> parse_rust_toolchain_file_toml(std::string_view text) {
  RustToolchainFile file;
  const Field fields[] = {{"toolchain", Presence::optional, [&](const ::toml::node& n, Context& c) -> Status {
                             RustToolchainSection section;
                             const Field section_fields[] = {
                                 {"channel", Presence::optional, [&](const ::toml::node& v, Context& cc) -> Status {
                                    std::string channel;
                                    if (auto fault = rd::read_string(v, channel, cc)) return fault;
                                    section.channel = std::move(channel);
                                    return std::nullopt;
                                  }}};
                             if (auto fault = rd::read_record(n, {"RustToolchainSection", section_fields, false}, c))
                               return fault;
                             file.toolchain = std::move(section);
                             return std::nullopt;
                           }}};
  if (auto error = rd::read_document(text, {"RustToolchainFile", fields, false})) return std::unexpected(*error);
  return file;
}

}  // namespace quillmere::core::shared::toml
