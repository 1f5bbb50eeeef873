#include "platform/windows/shortcut_overlay/shortcut_overlay.h"

#include <system_error>
#include <vector>

#include "base/log/log.h"
#include "platform/error/io_error.h"
#include "platform/host/file_system.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/shortcut_overlay/shortcut_overlay_assets.h"

namespace quillmere::platform::windows::shortcut_overlay {
namespace {

namespace log = base::log;
using api::RegistryOpenOptions;
using api::RegistryRoot;
using api::RegistryView;
using error::PlatformError;
using error::PlatformErrorCode;
constexpr std::string_view kOverlayLogTarget = "quillmere_platform::windows::shortcut_overlay";

// A failed step of the operating system: one warning naming the stage, one error for the caller.
PlatformError overlay_failure(std::string_view stage, std::optional<std::uint32_t> native_code,
                              error::IoErrorKind kind) {
  log::warn(kOverlayLogTarget, "windows_shortcut_overlay_failed",
            {{"stage", stage},
             {"native_code", native_code ? "Some(" + std::to_string(*native_code) + ")" : std::string("None")},
             {"error_kind", error::io_error_kind_name(kind)}});
  return error::make_platform_error(kind == error::IoErrorKind::PermissionDenied ? PlatformErrorCode::AccessDenied
                                                                                 : PlatformErrorCode::OperationFailed,
                                    "shortcut overlay operation failed");
}
PlatformError registry_failure(std::string_view stage, api::WinStatus status) {
  return overlay_failure(stage, status, error::io_error_kind_from_windows_code(status));
}
PlatformError file_failure(std::string_view stage, const error::IoError& failure) {
  return overlay_failure(
      stage,
      failure.os_code ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*failure.os_code)) : std::nullopt,
      failure.kind);
}
PlatformError refusal(PlatformErrorCode code, std::string_view text) {
  return error::make_platform_error(code, std::string(text));
}

std::expected<std::filesystem::path, PlatformError> host_asset_path(const api::WindowsApi& windows,
                                                                    std::string_view name) {
  auto windows_path = resolve_windows_directory_asset(windows, name);
  if (!windows_path) return std::unexpected(windows_path.error());
  const auto* mapper = windows.paths;
  auto host = mapper != nullptr ? mapper->to_host(*windows_path) : std::nullopt;
  if (!host) return std::unexpected(overlay_failure("resolve_asset", std::nullopt, error::IoErrorKind::NotFound));
  return *host;
}

const RegistryOpenOptions kRead64{api::registry_access::kRead, RegistryView::Key64};

std::expected<void, PlatformError> ensure_overlay_asset(const api::WindowsApi& windows, std::string_view name,
                                                        std::span<const std::uint8_t> bytes, int version) {
  auto present = verify_shortcut_overlay_asset(windows, name, bytes);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  auto path = host_asset_path(windows, name);
  if (!path) return std::unexpected(path.error());
  // Never overwritten: a file already at the name (ours with other bytes, or anyone's) stops here.
  if (auto written = host::write_private_new_file_durably(
          *path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      !written) {
    const bool created = written.error().stage == host::NewFileFailure::Stage::write;
    return std::unexpected(file_failure(created ? "write_asset" : "create_asset", written.error().error));
  }
  auto verified = verify_shortcut_overlay_asset(windows, name, bytes);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified)
    return std::unexpected(refusal(PlatformErrorCode::OperationFailed, "shortcut overlay asset verification failed"));
  log::info(kOverlayLogTarget, "windows_shortcut_overlay_asset_ready",
            {{"resource_version", version}, {"bytes", bytes.size()}});
  return {};
}

std::expected<void, PlatformError> ensure_version_2_asset(const api::WindowsApi& windows) {
  return ensure_overlay_asset(windows, kOverlayAssetV2, shortcut_overlay_asset_v2(), 2);
}

}  // namespace

