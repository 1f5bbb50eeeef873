#include "core/privacy/registry_traces.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/numeric/saturating.h"
#include "core/filesystem/storage_traversal.h"
#include "core/privacy/privacy_labels.h"
#include "core/privacy/shell_items.h"
#include "core/privacy/source_paths.h"
#include "core/privacy/system_sources.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

namespace api = platform::windows::api;
using platform::error::IoErrorKind;
using platform::error::MutationState;
using shared::hash::Blake3Hasher;

namespace {

constexpr std::uint32_t kTreeDepthLimit = 33;
constexpr std::uint64_t kTreeItemLimit = 50'000;
constexpr std::string_view kTreeBound = "privacy registry source exceeds the bounded scan limit";
constexpr std::string_view kOfficeShapeBound = "the Office MRU registry shape exceeds the bounded limit";
constexpr std::string_view kBagBound = "folder view history exceeds the bounded scan limit";

using base::numeric::saturating_add;

IoError registry_error(api::WinStatus status) {
  return IoError{platform::error::io_error_kind_from_windows_code(status), static_cast<std::int64_t>(status),
                 "registry status " + std::to_string(status)};
}

IoError bound_error(std::string_view text) { return IoError::custom(IoErrorKind::InvalidData, std::string(text)); }

bool is_mru_list_name(std::string_view name) {
  return ascii_iequals(name, "MRUList") || ascii_iequals(name, "MRUListEx");
}

std::expected<api::RegistryKeyPtr, IoError> open_user_key(const api::WindowsApi& windows, std::string_view path,
                                                          std::uint32_t access) {
  auto* reg = windows.registry;
  if (reg == nullptr) return std::unexpected(registry_error(api::win_status::kFileNotFound));
  auto key = reg->open_key(api::RegistryRoot::CurrentUser, path, {.access = access});
  if (!key) return std::unexpected(registry_error(key.error()));
  return std::move(*key);
}

std::expected<api::RegistryKeyPtr, IoError> open_child(api::RegistryKey& parent, std::string_view name) {
  auto key = parent.open_subkey(name, {.access = api::registry_access::kRead});
  if (!key) return std::unexpected(registry_error(key.error()));
  return std::move(*key);
}

// Calls visit(value) for each value in enumeration order; stops when visit answers false.
template <typename Visit>
std::optional<IoError> for_each_value(api::RegistryKey& key, Visit&& visit) {
  for (std::uint32_t index = 0;; ++index) {
    auto value = key.enum_value(index);
    if (!value) {
      if (value.error() == api::win_status::kNoMoreItems) return std::nullopt;
      return registry_error(value.error());
    }
    if (!visit(*value)) return std::nullopt;
  }
}

template <typename Visit>
std::optional<IoError> for_each_subkey(api::RegistryKey& key, Visit&& visit) {
  for (std::uint32_t index = 0;; ++index) {
    auto name = key.enum_key(index);
    if (!name) {
      if (name.error() == api::win_status::kNoMoreItems) return std::nullopt;
      return registry_error(name.error());
    }
    if (!visit(*name)) return std::nullopt;
  }
}

std::optional<IoError> feed_value(Blake3Hasher& hasher, const api::RegistryValue& value) {
  if (static_cast<std::uint32_t>(value.type) > static_cast<std::uint32_t>(api::RegistryValueType::Qword)) {
    return IoError::custom(IoErrorKind::InvalidData, "registry value type is not known");
  }
  hasher.update(value.name);
  hasher.update(api::registry_value_type_name(value.type));
  hasher.update(value.data);
  return std::nullopt;
}

// What a tree walk counts, and the words of its bound.
struct TreeWalkRule {
  bool (*counts)(std::string_view value_name);
  std::string_view bound_text;
};

bool counts_all_but_order_lists(std::string_view name) { return !is_mru_list_name(name); }
bool counts_numbered_values(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr TreeWalkRule kRegistryTreeRule{counts_all_but_order_lists, kTreeBound};
constexpr TreeWalkRule kBagMruRule{counts_numbered_values, kBagBound};

// Feeds every value (name, type name, data) and every subkey name of the tree
// to the hasher, depth first, counting the values the rule counts.
std::expected<void, IoError> walk_registry_tree_digest(api::RegistryKey& key, Blake3Hasher& hasher,
                                                       std::uint64_t& count, std::uint32_t depth,
                                                       const TreeWalkRule& rule) {
  if (depth >= kTreeDepthLimit || count >= kTreeItemLimit) return std::unexpected(bound_error(rule.bound_text));
  std::optional<IoError> failure;
  if (auto error = for_each_value(key, [&](const api::RegistryValue& value) {
        if (rule.counts(value.name)) count = saturating_add(count, 1);
        failure = feed_value(hasher, value);
        return !failure;
      })) {
    return std::unexpected(*error);
  }
  if (failure) return std::unexpected(*failure);
  if (auto error = for_each_subkey(key, [&](const std::string& name) {
        hasher.update(name);
        auto child = open_child(key, name);
        if (!child) {
          failure = child.error();
          return false;
        }
        auto walked = walk_registry_tree_digest(**child, hasher, count, depth + 1, rule);
        if (!walked) failure = walked.error();
        return !failure;
      })) {
    return std::unexpected(*error);
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

std::string hex_of(const Blake3Hasher& hasher) { return hex_digest(hasher.finalize()); }

}  // namespace

bool is_registry_not_found(const IoError& error) noexcept { return error.kind == IoErrorKind::NotFound; }

IoError registry_io_error(std::uint32_t status) { return registry_error(status); }

bool is_office_mru_item_value_name(std::string_view name) noexcept {
  if (name.size() < 5 || !ascii_iequals(name.substr(0, 4), "item") || name[4] != ' ') return false;
  return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

std::optional<IoError> find_office_mru_child_keys(api::RegistryKey& key, const std::string& path,
                                                  std::string_view child_name, std::uint32_t depth,
                                                  std::vector<std::string>& containers) {
  if (depth > 8 || containers.size() >= 256) return bound_error(kOfficeShapeBound);
  std::optional<IoError> failure;
  if (auto error = for_each_subkey(key, [&](const std::string& name) {
        const std::string full = path + "\\" + name;
        auto child = open_child(key, name);
        if (!child) {
          failure = child.error();
          return false;
        }
        if (ascii_iequals(name, child_name)) {
          containers.push_back(full);
          return true;
        }
        failure = find_office_mru_child_keys(**child, full, child_name, depth + 1, containers);
        return !failure;
      })) {
    return error;
  }
  return failure;
}

}  // namespace

std::expected<std::vector<std::string>, IoError> resolve_office_mru_containers(const api::WindowsApi& windows,
                                                                               std::string_view base_key,
                                                                               std::string_view child_name) {
  std::vector<std::string> containers;
  auto base = open_user_key(windows, base_key, api::registry_access::kRead);
  if (!base) {
    if (is_registry_not_found(base.error())) return containers;
    return std::unexpected(base.error());
  }
  if (child_name.empty()) {
    containers.emplace_back(base_key);
    return containers;
  }
  if (auto error = find_office_mru_child_keys(**base, std::string(base_key), child_name, 0, containers)) {
    return std::unexpected(*error);
  }
  return containers;
}

std::expected<std::optional<RegistryDigest>, IoError> digest_registry_tree(const api::WindowsApi& windows,
                                                                           std::string_view key_path) {
  auto key = open_user_key(windows, key_path, api::registry_access::kRead);
  if (!key) {
    if (is_registry_not_found(key.error())) return std::optional<RegistryDigest>{};
    return std::unexpected(key.error());
  }
  Blake3Hasher hasher;
  std::uint64_t count = 0;
  if (auto walked = walk_registry_tree_digest(**key, hasher, count, 0, kRegistryTreeRule); !walked) {
    return std::unexpected(walked.error());
  }
  return RegistryDigest{count, hex_of(hasher)};
}

std::expected<RegistryDigest, IoError> compute_registry_roots_revision(const api::WindowsApi& windows,
                                                                       std::span<const std::string_view> roots) {
  Blake3Hasher outer;
  std::uint64_t count = 0;
  for (const auto root : roots) {
    auto digest = digest_registry_tree(windows, root);
    if (!digest) return std::unexpected(digest.error());
    if (!*digest) {
      outer.update("missing");
      continue;
    }
    count = saturating_add(count, (*digest)->item_count);
    outer.update((*digest)->digest);
  }
  return RegistryDigest{count, hex_of(outer)};
}

std::expected<RegistryDigest, IoError> compute_registry_trace_revision(const api::WindowsApi& windows,
                                                                       std::span<const RegistryTraceEntry> entries) {
  Blake3Hasher outer;
  std::uint64_t count = 0;
  for (const auto& entry : entries) {
    switch (entry.shape) {
      case RegistryEntryShape::WholeKey:
      case RegistryEntryShape::MetadataKey: {
        auto digest = digest_registry_tree(windows, entry.key_path);
        if (!digest) return std::unexpected(digest.error());
        const bool whole = entry.shape == RegistryEntryShape::WholeKey;
        if (!*digest) {
          outer.update(whole ? "missing-key" : "missing-metadata-key");
          break;
        }
        if (whole) count = saturating_add(count, (*digest)->item_count);
        outer.update(entry.key_path);
        outer.update((*digest)->digest);
        break;
      }
      case RegistryEntryShape::NamedValue: {
        auto key = open_user_key(windows, entry.key_path, api::registry_access::kRead);
        std::optional<api::RegistryValue> value;
        if (!key) {
          if (!is_registry_not_found(key.error())) return std::unexpected(key.error());
        } else {
          auto read = (*key)->query_value(entry.value_name);
          if (read) {
            value = std::move(*read);
          } else if (!is_registry_not_found(registry_error(read.error()))) {
            return std::unexpected(registry_error(read.error()));
          }
        }
        if (!value) {
          outer.update("missing-value");
          break;
        }
        Blake3Hasher inner;
        inner.update(api::registry_value_type_name(value->type));
        inner.update(value->data);
        count = saturating_add(count, 1);
        outer.update(entry.key_path);
        outer.update(entry.value_name);
        outer.update(hex_of(inner));
        break;
      }
      case RegistryEntryShape::OfficeMru: {
        Blake3Hasher inner;
        inner.update(labels::kOfficeMruRevision);
        inner.update(entry.application);
        auto containers = resolve_office_mru_containers(windows, entry.key_path, entry.child_name);
        if (!containers) return std::unexpected(containers.error());
        std::uint64_t items = 0;
        for (const auto& container : *containers) {
          auto key = open_user_key(windows, container, api::registry_access::kRead);
          if (!key) return std::unexpected(key.error());
          if (auto error = for_each_value(**key, [&](const api::RegistryValue& value) {
                if (!is_office_mru_item_value_name(value.name)) return true;
                items = saturating_add(items, 1);
                inner.update(container);
                inner.update(value.name);
                inner.update(api::registry_value_type_name(value.type));
                inner.update(value.data);
                return true;
              })) {
            return std::unexpected(*error);
          }
        }
        count = saturating_add(count, items);
        outer.update(entry.key_path);
        outer.update(hex_of(inner));
        break;
      }
      case RegistryEntryShape::DirectChildRecords: {
        auto key = open_user_key(windows, entry.key_path, api::registry_access::kRead);
        if (!key) {
          if (!is_registry_not_found(key.error())) return std::unexpected(key.error());
          outer.update("missing-direct-child-records");
          break;
        }
        std::uint64_t subkeys = 0;
        if (auto error = for_each_subkey(**key, [&](const std::string&) {
              ++subkeys;
              return true;
            })) {
          return std::unexpected(*error);
        }
        auto digest = digest_registry_tree(windows, entry.key_path);
        if (!digest) return std::unexpected(digest.error());
        count = saturating_add(count, subkeys);
        outer.update(entry.key_path);
        if (*digest) outer.update((*digest)->digest);
        break;
      }
    }
  }
  return RegistryDigest{count, "registry:" + hex_of(outer)};
}

SystemPrivacySource scan_registry_history_source(const api::WindowsApi& windows, std::string_view id,
                                                 std::string_view label, SystemPrivacySourceKind kind) {
  SystemPrivacySource source{std::string(id), std::string(label), {}, "unavailable", 0, true, false, kind};
  if (auto revision = compute_registry_roots_revision(windows, system_registry_roots(kind))) {
    source.revision = "registry:" + revision->digest;
    source.item_count = revision->item_count;
    source.supported = true;
  }
  return source;
}

namespace {

std::expected<RegistryDigest, IoError> folder_view_revision(const api::WindowsApi& windows) {
  const auto roots = system_registry_roots(SystemPrivacySourceKind::FolderViewHistory);
  Blake3Hasher hasher;
  hasher.update(labels::kFolderViewHistory);
  std::uint64_t count = 0;
  auto bag_mru = open_user_key(windows, roots[1], api::registry_access::kRead);
  if (!bag_mru) {
    if (!is_registry_not_found(bag_mru.error())) return std::unexpected(bag_mru.error());
    hasher.update("missing-bag-mru");
  } else if (auto walked = walk_registry_tree_digest(**bag_mru, hasher, count, 0, kBagMruRule); !walked) {
    return std::unexpected(walked.error());
  }
  auto bags = digest_registry_tree(windows, roots[0]);
  if (!bags) return std::unexpected(bags.error());
  hasher.update(*bags ? std::string_view((*bags)->digest) : std::string_view("missing-bags"));
  return RegistryDigest{count, hex_of(hasher)};
}

}  // namespace

SystemPrivacySource scan_folder_view_history(const api::WindowsApi& windows) {
  SystemPrivacySource source{"folder_view_history",
                             "Folder view history",
                             {},
                             "unavailable",
                             0,
                             true,
                             false,
                             SystemPrivacySourceKind::FolderViewHistory};
  if (auto revision = folder_view_revision(windows)) {
    source.revision = "registry:" + revision->digest;
    source.item_count = revision->item_count;
    source.supported = true;
  }
  return source;
}

namespace {

bool has_shortcut_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && ascii_iequals(name.substr(dot + 1), "lnk");
}

}  // namespace

SystemPrivacySource scan_recent_document_history(const api::WindowsApi& windows,
                                                 const std::optional<Path>& recent_folder) {
  SystemPrivacySource source{"recent_document_history",
                             "Recent document history",
                             {},
                             "unavailable",
                             0,
                             true,
                             false,
                             SystemPrivacySourceKind::RecentDocumentHistory};
  const auto revision = compute_registry_roots_revision(windows, system_registry_roots(source.kind));
  if (revision) source.revision = "registry:" + revision->digest;
  const bool folder = recent_folder && is_existing_directory(*recent_folder);
  if (folder) source.paths.push_back(*recent_folder);
  if (revision && folder) {
    source.supported = true;
    auto listed = filesystem::list_folder(recent_folder->native(), filesystem::FinalLink::follow);
    if (!listed) listed.emplace();
    for (const auto& entry : listed->entries) {
      if (!has_shortcut_extension(file_name_text(Path(entry.name)))) continue;
      const auto& metadata = entry.metadata;
      if (metadata && (metadata->attributes &
                       (platform::host::kAttributeDirectory | platform::host::kAttributeReparsePoint)) == 0) {
        ++source.item_count;
      }
    }
  }
  return source;
}

std::expected<std::optional<std::string>, PlatformError> read_recent_documents_registry_revision(
    const api::WindowsApi& windows, SystemPrivacySourceKind kind) {
  if (kind != SystemPrivacySourceKind::RecentDocumentHistory) return std::optional<std::string>{};
  auto revision = compute_registry_roots_revision(windows, system_registry_roots(kind));
  if (!revision) {
    return std::unexpected(
        fixed_error(PlatformErrorCode::OperationFailed, "read recent document registry revision failed"));
  }
  return std::optional<std::string>("registry:" + revision->digest);
}

std::optional<Path> find_packaged_app_install_folder(const api::WindowsApi& windows, std::string_view prefix) {
  constexpr std::string_view kPackages =
      R"(Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\AppModel\Repository\Packages)";
  auto packages = open_user_key(windows, kPackages, api::registry_access::kRead);
  if (!packages) return std::nullopt;
  auto* paths = windows.paths;
  for (std::uint32_t index = 0;; ++index) {
    auto name = (*packages)->enum_key(index);
    if (!name) {
      if (name.error() == api::win_status::kNoMoreItems) return std::nullopt;
      continue;
    }
    if (!name->starts_with(prefix)) continue;
    auto package = open_child(**packages, *name);
    if (!package) continue;
    auto folder = (*package)->query_value("PackageRootFolder");
    if (!folder ||
        (folder->type != api::RegistryValueType::String && folder->type != api::RegistryValueType::ExpandString)) {
      continue;
    }
    std::string text = api::decode_registry_utf16(folder->data);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    if (paths == nullptr) continue;
    auto host = paths->to_host(text);
    if (host && is_existing_directory(*host)) return host;
  }
}

std::expected<bool, PlatformError> clear_privacy_registry_history(const api::WindowsApi& windows,
                                                                  std::span<const std::string_view> roots) {
  auto hive = open_user_key(windows, "", api::registry_access::kRead);
  if (!hive)
    return std::unexpected(fixed_error(PlatformErrorCode::OperationFailed, "clear privacy registry history failed"));
  bool deleted = false;
  for (const auto root : roots) {
    const auto status = (*hive)->delete_tree(root);
    if (status == api::win_status::kSuccess) {
      deleted = true;
      continue;
    }
    if (is_registry_not_found(registry_error(status))) continue;
    // Roots deleted before the failure stay deleted: the caller must know the source changed.
    return std::unexpected(fixed_error(PlatformErrorCode::OperationFailed, "clear privacy registry history failed",
                                       deleted ? MutationState::MayHaveChanged : MutationState::NotAttempted));
  }
  for (const auto root : roots) {
    auto key = open_user_key(windows, root, api::registry_access::kRead);
    if (key) return false;
    if (!is_registry_not_found(key.error())) return false;
  }
  return true;
}

std::expected<bool, PlatformError> clear_application_registry_traces(const api::WindowsApi& windows,
                                                                     std::span<const RegistryTraceEntry> entries) {
  constexpr std::string_view kClearFailed = "clear application privacy registry trace failed";
  constexpr std::string_view kVerifyFailed = "verify application privacy registry trace failed";
  bool changed = false;
  auto clear_failure = [&] {
    return std::unexpected(fixed_error(PlatformErrorCode::OperationFailed, kClearFailed,
                                       changed ? MutationState::MayHaveChanged : MutationState::NotAttempted));
  };
  auto hive = open_user_key(windows, "", api::registry_access::kRead);
  if (!hive) return clear_failure();
  for (const auto& entry : entries) {
    switch (entry.shape) {
      case RegistryEntryShape::WholeKey:
      case RegistryEntryShape::MetadataKey:
      case RegistryEntryShape::DirectChildRecords: {
        const auto status = (*hive)->delete_tree(entry.key_path);
        if (status == api::win_status::kSuccess) {
          changed = true;
        } else if (!is_registry_not_found(registry_error(status))) {
          return clear_failure();
        }
        break;
      }
      case RegistryEntryShape::NamedValue: {
        auto key = open_user_key(windows, entry.key_path, api::registry_access::kSetValue);
        if (!key) {
          if (is_registry_not_found(key.error())) break;
          return clear_failure();
        }
        const auto status = (*key)->delete_value(entry.value_name);
        if (status == api::win_status::kSuccess) {
          changed = true;
        } else if (!is_registry_not_found(registry_error(status))) {
          return clear_failure();
        }
        break;
      }
      case RegistryEntryShape::OfficeMru: {
        auto containers = resolve_office_mru_containers(windows, entry.key_path, entry.child_name);
        if (!containers) {
          if (is_registry_not_found(containers.error())) break;
          return clear_failure();
        }
        bool skip_rest = false;
        for (const auto& container : *containers) {
          if (skip_rest) break;
          auto key = open_user_key(windows, container, api::registry_access::kRead | api::registry_access::kSetValue);
          if (!key) {
            if (is_registry_not_found(key.error())) break;
            return clear_failure();
          }
          std::vector<std::string> names;
          for (std::uint32_t index = 0;; ++index) {
            auto value = (*key)->enum_value(index);
            if (!value) {
              if (value.error() == api::win_status::kNoMoreItems) break;
              continue;
            }
            if (is_office_mru_item_value_name(value->name)) names.push_back(value->name);
          }
          for (const auto& name : names) {
            const auto status = (*key)->delete_value(name);
            if (status == api::win_status::kSuccess) {
              changed = true;
            } else if (is_registry_not_found(registry_error(status))) {
              skip_rest = true;
              break;
            } else {
              return clear_failure();
            }
          }
        }
        break;
      }
    }
  }
  auto verify_failure = [&] {
    return std::unexpected(
        fixed_error(PlatformErrorCode::OperationFailed, kVerifyFailed, MutationState::MayHaveChanged));
  };
  for (const auto& entry : entries) {
    switch (entry.shape) {
      case RegistryEntryShape::WholeKey:
      case RegistryEntryShape::MetadataKey:
      case RegistryEntryShape::DirectChildRecords: {
        auto key = open_user_key(windows, entry.key_path, api::registry_access::kRead);
        if (key) return false;
        if (!is_registry_not_found(key.error())) return verify_failure();
        break;
      }
      case RegistryEntryShape::NamedValue: {
        auto key = open_user_key(windows, entry.key_path, api::registry_access::kRead);
        if (!key) {
          if (!is_registry_not_found(key.error())) return verify_failure();
          break;
        }
        auto value = (*key)->query_value(entry.value_name);
        if (value) return false;
        if (!is_registry_not_found(registry_error(value.error()))) return verify_failure();
        break;
      }
      case RegistryEntryShape::OfficeMru: {
        auto containers = resolve_office_mru_containers(windows, entry.key_path, entry.child_name);
        if (!containers) return verify_failure();
        for (const auto& container : *containers) {
          auto key = open_user_key(windows, container, api::registry_access::kRead);
          if (!key) return verify_failure();
          bool found = false;
          if (auto error = for_each_value(**key, [&](const api::RegistryValue& value) {
                found = is_office_mru_item_value_name(value.name);
                return !found;
              })) {
            return verify_failure();
          }
          if (found) return false;
        }
        break;
      }
    }
  }
  return true;
}

// --- details ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kDetailsBound = "privacy registry details exceed the bounded limit";
// A clipboard item's text is shown by its beginning: enough to recognise it.
constexpr std::size_t kClipboardTextShown = 200;

struct PrivacyDetailCollector {
  std::vector<PlatformPrivacyDetailRow> entries;
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  std::uint64_t seen = 0;
};

PlatformError details_error(std::string_view text) { return fixed_error(PlatformErrorCode::OperationFailed, text); }

// Whether the page is complete.
std::expected<bool, PlatformError> push_privacy_detail_entry(PrivacyDetailCollector& collector, std::string text) {
  if (collector.seen >= kTreeItemLimit) return std::unexpected(details_error(kDetailsBound));
  if (collector.seen < collector.offset) {
    ++collector.seen;
    return collector.entries.size() >= collector.limit;
  }
  if (collector.entries.size() < collector.limit) {
    collector.entries.push_back({std::move(text), 1});
    collector.seen = saturating_add(collector.seen, 1);
    return collector.entries.size() >= collector.limit;
  }
  ++collector.seen;
  return true;
}

std::string registry_text(const api::RegistryValue& value) {
  using enum api::RegistryValueType;
  if (value.type != String && value.type != ExpandString && value.type != MultiString) return {};
  std::string text = api::decode_registry_utf16(value.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value.type == MultiString) std::replace(text.begin(), text.end(), '\0', '\n');
  return text;
}

std::string registry_value_display_text(std::string_view label, const api::RegistryValue& value) {
  const std::string text = registry_text(value);
  auto trimmed = trim_text(text);
  if (trimmed.empty()) trimmed = trim_text(label);
  return bounded_display_text(trimmed, kDisplayTextLimit);
}

std::expected<bool, PlatformError> collect_registry_tree_details(api::RegistryKey& key, const std::string& prefix,
                                                                 PrivacyDetailCollector& collector,
                                                                 std::uint32_t depth) {
  if (depth >= kTreeDepthLimit) return std::unexpected(details_error(kDetailsBound));
  std::optional<PlatformError> failure;
  bool complete = false;
  if (auto error = for_each_value(key, [&](const api::RegistryValue& value) {
        if (is_mru_list_name(value.name)) return true;
        const std::string label = prefix.empty() ? value.name : prefix + " / " + value.name;
        auto pushed = push_privacy_detail_entry(collector, registry_value_display_text(label, value));
        if (!pushed) {
          failure = pushed.error();
          return false;
        }
        complete = *pushed;
        return !complete;
      })) {
    return std::unexpected(details_error("read privacy registry value failed"));
  }
  if (failure) return std::unexpected(*failure);
  if (complete) return true;
  if (auto error = for_each_subkey(key, [&](const std::string& name) {
        auto child = open_child(key, name);
        if (!child) {
          failure = details_error("open privacy registry key failed");
          return false;
        }
        auto walked =
            collect_registry_tree_details(**child, prefix.empty() ? name : prefix + " / " + name, collector, depth + 1);
        if (!walked) {
          failure = walked.error();
          return false;
        }
        complete = *walked;
        return !complete;
      })) {
    return std::unexpected(details_error("read privacy registry key failed"));
  }
  if (failure) return std::unexpected(*failure);
  return complete;
}

// The computer's own folder names no path of its own: its row says what it is.
constexpr std::string_view kComputerFolderLabel = "This PC";

// One row for each numbered value of the folder-view tree (the items the scan counts): the
// folder path the value's shell item and those above it name, in the value order of each key,
// each folder followed by the folders below it. A value that names no folder (a form not read, or
// malformed bytes) gives its place in the tree instead, and so do the folders below it.
std::expected<bool, PlatformError> collect_folder_view_details(api::RegistryKey& key,
                                                               const std::optional<std::string>& parent,
                                                               const std::string& place,
                                                               PrivacyDetailCollector& collector, std::uint32_t depth) {
  if (depth >= kTreeDepthLimit) return std::unexpected(details_error(kDetailsBound));
  std::vector<std::pair<std::string, std::optional<std::string>>> items;
  std::optional<PlatformError> failure;
  if (auto error = for_each_value(key, [&](const api::RegistryValue& value) {
        if (!counts_numbered_values(value.name) || value.name.size() > 10) return true;
        if (items.size() >= kTreeItemLimit) {
          failure = details_error(kDetailsBound);
          return false;
        }
        std::optional<std::string> path;
        if (parent && value.type == api::RegistryValueType::Binary) {
          if (auto part = shell_item_path_part(value.data)) path = join_shell_path(*parent, *part);
        }
        items.emplace_back(value.name, std::move(path));
        return true;
      })) {
    return std::unexpected(details_error("read folder view history failed"));
  }
  if (failure) return std::unexpected(*failure);
  std::vector<std::string> subkeys;
  if (auto error = for_each_subkey(key, [&](const std::string& name) {
        if (subkeys.size() >= kTreeItemLimit) return false;
        subkeys.push_back(name);
        return true;
      })) {
    return std::unexpected(details_error("read folder view history failed"));
  }
  const auto numerically = [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  };
  std::sort(items.begin(), items.end(), numerically);
  const auto below = [&](const std::string& name,
                         const std::optional<std::string>& path) -> std::expected<bool, PlatformError> {
    auto child = open_child(key, name);
    if (!child) return std::unexpected(details_error("open folder view history key failed"));
    return collect_folder_view_details(**child, path, place + "\\" + name, collector, depth + 1);
  };
  for (const auto& [name, path] : items) {
    const std::string label = !path ? place + "\\" + name : path->empty() ? std::string(kComputerFolderLabel) : *path;
    auto pushed = push_privacy_detail_entry(collector, bounded_display_text(label, kDisplayTextLimit));
    if (!pushed) return std::unexpected(pushed.error());
    if (*pushed) return true;
    if (std::find(subkeys.begin(), subkeys.end(), name) == subkeys.end()) continue;
    auto walked = below(name, path);
    if (!walked) return std::unexpected(walked.error());
    if (*walked) return true;
  }
  // Folders under a key of no value of its own are counted all the same.
  for (const auto& name : subkeys) {
    if (std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.first == name; })) continue;
    auto walked = below(name, std::nullopt);
    if (!walked) return std::unexpected(walked.error());
    if (*walked) return true;
  }
  return false;
}

