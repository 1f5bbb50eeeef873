#pragma once

#include <cstdint>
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

// A square picture, straight RGBA, rows top to bottom.
struct TrayPicture {
  std::uint32_t size = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayOptions {
  std::string id;     // the item's name on the desktop
  std::string title;  // shown where the desktop shows item titles
  TrayPicture picture;
  // The first line is the tooltip's heading, the rest its body.
  std::string tooltip;
  std::vector<MenuItem> menu;
  // Runs on the main loop with the chosen item's id.
  std::function<void(const std::string& id)> on_menu;
  // Runs on the main loop when the desktop activates the icon (a primary click on it), with the
  // screen point the desktop gave, in physical pixels.
  std::function<void(std::int32_t x, std::int32_t y)> on_activate{};
  // The desktop lists the icons of a group in the order they were created, and they leave it
  // together once the last of them is gone: icons to be listed in a new order are created anew,
  // in that order, in a new group.
  std::uint64_t group = 0;
};

// The application's icon in the desktop's status area, with its menu. Every call may come from
// any thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_menu(std::vector<MenuItem> menu) = 0;
  virtual void set_picture(TrayPicture picture) = 0;
  virtual void set_tooltip(std::string tooltip) = 0;
  virtual void set_visible(bool visible) = 0;
  // Whether a status area shows the icon at this moment: never for the silent stand-in used where
  // none exists, and for a status-notifier item only while a host draws the items.
  virtual bool is_shown() const = 0;
};

// In window mode with a session bus this is a status-notifier item of our own, which appears as
// soon as a status-notifier host watches the bus (also one that starts later); anywhere else
// (browser mode, no session bus, a build without the toolkit) it is a silent icon that accepts
// every call and shows nothing, so the program goes on the same way.
std::shared_ptr<TrayIcon> create_tray(host::AppHandle app, TrayOptions options);

}  // namespace quillmere::desktop::tray