std::expected<std::string, PlatformError> resolve_windows_directory_asset(const api::WindowsApi& windows,
                                                                          std::string_view name) {
  const auto* system = windows.system;
  if (system == nullptr)
    return std::unexpected(overlay_failure("resolve_asset", std::nullopt, error::IoErrorKind::Unsupported));
  auto folder = system->windows_directory();
  if (!folder) return std::unexpected(registry_failure("resolve_asset", folder.error()));
  if (folder->empty() || folder->size() >= 32'768) {
    return std::unexpected(overlay_failure("resolve_asset", std::nullopt, error::IoErrorKind::InvalidInput));
  }
  return *folder + "\\" + std::string(name);
}

std::expected<std::string, PlatformError> shortcut_overlay_registry_value(const api::WindowsApi& windows) {
  auto path = resolve_windows_directory_asset(windows, kOverlayAssetV2);
  if (!path) return std::unexpected(path.error());
  return *path + ",0";
}

std::expected<std::optional<std::span<const std::uint8_t>>, PlatformError> is_own_shortcut_overlay_value(
    const api::WindowsApi& windows, std::string_view text) {
  auto current = shortcut_overlay_registry_value(windows);
  if (!current) return std::unexpected(current.error());
  if (text == *current) return shortcut_overlay_asset_v2();
  auto legacy = resolve_windows_directory_asset(windows, kOverlayAssetV1);
  if (!legacy) return std::unexpected(legacy.error());
  if (text == *legacy + ",0") return shortcut_overlay_asset_v1();
  return std::nullopt;
}