// One row for each item of the clipboard history, its text on one line (an item without text
// gives an empty row, which the page names).
std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_clipboard_history_details(
    const api::WindowsApi& windows, std::uint64_t offset, std::uint32_t limit) {
  PrivacyDetailCollector collector{{}, offset, limit, 0};
  if (windows.clipboard == nullptr) return std::move(collector.entries);
  auto items = windows.clipboard->history_items_within(kClipboardHistoryWaitLimit);
  if (!items) return std::unexpected(details_error("read clipboard history failed"));
  if (items->status != api::ClipboardHistoryStatus::Success) return std::move(collector.entries);
  for (const auto& item : items->items) {
    auto pushed = push_privacy_detail_entry(collector, bounded_display_text(trim_text(item.text), kClipboardTextShown));
    if (!pushed) return std::unexpected(pushed.error());
    if (*pushed) break;
  }
  return std::move(collector.entries);
}

}  // namespace

std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_privacy_registry_details(
    const api::WindowsApi& windows, SystemPrivacySourceKind kind, std::uint64_t offset, std::uint32_t limit) {
  using enum SystemPrivacySourceKind;
  if (kind == ClipboardHistory) return read_clipboard_history_details(windows, offset, limit);
  if (kind == FolderViewHistory) {
    PrivacyDetailCollector collector{{}, offset, limit, 0};
    const auto root = system_registry_roots(kind)[1];
    auto key = open_user_key(windows, root, api::registry_access::kRead);
    if (!key) {
      if (is_registry_not_found(key.error())) return std::move(collector.entries);
      return std::unexpected(details_error("read folder view history failed"));
    }
    auto walked = collect_folder_view_details(**key, std::string(), "BagMRU", collector, 0);
    if (!walked) return std::unexpected(walked.error());
    return std::move(collector.entries);
  }
  constexpr std::array kListed = {ApplicationUsageHistory, NetworkConnectionHistory, PrinterHistory,
                                  RunDialogHistory,        FileDialogHistory,        SystemSearchHistory,
                                  ExplorerPathHistory};
  if (std::find(kListed.begin(), kListed.end(), kind) == kListed.end()) return std::vector<PlatformPrivacyDetailRow>{};
  PrivacyDetailCollector collector{{}, offset, limit, 0};
  for (const auto root : system_registry_roots(kind)) {
    auto key = open_user_key(windows, root, api::registry_access::kRead);
    if (!key) {
      if (is_registry_not_found(key.error())) continue;
      return std::unexpected(details_error("read privacy registry details failed"));
    }
    auto walked = collect_registry_tree_details(**key, "", collector, 0);
    if (!walked) return std::unexpected(walked.error());
    if (*walked) break;
  }
  // The Run dialog keeps each command with "\1" after it; the user typed the command alone.
  if (kind == RunDialogHistory) {
    for (auto& row : collector.entries) {
      if (row.label.size() > 2 && row.label.ends_with("\\1")) row.label.resize(row.label.size() - 2);
    }
  }
  return std::move(collector.entries);
}

