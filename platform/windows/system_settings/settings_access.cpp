#include "platform/windows/system_settings/settings_access.h"

#include <utility>

#include "base/log/log.h"
#include "platform/error/io_error.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/shortcut_overlay/shortcut_overlay.h"

namespace quillmere::platform::windows::system_settings {

namespace {

namespace log = base::log;
namespace el = elevation;
using api::RegistryKeyPtr;
using api::RegistryOpenOptions;
using api::RegistryRoot;
using api::RegistryValueType;
using api::RegistryView;
using api::WinStatus;
using error::MutationState;
using error::PlatformError;
using error::PlatformErrorCode;
namespace access = api::registry_access;
namespace win_status = api::win_status;

constexpr std::string_view kShowAllTrayIcons = "windows.taskbar.show-all-tray-icons";
constexpr std::string_view kHideShortcutArrows = "windows.explorer.hide-shortcut-arrows";
constexpr std::string_view kTrayNotifyKey =
    "Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\TrayNotify";
constexpr std::string_view kNotifyIconSettingsKey = "Control Panel\\NotifyIconSettings";
constexpr std::string_view kChevronValue = "SystemTrayChevronVisibility";
constexpr std::string_view kChevronKey = "chevron";
constexpr std::string_view kIconPrefix = "icon:";
constexpr std::uint32_t kWindows11 = 22000;

std::unexpected<PlatformError> fail(PlatformErrorCode code, std::string text,
                                    MutationState state = MutationState::NotAttempted) {
  return std::unexpected(error::make_platform_error(code, std::move(text), state));
}

// A registry failure of this layer: "permission denied" is AccessDenied with the bare label.
PlatformError setting_io_error(std::string_view label, WinStatus status) {
  const auto kind = error::io_error_kind_from_windows_code(status);
  if (kind == error::IoErrorKind::PermissionDenied) {
    return error::make_platform_error(PlatformErrorCode::AccessDenied, std::string(label));
  }
  return error::platform_error_from_io(label, error::IoError{kind, static_cast<std::int64_t>(status), "Windows error"});
}

PlatformError may_have_changed(PlatformError error) {
  error.mutation_state = MutationState::MayHaveChanged;
  return error;
}

api::Registry& registry(const api::WindowsApi& windows) { return *windows.registry; }

RegistryRoot root_of(const WindowsSystemSettingDefinition& definition) {
  return definition.machine_scope ? RegistryRoot::LocalMachine : RegistryRoot::CurrentUser;
}

bool is_not_found(WinStatus status) {
  return status == win_status::kFileNotFound || status == win_status::kPathNotFound;
}

bool tray_composite(const WindowsSystemSettingDefinition& definition, WindowsBuild build) {
  return definition.id == kShowAllTrayIcons && build.known && build.number >= kWindows11;
}

std::expected<std::optional<std::uint32_t>, WinStatus> read_dword(api::RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value) {
    if (is_not_found(value.error())) return std::optional<std::uint32_t>();
    return std::unexpected(value.error());
  }
  const auto& data = value->data;
  if (data.size() != 4) return std::unexpected(win_status::kInvalidData);
  if (value->type == RegistryValueType::Dword) {
    return std::optional<std::uint32_t>(
        static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
        (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24));
  }
  if (value->type == RegistryValueType::DwordBigEndian) {
    return std::optional<std::uint32_t>(
        static_cast<std::uint32_t>(data[3]) | (static_cast<std::uint32_t>(data[2]) << 8) |
        (static_cast<std::uint32_t>(data[1]) << 16) | (static_cast<std::uint32_t>(data[0]) << 24));
  }
  return std::unexpected(win_status::kInvalidData);
}

std::expected<std::optional<std::string>, WinStatus> read_string(api::RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value) {
    if (is_not_found(value.error())) return std::optional<std::string>();
    return std::unexpected(value.error());
  }
  if (value->type != RegistryValueType::String && value->type != RegistryValueType::ExpandString &&
      value->type != RegistryValueType::MultiString) {
    return std::unexpected(win_status::kInvalidData);
  }
  std::string text = api::decode_registry_utf16(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = '\n';
  }
  return std::optional<std::string>(std::move(text));
}

// --- The notification-area composite -----------------------------------------

