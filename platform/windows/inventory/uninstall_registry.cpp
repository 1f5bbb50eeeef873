#include "platform/windows/inventory/uninstall_registry.h"

#include <algorithm>
#include <map>

#include "base/log/log.h"
#include "base/text/bounded_text.h"
#include "platform/host/file_system.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/inventory/directory_size.h"
#include "platform/windows/inventory/registered_uninstaller.h"
#include "platform/windows/inventory/uninstall_values.h"
#include "platform/windows/inventory_common/registry_text.h"
#include "platform/windows/package_sources/chocolatey_packages.h"
#include "platform/windows/package_sources/package_locations.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/system_folders.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::platform::windows::inventory {
namespace {

using platform::inventory::ApplicationIdentitySource;
using platform::inventory::ascii_iequal;
using platform::inventory::ascii_lower_text;
using platform::inventory::InstalledApplicationRecord;
using platform::inventory::NativeUninstallCommand;
using platform::inventory::UninstallDiagnostic;
namespace ws = api::win_status;

constexpr std::string_view kRegistryTarget = "quillmere_platform::windows::inventory";
constexpr std::string_view kUninstallPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string_view registry_scope_text(UninstallScope scope) {
  return scope == UninstallScope::machine ? "machine" : "current-user";
}

std::string registry_native_code(std::optional<api::WinStatus> code) {
  return code ? "Some(" + std::to_string(static_cast<std::int32_t>(*code)) + ")" : "None";
}

// The statuses that say the key or value is not there, rather than that it could not be read.
bool registry_status_not_found(api::WinStatus code) {
  switch (code) {
    case ws::kFileNotFound:
    case ws::kPathNotFound:
    case ws::kInvalidDrive:
    case ws::kBadNetPath:
    case ws::kBadNetName:
      return true;
    default:
      return false;
  }
}

std::string_view registry_error_kind(api::WinStatus code) {
  if (registry_status_not_found(code)) return "NotFound";
  return code == ws::kAccessDenied ? "PermissionDenied" : "Uncategorized";
}

std::optional<std::uint32_t> registry_number(api::RegistryKey& key, std::string_view name) {
  const auto value = key.query_value(name);
  if (!value || value->data.size() != 4) return std::nullopt;
  const auto& d = value->data;
  if (value->type == api::RegistryValueType::Dword) {
    return static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
           static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
  }
  if (value->type == api::RegistryValueType::DwordBigEndian) {
    return static_cast<std::uint32_t>(d[3]) | static_cast<std::uint32_t>(d[2]) << 8 |
           static_cast<std::uint32_t>(d[1]) << 16 | static_cast<std::uint32_t>(d[0]) << 24;
  }
  return std::nullopt;
}

enum class MsiContext { machine, user, none };

std::expected<MsiContext, std::string> registry_msi_context(const api::WindowsApi& windows,
                                                            std::string_view product_code) {
  auto* installer = windows.installer;
  if (installer == nullptr) return MsiContext::none;
  bool machine = false;
  bool user = false;
  for (std::uint32_t index = 0;; ++index) {
    const auto entry = installer->enum_products(product_code, api::install_context::kAll, index);
    if (!entry) {
      if (entry.error() == ws::kNoMoreItems || entry.error() == ws::kUnknownProduct) break;
      return std::unexpected(std::string("native_failure"));
    }
    if (entry->context == api::install_context::kMachine) {
      machine = true;
    } else if (entry->context == api::install_context::kUserManaged ||
               entry->context == api::install_context::kUserUnmanaged) {
      user = true;
    } else {
      break;
    }
  }
  if (machine && user) return std::unexpected(std::string("registration_changed"));
  return machine ? MsiContext::machine : user ? MsiContext::user : MsiContext::none;
}

bool registry_commands_agree(const NativeUninstallCommand& a, const NativeUninstallCommand& b) {
  if (a.index() != b.index()) return false;
  using platform::inventory::RegisteredUninstall;
  if (const auto* x = std::get_if<RegisteredUninstall>(&a)) {
    const auto& y = std::get<RegisteredUninstall>(b);
    return ascii_iequal(x->key_name, y.key_name) && x->machine_scope == y.machine_scope &&
           x->command_kind == y.command_kind && x->uninstaller_digest == y.uninstaller_digest;
  }
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, platform::inventory::MsiUninstall>) {
          return x.product_code == y.product_code && x.estimated_bytes == y.estimated_bytes &&
                 x.machine_context == y.machine_context;
        } else if constexpr (std::is_same_v<T, platform::inventory::PackagedUninstall>) {
          return x.package_family_name == y.package_family_name && x.package_full_name == y.package_full_name &&
                 x.estimated_bytes == y.estimated_bytes;
        } else if constexpr (std::is_same_v<T, platform::inventory::ScoopUninstall>) {
          return x.app_name == y.app_name && path::WindowsPath(x.install_root) == path::WindowsPath(y.install_root) &&
                 x.global == y.global && x.marker_digest == y.marker_digest && x.script_digest == y.script_digest &&
                 x.estimated_bytes == y.estimated_bytes;
        } else if constexpr (std::is_same_v<T, platform::inventory::ChocolateyUninstall>) {
          return x.target.executable.canonical_path == y.target.executable.canonical_path &&
                 x.target.executable.identity == y.target.executable.identity &&
                 path::WindowsPath(x.target.install_root) == path::WindowsPath(y.target.install_root) &&
                 x.target.package_name == y.target.package_name && x.target.marker_digest == y.target.marker_digest &&
                 x.target.estimated_bytes == y.target.estimated_bytes;
        } else {
          return false;
        }
      },
      a);
}

