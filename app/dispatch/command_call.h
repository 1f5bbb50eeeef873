#pragma once

// One call of a program command as its body sees it: the arguments read by
// key, the managed state by type, the calling page's channels, and the one
// answer.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/dispatch/command_error.h"
#include "base/json/codec.h"
#include "base/json/command_args.h"
#include "core/shared/error/core_error.h"
#include "desktop/host/app.h"
#include "desktop/bridge/channel.h"
#include "desktop/bridge/invoke.h"

namespace quillmere::app::dispatch {

// A rejection text (the framework's refusals, an error text, an AI code).
struct RejectText {
  std::string text;
};

class CommandCall;
// Reads a call's declared arguments (command_declaration.h); the only reader of single arguments.
template <class A>
std::expected<A, RejectText> read_arguments(const CommandCall& call);

class CommandCall {
 public:
  CommandCall(desktop::host::AppHandle app, desktop::bridge::InvokeCall call);

  [[nodiscard]] const std::string& name() const { return call_.command(); }
  [[nodiscard]] const desktop::host::AppHandle& app() const { return app_; }
  [[nodiscard]] const desktop::bridge::InvokeCall& invoke_call() const { return call_; }

  // The application's managed value of type T, named `key` in the refusal.
  template <class T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, RejectText> state(std::string_view key) const {
    auto value = app_.state<T>();
    if (!value) return std::unexpected(RejectText{state_not_managed(key)});
    return std::move(*value);
  }

  // A channel reference ("__CHANNEL__:<n>") to the calling page.
  [[nodiscard]] std::expected<desktop::bridge::Channel, RejectText> channel(std::string_view key) const;

  // Answers. The first answer counts; later ones are ignored and return false.
  bool resolve_text(std::string json_text);
  bool resolve_null();
  template <class T>
  bool resolve(const T& result) {
    auto text = base::json::encode_command_result(result);
    if (!text) return resolve_string(base::json::command_result_failure_text(text.error()));
    return resolve_text(std::move(*text));
  }
  bool resolve_string(std::string_view text);
  bool reject(const CommandError& error);
  // Rejects with a JSON string: the call-level refusals, error texts and AI codes.
  bool reject_text(std::string_view text);
  // A core error, translated with this command's name as the operation.
  bool reject_core(core::shared::error::CoreError error);
  [[nodiscard]] bool answered() const { return call_.answered(); }

  // Resolves with the value, or rejects with the error (a core error is translated).
  template <class T, class E>
  bool answer(std::expected<T, E> outcome) {
    if (!outcome) {
      if constexpr (std::is_same_v<E, core::shared::error::CoreError>) {
        return reject_core(std::move(outcome.error()));
      } else {
        return reject(outcome.error());
      }
    }
    if constexpr (std::is_void_v<T>) {
      return resolve_null();
    } else {
      return resolve(*outcome);
    }
  }

 private:
  template <class A>
  friend std::expected<A, RejectText> read_arguments(const CommandCall& call);

  // The payload member `key` read as T; an std::optional T is "none" when the
  // member is absent or null. The error is the whole text to reject the call with.
  // Bodies get their arguments from their declaration, never one by one.
  template <class T>
  [[nodiscard]] std::expected<T, RejectText> argument(std::string_view key) const {
    if (call_.is_bytes()) return std::unexpected(RejectText{base::json::bytes_payload_text(name(), key)});
    auto value = base::json::read_argument<T>(name(), key, call_.args());
    if (!value) return std::unexpected(RejectText{std::move(value.error().message)});
    return std::move(*value);
  }

  [[nodiscard]] std::string state_not_managed(std::string_view key) const;

  desktop::host::AppHandle app_;
  desktop::bridge::InvokeCall call_;
};

}  // namespace quillmere::app::dispatch