std::expected<PlatformSystemSettingValue, PlatformError> read_tray_state(const api::WindowsApi& windows) {
  el::SnapshotIntegerMap map;
  {
    auto key = registry(windows).open_key(RegistryRoot::CurrentUser, kTrayNotifyKey, {access::kRead});
    if (!key) {
      if (!is_not_found(key.error()))
        return std::unexpected(setting_io_error("read notification area state", key.error()));
      map.value[std::string(kChevronKey)] = std::nullopt;
    } else {
      auto chevron = read_dword(**key, kChevronValue);
      if (!chevron) return std::unexpected(setting_io_error("read notification area value", chevron.error()));
      map.value[std::string(kChevronKey)] =
          *chevron ? std::optional<std::int64_t>(**chevron) : std::optional<std::int64_t>();
    }
  }
  auto icons = registry(windows).open_key(RegistryRoot::CurrentUser, kNotifyIconSettingsKey, {access::kRead});
  if (!icons) {
    if (is_not_found(icons.error())) return el::SettingSnapshot{map};
    return std::unexpected(setting_io_error("read notification icon settings", icons.error()));
  }
  for (std::uint32_t index = 0;; ++index) {
    auto name = (*icons)->enum_key(index);
    if (!name) {
      if (name.error() == win_status::kNoMoreItems) break;
      return std::unexpected(setting_io_error("enumerate notification icon settings", name.error()));
    }
    auto icon = (*icons)->open_subkey(*name, {access::kRead});
    if (!icon) return std::unexpected(setting_io_error("read notification icon setting", icon.error()));
    auto promoted = read_dword(**icon, "IsPromoted");
    if (!promoted) return std::unexpected(setting_io_error("read notification icon value", promoted.error()));
    map.value[std::string(kIconPrefix) + *name] =
        *promoted ? std::optional<std::int64_t>(**promoted) : std::optional<std::int64_t>();
  }
  return el::SettingSnapshot{map};
}

std::expected<void, PlatformError> write_dword(api::RegistryKey& key, std::string_view name, std::uint32_t value,
                                               std::string_view label) {
  const auto data = api::registry_dword_data(value);
  if (const WinStatus status = key.set_value(name, RegistryValueType::Dword, data); status != win_status::kSuccess) {
    return std::unexpected(setting_io_error(label, status));
  }
  return {};
}

std::expected<void, PlatformError> delete_value(api::RegistryKey& key, std::string_view name, std::string_view label) {
  const WinStatus status = key.delete_value(name);
  if (status != win_status::kSuccess && !is_not_found(status)) return std::unexpected(setting_io_error(label, status));
  return {};
}

std::expected<void, PlatformError> write_tray_visibility(const api::WindowsApi& windows,
                                                         const PlatformSystemSettingValue& desired) {
  const auto* integer = std::get_if<el::SettingInteger>(&desired);
  if (integer == nullptr || (integer->value != 0 && integer->value != 1)) {
    return fail(PlatformErrorCode::OperationFailed, "notification icon setting requires a zero or one value");
  }
  const bool show_all = integer->value == 0;
  auto tray = registry(windows).create_key(RegistryRoot::CurrentUser, kTrayNotifyKey, {access::kSetValue});
  if (!tray) return std::unexpected(setting_io_error("open notification area state for writing", tray.error()));
  if (auto written = write_dword(**tray, kChevronValue, show_all ? 0 : 1, "write notification area state"); !written) {
    return written;
  }
  std::size_t icon_count = 0;
  auto icons = registry(windows).open_key(RegistryRoot::CurrentUser, kNotifyIconSettingsKey,
                                          {access::kRead | access::kSetValue});
  if (!icons) {
    if (!is_not_found(icons.error())) {
      return std::unexpected(setting_io_error("open notification icon settings", icons.error()));
    }
  } else {
    for (std::uint32_t index = 0;; ++index) {
      auto name = (*icons)->enum_key(index);
      if (!name) {
        if (name.error() == win_status::kNoMoreItems) break;
        return std::unexpected(setting_io_error("enumerate notification icon settings", name.error()));
      }
      auto icon = (*icons)->open_subkey(*name, {access::kSetValue});
      if (!icon) return std::unexpected(setting_io_error("open notification icon setting for writing", icon.error()));
      if (auto written = write_dword(**icon, "IsPromoted", show_all ? 1 : 0, "write notification icon setting");
          !written) {
        return written;
      }
      ++icon_count;
    }
  }
  log::info(kLogTarget, "windows_tray_visibility_changed", {{"show_all", show_all}, {"known_icon_count", icon_count}});
  broadcast_system_setting_refresh(windows, "TraySettings");
  return {};
}

