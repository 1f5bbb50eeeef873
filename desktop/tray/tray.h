#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/host/app.h"

namespace quillmere::desktop::tray {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;  // a dividing line; id and text unused
};

struct TrayOptions {
  std::string id;     // the indicator's name on the desktop, e.g. the application identifier
  std::string title;  // shown where the desktop shows indicator titles
  // An absolute icon file or an icon-theme name.
  std::string icon;
  std::vector<MenuItem> menu;
  // Runs on the main loop with the chosen item's id.
  std::function<void(const std::string& id)> on_menu;
};

// The application's icon in the desktop's status area, with its menu.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_menu(std::vector<MenuItem> menu) = 0;
  virtual void set_icon(std::string icon) = 0;
  virtual void set_visible(bool visible) = 0;
  // False for the silent stand-in used where no status area exists.
  virtual bool is_shown() const = 0;
};

// Creates the tray icon on the main loop's thread. In window mode with a status-notifier host on
// the session bus this is a real indicator; anywhere else (browser mode, no host, a build
// without the indicator library) it is a silent icon that accepts every call and shows nothing,
// so the program goes on the same way.
std::shared_ptr<TrayIcon> create_tray(host::AppHandle app, TrayOptions options);

}  // namespace quillmere::desktop::tray