std::optional<std::uint64_t> registry_creation_ms(const api::WindowsApi& windows, std::string_view path) {
  // Linux keeps no creation time; the folder's last change stands in for it.
  const auto* mapper = windows.paths;
  const auto host = mapper != nullptr ? mapper->to_host(path) : std::nullopt;
  if (!host) return std::nullopt;
  const auto status = host::status(*host);
  if (!status || status->modified_ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status->modified_ns) / 1'000'000u;
}

bool registry_has_exe_extension(std::string_view path) {
  const path::WindowsPath windows_path{std::string(path)};
  const auto name = windows_path.file_name();
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_iequal(name.substr(dot + 1), "exe");
}

// Only a folder strictly inside the user's profile that holds the icon is measured: each of the
// three must resolve, so a stale icon or a missing profile measures nothing.
bool registry_measurable(const api::WindowsApi& windows, const std::optional<std::string>& application,
                         const std::optional<std::string>& icon) {
  if (!application || !icon) return false;
  const auto l = resolved_windows_path(windows, *application);
  if (!l) return false;
  const auto i = resolved_windows_path(windows, *icon);
  if (!i) return false;
  const auto user = known_user_directories(windows);
  if (!user) return false;
  const auto u = resolved_windows_path(windows, user->user_profile);
  if (!u) return false;
  if (windows_paths_equal(windows, *l, *u) || !windows_path_is_within(windows, *l, *u)) return false;
  if (!windows_path_is_within(windows, *i, *l)) return false;
  auto names_l = [&](std::string_view root) {
    const auto resolved = resolved_windows_path(windows, root);
    return resolved && windows_paths_equal(windows, *l, *resolved);
  };
  if (std::ranges::any_of(user->application_data_roots, names_l)) return false;
  return !(user->temporary_directory && names_l(*user->temporary_directory));
}

// What one registration says of its uninstall: the command taken, or why none was, and the
// installer product it names.
struct RegistrationCommand {
  std::optional<NativeUninstallCommand> command;
  std::optional<UninstallDiagnostic> diagnostic;
  std::optional<std::string> product_code;
};

// One read of an uninstall registry location: its scope and view, what was left out and whether
// every entry could be read as members, each registration read, judged, turned into a record and
// merged by a method of its own.
class UninstallRegistryRead {
 public:
  UninstallRegistryRead(const api::WindowsApi& windows, const UninstallRegistryView& view,
                        package_sources::ApplicationRecordMap& applications_by_key,
                        std::set<std::string>& conflicting_registration_keys)
      : windows_(windows),
        view_(view),
        applications_by_key_(applications_by_key),
        conflicting_(conflicting_registration_keys),
        scope_(registry_scope_text(view.scope)),
        view_text_(view.view == api::RegistryView::Key32 ? "Registry32" : "Registry64"),
        machine_(view.scope == UninstallScope::machine),
        options_{.access = api::registry_access::kRead, .view = view.view} {}
  UninstallRegistryRead(const UninstallRegistryRead&) = delete;
  UninstallRegistryRead& operator=(const UninstallRegistryRead&) = delete;

  UninstallViewRead read() {
    auto root = open_root();
    if (!root) return {false, false};
    for (std::uint32_t index = 0;; ++index) {
      auto key_name = root->enum_key(index);
      if (!key_name) {
        if (key_name.error() == ws::kNoMoreItems) break;
        entry_failed({}, "enumerate", key_name.error());
        continue;
      }
      read_registration(*root, *key_name);
    }
    log_filter_summary();
    return {true, complete_};
  }

