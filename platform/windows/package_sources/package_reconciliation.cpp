#include "platform/windows/package_sources/package_reconciliation.h"

#include <algorithm>

#include "platform/inventory/inventory_text.h"
#include "platform/windows/inventory_common/registry_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::package_sources {
namespace {

using platform::inventory::ascii_iequal;
using platform::inventory::InstalledApplicationRecord;
using platform::inventory::normalize_name_text;
using platform::inventory::PackageSourceFact;

template <class Accept>
std::vector<std::string> reconciliation_select(const ApplicationRecordMap& records, Accept&& accept) {
  std::vector<std::string> keys;
  for (const auto& [key, record] : records) {
    if (accept(record)) keys.push_back(key);
  }
  return keys;
}

bool reconciliation_contains_token(const std::vector<std::string>& tokens, std::string_view text) {
  const std::string normalized = normalize_name_text(text);
  return std::ranges::any_of(tokens,
                             [&](const std::string& token) { return normalized.find(token) != std::string::npos; });
}

}  // namespace

bool package_versions_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  return ascii_iequal(platform::inventory::trim_unicode_white_space(*a),
                      platform::inventory::trim_unicode_white_space(*b));
}

std::vector<std::string> identifier_tokens(std::string_view identifier) {
  std::vector<std::string> tokens;
  std::size_t start = identifier.find('.');
  while (start != std::string_view::npos) {
    const auto end = identifier.find('.', start + 1);
    const auto part =
        identifier.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    std::string normalized = normalize_name_text(part);
    if (platform::inventory::unicode_character_count(normalized) >= 4) tokens.push_back(std::move(normalized));
    start = end;
  }
  return tokens;
}

std::vector<std::string> select_records_by_identity(const ApplicationRecordMap& records,
                                                    const PackageSourceFact& fact) {
  return reconciliation_select(records, [&](const InstalledApplicationRecord& record) {
    return std::ranges::any_of(record.source_identities, [&](const auto& identity) {
      return identity.source == fact.source && ascii_iequal(identity.identifier, fact.identifier);
    });
  });
}

std::vector<std::string> select_records_by_install_path(const api::WindowsApi& windows,
                                                        const ApplicationRecordMap& records,
                                                        std::string_view install_path) {
  return reconciliation_select(records, [&](const InstalledApplicationRecord& record) {
    if (record.application_path && inventory::canonical_paths_equal(windows, *record.application_path, install_path)) {
      return true;
    }
    return std::ranges::any_of(record.possible_related_paths, [&](const std::string& path) {
      const auto parent = path::WindowsPath(path).parent();
      return parent && inventory::canonical_paths_equal(windows, parent->text(), install_path);
    });
  });
}

std::vector<std::string> select_records_by_name_and_version(const ApplicationRecordMap& records,
                                                            const PackageSourceFact& fact) {
  return reconciliation_select(records, [&](const InstalledApplicationRecord& record) {
    const bool other_identity = std::ranges::any_of(record.source_identities, [&](const auto& identity) {
      return identity.source == fact.source && !ascii_iequal(identity.identifier, fact.identifier);
    });
    return !other_identity && ascii_iequal(record.name, fact.display_name) &&
           package_versions_equal(record.version, fact.version);
  });
}

std::vector<std::string> select_records_by_identifier_tokens(const ApplicationRecordMap& records,
                                                             const PackageSourceFact& fact) {
  const auto tokens = identifier_tokens(fact.identifier);
  if (tokens.empty()) return {};
  return reconciliation_select(records, [&](const InstalledApplicationRecord& record) {
    if (!package_versions_equal(record.version, fact.version)) return false;
    if (reconciliation_contains_token(tokens, record.name)) return true;
    return std::ranges::any_of(record.identifiers,
                               [&](const std::string& name) { return reconciliation_contains_token(tokens, name); });
  });
}

}  // namespace quillmere::platform::windows::package_sources