std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_application_registry_details(
    const api::WindowsApi& windows, std::span<const RegistryTraceEntry> entries, std::uint64_t offset,
    std::uint32_t limit) {
  PrivacyDetailCollector collector{{}, offset, limit, 0};
  for (const auto& entry : entries) {
    bool complete = false;
    switch (entry.shape) {
      case RegistryEntryShape::MetadataKey:
        break;
      case RegistryEntryShape::WholeKey: {
        auto key = open_user_key(windows, entry.key_path, api::registry_access::kRead);
        if (!key) {
          if (is_registry_not_found(key.error())) break;
          return std::unexpected(details_error("read application privacy registry details failed"));
        }
        auto walked = collect_registry_tree_details(**key, "", collector, 0);
        if (!walked) return std::unexpected(walked.error());
        complete = *walked;
        break;
      }
      case RegistryEntryShape::NamedValue: {
        auto key = open_user_key(windows, entry.key_path, api::registry_access::kRead);
        if (!key) {
          if (is_registry_not_found(key.error())) break;
          return std::unexpected(details_error("read application privacy registry details failed"));
        }
        auto value = (*key)->query_value(entry.value_name);
        if (!value) {
          if (is_registry_not_found(registry_error(value.error()))) break;
          return std::unexpected(details_error("read application privacy registry value failed"));
        }
        auto pushed = push_privacy_detail_entry(collector, registry_value_display_text(entry.value_name, *value));
        if (!pushed) return std::unexpected(pushed.error());
        complete = *pushed;
        break;
      }
      case RegistryEntryShape::OfficeMru: {
        auto containers = resolve_office_mru_containers(windows, entry.key_path, entry.child_name);
        if (!containers) return std::unexpected(details_error("read Microsoft 365 recent items failed"));
        for (const auto& container : *containers) {
          auto key = open_user_key(windows, container, api::registry_access::kRead);
          if (!key) return std::unexpected(details_error("open Microsoft 365 recent items failed"));
          std::optional<PlatformError> failure;
          if (auto error = for_each_value(**key, [&](const api::RegistryValue& value) {
                if (!is_office_mru_item_value_name(value.name)) return true;
                const std::string text = registry_text(value);
                std::string_view shown = text;
                if (const auto star = shown.find('*'); star != std::string_view::npos) shown.remove_prefix(star + 1);
                shown = trim_text(shown);
                if (shown.empty()) shown = trim_text(value.name);
                auto pushed = push_privacy_detail_entry(collector, bounded_display_text(shown, kDisplayTextLimit));
                if (!pushed) {
                  failure = pushed.error();
                  return false;
                }
                complete = *pushed;
                return !complete;
              })) {
            return std::unexpected(details_error("read Microsoft 365 recent item failed"));
          }
          if (failure) return std::unexpected(*failure);
          if (complete) break;
        }
        break;
      }
      case RegistryEntryShape::DirectChildRecords: {
        auto key = open_user_key(windows, entry.key_path, api::registry_access::kRead);
        if (!key) {
          if (is_registry_not_found(key.error())) break;
          return std::unexpected(details_error("read application recent-item details failed"));
        }
        std::optional<PlatformError> failure;
        if (auto error = for_each_subkey(**key, [&](const std::string& name) {
              auto child = open_child(**key, name);
              if (!child) {
                failure = details_error("open application recent-item key failed");
                return false;
              }
              auto value = (*child)->query_value(entry.value_name);
              auto pushed = push_privacy_detail_entry(
                  collector, value ? registry_value_display_text(name, *value) : std::string(name));
              if (!pushed) {
                failure = pushed.error();
                return false;
              }
              complete = *pushed;
              return !complete;
            })) {
          return std::unexpected(details_error("read application recent-item key failed"));
        }
        if (failure) return std::unexpected(*failure);
        break;
      }
    }
    if (complete) break;
  }
  return std::move(collector.entries);
}

}  // namespace quillmere::core::privacy