std::expected<bool, PlatformError> verify_shortcut_overlay_asset(const api::WindowsApi& windows, std::string_view name,
                                                                 std::span<const std::uint8_t> bytes) {
  auto path = host_asset_path(windows, name);
  if (!path) return std::unexpected(path.error());
  auto status = host::symlink_status(*path);
  if (!status) {
    if (status.error().kind == error::IoErrorKind::NotFound) return false;
    return std::unexpected(file_failure("inspect_asset", status.error()));
  }
  if (!status->is_regular_file() || status->size != bytes.size()) return false;
  auto content = host::read_file_bounded(*path, bytes.size());
  if (!content) return std::unexpected(file_failure("verify_asset", content.error()));
  return *content && std::equal(bytes.begin(), bytes.end(), (*content)->begin(), (*content)->end(),
                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

std::expected<PlatformSystemSettingValue, PlatformError> read_shortcut_overlay_state(const api::WindowsApi& windows) {
  auto* registry = windows.registry;
  if (registry == nullptr)
    return std::unexpected(overlay_failure("read_key", std::nullopt, error::IoErrorKind::Unsupported));
  auto user = registry->open_key(RegistryRoot::CurrentUser, kShortcutOverlayKey, kRead64);
  if (user) {
    auto value = (*user)->query_value(kShortcutOverlayValueName);
    if (value) {
      log::warn(kOverlayLogTarget, "windows_shortcut_overlay_failed stage=read_user_override reason=external_override",
                {});
      return std::unexpected(refusal(PlatformErrorCode::Unsupported, "a user shortcut overlay is already configured"));
    }
    if (value.error() != api::win_status::kFileNotFound)
      return std::unexpected(registry_failure("read_user_override", value.error()));
  } else if (user.error() != api::win_status::kFileNotFound) {
    return std::unexpected(registry_failure("read_user_key", user.error()));
  }
  auto machine = registry->open_key(RegistryRoot::LocalMachine, kShortcutOverlayKey, kRead64);
  if (!machine) {
    if (machine.error() == api::win_status::kFileNotFound) return elevation::SettingMissing{};
    return std::unexpected(registry_failure("read_key", machine.error()));
  }
  auto value = (*machine)->query_value(kShortcutOverlayValueName);
  if (!value) {
    if (value.error() == api::win_status::kFileNotFound) return elevation::SettingMissing{};
    return std::unexpected(registry_failure("read_value", value.error()));
  }
  if (value->type != api::RegistryValueType::String) {
    log::warn(kOverlayLogTarget, "windows_shortcut_overlay_failed stage=read_value reason=unsupported_registry_type",
              {});
    return std::unexpected(
        refusal(PlatformErrorCode::InvalidData, "shortcut overlay value has an unsupported registry type"));
  }
  std::string text = api::decode_registry_utf16(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  auto own = is_own_shortcut_overlay_value(windows, text);
  if (!own) return std::unexpected(own.error());
  if (!*own) {
    log::warn(kOverlayLogTarget, "windows_shortcut_overlay_failed stage=read_value reason=external_override", {});
    return std::unexpected(
        refusal(PlatformErrorCode::Unsupported, "a third-party shortcut overlay is already configured"));
  }
  const bool legacy = (*own)->data() == shortcut_overlay_asset_v1().data();
  if (legacy) {
    log::info(kOverlayLogTarget,
              "windows_shortcut_overlay_legacy_detected resource_version=1 upgrade=disable_then_enable", {});
  }
  auto verified = verify_shortcut_overlay_asset(windows, legacy ? kOverlayAssetV1 : kOverlayAssetV2, **own);
  if (!verified || !*verified) {
    log::warn(kOverlayLogTarget, "windows_shortcut_overlay_failed stage=read_asset reason=asset_missing_or_invalid",
              {});
  }
  return elevation::SettingSnapshot{elevation::PlatformSystemSettingSnapshot{elevation::SnapshotText{text}}};
}

std::expected<void, PlatformError> write_shortcut_overlay_state(const api::WindowsApi& windows,
                                                                const PlatformSystemSettingValue& value) {
  const auto invalid = [] {
    return std::unexpected(refusal(PlatformErrorCode::InvalidData, "shortcut overlay request is invalid"));
  };
  std::string action;
  std::optional<std::string> content;
  if (const auto* flag = std::get_if<elevation::SettingBoolean>(&value)) {
    action = flag->value ? "hide" : "show_default";
    if (flag->value) {
      if (auto ensured = ensure_version_2_asset(windows); !ensured) return std::unexpected(ensured.error());
      auto text = shortcut_overlay_registry_value(windows);
      if (!text) return std::unexpected(text.error());
      content = std::move(*text);
    }
  } else if (std::holds_alternative<elevation::SettingMissing>(value)) {
    action = "show_default";
  } else if (const auto* snapshot = std::get_if<elevation::SettingSnapshot>(&value)) {
    const auto* text = std::get_if<elevation::SnapshotText>(&snapshot->value);
    if (text == nullptr) return invalid();
    auto own = is_own_shortcut_overlay_value(windows, text->value);
    if (!own || !*own) return invalid();
    // The value names our icon file: it must be there, or every shortcut would point at a
    // missing icon. A file that was removed is put back (never over anything else).
    const bool legacy = (*own)->data() == shortcut_overlay_asset_v1().data();
    if (auto ensured =
            legacy ? ensure_overlay_asset(windows, kOverlayAssetV1, **own, 1) : ensure_version_2_asset(windows);
        !ensured) {
      return std::unexpected(ensured.error());
    }
    action = "restore_previous";
    content = text->value;
  } else {
    return invalid();
  }

  auto* registry = windows.registry;
  if (registry == nullptr)
    return std::unexpected(overlay_failure("write_key", std::nullopt, error::IoErrorKind::Unsupported));
  auto key = registry->create_key(RegistryRoot::LocalMachine, kShortcutOverlayKey,
                                  RegistryOpenOptions{api::registry_access::kSetValue, RegistryView::Key64});
  if (!key) return std::unexpected(registry_failure("write_key", key.error()));
  if (content) {
    const auto data = api::encode_registry_utf16(*content);
    if (auto status = (*key)->set_value(kShortcutOverlayValueName, api::RegistryValueType::String, data);
        status != api::win_status::kSuccess) {
      return std::unexpected(registry_failure("write_value", status));
    }
  } else if (auto status = (*key)->delete_value(kShortcutOverlayValueName);
             status != api::win_status::kSuccess && status != api::win_status::kFileNotFound) {
    return std::unexpected(registry_failure("delete_value", status));
  }
  log::info(kOverlayLogTarget, "windows_shortcut_overlay_written", {{"action", action}, {"restart_required", "true"}});
  return {};
}

}  // namespace quillmere::platform::windows::shortcut_overlay