 private:
  // The location's key; none (with a line saying why) when it is absent or cannot be opened.
  api::RegistryKeyPtr open_root() {
    api::WinResult<api::RegistryKeyPtr> root = std::unexpected(ws::kFileNotFound);
    if (windows_.registry != nullptr) root = windows_.registry->open_key(view_.hive, kUninstallPath, options_);
    if (root) return std::move(*root);
    if (registry_status_not_found(root.error())) {
      base::log::info(kRegistryTarget, "windows_uninstall_inventory_view_absent",
                      {{"scope", scope_}, {"registry_view", view_text_}});
    } else {
      base::log::warn(kRegistryTarget, "windows_uninstall_inventory_view_unavailable",
                      {{"scope", scope_},
                       {"registry_view", view_text_},
                       {"native_code", registry_native_code(root.error())},
                       {"error_kind", registry_error_kind(root.error())}});
    }
    return nullptr;
  }

  // An entry that could not be listed or opened: the read is incomplete.
  void entry_failed(std::optional<std::string> application_id, std::string_view stage, api::WinStatus code) {
    complete_ = false;
    std::vector<base::log::Field> fields;
    if (application_id) fields.emplace_back("application_id", std::move(*application_id));
    fields.emplace_back("scope", scope_);
    fields.emplace_back("registry_view", view_text_);
    fields.emplace_back("stage", stage);
    fields.emplace_back("native_code", registry_native_code(code));
    fields.emplace_back("error_kind", registry_error_kind(code));
    base::log::event(base::log::Level::Warn, kRegistryTarget, "windows_uninstall_inventory_entry_failed", fields);
  }

  void read_registration(api::RegistryKey& root, const std::string& name) {
    const std::string view_identity = "windows-registry:" + scope_ + ":" + ascii_lower_text(name);
    auto entry = root.open_subkey(name, options_);
    if (!entry) {
      entry_failed(derive_application_id(view_identity), "open_entry", entry.error());
      return;
    }
    auto& key = **entry;
    const auto text = [&](std::string_view value) { return read_registry_text_value(key, value); };
    if (const auto reason = left_out(key)) {
      ++excluded_[*reason];
      return;
    }
    auto display_name = text("DisplayName");
    if (!display_name) display_name = text("QuietDisplayName");
    if (!display_name || platform::inventory::trim_unicode_white_space(*display_name).empty()) {
      ++excluded_["display_name_missing"];
      return;
    }
    const std::uint64_t estimated =
        static_cast<std::uint64_t>(registry_number(key, "EstimatedSize").value_or(0)) * 1024;
    auto taken = msi_command(key, name, estimated);
    if (!taken.command) taken = registered_command(key, name, estimated, derive_application_id(view_identity));
    std::optional<std::string> chocolatey_package = text("ChocolateyPackageName");
    if (!chocolatey_package) {
      if (const auto source = text("InstallSource")) {
        chocolatey_package = package_sources::chocolatey_package_from_install_source(windows_, *source);
      }
    }
    // A per-user registration cannot stand for a machine-wide Chocolatey package:
    // anyone can write it, and the package's removal would run with the machine's rights.
    if (chocolatey_package && machine_) {
      if (auto target = package_sources::resolve_chocolatey_package_target(windows_, *chocolatey_package, estimated)) {
        taken.command = platform::inventory::ChocolateyUninstall{std::move(*target)};
        taken.diagnostic.reset();
      }
    }
    // A Chocolatey package that took over from the installer's product leaves the product behind:
    // neither its identity nor its icon belongs to the record.
    if (!taken.command || !std::holds_alternative<platform::inventory::MsiUninstall>(*taken.command)) {
      taken.product_code.reset();
    }
    const std::string identity_scope = identity_scope_of(taken.command);
    const std::string merge_key = identity_scope + ":" + ascii_lower_text(name);
    auto record = identity_record(key, name, *display_name, identity_scope, taken.product_code, chocolatey_package);
    record.identity_key = "windows-registry:" + merge_key;
    std::optional<std::uint64_t> installed_at;
    if (const auto date = text("InstallDate")) installed_at = parse_install_date_text(*date);
    place_record(key, record, taken, estimated, installed_at);
    if (conflicting_.contains(merge_key)) {
      taken.command.reset();
      taken.diagnostic = UninstallDiagnostic::registration_conflict;
    }
    record.native_uninstall = std::move(taken.command);
    record.uninstall_diagnostic = record.native_uninstall ? std::nullopt : taken.diagnostic;
    merge_record(merge_key, std::move(record));
  }

