#include "core/shared/toml/toml_documents.h"

#include <array>
#include <initializer_list>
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

// A prompt: a string with its surrounding white space trimmed, never empty.
Field prompt(std::string_view key, std::string& out) {
  return {key, Presence::required, [&out](const ::toml::node& n, Context& c) -> Status {
            std::string value;
            if (auto fault = rd::read_string(n, value, c)) return fault;
            const auto begin = value.find_first_not_of(" \t\r\n\v\f");
            const auto end = value.find_last_not_of(" \t\r\n\v\f");
            if (begin == std::string::npos) {
              rd::Fault fault{"prompt text must not be empty", std::nullopt, {}};
              rd::locate(fault, n, c);
              return fault;
            }
            out = value.substr(begin, end - begin + 1);
            return std::nullopt;
          }};
}

template <class Record>
std::expected<Record, TomlReadError> read_prompts(
    std::string_view text, std::string_view name,
    std::initializer_list<std::pair<std::string_view, std::string Record::*>> keys) {
  Record record;
  std::vector<Field> fields;
  for (const auto& [key, member] : keys) fields.push_back(prompt(key, record.*member));
  if (auto error = rd::read_document(text, {name, fields, true})) return std::unexpected(*error);
  return record;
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

std::expected<SystemPrompts, TomlReadError> parse_system_prompts_toml(std::string_view text) {
  return read_prompts<SystemPrompts>(
      text, "SystemPrompts",
      {{"shared", &SystemPrompts::shared}, {"connection_test", &SystemPrompts::connection_test}});
}

std::expected<CleanupPrompts, TomlReadError> parse_cleanup_prompts_toml(std::string_view text) {
  return read_prompts<CleanupPrompts>(text, "CleanupPrompts",
                                      {{"general", &CleanupPrompts::general},
                                       {"scan_results", &CleanupPrompts::scan_results},
                                       {"remove_architecture", &CleanupPrompts::remove_architecture}});
}

std::expected<PrivacyPrompts, TomlReadError> parse_privacy_prompts_toml(std::string_view text) {
  using P = PrivacyPrompts;
  return read_prompts<P>(text, "PrivacyPrompts",
                         {{"general", &P::general},
                          {"permission_required", &P::permission_required},
                          {"unavailable", &P::unavailable},
                          {"application_running", &P::application_running},
                          {"empty", &P::empty},
                          {"windows_network_history", &P::windows_network_history},
                          {"history", &P::history},
                          {"editor_history", &P::editor_history},
                          {"current_clipboard", &P::current_clipboard},
                          {"recent_items", &P::recent_items}});
}

std::expected<StartupPrompts, TomlReadError> parse_startup_prompts_toml(std::string_view text) {
  return read_prompts<StartupPrompts>(text, "StartupPrompts", {{"general", &StartupPrompts::general}});
}

std::expected<SystemOptimizationPrompts, TomlReadError> parse_system_optimization_prompts_toml(std::string_view text) {
  using P = SystemOptimizationPrompts;
  return read_prompts<P>(text, "SystemOptimizationPrompts",
                         {{"general", &P::general},
                          {"active", &P::active},
                          {"inactive", &P::inactive},
                          {"restore_defaults", &P::restore_defaults},
                          {"apply_optimization", &P::apply_optimization},
                          {"unavailable", &P::unavailable}});
}

std::expected<SystemMaintenancePrompts, TomlReadError> parse_system_maintenance_prompts_toml(std::string_view text) {
  using P = SystemMaintenancePrompts;
  return read_prompts<P>(text, "SystemMaintenancePrompts",
                         {{"general", &P::general},
                          {"healthy", &P::healthy},
                          {"unavailable", &P::unavailable},
                          {"system_integrity", &P::system_integrity},
                          {"update_services", &P::update_services},
                          {"print_queue", &P::print_queue},
                          {"system_disk", &P::system_disk}});
}

}  // namespace quillmere::core::shared::toml