std::expected<void, PlatformError> restore_tray_state(const api::WindowsApi& windows,
                                                      const el::SnapshotIntegerMap& snapshot) {
  auto tray = registry(windows).create_key(RegistryRoot::CurrentUser, kTrayNotifyKey, {access::kSetValue});
  if (!tray) return std::unexpected(setting_io_error("open notification area state for restoration", tray.error()));
  const auto chevron = snapshot.value.find(std::string(kChevronKey));
  if (chevron != snapshot.value.end() && chevron->second) {
    if (auto written = write_dword(**tray, kChevronValue, static_cast<std::uint32_t>(*chevron->second),
                                   "restore notification area state");
        !written) {
      return written;
    }
  } else if (auto cleared = delete_value(**tray, kChevronValue, "clear notification area state"); !cleared) {
    return cleared;
  }
  std::size_t icon_entries = 0;
  for (const auto& [key, value] : snapshot.value) icon_entries += key.starts_with(kIconPrefix) ? 1 : 0;
  std::size_t restored = 0;
  std::size_t missing = 0;
  auto icons = registry(windows).open_key(RegistryRoot::CurrentUser, kNotifyIconSettingsKey,
                                          {access::kRead | access::kSetValue});
  if (!icons) {
    if (icon_entries > 0 || !is_not_found(icons.error())) {
      return std::unexpected(setting_io_error("open notification icons for restoration", icons.error()));
    }
  } else {
    for (const auto& [key, value] : snapshot.value) {
      if (!key.starts_with(kIconPrefix)) continue;
      auto icon = (*icons)->open_subkey(std::string_view(key).substr(kIconPrefix.size()), {access::kSetValue});
      if (!icon) {
        if (is_not_found(icon.error())) {
          ++missing;
          continue;
        }
        return std::unexpected(setting_io_error("open notification icon for restoration", icon.error()));
      }
      ++restored;
      auto done = value ? write_dword(**icon, "IsPromoted", static_cast<std::uint32_t>(*value),
                                      "restore notification icon state")
                        : delete_value(**icon, "IsPromoted", "clear notification icon state");
      if (!done) return done;
    }
  }
  log::info(kLogTarget, "windows_tray_visibility_restored",
            {{"restored_icon_count", restored}, {"missing_icon_count", missing}});
  broadcast_system_setting_refresh(windows, "TraySettings");
  return {};
}

// --- Plain, composite and tree values ----------------------------------------

std::expected<PlatformSystemSettingValue, PlatformError> read_plain(const api::WindowsApi& windows,
                                                                    const WindowsSystemSettingDefinition& definition) {
  auto key = registry(windows).open_key(root_of(definition), definition.key_path, {access::kRead});
  if (!key) {
    if (is_not_found(key.error())) return el::SettingMissing{};
    return std::unexpected(setting_io_error("read system setting key", key.error()));
  }
  if (definition.text_value) {
    auto text = read_string(**key, definition.value_name);
    if (!text) return std::unexpected(setting_io_error("read system setting value", text.error()));
    if (!*text) return el::SettingMissing{};
    if (definition.composite_field) return el::SettingSnapshot{el::SnapshotText{std::move(**text)}};
    return el::SettingText{std::move(**text)};
  }
  auto dword = read_dword(**key, definition.value_name);
  if (!dword) return std::unexpected(setting_io_error("read system setting value", dword.error()));
  if (!*dword) return el::SettingMissing{};
  return el::SettingInteger{static_cast<std::int64_t>(**dword)};
}

