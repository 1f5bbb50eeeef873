#include "platform/windows/startup/service_start_type_change.h"

#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/text/hex.h"
#include "blake3.h"
#include "platform/error/io_error.h"
#include "platform/windows/api/com_result.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/service_items.h"

namespace quillmere::platform::windows::startup {
namespace {

using error::MutationState;
using error::PlatformErrorCode;
namespace service_access = api::service_access;
namespace access = api::registry_access;

constexpr std::string_view kServiceControlLogTarget = "quillmere_platform::windows::startup::service_control";
constexpr std::size_t kMaxBackupBytes = 1024;

error::PlatformError stage_error(std::string_view stage, PlatformErrorCode code,
                                 MutationState state = MutationState::NotAttempted) {
  return error::make_platform_error(code, "service_change stage=" + std::string(stage), state);
}

std::string service_key_path(std::string_view name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(name);
}

// The fields the change compares with the planned item: what decides how the
// service starts and what it starts (including the key's last-write time),
// not what only describes it (names, summary, running state, trust).
bool same_artifact(const PlatformStartupItem& a, const PlatformStartupItem& b) {
  return a.provider_item_id == b.provider_item_id && a.source_kind == b.source_kind && a.scope == b.scope &&
         a.triggers == b.triggers && a.configuration_path == b.configuration_path && a.target.kind == b.target.kind &&
         a.target.identity_key == b.target.identity_key && a.target.path == b.target.path &&
         a.target.executable_name == b.target.executable_name && a.target.arguments == b.target.arguments &&
         a.configured_state == b.configured_state && a.control_capability == b.control_capability &&
         a.modified_at_ms == b.modified_at_ms && a.diagnostics == b.diagnostics;
}

std::optional<std::uint32_t> json_u32(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto number = value.get<std::uint64_t>();
  if (number > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::optional<ServiceRestoreConfig> decode_restore_config(std::string_view text) {
  // Repeated members are refused, which the parsed object alone could not show.
  bool repeated = false;
  std::set<std::string> seen;
  const nlohmann::json::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event,
                                                         nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  const auto json = nlohmann::json::parse(text, callback, false);
  if (json.is_discarded() || repeated) return std::nullopt;
  const nlohmann::json* version = nullptr;
  const nlohmann::json* digest = nullptr;
  const nlohmann::json* delayed = nullptr;
  if (json.is_object()) {
    if (json.size() != 3 || !json.contains("schema_version") || !json.contains("binary_digest") ||
        !json.contains("delayed")) {
      return std::nullopt;
    }
    version = &json["schema_version"];
    digest = &json["binary_digest"];
    delayed = &json["delayed"];
  } else if (json.is_array() && json.size() == 3) {
    version = &json[0];
    digest = &json[1];
    delayed = &json[2];
  } else {
    return std::nullopt;
  }
  const auto version_value = json_u32(*version);
  const auto delayed_value = json_u32(*delayed);
  if (!version_value || !delayed_value || !digest->is_string()) return std::nullopt;
  return ServiceRestoreConfig{*version_value, digest->get<std::string>(), *delayed_value};
}

std::optional<ServiceConfiguration> read_configuration(api::ServiceHandle& service, std::string_view name) {
  auto config = service.query_config();
  if (!config) return std::nullopt;
  return query_service_configuration(service, name, std::move(*config));
}

}  // namespace

std::string serialize_service_restore_config(const ServiceRestoreConfig& config) {
  nlohmann::ordered_json json;
  json["schema_version"] = config.schema_version;
  json["binary_digest"] = config.binary_digest;
  json["delayed"] = config.delayed;
  return json.dump();
}

std::expected<std::uint32_t, error::PlatformError> parse_service_restore_backup(std::string_view text,
                                                                                std::string_view current_binary_digest,
                                                                                std::uint32_t current_delayed) {
  const auto config = text.size() > kMaxBackupBytes ? std::nullopt : decode_restore_config(text);
  if (!config) return std::unexpected(stage_error("invalid_backup", PlatformErrorCode::InvalidData));
  if (config->schema_version != 1 || config->delayed > 1) {
    return std::unexpected(stage_error("backup_version", PlatformErrorCode::InvalidData));
  }
  return config->binary_digest == current_binary_digest ? config->delayed : current_delayed;
}

std::string service_binary_digest(std::string_view binary_path) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, binary_path.data(), binary_path.size());
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return base::text::lower_hex(digest);
}

error::PlatformError service_change_error(std::string_view stage, api::WinStatus status) {
  const auto hresult = static_cast<std::uint32_t>(api::hresult_from_status(status));
  char code[9];
  std::snprintf(code, sizeof code, "%08x", hresult);
  PlatformErrorCode kind = PlatformErrorCode::OperationFailed;
  if (hresult == 0x80070005u) kind = PlatformErrorCode::AccessDenied;
  if (hresult == 0x80070424u || hresult == 0x80070430u) kind = PlatformErrorCode::ItemChanged;
  return error::make_platform_error(kind, "service_change stage=" + std::string(stage) + " hresult=" + code);
}

StartupChangeResult change_service_start_type(const api::WindowsApi& windows,
                                              const PlatformStartupChangeRequest& request) {
  auto fail = [](error::PlatformError failure, MutationState state = MutationState::NotAttempted) {
    failure.mutation_state = state;
    return StartupChangeResult(std::unexpected(std::move(failure)));
  };
  if (request.desired_state == StartupDesiredState::removed) {
    return fail(stage_error("unsupported_action", PlatformErrorCode::Unsupported));
  }
  const std::string_view id = request.provider_item_id;
  const auto name = id.starts_with("service:") ? id.substr(8) : std::string_view{};
  if (request.source_id != kServicesSourceId || name.empty() || name.size() > 256 ||
      name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
    return fail(stage_error("identity", PlatformErrorCode::InvalidPath));
  }

  if (windows.services == nullptr || windows.registry == nullptr) {
    return fail(service_change_error("open_manager", api::win_status::kNotSupported));
  }
  auto manager = windows.services->open_manager(service_access::kManagerConnect);
  if (!manager) return fail(service_change_error("open_manager", manager.error()));
  auto service = (*manager)->open_service(
      name, service_access::kQueryConfig | service_access::kChangeConfig | service_access::kQueryStatus);
  if (!service) return fail(service_change_error("open_service", service.error()));
  const auto configuration = read_configuration(**service, name);
  if (!configuration) return fail(stage_error("read_config", PlatformErrorCode::OperationFailed));
  const auto status = (*service)->query_status();
  if (!status) return fail(service_change_error("read_status", status.error()));

  const ServiceEnumerationEntry entry{std::string(name), request.item.display_name,
                                      status->current_state == api::service_state::kRunning};
  const auto rebuilt = build_service_startup_item(windows, entry, *configuration, std::nullopt);
  if (rebuilt.control_capability != StartupControlCapability::elevationRequired ||
      !same_artifact(rebuilt, request.item)) {
    return fail(stage_error("preflight", PlatformErrorCode::ItemChanged));
  }
  const auto desired = request.desired_state == StartupDesiredState::enabled ? StartupConfiguredState::enabled
                                                                             : StartupConfiguredState::disabled;
  if (rebuilt.configured_state == desired) return PlatformStartupChangeOutcome{desired, desired, true};

  auto key = windows.registry->open_key(api::RegistryRoot::LocalMachine, service_key_path(name),
                                        {access::kQueryValue | access::kSetValue, api::RegistryView::Key64});
  if (!key)
    return fail(startup_windows_failure("service_change stage=open_backup", key.error(), MutationState::NotAttempted));
  const auto binary_digest = service_binary_digest(configuration->binary_path);
  const auto current_delayed = configuration->delayed_autostart.value_or(0);
  const bool enable = desired == StartupConfiguredState::enabled;

  std::uint32_t wanted_delayed = 0;
  if (!enable) {
    const auto text = serialize_service_restore_config({.binary_digest = binary_digest, .delayed = current_delayed});
    const auto data = api::registry_string_data(text);
    if (const auto written = (*key)->set_value(kServiceRestoreValueName, api::RegistryValueType::String, data);
        written != api::win_status::kSuccess) {
      return fail(startup_windows_failure("service_change stage=write_backup", written, MutationState::NotAttempted));
    }
  } else {
    auto stored = (*key)->query_value(kServiceRestoreValueName);
    if (!stored && stored.error() == api::win_status::kFileNotFound) {
      wanted_delayed = current_delayed;
    } else {
      // Any other failure keeps the change from going on: a record that cannot
      // be read is not taken for one that is not there.
      const auto text = stored ? startup_registry_value_text(*stored) : std::nullopt;
      if (!stored)
        return fail(
            startup_windows_failure("service_change stage=read_backup", stored.error(), MutationState::NotAttempted));
      if (!text) {
        return fail(error::platform_error_from_io(
            "service_change stage=read_backup",
            error::IoError{error::IoErrorKind::InvalidData, std::nullopt, "the backup value is not text"}));
      }
      auto parsed = parse_service_restore_backup(*text, binary_digest, current_delayed);
      if (!parsed) return fail(std::move(parsed.error()));
      wanted_delayed = *parsed;
    }
  }

  const std::uint32_t target_start = enable ? api::service_start::kAuto : api::service_start::kDisabled;
  if (const auto written = (*service)->change_start_type(target_start); written != api::win_status::kSuccess) {
    return fail(service_change_error("write_start_type", written), MutationState::MayHaveChanged);
  }
  auto verify = read_configuration(**service, name);
  if (!verify)
    return fail(stage_error("verify_read", PlatformErrorCode::OperationFailed), MutationState::MayHaveChanged);

  if (enable && (!verify->delayed_autostart || *verify->delayed_autostart != wanted_delayed)) {
    if (const auto delayed = (*service)->change_delayed_auto_start(wanted_delayed != 0);
        delayed != api::win_status::kSuccess) {
      bool rolled_back = false;
      if ((*service)->change_start_type(api::service_start::kDisabled) == api::win_status::kSuccess) {
        const auto after = (*service)->query_config();
        rolled_back = after && after->start_type == api::service_start::kDisabled;
      }
      auto failure = service_change_error("restore_delay", delayed);
      failure.diagnostic += rolled_back ? " rollback=verified" : " rollback=unverified";
      return fail(std::move(failure), MutationState::MayHaveChanged);
    }
  }
  const auto final_read = read_configuration(**service, name);
  if (!final_read) {
    return fail(stage_error("verify_read", PlatformErrorCode::OperationFailed), MutationState::MayHaveChanged);
  }
  if (final_read->start_type != target_start ||
      (enable && (!final_read->delayed_autostart || *final_read->delayed_autostart != wanted_delayed))) {
    return fail(stage_error("verify_mismatch", PlatformErrorCode::OperationFailed), MutationState::MayHaveChanged);
  }
  if (enable) {
    if (const auto deleted = (*key)->delete_value(kServiceRestoreValueName);
        deleted != api::win_status::kSuccess && deleted != api::win_status::kFileNotFound) {
      base::log::warn(kServiceControlLogTarget, "service_change stage=cleanup_backup",
                      {{"os_error", "Some(" + std::to_string(deleted) + ")"}});
    }
  }
  return PlatformStartupChangeOutcome{rebuilt.configured_state, desired, true};
}

}  // namespace quillmere::platform::windows::startup