  // Why the registration is no application of its own: a hidden component, a child of another
  // registration, a system update; none when it is one.
  std::optional<std::string> left_out(api::RegistryKey& key) const {
    if (registry_number(key, "SystemComponent") == 1u) return "hidden_component";
    if (read_registry_text_value(key, "ParentKeyName")) return "child_registration";
    if (const auto release = read_registry_text_value(key, "ReleaseType");
        release && is_system_update_release_type(*release)) {
      return "system_update";
    }
    return std::nullopt;
  }

  // The installer's own removal, for a registration the installer keeps and knows in one context.
  RegistrationCommand msi_command(api::RegistryKey& key, const std::string& name, std::uint64_t estimated) const {
    RegistrationCommand taken;
    if (registry_number(key, "WindowsInstaller") != 1u) return taken;
    auto code = msi_product_code_from_key_name(name);
    if (!code) return taken;
    const auto context = registry_msi_context(windows_, *code);
    if (!context) {
      base::log::warn(kRegistryTarget, "windows_msi_context_query_failed", {{"error", context.error()}});
    } else if (*context != MsiContext::none) {
      taken.command = platform::inventory::MsiUninstall{*code, estimated, *context == MsiContext::machine};
      taken.product_code = std::move(code);
    }
    return taken;
  }

  // The registered uninstall command, recognised and digested, or why it was rejected.
  RegistrationCommand registered_command(api::RegistryKey& key, const std::string& name, std::uint64_t estimated,
                                         const std::string& application_id) const {
    RegistrationCommand taken;
    const auto classified = classify_uninstall_string(key, name);
    if (!classified) {
      taken.diagnostic = classified.error().diagnostic;
      log_rejected(key, name, classified.error(), application_id);
      return taken;
    }
    taken.command = platform::inventory::RegisteredUninstall{
        name, classified->digest, estimated, machine_, view_.view == api::RegistryView::Key64, classified->kind};
    using K = platform::inventory::RegisteredCommandKind;
    if (classified->kind == K::batchScript || classified->kind == K::rundll32) {
      const bool batch = classified->kind == K::batchScript;
      base::log::info(kRegistryTarget,
                      batch ? "windows_registered_batch_uninstaller_recognized"
                            : "windows_registered_rundll32_uninstaller_recognized",
                      {{"application_id", application_id},
                       {"scope", scope_},
                       {"registry_view", view_text_},
                       {"command_kind", batch ? "batch-script" : "rundll32"}});
    }
    return taken;
  }

  std::expected<RecognisedUninstaller, UninstallCommandRejection> classify_uninstall_string(
      api::RegistryKey& key, const std::string& name) const {
    const auto uninstall_value = key.query_value("UninstallString");
    using T = api::RegistryValueType;
    if (!uninstall_value) {
      return std::unexpected(UninstallCommandRejection{
          registry_status_not_found(uninstall_value.error()) ? UninstallDiagnostic::command_missing
                                                             : UninstallDiagnostic::command_unreadable,
          "read_registry_value", "unknown", static_cast<std::int32_t>(uninstall_value.error())});
    }
    if (uninstall_value->type != T::String && uninstall_value->type != T::ExpandString &&
        uninstall_value->type != T::MultiString) {
      return std::unexpected(
          UninstallCommandRejection{UninstallDiagnostic::command_unreadable, "read_registry_value", "unknown", 222});
    }
    return digest_registered_uninstaller(windows_, *read_registry_text_value(key, "UninstallString"), name, machine_);
  }

  void log_rejected(api::RegistryKey& key, const std::string& name, const UninstallCommandRejection& rejection,
                    const std::string& application_id) const {
    const bool quiet = key.query_value("QuietUninstallString").has_value();
    const bool minor = rejection.diagnostic == UninstallDiagnostic::command_missing ||
                       rejection.diagnostic == UninstallDiagnostic::executable_missing;
    base::log::event(
        minor ? base::log::Level::Debug : base::log::Level::Warn, kRegistryTarget,
        "windows_uninstall_registration_rejected",
        {{"application_id", application_id},
         {"scope", scope_},
         {"registry_view", view_text_},
         {"source", "uninstall_string"},
         {"registry_key", base::text::truncated_text(name, base::text::kLogTextLimit)},
         {"reason", platform::inventory::uninstall_diagnostic_name(rejection.diagnostic)},
         {"detail", rejection.detail},
         {"target_kind", rejection.target_kind},
         {"native_code", rejection.native_code ? "Some(" + std::to_string(*rejection.native_code) + ")" : "None"},
         {"quiet_command_present", quiet}});
  }

