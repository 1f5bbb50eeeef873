#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/webview.h"

namespace quillmere::desktop::bridge {

// Where the calling page came from: our own embedded front end, or anything else.
enum class Origin { Local, Remote };

// The one answer of a call: a JSON text, and whether it resolves or rejects the page's promise.
struct InvokeResponse {
  bool ok = false;
  std::string json;
};

using Headers = std::map<std::string, std::string>;  // names in lower case

namespace detail {
// Shared by everyone holding the call; the first answer wins, and a call that every holder has
// dropped unanswered is rejected, so the page never waits forever.
class AnswerState {
 public:
  AnswerState(std::string command, std::function<void(InvokeResponse)> sink);
  ~AnswerState();
  bool answer(InvokeResponse response);
  bool answered() const;

 private:
  std::string command_;
  std::function<void(InvokeResponse)> sink_;
  mutable std::mutex mutex_;
  bool answered_ = false;
};
}  // namespace detail

// One inbound command call. Move-only; answered exactly once, by `resolve` or `reject`.
class InvokeCall {
 public:
  // A call with a JSON argument object (objects keep sorted keys; a repeated key keeps its
  // last value).
  InvokeCall(std::string command, const nlohmann::json& args, Headers headers, std::shared_ptr<Webview> webview,
             Origin origin, std::function<void(InvokeResponse)> sink);
  // A call with a raw body.
  InvokeCall(std::string command, std::vector<std::uint8_t> body, Headers headers, std::shared_ptr<Webview> webview,
             Origin origin, std::function<void(InvokeResponse)> sink);
  InvokeCall(InvokeCall&&) noexcept;
  InvokeCall& operator=(InvokeCall&&) noexcept;
  ~InvokeCall();

  const std::string& command() const { return command_; }
  bool is_bytes() const { return is_bytes_; }
  // The argument object (null for a raw body).
  const nlohmann::json& args() const;
  const std::vector<std::uint8_t>& body() const { return body_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const;
  const std::shared_ptr<Webview>& webview() const { return webview_; }
  const std::string& window_label() const { return webview_->window_label(); }
  Origin origin() const { return origin_; }

  // Answers with a JSON text.
  bool resolve(std::string json_text);
  bool resolve(const nlohmann::json& value);
  // Rejects with a JSON value; `reject_text` rejects with a JSON string.
  bool reject(const nlohmann::json& value);
  bool reject_text(std::string_view message);
  bool answered() const;

  std::shared_ptr<detail::AnswerState> answer_state() const { return answer_; }

 private:
  std::string command_;
  bool is_bytes_ = false;
  std::unique_ptr<nlohmann::json> args_;
  std::vector<std::uint8_t> body_;
  Headers headers_;
  std::shared_ptr<Webview> webview_;
  Origin origin_ = Origin::Remote;
  std::shared_ptr<detail::AnswerState> answer_;
};

// The JSON text of a value sent to a page. Strings from the outside (file names, a command name
// from the request) may be ill-formed UTF-8; they are sent with U+FFFD in place of the bad bytes
// rather than failing the answer or the event.
std::string json_text(const nlohmann::json& value);

// The text that rejects a command nobody handles.
std::string command_not_found_text(std::string_view command);
// The text that rejects a call whose handler let it go without answering.
std::string command_dropped_text(std::string_view command);

}  // namespace quillmere::desktop::bridge