std::size_t non_empty_pieces(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const auto end = text.find(';');
    if ((end == std::string_view::npos ? text.size() : end) > 0) ++count;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

std::expected<void, PlatformError> write_composite(const api::WindowsApi& windows,
                                                   const WindowsSystemSettingDefinition& definition,
                                                   std::string_view desired) {
  auto key =
      registry(windows).create_key(root_of(definition), definition.key_path, {access::kRead | access::kSetValue});
  if (!key) return std::unexpected(setting_io_error("open system setting key for writing", key.error()));
  auto current = read_string(**key, definition.value_name);
  if (!current)
    return std::unexpected(setting_io_error("read composite system setting before writing", current.error()));
  auto merged = replace_composite_text_field(current->value_or(""), desired, *definition.composite_field);
  if (!merged) return std::unexpected(merged.error());
  const auto data = api::registry_string_data(*merged);
  if (const WinStatus status = (*key)->set_value(definition.value_name, RegistryValueType::String, data);
      status != win_status::kSuccess) {
    return std::unexpected(setting_io_error("write composite system setting value", status));
  }
  log::info(kLogTarget, "windows_composite_system_setting_changed",
            {{"setting_id", definition.id}, {"retained_entry_count", non_empty_pieces(*merged)}});
  return {};
}

// Puts back only the field this program owns: the other programs' fields stay as they are now,
// whatever they were when the value was captured. A value left with no field at all is removed,
// as it was before the program first wrote it.
std::expected<void, PlatformError> restore_composite_field(const WindowsSystemSettingDefinition& definition,
                                                           api::RegistryKey& key,
                                                           const PlatformSystemSettingValue& desired) {
  const std::string_view field = *definition.composite_field;
  auto current = read_string(key, definition.value_name);
  if (!current)
    return std::unexpected(setting_io_error("read composite system setting before writing", current.error()));
  std::optional<std::string> owned;
  std::size_t original_entries = 0;
  if (const auto* snapshot = std::get_if<el::SettingSnapshot>(&desired)) {
    const auto& text = std::get<el::SnapshotText>(snapshot->value).value;
    owned = find_composite_text_field(text, field);
    original_entries = non_empty_pieces(text);
  }
  const std::string wanted = owned ? std::string(field) + "=" + *owned + ";" : std::string();
  auto merged = replace_composite_text_field(current->value_or(""), wanted, field);
  if (!merged) return std::unexpected(merged.error());
  if (merged->empty() && (std::holds_alternative<el::SettingMissing>(desired) || original_entries == 0)) {
    if (!*current) return {};
    return delete_value(key, definition.value_name, "delete system setting value");
  }
  const auto data = api::registry_string_data(*merged);
  if (const WinStatus status = key.set_value(definition.value_name, RegistryValueType::String, data);
      status != win_status::kSuccess) {
    return std::unexpected(setting_io_error("restore composite system setting value", status));
  }
  log::info(kLogTarget, "windows_composite_system_setting_restored",
            {{"setting_id", definition.id}, {"restored_entry_count", non_empty_pieces(*merged)}});
  return {};
}

std::expected<void, PlatformError> write_plain(const api::WindowsApi& windows,
                                               const WindowsSystemSettingDefinition& definition,
                                               const PlatformSystemSettingValue& desired) {
  if (std::holds_alternative<el::SettingMissing>(desired) && definition.tree_key_path) {
    const auto root = root_of(definition);
    // The tree's parent is opened (created if need be) and the tree deleted below it.
    const std::string_view tree = *definition.tree_key_path;
    const auto split = tree.rfind('\\');
    auto parent =
        registry(windows).open_key(root, tree.substr(0, split), {access::kRead | access::kDelete | access::kSetValue});
    if (parent) {
      const WinStatus status = (*parent)->delete_tree(tree.substr(split + 1));
      if (status != win_status::kSuccess && !is_not_found(status)) {
        return std::unexpected(setting_io_error("delete system setting registry tree", status));
      }
    } else if (!is_not_found(parent.error())) {
      return std::unexpected(setting_io_error("delete system setting registry tree", parent.error()));
    }
    log::info(kLogTarget, "windows_system_setting_tree_removed", {{"setting_id", definition.id}});
    return {};
  }
  if (definition.composite_field) {
    if (const auto* text = std::get_if<el::SettingText>(&desired))
      return write_composite(windows, definition, text->value);
  }
  const bool restore_composite = definition.composite_field && std::holds_alternative<el::SettingSnapshot>(desired) &&
                                 std::holds_alternative<el::SnapshotText>(std::get<el::SettingSnapshot>(desired).value);
  std::uint32_t rights = access::kSetValue | (definition.composite_field ? access::kRead : 0);
  auto key = registry(windows).create_key(root_of(definition), definition.key_path, {rights});
  if (!key) return std::unexpected(setting_io_error("open system setting key for writing", key.error()));
  if (definition.composite_field && (restore_composite || std::holds_alternative<el::SettingMissing>(desired))) {
    return restore_composite_field(definition, **key, desired);
  }
  if (std::holds_alternative<el::SettingMissing>(desired)) {
    return delete_value(**key, definition.value_name, "delete system setting value");
  }
  if (const auto* integer = std::get_if<el::SettingInteger>(&desired)) {
    if (integer->value < 0 || integer->value > 4294967295LL) {
      return fail(PlatformErrorCode::OperationFailed, "system setting integer is outside DWORD range");
    }
    return write_dword(**key, definition.value_name, static_cast<std::uint32_t>(integer->value),
                       "write system setting value");
  }
  if (const auto* text = std::get_if<el::SettingText>(&desired)) {
    const auto data = api::registry_string_data(text->value);
    if (const WinStatus status = (*key)->set_value(definition.value_name, RegistryValueType::String, data);
        status != win_status::kSuccess) {
      return std::unexpected(setting_io_error("write system setting value", status));
    }
    return {};
  }
  return fail(PlatformErrorCode::OperationFailed, "boolean value is invalid for this system setting");
}

std::expected<PlatformSystemSettingValue, PlatformError> read_value(const api::WindowsApi& windows,
                                                                    const WindowsSystemSettingDefinition& definition,
                                                                    WindowsBuild build) {
  if (tray_composite(definition, build)) return read_tray_state(windows);
  if (definition.id == kHideShortcutArrows) return shortcut_overlay::read_shortcut_overlay_state(windows);
  return read_plain(windows, definition);
}

std::expected<void, PlatformError> write_value(const api::WindowsApi& windows,
                                               const WindowsSystemSettingDefinition& definition,
                                               const PlatformSystemSettingValue& desired, WindowsBuild build) {
  if (tray_composite(definition, build)) {
    if (const auto* snapshot = std::get_if<el::SettingSnapshot>(&desired)) {
      if (const auto* map = std::get_if<el::SnapshotIntegerMap>(&snapshot->value))
        return restore_tray_state(windows, *map);
    }
    return write_tray_visibility(windows, desired);
  }
  if (definition.id == kHideShortcutArrows) return shortcut_overlay::write_shortcut_overlay_state(windows, desired);
  auto written = write_plain(windows, definition, desired);
  if (written && (definition.id == "windows.personalization.dark-apps" ||
                  definition.id == "windows.personalization.dark-system")) {
    broadcast_system_setting_refresh(windows, "ImmersiveColorSet");
  }
  return written;
}

// --- The desired-value check ---------------------------------------------------

bool unsigned_in(std::int64_t value, std::uint64_t low, std::uint64_t high) {
  const auto u = static_cast<std::uint64_t>(value);
  return u >= low && u <= high;
}

bool decimal_in(std::string_view text, std::uint64_t low, std::uint64_t high) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value >= low && value <= high;
}

