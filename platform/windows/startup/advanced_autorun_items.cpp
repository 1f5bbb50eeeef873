#include "platform/windows/startup/advanced_autorun_items.h"

#include <array>

#include "base/log/log.h"
#include "platform/error/io_error.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/startup/startup_helpers.h"

namespace quillmere::platform::windows::startup {
namespace {

using api::RegistryRoot;
using api::RegistryView;
using error::MutationState;
using error::PlatformErrorCode;
namespace access = api::registry_access;

constexpr std::string_view kBrowserHelperObjectsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

struct ValueLocation {
  std::string_view hive_label;
  std::string_view key_path;
  std::vector<std::string_view> value_names;  // empty: every value
  std::string_view view_label;
  StartupTrigger trigger;
  StartupScope scope;
};

struct SubkeyLocation {
  std::string_view key_path;
  std::string_view value_name;  // empty: the subkey name is the autorun
  std::string_view view_label;
  StartupTrigger trigger;
  bool drivers_only = false;
  bool browser_helper_object = false;
};

struct ApprovedLocation {
  std::string_view hive_label;
  std::string_view view_label;
  StartupScope scope;
};

const std::vector<ValueLocation>& value_locations() {
  using T = StartupTrigger;
  using S = StartupScope;
  constexpr std::string_view winlogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";
  constexpr std::string_view windows = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
  constexpr std::string_view delay_load = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ShellServiceObjectDelayLoad";
  constexpr std::string_view drivers32 = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
  static const std::vector<ValueLocation> rows = {
      {"hklm", winlogon, {"Shell", "Userinit", "Taskman"}, "64", T::shellLoad, S::machine},
      {"hkcu", winlogon, {"Shell", "Userinit", "Taskman"}, "64", T::shellLoad, S::currentUser},
      {"hklm", windows, {"AppInit_DLLs", "Load", "Run"}, "64", T::userLogon, S::machine},
      {"hklm", windows, {"AppInit_DLLs", "Load", "Run"}, "32", T::userLogon, S::machine},
      {"hkcu", windows, {"Load", "Run"}, "64", T::userLogon, S::currentUser},
      {"hklm", "SYSTEM\\CurrentControlSet\\Control\\Session Manager", {"BootExecute"}, "64", T::boot, S::system},
      {"hklm",
       "SYSTEM\\CurrentControlSet\\Control\\Lsa",
       {"Authentication Packages", "Notification Packages", "Security Packages"},
       "64",
       T::boot,
       S::system},
      {"hklm",
       "SYSTEM\\CurrentControlSet\\Control\\SecurityProviders",
       {"SecurityProviders"},
       "64",
       T::boot,
       S::system},
      {"hklm", "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs", {}, "64", T::boot, S::system},
      {"hklm",
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellExecuteHooks",
       {},
       "64",
       T::boot,
       S::system},
      {"hklm", delay_load, {}, "64", T::shellLoad, S::machine},
      {"hkcu", delay_load, {}, "64", T::shellLoad, S::currentUser},
      {"hklm", drivers32, {}, "64", T::applicationLaunch, S::machine},
      {"hklm", drivers32, {}, "32", T::applicationLaunch, S::machine},
      {"hkcu", drivers32, {}, "64", T::applicationLaunch, S::currentUser},
      {"hkcu", drivers32, {}, "32", T::applicationLaunch, S::currentUser},
  };
  return rows;
}

const std::vector<SubkeyLocation>& subkey_locations() {
  using T = StartupTrigger;
  constexpr std::string_view ifeo = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options";
  static const std::vector<SubkeyLocation> rows = {
      {ifeo, "Debugger", "64", T::shellLoad},
      {ifeo, "Debugger", "32", T::shellLoad},
      {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify", "DLLName", "64", T::shellLoad},
      {"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors", "Driver", "64", T::boot},
      {"SYSTEM\\CurrentControlSet\\Services", "ImagePath", "64", T::boot, true},
      {kBrowserHelperObjectsKey, "", "64", T::shellLoad, false, true},
  };
  return rows;
}

constexpr std::array<ApprovedLocation, 4> kApprovedLocations = {{
    {"hklm", "64", StartupScope::machine},
    {"hklm", "32", StartupScope::machine},
    {"hkcu", "64", StartupScope::currentUser},
    {"hkcu", "32", StartupScope::currentUser},
}};
constexpr std::string_view kApprovedKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

RegistryRoot root_of(std::string_view hive) {
  return hive == "hklm" ? RegistryRoot::LocalMachine : RegistryRoot::CurrentUser;
}
RegistryView view_of(std::string_view label) { return label == "32" ? RegistryView::Key32 : RegistryView::Key64; }

bool is_class_id(std::string_view text) {
  const auto trimmed = trim_unicode_white_space(text);
  return trimmed.size() == 38 && trimmed.front() == '{' && trimmed.back() == '}';
}

std::optional<std::string> system_root(const api::WindowsApi& windows) {
  const auto* system = windows.system;
  return system != nullptr ? system->environment_variable("SystemRoot") : std::nullopt;
}

std::string join_path(std::string_view base, std::string_view tail) {
  return path::WindowsPath{std::string(base)}.join(tail).text();
}

struct EntryContext {
  std::string_view hive_label;
  std::string_view view_label;
  std::string key_text;
  StartupTrigger trigger;
  StartupScope scope;
  bool browser_helper_object = false;
};

class Listing {
 public:
  Listing(const api::WindowsApi& windows, std::vector<PlatformStartupItem>& items) : windows_(windows), items_(items) {}

  void build(const EntryContext& context, std::string_view name, std::size_t index, std::string_view raw,
             std::string_view fallback) {
    const auto text = trim_unicode_white_space(raw);
    if (text.empty()) return;
    const auto resolution = resolve_autorun_command(windows_, text, view_of(context.view_label));
    const auto metadata =
        resolution.target_path ? read_executable_version_metadata(windows_, *resolution.target_path) : std::nullopt;
    PlatformStartupItem item;
    item.source_kind = StartupSourceKind::advancedAutoRun;
    item.scope = context.scope;
    item.provider_item_id = context.browser_helper_object
                                ? "advanced-bho|" + std::string(context.view_label) + "|" + std::string(name)
                                : std::string(context.hive_label) + "|" + std::string(context.view_label) + "|" +
                                      context.key_text + "|" + std::string(name) + "|" + std::to_string(index) + "|" +
                                      resolution.expanded_text;
    auto display = metadata ? (metadata->product_name ? metadata->product_name : metadata->file_description)
                            : std::optional<std::string>{};
    if (!display) display = resolution.executable_name;
    item.display_name = display ? *display : std::string(fallback);
    item.triggers = {context.trigger};
    item.target.kind =
        resolution.target_path ? classify_startup_target_kind(resolution.target_path) : StartupTargetKind::unknown;
    item.target.identity_key = resolution.identity_key;
    item.target.path = resolution.target_path;
    item.target.executable_name = resolution.executable_name;
    item.target.arguments = resolution.arguments;
    if (metadata) {
      item.identity.owner_name = metadata->product_name;
      item.identity.publisher = metadata->company_name;
      item.identity.summary = metadata->file_description;
      item.identity.version = metadata->product_version;
    }
    item.identity.summary_source = metadata ? StartupSummarySource::versionInfo : StartupSummarySource::sourceLabel;
    item.identity.confidence = metadata ? StartupIdentityConfidence::strong : StartupIdentityConfidence::unresolved;
    item.configured_state = StartupConfiguredState::enabled;
    item.runtime_state = StartupRuntimeState::unknown;
    item.trust = verify_executable_trust(windows_, resolution.target_path, context.scope == StartupScope::system);
    item.control_capability =
        context.browser_helper_object ? StartupControlCapability::removeOnly : StartupControlCapability::viewOnly;
    if (resolution.target_missing) item.diagnostics = {StartupDiagnosticCode::missingTarget};
    items_.push_back(std::move(item));
  }

  // Split at every ';' and ',', each non-empty piece one item.
  void add_value_items(const EntryContext& context, std::string_view name, std::string_view text,
                       std::string_view fallback) {
    std::size_t index = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
      const auto end = std::min(text.find_first_of(";,", start), text.size());
      const auto piece = trim_unicode_white_space(text.substr(start, end - start));
      if (!piece.empty()) build(context, name, index++, piece, fallback);
      start = end + 1;
    }
  }

 private:
  const api::WindowsApi& windows_;
  std::vector<PlatformStartupItem>& items_;
};

std::optional<std::uint32_t> dword_of(api::RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value || value->data.size() != 4) return std::nullopt;
  const auto& d = value->data;
  if (value->type == api::RegistryValueType::Dword) return d[0] | (d[1] << 8) | (d[2] << 16) | (d[3] << 24);
  if (value->type == api::RegistryValueType::DwordBigEndian) return d[3] | (d[2] << 8) | (d[1] << 16) | (d[0] << 24);
  return std::nullopt;
}

// The text of a value read under an every-value key: a multi-string's strings
// joined by line feeds, trailing empty strings dropped.
std::optional<std::string> every_value_text(const api::RegistryValue& value) {
  auto text = startup_registry_value_text(value);
  if (text && value.type == api::RegistryValueType::MultiString) {
    while (!text->empty() && text->back() == '\n') text->pop_back();
  }
  return text;
}

std::vector<std::string> multi_strings(const api::RegistryValue& value) {
  auto text = api::decode_registry_utf16(value.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::vector<std::string> strings;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\0', start), text.size());
    strings.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return strings;
}

}  // namespace

std::string expand_autorun_environment_text(const api::WindowsApi& windows, std::string_view text) {
  std::string current(text);
  const auto* system = windows.system;
  if (system == nullptr) return current;
  for (const auto& [name, value] : system->environment()) {
    const auto pattern = ascii_lowercase("%" + name + "%");
    auto folded = ascii_lowercase(current);
    if (folded.find(pattern) == std::string::npos) continue;
    std::string out;
    std::size_t at = 0;
    for (auto found = folded.find(pattern); found != std::string::npos; found = folded.find(pattern, at)) {
      out.append(current, at, found - at);
      out += value;
      at = found + pattern.size();
    }
    out.append(current, at);
    current = std::move(out);
  }
  return current;
}

std::string resolve_system_root_path(const api::WindowsApi& windows, std::string_view text) {
  auto stripped = trim_unicode_white_space(text);
  while (!stripped.empty() && stripped.front() == '"') stripped.remove_prefix(1);
  while (!stripped.empty() && stripped.back() == '"') stripped.remove_suffix(1);
  const auto root = system_root(windows);
  if (!root) return std::string(stripped);
  const auto lower = ascii_lowercase(stripped);
  if (lower.size() > 11 && lower.starts_with("\\systemroot\\")) return join_path(*root, stripped.substr(12));
  if (lower.size() >= 9 && lower.starts_with("system32\\")) return join_path(*root, stripped);
  return std::string(stripped);
}

std::optional<std::string> resolve_clsid_inproc_server_path(const api::WindowsApi& windows, std::string_view clsid,
                                                            RegistryView view) {
  auto* registry = windows.registry;
  if (registry == nullptr) return std::nullopt;
  auto key = registry->open_key(RegistryRoot::ClassesRoot, "CLSID\\" + std::string(clsid) + "\\InprocServer32",
                                {access::kRead, view});
  if (!key) return std::nullopt;
  auto value = (*key)->query_value("");
  const auto text = value ? every_value_text(*value) : std::nullopt;
  if (!text) return std::nullopt;
  return resolve_system_root_path(windows, expand_autorun_environment_text(windows, *text));
}

AutorunCommandResolution resolve_autorun_command(const api::WindowsApi& windows, std::string_view text,
                                                 RegistryView view) {
  AutorunCommandResolution result;
  result.expanded_text = expand_autorun_environment_text(windows, text);
  const auto tokens = split_windows_command_line(result.expanded_text);
  if (!tokens.empty()) result.arguments.assign(tokens.begin() + 1, tokens.end());

  bool check_presence = false;
  if (is_class_id(result.expanded_text)) {
    result.target_path =
        resolve_clsid_inproc_server_path(windows, trim_unicode_white_space(result.expanded_text), view);
    check_presence = true;
  } else if (auto whole = resolve_system_root_path(windows, result.expanded_text);
             windows_path_metadata_readable(windows, whole)) {
    result.target_path = std::move(whole);
  } else {
    const std::string candidate = tokens.empty() ? result.expanded_text : tokens.front();
    const auto resolved = resolve_system_root_path(windows, candidate);
    if (is_class_id(candidate)) {
      result.target_path = resolve_clsid_inproc_server_path(windows, trim_unicode_white_space(candidate), view);
      check_presence = true;
    } else if (path::WindowsPath{resolved}.is_absolute() || candidate.find_first_of("\\/") != std::string::npos) {
      result.target_path = resolved;
      check_presence = true;
    } else if (const auto root = system_root(windows)) {
      const auto system32 = join_path(*root, "System32");
      const auto direct = join_path(system32, candidate);
      const bool has_extension = candidate.size() > 1 && candidate.find('.', 1) != std::string::npos;
      if (windows_path_metadata_readable(windows, direct)) {
        result.target_path = direct;
      } else if (!has_extension && windows_path_metadata_readable(windows, direct + ".dll")) {
        result.target_path = direct + ".dll";
      }
    }
  }
  result.target_missing =
      check_presence && result.target_path && !windows_path_metadata_readable(windows, *result.target_path);
  result.executable_name = result.target_path ? windows_path_file_name(*result.target_path) : std::nullopt;
  if (!result.executable_name) result.executable_name = windows_path_file_name(result.expanded_text);
  result.identity_key = result.target_path ? path::normalize_windows_path(*result.target_path)
                                           : path::unicode_lower(result.expanded_text);
  return result;
}

PlatformStartupSourceScan list_advanced_autorun_items(const api::WindowsApi& windows,
                                                      const CancellationCheck& is_cancelled) {
  SourceScanInProgress scan(windows, kAdvancedAutorunsSourceId, false);
  std::optional<StartupCoverageReason> reason;
  auto record = [&reason](StartupCoverageReason found) {
    if (!reason) reason = found;
  };
  auto* registry = windows.registry;
  if (registry == nullptr)
    return scan.finish(StartupCoverageStatus::unavailable, StartupCoverageReason::apiUnavailable);
  Listing listing(windows, scan.items());
  auto cancelled = [&] { return is_cancelled && is_cancelled(); };
  // A missing key is skipped silently; a refused one or another failure is recorded.
  auto open = [&](RegistryRoot root, std::string_view path, RegistryView view) -> api::RegistryKeyPtr {
    auto key = registry->open_key(root, path, {access::kRead, view});
    if (key) return std::move(*key);
    if (key.error() == api::win_status::kAccessDenied) {
      record(StartupCoverageReason::accessDenied);
    } else if (key.error() != api::win_status::kFileNotFound && key.error() != api::win_status::kPathNotFound) {
      record(StartupCoverageReason::invalidData);
    }
    return nullptr;
  };
  // Every value of a key in registry order; a failed enumeration is recorded and ends the key.
  auto each_value = [&record](api::RegistryKey& key, auto&& visit) {
    for (std::uint32_t index = 0;; ++index) {
      auto value = key.enum_value(index);
      if (!value && value.error() == api::win_status::kNoMoreItems) return;
      if (!value) return record(StartupCoverageReason::invalidData);
      visit(index, *value);
    }
  };

  for (const auto& row : value_locations()) {
    if (cancelled()) return scan.finish(StartupCoverageStatus::cancelled, StartupCoverageReason::cancelled);
    auto key = open(root_of(row.hive_label), row.key_path, view_of(row.view_label));
    if (!key) continue;
    const EntryContext context{row.hive_label, row.view_label, std::string(row.key_path), row.trigger, row.scope};
    if (!row.value_names.empty()) {
      for (const auto name : row.value_names) {
        auto value = key->query_value(name);
        if (!value) continue;
        if (value->type == api::RegistryValueType::MultiString) {
          const auto strings = multi_strings(*value);
          for (std::size_t i = 0; i < strings.size(); ++i) listing.build(context, name, i, strings[i], name);
        } else if (const auto text = startup_registry_value_text(*value)) {
          listing.add_value_items(context, name, *text, name);
        }
      }
      continue;
    }
    each_value(*key, [&](std::uint32_t, const api::RegistryValue& value) {
      if (const auto text = every_value_text(value)) listing.add_value_items(context, value.name, *text, value.name);
    });
  }

  for (const auto& row : subkey_locations()) {
    if (cancelled()) return scan.finish(StartupCoverageStatus::cancelled, StartupCoverageReason::cancelled);
    const auto view = view_of(row.view_label);
    auto key = open(RegistryRoot::LocalMachine, row.key_path, view);
    if (!key) continue;
    for (std::uint32_t index = 0;; ++index) {
      auto subkey_name = key->enum_key(index);
      if (!subkey_name && subkey_name.error() == api::win_status::kNoMoreItems) break;
      if (!subkey_name) {
        record(StartupCoverageReason::invalidData);
        break;
      }
      auto subkey = key->open_subkey(*subkey_name, {access::kRead, view});
      if (!subkey) continue;
      if (row.drivers_only) {
        const auto type = dword_of(**subkey, "Type");
        const auto start = dword_of(**subkey, "Start");
        if (!type || (*type & 3u) == 0 || !start || *start >= 3) continue;
      }
      EntryContext context{"hklm",      row.view_label,       std::string(row.key_path) + "\\" + *subkey_name,
                           row.trigger, StartupScope::system, row.browser_helper_object};
      if (row.browser_helper_object) {
        listing.build(context, *subkey_name, 0, *subkey_name, *subkey_name);
        continue;
      }
      auto value = (*subkey)->query_value(row.value_name);
      const auto text = value ? every_value_text(*value) : std::nullopt;
      if (text) listing.add_value_items(context, row.value_name, *text, *subkey_name);
    }
  }

  for (const auto& row : kApprovedLocations) {
    if (cancelled()) return scan.finish(StartupCoverageStatus::cancelled, StartupCoverageReason::cancelled);
    auto key = open(root_of(row.hive_label), kApprovedKey, view_of(row.view_label));
    if (!key) continue;
    const EntryContext context{row.hive_label, row.view_label, std::string(kApprovedKey), StartupTrigger::shellLoad,
                               row.scope};
    each_value(*key, [&](std::uint32_t index, const api::RegistryValue& value) {
      if (!is_class_id(value.name)) return;
      const auto data = every_value_text(value);
      const std::string fallback = data && !is_blank(*data) ? *data : value.name;
      listing.build(context, value.name, index, value.name, fallback);
    });
  }
  return scan.finish(StartupCoverageStatus::partial, reason.value_or(StartupCoverageReason::notImplemented));
}

StartupChangeResult remove_advanced_autorun_item(const api::WindowsApi& windows,
                                                 const PlatformStartupChangeRequest& request) {
  auto refuse = [](PlatformErrorCode code, std::string text) {
    return StartupChangeResult(std::unexpected(error::make_platform_error(code, std::move(text))));
  };
  if (request.desired_state != StartupDesiredState::removed) {
    return refuse(PlatformErrorCode::Unsupported, "advanced startup items only support removal");
  }
  const auto scan = list_advanced_autorun_items(windows, [] { return false; });
  const auto found = std::ranges::find(scan.items, request.provider_item_id, &PlatformStartupItem::provider_item_id);
  if (found == scan.items.end())
    return refuse(PlatformErrorCode::ItemChanged, "advanced startup item no longer exists");
  if (!startup_items_equal(*found, request.item)) {
    return refuse(PlatformErrorCode::ItemChanged, "advanced startup item changed after preflight");
  }
  if (found->control_capability != StartupControlCapability::removeOnly) {
    return refuse(PlatformErrorCode::Unsupported, "advanced startup item does not support removal");
  }
  const std::string_view id = request.provider_item_id;
  const auto first = id.find('|');
  const auto second = first == std::string_view::npos ? first : id.find('|', first + 1);
  const bool parts_ok = second != std::string_view::npos && id.find('|', second + 1) == std::string_view::npos;
  const auto view_label = parts_ok ? id.substr(first + 1, second - first - 1) : std::string_view{};
  const auto subkey = parts_ok ? id.substr(second + 1) : std::string_view{};
  if (!parts_ok || id.substr(0, first) != "advanced-bho" || (view_label != "64" && view_label != "32") ||
      !is_class_id(subkey)) {
    return refuse(PlatformErrorCode::InvalidPath, "browser helper object identity is invalid");
  }
  auto* registry = windows.registry;
  if (registry == nullptr) return refuse(PlatformErrorCode::Unsupported, "the registry is not available");
  const auto view = view_of(view_label);
  auto key = registry->open_key(RegistryRoot::LocalMachine, kBrowserHelperObjectsKey,
                                {access::kRead | access::kSetValue | access::kCreateSubKey, view});
  if (!key) {
    return std::unexpected(
        startup_windows_failure("open browser helper object registry key", key.error(), MutationState::NotAttempted));
  }
  // Only the registration subkey itself: one with subkeys of its own is refused, not emptied.
  if (const auto deleted = (*key)->delete_subkey(subkey); deleted != api::win_status::kSuccess) {
    return std::unexpected(
        startup_windows_failure("remove browser helper object startup entry", deleted, MutationState::NotAttempted));
  }
  const auto again = (*key)->open_subkey(subkey, {access::kRead, view});
  const bool verified = !again && error::io_error_kind_from_windows_code(again.error()) == error::IoErrorKind::NotFound;
  base::log::info("quillmere_platform::windows::startup::advanced", "windows_advanced_startup_removed",
                  {{"kind", "browser_helper_object"}, {"verified", verified}});
  return PlatformStartupChangeOutcome{found->configured_state, StartupConfiguredState::notApplicable, verified};
}

}  // namespace quillmere::platform::windows::startup