  // The scope the application is known in: the command's own where it has one, else the location's.
  std::string identity_scope_of(const std::optional<NativeUninstallCommand>& command) const {
    if (!command) return scope_;
    if (const auto* msi = std::get_if<platform::inventory::MsiUninstall>(&*command)) {
      return msi->machine_context ? "machine" : "current-user";
    }
    if (std::holds_alternative<platform::inventory::PackagedUninstall>(*command)) return "current-user";
    if (const auto* scoop = std::get_if<platform::inventory::ScoopUninstall>(&*command)) {
      return scoop->global ? "machine" : "current-user";
    }
    if (std::holds_alternative<platform::inventory::ChocolateyUninstall>(*command)) return "machine";
    return scope_;
  }

  // The record's names: its identifiers, each once, and the sources that know it.
  InstalledApplicationRecord identity_record(api::RegistryKey& key, const std::string& name,
                                             const std::string& display_name, const std::string& identity_scope,
                                             const std::optional<std::string>& product_code,
                                             const std::optional<std::string>& chocolatey_package) const {
    const auto text = [&](std::string_view value) { return read_registry_text_value(key, value); };
    InstalledApplicationRecord record;
    record.primary_identifier = name;
    record.name = display_name;
    record.version = text("DisplayVersion");
    record.publisher = text("Publisher");
    record.identifiers = {name, display_name, "windows-registry/" + identity_scope + "/" + name};
    if (record.publisher) record.identifiers.push_back(*record.publisher + "/" + display_name);
    std::ranges::stable_sort(record.identifiers, [](const std::string& a, const std::string& b) {
      return ascii_lower_text(a) < ascii_lower_text(b);
    });
    const auto repeats = std::ranges::unique(record.identifiers, ascii_iequal);
    record.identifiers.erase(repeats.begin(), repeats.end());
    auto& identities = record.source_identities;
    identities.push_back({ApplicationIdentitySource::windowsRegistry, identity_scope + ":" + name});
    if (product_code) identities.push_back({ApplicationIdentitySource::windowsMsi, *product_code});
    if (auto winget = text("WinGetPackageIdentifier")) {
      add_application_source_identity(identities, {ApplicationIdentitySource::winget, std::move(*winget)});
    }
    if (auto scoop = text("ScoopPackageName")) {
      add_application_source_identity(identities, {ApplicationIdentitySource::scoop, scope_ + ":" + *scoop});
    }
    if (chocolatey_package) {
      add_application_source_identity(identities, {ApplicationIdentitySource::chocolatey, *chocolatey_package});
    }
    if (auto steam = steam_app_id_from_key_name(name)) {
      add_application_source_identity(identities, {ApplicationIdentitySource::steam, std::move(*steam)});
    }
    return record;
  }

  // Where the application lies, its icon, its size and when it was installed.
  void place_record(api::RegistryKey& key, InstalledApplicationRecord& record, RegistrationCommand& taken,
                    std::uint64_t estimated, std::optional<std::uint64_t> installed_at) const {
    if (const auto location = read_registry_text_value(key, "InstallLocation")) {
      if (auto parsed = parse_install_location_text(*location)) {
        record.application_path = expand_registry_environment_text(windows_, *parsed);
      }
    }
    record.icon_path = icon_path_of(key, taken.product_code);
    if (!record.icon_path) record.icon_path = record.application_path;
    if (record.icon_path && registry_has_exe_extension(*record.icon_path)) {
      record.possible_related_paths.push_back(*record.icon_path);
    }
    record.estimated_bytes = estimated;
    auto* registered =
        taken.command ? std::get_if<platform::inventory::RegisteredUninstall>(&*taken.command) : nullptr;
    if (estimated == 0 && registered != nullptr && !registered->machine_scope &&
        registry_measurable(windows_, record.application_path, record.icon_path)) {
      record.estimated_bytes = measure_directory_size(windows_, *record.application_path).value_or(0);
      registered->estimated_bytes = record.estimated_bytes;
    }
    if (!installed_at) {
      std::optional<std::string> folder = record.application_path;
      if (!folder && !record.possible_related_paths.empty()) {
        if (const auto parent = path::WindowsPath(record.possible_related_paths.front()).parent()) {
          folder = parent->text();
        }
      }
      if (folder) installed_at = registry_creation_ms(windows_, *folder);
    }
    record.installed_at_ms = installed_at;
  }

