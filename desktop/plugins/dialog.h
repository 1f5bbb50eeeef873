#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host/app.h"

namespace quillmere::desktop::plugins {

struct PickOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::string default_path;
};

struct MessageOptions {
  enum class Kind { Info, Warning };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  std::vector<std::string> buttons;  // one or two captions; the first is the affirmative one
};

// What shows dialogs: native ones in window mode, a helper program in browser mode, a script in
// tests. Both calls block the calling thread until the user answers.
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // The chosen paths; nothing when the user cancelled.
  virtual std::optional<std::vector<std::string>> pick(const PickOptions& options) = 0;
  // The index of the button pressed; nothing when the box was dismissed.
  virtual std::optional<std::size_t> message(const MessageOptions& options) = 0;
};

// Dialogs through zenity when it is installed; otherwise every dialog counts as cancelled.
std::shared_ptr<DialogBackend> make_zenity_dialogs();

// "plugin:dialog|open", plus message boxes for the program. Every picked path becomes a chosen
// path (PickedPaths) that the file-access commands may then reach.
class DialogPlugin : public host::Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<DialogBackend> backend);
  std::string name() const override { return "dialog"; }
  std::expected<void, platform::error::PlatformError> setup(host::AppHandle& app) override;
  bool handle(host::AppHandle& app, host::PluginCall& call) override;

 private:
  std::shared_ptr<DialogBackend> backend_;
};

// Shows a message box without blocking the caller; `answer` runs on the application's blocking
// pool with the pressed button's index (nothing when dismissed, or when the application is
// shutting down and the box was never shown).
void show_message(const host::AppHandle& app, const std::shared_ptr<DialogBackend>& backend, MessageOptions options,
                  std::function<void(std::optional<std::size_t>)> answer);

}  // namespace quillmere::desktop::plugins