// Values an elevated row may be given; every other elevated DWORD takes 0 or 1.
bool allowlisted(std::string_view id, const PlatformSystemSettingValue& desired) {
  if (const auto* text = std::get_if<el::SettingText>(&desired)) {
    if (id == "windows.performance.reduce-service-shutdown-timeout") return decimal_in(text->value, 1000, 600000);
    if (id == "windows.explorer.remove-cast-to-device") return text->value == "Play to Menu";
    return false;
  }
  const auto* integer = std::get_if<el::SettingInteger>(&desired);
  if (integer == nullptr) return false;
  const std::int64_t v = integer->value;
  const auto in = [&](std::uint64_t low, std::uint64_t high) { return unsigned_in(v, low, high); };
  if (id == "windows.performance.reduce-crash-dump") return in(0, 3) || v == 7;
  if (id == "windows.performance.disable-network-throttling") return in(0, 70) || v == 4294967295LL;
  if (id == "windows.performance.remove-reserved-bandwidth") return in(0, 100);
  if (id == "windows.performance.multimedia-responsiveness") return in(0, 100);
  if (id == "windows.gaming.enable-hardware-gpu-scheduling") return in(1, 2);
  if (id.starts_with("windows.services.")) return in(0, 4);
  if (id == "windows.update.notify-before-download") return in(2, 5);
  if (id == "windows.update.disable-preview-builds") return in(0, 2);
  if (id == "windows.privacy.limit-diagnostic-data") return in(0, 3);
  if (id == "windows.taskbar.hide-search-policy") return in(0, 3);
  if (id == "windows.edge.limit-diagnostic-data") return in(0, 2);
  if (id == "windows.storage.disable-ntfs-last-access") return in(0, 3) || in(2147483648ULL, 2147483651ULL);
  if (id == "windows.update.disable-peer-sharing") return in(0, 3) || v == 99 || v == 100;
  if (id == "windows.office.disable-optional-telemetry") return in(1, 3);
  if (id == "windows.update.disable-store-auto-updates") return v == 2 || v == 4;
  if (id == "windows.security.disable-autorun") return v == 145 || v == 255;
  return in(0, 1);
}

std::expected<void, PlatformError> check_desired_value(const api::WindowsApi& windows,
                                                       const WindowsSystemSettingDefinition& definition,
                                                       const PlatformSystemSettingValue& desired, WindowsBuild build) {
  if (definition.id == kHideShortcutArrows) {
    if (std::holds_alternative<el::SettingMissing>(desired) || std::holds_alternative<el::SettingBoolean>(desired)) {
      return {};
    }
    if (const auto* snapshot = std::get_if<el::SettingSnapshot>(&desired)) {
      if (const auto* text = std::get_if<el::SnapshotText>(&snapshot->value)) {
        auto own = shortcut_overlay::is_own_shortcut_overlay_value(windows, text->value);
        if (own && *own) return {};
      }
    }
    return fail(PlatformErrorCode::InvalidData, "shortcut overlay value is not allowlisted");
  }
  const auto invalid = [] {
    return fail(PlatformErrorCode::OperationFailed, "system setting value has an invalid type");
  };
  bool typed = false;
  if (const auto* snapshot = std::get_if<el::SettingSnapshot>(&desired)) {
    if (const auto* map = std::get_if<el::SnapshotIntegerMap>(&snapshot->value)) {
      if (!tray_composite(definition, build) || map->value.size() > 512) return invalid();
      for (const auto& [key, value] : map->value) {
        if (key.empty() || key.size() > 256) return invalid();
        if (value && (*value < 0 || *value > 4294967295LL)) return invalid();
      }
      typed = true;
    } else {
      const auto& text = std::get<el::SnapshotText>(snapshot->value).value;
      if (!definition.composite_field || text.size() > 16384) return invalid();
      typed = true;
    }
  } else if (std::holds_alternative<el::SettingMissing>(desired)) {
    return {};
  } else if (std::holds_alternative<el::SettingInteger>(desired)) {
    typed = !definition.text_value;
  } else if (std::holds_alternative<el::SettingText>(desired)) {
    typed = definition.text_value;
  }
  if (!typed) return invalid();
  if (definition.requires_elevation && !allowlisted(definition.id, desired)) return invalid();
  return {};
}