  // The registration's icon, else the installer product's while the file is there.
  std::optional<std::string> icon_path_of(api::RegistryKey& key, const std::optional<std::string>& product_code) const {
    if (const auto icon = read_registry_text_value(key, "DisplayIcon")) {
      if (auto parsed = parse_display_icon_location(*icon)) return expand_registry_environment_text(windows_, *parsed);
    }
    if (!product_code || windows_.installer == nullptr) return std::nullopt;
    if (auto icon = windows_.installer->product_info(*product_code, "ProductIcon");
        icon && package_sources::windows_file_exists(windows_, *icon)) {
      return std::move(*icon);
    }
    return std::nullopt;
  }

  // A record of a key already seen (in another view, say) adds its names and paths to it; two
  // commands that disagree leave the application without one.
  void merge_record(const std::string& merge_key, InstalledApplicationRecord record) {
    const auto existing_it = applications_by_key_.find(merge_key);
    if (existing_it == applications_by_key_.end()) {
      applications_by_key_.emplace(merge_key, std::move(record));
      return;
    }
    auto& existing = existing_it->second;
    for (auto& identity : record.source_identities) {
      add_application_source_identity(existing.source_identities, identity);
    }
    for (const auto& identifier : record.identifiers) {
      if (std::ranges::none_of(existing.identifiers,
                               [&](const std::string& e) { return ascii_iequal(e, identifier); })) {
        existing.identifiers.push_back(identifier);
      }
    }
    for (const auto& related : record.possible_related_paths) {
      if (std::ranges::none_of(existing.possible_related_paths, [&](const std::string& e) {
            return path::WindowsPath(e).components() == path::WindowsPath(related).components();
          })) {
        existing.possible_related_paths.push_back(related);
      }
    }
    merge_command(merge_key, existing, record);
    existing.estimated_bytes = std::max(existing.estimated_bytes, record.estimated_bytes);
    if (!existing.installed_at_ms) existing.installed_at_ms = record.installed_at_ms;
    if (!existing.icon_path) existing.icon_path = record.icon_path;
    if (!existing.application_path) existing.application_path = record.application_path;
  }

  void merge_command(const std::string& merge_key, InstalledApplicationRecord& existing,
                     const InstalledApplicationRecord& record) {
    if (existing.native_uninstall && record.native_uninstall) {
      if (registry_commands_agree(*existing.native_uninstall, *record.native_uninstall)) return;
      conflicting_.insert(merge_key);
      existing.native_uninstall.reset();
      existing.uninstall_diagnostic = UninstallDiagnostic::registration_conflict;
      base::log::warn(kRegistryTarget, "windows_uninstall_registration_rejected",
                      {{"application_id", derive_application_id(existing.identity_key)},
                       {"scope", scope_},
                       {"registry_view", view_text_},
                       {"reason", "registration_conflict"}});
    } else if (record.native_uninstall && !conflicting_.contains(merge_key)) {
      existing.native_uninstall = record.native_uninstall;
      existing.uninstall_diagnostic.reset();
    }
  }

  void log_filter_summary() const {
    std::string counts = "{";
    for (const auto& [reason, count] : excluded_) {
      if (counts.size() > 1) counts += ", ";
      counts += "\"" + reason + "\": " + std::to_string(count);
    }
    counts += "}";
    base::log::info(
        kRegistryTarget, "windows_uninstall_inventory_filter_summary",
        {{"scope", scope_}, {"registry_view", view_text_}, {"complete", complete_}, {"excluded_counts", counts}});
  }

  const api::WindowsApi& windows_;
  const UninstallRegistryView& view_;
  package_sources::ApplicationRecordMap& applications_by_key_;
  std::set<std::string>& conflicting_;
  const std::string scope_;
  const std::string view_text_;
  const bool machine_;
  const api::RegistryOpenOptions options_;
  bool complete_ = true;
  std::map<std::string, std::uint64_t> excluded_;
};

}  // namespace

UninstallViewRead collect_uninstall_registry_records(const api::WindowsApi& windows, const UninstallRegistryView& view,
                                                     package_sources::ApplicationRecordMap& applications_by_key,
                                                     std::set<std::string>& conflicting_registration_keys) {
  return UninstallRegistryRead(windows, view, applications_by_key, conflicting_registration_keys).read();
}

}  // namespace quillmere::platform::windows::inventory
