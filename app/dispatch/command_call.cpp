#include "app/dispatch/command_call.h"

#include <nlohmann/json.hpp>

#include "desktop/bridge/arguments.h"

namespace quillmere::app::dispatch {

CommandCall::CommandCall(desktop::host::AppHandle app, desktop::bridge::InvokeCall call)
    : app_(std::move(app)), call_(std::move(call)) {}

std::expected<desktop::bridge::Channel, RejectText> CommandCall::channel(std::string_view key) const {
  if (call_.is_bytes()) return std::unexpected(RejectText{base::json::bytes_payload_text(name(), key)});
  auto channel = desktop::bridge::read_channel(call_, key);
  if (!channel) return std::unexpected(RejectText{std::move(channel.error().message)});
  return std::move(*channel);
}

std::string CommandCall::state_not_managed(std::string_view key) const {
  return desktop::bridge::state_not_managed_text(name(), key);
}

bool CommandCall::resolve_text(std::string json_text) { return call_.resolve(std::move(json_text)); }

bool CommandCall::resolve_null() { return call_.resolve(std::string("null")); }

bool CommandCall::resolve_string(std::string_view text) { return call_.resolve(nlohmann::json(text)); }

bool CommandCall::reject(const CommandError& error) { return call_.reject(command_error_to_json(error)); }

bool CommandCall::reject_text(std::string_view text) { return call_.reject_text(text); }

bool CommandCall::reject_core(core::shared::error::CoreError error) {
  return reject(command_error_from_operation_error(name(), std::move(error)));
}

}  // namespace quillmere::app::dispatch
