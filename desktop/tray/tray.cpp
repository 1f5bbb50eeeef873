#include "desktop/tray/tray.h"

#include "desktop/window_mode/window_module.h"

namespace quillmere::desktop::tray {

namespace {

class SilentTray : public TrayIcon {
 public:
  void set_menu(std::vector<MenuItem>) override {}
  void set_picture(TrayPicture) override {}
  void set_tooltip(std::string) override {}
  void set_visible(bool) override {}
  bool is_shown() const override { return false; }
};

}  // namespace

std::shared_ptr<TrayIcon> create_tray(host::AppHandle app, TrayOptions options) {
  // Only where windows are shown, so only once the window module was loaded to show them.
  const auto* module = window_mode::loaded_window_module();
  auto shown = module != nullptr ? module->create_tray(std::move(app), std::move(options)) : nullptr;
  if (shown) return shown;
  return std::make_shared<SilentTray>();
}

}  // namespace quillmere::desktop::tray
