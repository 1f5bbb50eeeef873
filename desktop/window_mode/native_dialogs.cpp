#include "desktop/window_mode/native_dialogs.h"

#include <mutex>

#include "desktop/window_mode/window_module.h"

namespace quillmere::desktop::window_mode {

namespace {

// Decides at each dialog: the toolkit's dialogs once the window module is loaded (they fall back
// themselves while no display is open), the fallback before that. Never loads the module.
class ModuleDialogs : public plugins::DialogBackend {
 public:
  explicit ModuleDialogs(std::shared_ptr<plugins::DialogBackend> fallback) : fallback_(std::move(fallback)) {}

  std::optional<std::vector<std::string>> pick(const plugins::PickOptions& options) override {
    return current()->pick(options);
  }
  std::optional<std::size_t> message(const plugins::MessageOptions& options) override {
    return current()->message(options);
  }

 private:
  std::shared_ptr<plugins::DialogBackend> current() {
    const auto* module = loaded_window_module();
    if (module == nullptr) return fallback_;
    std::lock_guard lock(mutex_);
    if (!toolkit_) toolkit_ = module->make_native_dialogs(fallback_);
    return toolkit_;
  }

  std::shared_ptr<plugins::DialogBackend> fallback_;
  std::mutex mutex_;
  std::shared_ptr<plugins::DialogBackend> toolkit_;
};

}  // namespace

std::shared_ptr<plugins::DialogBackend> make_native_dialogs(std::shared_ptr<plugins::DialogBackend> fallback) {
  return std::make_shared<ModuleDialogs>(fallback ? std::move(fallback) : plugins::make_zenity_dialogs());
}

}  // namespace quillmere::desktop::window_mode