// Whether the captured value already is the desired one.
bool reading_matches(const api::WindowsApi& windows, const WindowsSystemSettingDefinition& definition,
                     const PlatformSystemSettingValue& captured, const PlatformSystemSettingValue& desired,
                     WindowsBuild build) {
  if (definition.composite_field &&
      (std::holds_alternative<el::SettingMissing>(desired) || std::holds_alternative<el::SettingSnapshot>(desired))) {
    // Only the owned field is this program's: a restore is done when that field is as captured.
    const auto field_of = [&](const PlatformSystemSettingValue& value) -> std::optional<std::string> {
      const auto* snapshot = std::get_if<el::SettingSnapshot>(&value);
      const auto* text = snapshot != nullptr ? std::get_if<el::SnapshotText>(&snapshot->value) : nullptr;
      return text != nullptr ? find_composite_text_field(text->value, *definition.composite_field) : std::nullopt;
    };
    return field_of(captured) == field_of(desired);
  }
  if (std::holds_alternative<el::SettingMissing>(desired)) {
    if (definition.id == kHideShortcutArrows) return std::holds_alternative<el::SettingMissing>(captured);
    return std::holds_alternative<el::SettingMissing>(
        normalize_system_setting_reading(windows, definition, captured, build));
  }
  if (std::holds_alternative<el::SettingSnapshot>(desired)) return captured == desired;
  return normalize_system_setting_reading(windows, definition, captured, build) == desired;
}

std::optional<SystemSettingReadDiagnostic> diagnostic_of(PlatformErrorCode code) {
  if (code == PlatformErrorCode::AccessDenied) return SystemSettingReadDiagnostic::accessDenied;
  if (code == PlatformErrorCode::Unsupported) return SystemSettingReadDiagnostic::unsupported;
  return SystemSettingReadDiagnostic::stateUnavailable;
}

std::expected<bool, PlatformError> component_available(const api::WindowsApi& windows,
                                                       const WindowsSystemSettingDefinition& definition) {
  if (!definition.requires_component) return true;
  auto key = registry(windows).open_key(root_of(definition), definition.key_path, {access::kRead});
  if (key) return true;
  if (is_not_found(key.error())) return false;
  return std::unexpected(setting_io_error("check system setting component", key.error()));
}

}  // namespace

WindowsBuild read_windows_build_number(const api::WindowsApi& windows) {
  auto key = registry(windows).open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                        {access::kRead, RegistryView::Key64});
  if (!key) return {};
  auto value = (*key)->query_value("CurrentBuildNumber");
  if (!value || (value->type != RegistryValueType::String && value->type != RegistryValueType::ExpandString)) return {};
  std::string text = api::decode_registry_utf16(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const auto number = parse_windows_build_number(text);
  if (!number) return {};
  return {true, *number};
}

