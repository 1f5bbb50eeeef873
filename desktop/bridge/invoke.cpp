#include "desktop/bridge/invoke.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quillmere::desktop::bridge {

namespace detail {

AnswerState::AnswerState(std::string command, std::function<void(InvokeResponse)> sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

AnswerState::~AnswerState() {
  if (!answered_ && sink_) sink_({false, json_text(nlohmann::json(command_dropped_text(command_)))});
}

bool AnswerState::answer(InvokeResponse response) {
  {
    std::lock_guard lock(mutex_);
    if (answered_) return false;
    answered_ = true;
  }
  if (sink_) sink_(std::move(response));
  return true;
}

bool AnswerState::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

}  // namespace detail

InvokeCall::InvokeCall(std::string command, const nlohmann::json& args, Headers headers,
                       std::shared_ptr<Webview> webview, Origin origin, std::function<void(InvokeResponse)> sink)
    : command_(std::move(command)),
      args_(std::make_unique<nlohmann::json>(args)),
      headers_(std::move(headers)),
      webview_(std::move(webview)),
      origin_(origin),
      answer_(std::make_shared<detail::AnswerState>(command_, std::move(sink))) {}

InvokeCall::InvokeCall(std::string command, std::vector<std::uint8_t> body, Headers headers,
                       std::shared_ptr<Webview> webview, Origin origin, std::function<void(InvokeResponse)> sink)
    : command_(std::move(command)),
      is_bytes_(true),
      args_(std::make_unique<nlohmann::json>()),
      body_(std::move(body)),
      headers_(std::move(headers)),
      webview_(std::move(webview)),
      origin_(origin),
      answer_(std::make_shared<detail::AnswerState>(command_, std::move(sink))) {}

InvokeCall::InvokeCall(InvokeCall&&) noexcept = default;
InvokeCall& InvokeCall::operator=(InvokeCall&&) noexcept = default;
InvokeCall::~InvokeCall() = default;

const nlohmann::json& InvokeCall::args() const { return *args_; }

std::optional<std::string> InvokeCall::header(std::string_view name) const {
  std::string key(name);
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers_.find(key);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

bool InvokeCall::resolve(std::string json_text) { return answer_->answer({true, std::move(json_text)}); }

bool InvokeCall::resolve(const nlohmann::json& value) { return resolve(json_text(value)); }

bool InvokeCall::reject(const nlohmann::json& value) { return answer_->answer({false, json_text(value)}); }

bool InvokeCall::reject_text(std::string_view message) { return reject(nlohmann::json(std::string(message))); }

bool InvokeCall::answered() const { return answer_->answered(); }

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string command_not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string command_dropped_text(std::string_view command) {
  return fmt::format("command {} ended without an answer", command);
}

}  // namespace quillmere::desktop::bridge