std::optional<std::string> find_composite_text_field(std::string_view text, std::string_view field) {
  while (true) {
    const auto end = text.find(';');
    const std::string_view piece = text.substr(0, end);
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && equals == field.size()) {
      bool same = true;
      for (std::size_t i = 0; i < equals && same; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        same = lower(piece[i]) == lower(field[i]);
      }
      if (same) return std::string(piece.substr(equals + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

std::expected<std::string, PlatformError> replace_composite_text_field(std::string_view current,
                                                                       std::string_view desired,
                                                                       std::string_view field) {
  const auto owned = find_composite_text_field(desired, field);
  if (!owned && !desired.empty()) {
    return fail(PlatformErrorCode::InvalidData, "composite system setting does not contain the owned field");
  }
  std::string result;
  while (!current.empty()) {
    const auto end = current.find(';');
    const std::string_view piece = current.substr(0, end);
    if (!piece.empty() && !find_composite_text_field(piece, field)) {
      result.append(piece);
      result.push_back(';');
    }
    if (end == std::string_view::npos) break;
    current.remove_prefix(end + 1);
  }
  if (owned) {
    result.append(field);
    result.push_back('=');
    result.append(*owned);
    result.push_back(';');
  }
  return result;
}

PlatformSystemSettingValue normalize_system_setting_reading(const api::WindowsApi& windows,
                                                            const WindowsSystemSettingDefinition& definition,
                                                            const PlatformSystemSettingValue& captured,
                                                            WindowsBuild build) {
  const auto* snapshot = std::get_if<el::SettingSnapshot>(&captured);
  if (tray_composite(definition, build)) {
    const auto* map = snapshot != nullptr ? std::get_if<el::SnapshotIntegerMap>(&snapshot->value) : nullptr;
    if (map == nullptr) return captured;
    bool any_icon = false;
    bool all_promoted = true;
    for (const auto& [key, value] : map->value) {
      if (key.size() < kIconPrefix.size() || !key.starts_with(kIconPrefix)) continue;
      any_icon = true;
      all_promoted = all_promoted && value == 1;
    }
    if (any_icon) return el::SettingInteger{all_promoted ? 0 : 1};
    const auto chevron = map->value.find(std::string(kChevronKey));
    const bool shown = chevron != map->value.end() && chevron->second == 0;
    return el::SettingInteger{shown ? 0 : 1};
  }
  if (definition.id == kHideShortcutArrows) {
    bool own = false;
    if (snapshot != nullptr) {
      if (const auto* text = std::get_if<el::SnapshotText>(&snapshot->value)) {
        auto checked = shortcut_overlay::is_own_shortcut_overlay_value(windows, text->value);
        own = checked && checked->has_value();
      }
    }
    return el::SettingBoolean{own};
  }
  if (definition.composite_field && snapshot != nullptr) {
    if (const auto* text = std::get_if<el::SnapshotText>(&snapshot->value)) {
      const auto found = find_composite_text_field(text->value, *definition.composite_field);
      if (!found) return el::SettingText{};
      return el::SettingText{std::string(*definition.composite_field) + "=" + *found + ";"};
    }
  }
  return captured;
}

std::vector<PlatformSystemSettingReading> read_windows_system_settings(const api::WindowsApi& windows,
                                                                       std::span<const std::string> setting_ids,
                                                                       const std::function<bool()>& cancelled) {
  std::vector<PlatformSystemSettingReading> readings;
  const WindowsBuild build = read_windows_build_number(windows);
  for (const auto& id : setting_ids) {
    if (cancelled && cancelled()) break;
    PlatformSystemSettingReading reading{id, el::SettingMissing{}, el::SettingMissing{}, false, std::nullopt};
    const auto* definition = find_windows_system_setting(id);
    if (definition == nullptr) {
      reading.diagnostic = SystemSettingReadDiagnostic::unsupported;
      readings.push_back(std::move(reading));
      continue;
    }
    reading.requires_elevation = definition->requires_elevation;
    if (!setting_available_on_build(definition->build_range, build)) {
      reading.diagnostic = SystemSettingReadDiagnostic::unsupported;
      readings.push_back(std::move(reading));
      continue;
    }
    const auto available = component_available(windows, *definition);
    if (!available) {
      log::warn(kLogTarget, "windows_system_setting_availability_failed",
                {{"setting_id", id}, {"code", error::platform_error_code_name(available.error().code)}});
      reading.diagnostic = diagnostic_of(available.error().code);
    } else if (!*available) {
      reading.diagnostic = SystemSettingReadDiagnostic::unsupported;
    } else if (auto value = read_value(windows, *definition, build); !value) {
      log::warn(kLogTarget, "windows_system_setting_read_failed",
                {{"setting_id", id}, {"code", error::platform_error_code_name(value.error().code)}});
      reading.diagnostic = diagnostic_of(value.error().code);
    } else {
      reading.value = normalize_system_setting_reading(windows, *definition, *value, build);
      reading.captured_value = std::move(*value);
    }
    readings.push_back(std::move(reading));
  }
  return readings;
}

SettingOutcome apply_windows_system_setting_change(const api::WindowsApi& windows,
                                                   const PlatformSystemSettingChangeRequest& request) {
  const auto* definition = find_windows_system_setting(request.setting_id);
  if (definition == nullptr) return fail(PlatformErrorCode::Unsupported, "system setting identifier is unsupported");
  const WindowsBuild build = read_windows_build_number(windows);
  if (!setting_available_on_build(definition->build_range, build)) {
    return fail(PlatformErrorCode::Unsupported, "system setting is unavailable on this Windows version");
  }
  const auto available = component_available(windows, *definition);
  if (!available) return std::unexpected(available.error());
  if (!*available) return fail(PlatformErrorCode::Unsupported, "system setting component is not installed");
  if (auto checked = check_desired_value(windows, *definition, request.desired_value, build); !checked) {
    return std::unexpected(checked.error());
  }
  auto before = read_value(windows, *definition, build);
  if (!before) return std::unexpected(before.error());
  if (reading_matches(windows, *definition, *before, request.desired_value, build)) {
    return PlatformSystemSettingChangeResult{std::move(*before), false, true};
  }
  if (!(*before == request.expected_value)) {
    return fail(PlatformErrorCode::ItemChanged, "system setting changed after plan creation");
  }
  // Earlier steps of a composite write may have changed the registry before a later one failed.
  if (auto written = write_value(windows, *definition, request.desired_value, build); !written) {
    return std::unexpected(may_have_changed(written.error()));
  }
  auto after = read_value(windows, *definition, build);
  if (!after) return std::unexpected(may_have_changed(after.error()));
  const bool changed = !(*after == *before);
  const bool verified = reading_matches(windows, *definition, *after, request.desired_value, build);
  return PlatformSystemSettingChangeResult{std::move(*after), changed, verified};
}

SettingOutcome verify_elevated_system_setting(const api::WindowsApi& windows,
                                              const PlatformSystemSettingChangeRequest& request,
                                              const SettingOutcome& helper_outcome) {
  const auto* definition = find_windows_system_setting(request.setting_id);
  if (definition == nullptr) {
    return fail(PlatformErrorCode::Unsupported,
                "system setting identifier is unsupported during post-elevation verification");
  }
  const WindowsBuild build = read_windows_build_number(windows);
  auto value = read_value(windows, *definition, build);
  if (!value) return std::unexpected(may_have_changed(value.error()));
  if (reading_matches(windows, *definition, *value, request.desired_value, build)) {
    const bool changed = !(*value == request.expected_value);
    return PlatformSystemSettingChangeResult{std::move(*value), changed, true};
  }
  if (!helper_outcome) return std::unexpected(helper_outcome.error());
  return fail(PlatformErrorCode::OperationFailed,
              "elevated system setting did not match the desired value during parent verification",
              MutationState::MayHaveChanged);
}

std::expected<std::vector<SettingOutcome>, PlatformError> apply_windows_system_settings(
    const api::WindowsApi& windows, std::span<const PlatformSystemSettingChangeRequest> requests,
    const ElevatedBatchRunner& elevated) {
  std::vector<std::optional<SettingOutcome>> slots(requests.size());
  std::vector<std::size_t> elevated_positions;
  std::vector<std::size_t> local_positions;
  std::size_t machine_count = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto* definition = find_windows_system_setting(requests[i].setting_id);
    if (definition != nullptr && definition->requires_elevation) {
      elevated_positions.push_back(i);
      machine_count += definition->machine_scope ? 1 : 0;
    } else {
      local_positions.push_back(i);
    }
  }
  if (!elevated_positions.empty()) {
    const std::size_t count = elevated_positions.size();
    log::info(kLogTarget, "windows_system_settings_elevated_batch_started",
              {{"item_count", count},
               {"machine_item_count", machine_count},
               {"user_policy_item_count", count - machine_count}});
    std::vector<PlatformSystemSettingChangeRequest> batch;
    batch.reserve(count);
    for (const std::size_t i : elevated_positions) batch.push_back(requests[i]);
    auto answered =
        elevated ? elevated(batch)
                 : std::expected<std::vector<SettingOutcome>, PlatformError>(std::unexpected(error::make_platform_error(
                       PlatformErrorCode::Unsupported, "Windows privileged process launch failed")));
    if (answered && answered->size() == count) {
      std::size_t uncertain = 0;
      for (std::size_t k = 0; k < count; ++k) {
        auto verified = verify_elevated_system_setting(windows, batch[k], (*answered)[k]);
        uncertain += !verified && verified.error().mutation_state == MutationState::MayHaveChanged ? 1 : 0;
        slots[elevated_positions[k]] = std::move(verified);
      }
      log::info(kLogTarget, "windows_system_settings_elevated_batch_finished",
                {{"item_count", count},
                 {"user_policy_item_count", count - machine_count},
                 {"uncertain_mutation_count", uncertain}});
    } else if (answered) {
      for (const std::size_t i : elevated_positions) {
        slots[i] = fail(PlatformErrorCode::InvalidData, "system settings helper returned an invalid result count",
                        MutationState::MayHaveChanged);
      }
    } else {
      const auto& failure = answered.error();
      log::warn(kLogTarget, "windows_system_settings_elevated_batch_failed",
                {{"item_count", count},
                 {"code", error::platform_error_code_name(failure.code)},
                 {"mutation_state", error::mutation_state_name(failure.mutation_state)}});
      if (failure.code == PlatformErrorCode::UserCancelled) {
        std::vector<SettingOutcome> cancelled;
        for (std::size_t i = 0; i < requests.size(); ++i) {
          cancelled.push_back(fail(PlatformErrorCode::UserCancelled, "system settings authorization was cancelled"));
        }
        return cancelled;
      }
      for (const std::size_t i : elevated_positions) {
        slots[i] = fail(failure.code, "system settings privileged batch failed", failure.mutation_state);
      }
    }
  }
  for (const std::size_t i : local_positions) slots[i] = apply_windows_system_setting_change(windows, requests[i]);
  std::vector<SettingOutcome> outcomes;
  outcomes.reserve(slots.size());
  for (auto& slot : slots) {
    // Every slot is filled above; an empty one would lose a change already made, so it is
    // reported as uncertain rather than dropping the whole list.
    if (!slot) {
      slot = fail(PlatformErrorCode::InvalidData, "system settings batch result is missing",
                  MutationState::MayHaveChanged);
    }
    outcomes.push_back(std::move(*slot));
  }
  return outcomes;
}

std::vector<SettingOutcome> apply_elevated_system_setting_items(
    const api::WindowsApi& windows, std::span<const PlatformSystemSettingChangeRequest> requests) {
  std::vector<SettingOutcome> outcomes;
  outcomes.reserve(requests.size());
  for (const auto& request : requests) {
    const auto* definition = find_windows_system_setting(request.setting_id);
    if (definition == nullptr) {
      outcomes.push_back(
          fail(PlatformErrorCode::Unsupported, "system setting identifier is unsupported by the elevated helper"));
    } else if (!definition->requires_elevation) {
      outcomes.push_back(fail(PlatformErrorCode::Unsupported, "system setting does not require the elevated helper"));
    } else {
      outcomes.push_back(apply_windows_system_setting_change(windows, request));
    }
  }
  return outcomes;
}

void broadcast_system_setting_refresh(const api::WindowsApi& windows, std::string_view area) {
  auto* shell = windows.shell;
  if (shell != nullptr && shell->broadcast_setting_change(area)) {
    log::info(kLogTarget, "windows_system_setting_refresh_sent", {{"area", area}});
  } else {
    log::warn(kLogTarget, "windows_system_setting_refresh_failed", {{"area", area}});
  }
}

}  // namespace quillmere::platform::windows::system_settings
