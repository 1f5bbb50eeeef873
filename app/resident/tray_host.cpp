#include "app/resident/tray_host.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "app/labels/native_labels.h"
#include "app/resident/main_window.h"
#include "app/resident/memory_release.h"
#include "app/resident/preferences_store.h"
#include "app/resident/resident_state.h"
#include "app/resident/tray_panel.h"
#include "base/json/record.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "desktop/tray/icon_bitmap.h"
#include "desktop/tray/tray.h"

namespace quillmere::app::resident {

namespace tray = desktop::tray;

// Named, not unnamed: a class the header declares holds some of these types, and a class
// with linkage cannot hold a member of a type without it.
namespace tray_host_parts {

void handle_tray_menu_event(const desktop::host::AppHandle& app, const std::string& id) {
  if (id == display::kMenuOpen) {
    spawn_open_main_window(app, Destination::main, "tray_menu");
  } else if (id == display::kMenuSettings) {
    spawn_open_main_window(app, Destination::settings, "tray_menu");
  } else if (id == display::kMenuPanel) {
    // Off the event loop: opening waits for the panel's window to exist.
    (void)app.runtime().spawn([app] {
      if (auto opened = open_resident_panel(app); !opened) log_resident_operation_failed("panel_entry", opened.error());
    });
  } else if (id == display::kMenuMemorySettings) {
    (void)app.runtime().spawn([app] {
      if (auto opened = open_memory_settings_window(app); !opened) {
        log_resident_operation_failed("memory_settings_open", opened.error());
      }
    });
  } else if (id == display::kMenuQuit) {
    app.exit(0);
  }
}

std::vector<tray::MenuItem> menu_items(const std::vector<display::TrayMenuItem>& menu) {
  std::vector<tray::MenuItem> items;
  for (const auto& item : menu) items.push_back({item.id, item.label});
  return items;
}

tray::TrayPicture picture_of(const display::TrayImage& image) { return {image.size, image.rgba}; }

// A status-notifier host gives the point of a click, not the icon's bounds: the icon is taken to
// be a square of this side around it, for the focus-loss rule that asks whether the pointer is
// still on the icon.
constexpr double kActivatedIconSide = 32;

// A click on an icon opens, moves or closes the panel, off the event loop: opening waits for the
// panel's window to exist.
void tray_panel_entry_task(const desktop::host::AppHandle& app, display::DisplayKind kind) {
  (void)app.runtime().spawn([app, kind] {
    if (auto entered =
            handle_resident_panel_entry(app, std::string(display::tray_icon_id(kind)), display::panel_metric(kind));
        !entered)
      log_resident_operation_failed("panel_entry", entered.error());
  });
}

// The desktop's status area through our own status-notifier items, one per kind.
class StatusNotifierFacility : public display::TrayFacility {
 public:
  StatusNotifierFacility(desktop::host::AppHandle app, std::shared_ptr<TrayIconPlaces> places)
      : app_(std::move(app)), places_(std::move(places)) {}

  bool exists(display::DisplayKind kind) override {
    std::lock_guard lock(mutex_);
    return icons_.contains(kind);
  }
  // Read by the sampling thread's summary while renders change the icons.
  std::size_t icon_count() const {
    std::lock_guard lock(mutex_);
    return icons_.size();
  }

  std::expected<void, display::PlatformError> build(display::DisplayKind kind, const display::TrayImage& image,
                                                    const std::string& tooltip,
                                                    const std::vector<display::TrayMenuItem>& menu) override {
    std::lock_guard lock(mutex_);
    shown_[kind] = {image, tooltip, menu, true};
    icons_[kind] = create(kind);
    order_.push_back(kind);
    return {};
  }

  std::expected<void, display::PlatformError> set_image(display::DisplayKind kind,
                                                        const display::TrayImage& image) override {
    std::lock_guard lock(mutex_);
    shown_[kind].image = image;
    icons_.at(kind)->set_picture(picture_of(image));
    return {};
  }

  std::expected<void, display::PlatformError> set_tooltip(display::DisplayKind kind,
                                                          const std::string& tooltip) override {
    std::lock_guard lock(mutex_);
    shown_[kind].tooltip = tooltip;
    icons_.at(kind)->set_tooltip(tooltip);
    return {};
  }

  std::expected<void, display::PlatformError> set_menu(display::DisplayKind kind,
                                                       const std::vector<display::TrayMenuItem>& menu) override {
    std::lock_guard lock(mutex_);
    shown_[kind].menu = menu;
    icons_.at(kind)->set_menu(menu_items(menu));
    return {};
  }

  std::expected<void, display::PlatformError> set_visible(display::DisplayKind kind, bool visible) override {
    std::lock_guard lock(mutex_);
    shown_[kind].visible = visible;
    icons_.at(kind)->set_visible(visible);
    return {};
  }

  // A desktop lists status-notifier items in the order they registered and offers no way to move
  // one: when the visible icons do not stand in the wanted order, every icon is taken off and
  // created again, the wanted ones first and in that order, as they were.
  std::expected<void, display::PlatformError> arrange(const std::vector<display::DisplayKind>& wanted) override {
    std::lock_guard lock(mutex_);
    std::vector<display::DisplayKind> standing;
    for (const auto kind : order_)
      if (std::ranges::find(wanted, kind) != wanted.end()) standing.push_back(kind);
    if (standing == wanted) return {};
    std::vector<display::DisplayKind> next;
    for (const auto kind : wanted)
      if (icons_.contains(kind)) next.push_back(kind);
    for (const auto kind : order_)
      if (std::ranges::find(next, kind) == next.end()) next.push_back(kind);
    // The old group's connection closes with its last icon, which takes them all off the desktop.
    icons_.clear();
    ++group_;
    for (const auto kind : next) icons_[kind] = create(kind);
    order_ = std::move(next);
    return {};
  }

  // Every icon's menu opens the main window: while one is visible and a host shows it, closing
  // that window may hide it instead of ending the program. Asked at that moment, since a panel
  // may have left the desktop (or come to it) since the icon was set visible; the silent
  // stand-in shows nothing to open it by.
  bool shows_an_icon() const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(
        shown_, [&](const auto& icon) { return icon.second.visible && icons_.at(icon.first)->is_shown(); });
  }

 private:
  // What an icon shows, to create it again as it was.
  struct Shown {
    display::TrayImage image;
    std::string tooltip;
    std::vector<display::TrayMenuItem> menu;
    bool visible = true;
  };

  // Under the lock.
  std::shared_ptr<tray::TrayIcon> create(display::DisplayKind kind) const {
    const auto app = app_;
    const std::weak_ptr<TrayIconPlaces> places = places_;
    const auto& shown = shown_.at(kind);
    tray::TrayOptions options{std::string(display::tray_icon_id(kind)),
                              "Quillmere",
                              picture_of(shown.image),
                              shown.tooltip,
                              menu_items(shown.menu),
                              [app](const std::string& id) { handle_tray_menu_event(app, id); },
                              [app, places, kind](std::int32_t x, std::int32_t y) {
                                if (auto known = places.lock()) {
                                  known->note(std::string(display::tray_icon_id(kind)),
                                              {x - kActivatedIconSide / 2, y - kActivatedIconSide / 2,
                                               kActivatedIconSide, kActivatedIconSide});
                                }
                                tray_panel_entry_task(app, kind);
                              }};
    options.group = group_;
    auto created = tray::create_tray(app_, std::move(options));
    if (!shown.visible) created->set_visible(false);
    return created;
  }

  desktop::host::AppHandle app_;
  std::shared_ptr<TrayIconPlaces> places_;
  mutable std::mutex mutex_;
  std::map<display::DisplayKind, std::shared_ptr<tray::TrayIcon>> icons_;
  std::map<display::DisplayKind, Shown> shown_;
  // The icons in the order they came to the desktop.
  std::vector<display::DisplayKind> order_;
  std::uint64_t group_ = 0;
};

// The application's own picture, drawn once: a rounded square with the initial.
display::TrayImage logo_image() {
  const auto drawn = tray::render_tray_icon_bitmap({"", "Q", 64, {255, 255, 255}, {255, 255, 255}});
  display::TrayImage image{64, std::vector<std::uint8_t>(64 * 64 * 4)};
  for (std::size_t i = 0; i < 64 * 64; ++i) {
    const auto x = static_cast<int>(i % 64), y = static_cast<int>(i / 64);
    const int dx = std::max({0, 10 - x, x - 53}), dy = std::max({0, 10 - y, y - 53});
    const bool inside = dx * dx + dy * dy <= 100;
    const std::uint8_t text = drawn ? drawn->rgba[i * 4 + 3] : 0;
    auto* p = image.rgba.data() + i * 4;
    // Blue square; the letter knocked out in white on top.
    p[0] = static_cast<std::uint8_t>((38 * (255 - text) + 255 * text) / 255);
    p[1] = static_cast<std::uint8_t>((110 * (255 - text) + 255 * text) / 255);
    p[2] = static_cast<std::uint8_t>((220 * (255 - text) + 255 * text) / 255);
    p[3] = inside ? 255 : 0;
  }
  return image;
}

display::TrayLabels current_labels(const desktop::host::AppHandle& app) {
  const auto labels = labels::load_native_labels(app);
  return {labels.language, labels.document};
}

}  // namespace tray_host_parts
using namespace tray_host_parts;

struct ResidentDisplay {
  ResidentDisplay(const desktop::host::AppHandle& app, std::shared_ptr<TrayIconPlaces> known_places)
      : service(std::make_shared<display::TaskbarDisplayService>(display::DisplayServiceHooks{
            [app](display::ResidentDisplayStatus status) {
              // The status names are plain words, quoted as they are.
              (void)app.emit_text("resident-display-status", "\"" + std::string(base::json::enum_name(status)) + "\"");
            },
            [app] {
              if (auto state = app.state<ResidentState>()) (*state)->refresh();
            },
            {}})),
        places(known_places),
        facility(app, std::move(known_places)),
        tray_display(display::TrayDisplayParts{
            &facility, service.get(),
            // Status-notifier hosts scale what they get and do not say whether their panel is
            // light or dark: 24 pixels of white text with a dark rim read on both.
            [] {
              return display::theme_from_facts({144, std::nullopt, std::nullopt});
            },
            [](const std::string& glyph, const std::string& value, const display::DisplayTheme& theme,
               display::UsageLevel level) -> std::expected<display::TrayImage, display::PlatformError> {
              const auto text = theme.text_colour;
              const auto tint = display::resolve_text_colour(display::level_colour(level), text);
              tray::IconText drawing{
                  glyph, value, theme.icon_size, {text.red, text.green, text.blue}, {tint.red, tint.green, tint.blue}};
              drawing.outline = tray::IconColour{24, 24, 24};
              auto drawn = tray::render_tray_icon_bitmap(drawing);
              if (!drawn) {
                return std::unexpected(platform::error::make_platform_error(
                    platform::error::PlatformErrorCode::OperationFailed, std::move(drawn.error())));
              }
              return display::TrayImage{drawn->size, std::move(drawn->rgba)};
            },
            logo_image(),
            [](std::string_view stage, std::string_view error) { log_resident_operation_failed(stage, error); }}) {}

  // Managed on its own as well: the display-status command reads it.
  std::shared_ptr<display::TaskbarDisplayService> service;
  std::shared_ptr<TrayIconPlaces> places;
  StatusNotifierFacility facility;
  display::TrayDisplay tray_display;
};

std::expected<std::shared_ptr<ResidentDisplay>, display::PlatformError> init_tray_display(
    const desktop::host::AppHandle& app) {
  // A program without its own folders (a test harness, a start whose folders are not known) runs
  // the monitor without tray icons.
  const auto folders = app.state<core::shared::storage_paths::StoragePaths>();
  auto runtime = folders ? (*folders)->runtime_directory()
                         : std::unexpected(core::shared::error::storage_paths_not_configured_core_error());
  if (!runtime) {
    log_resident_operation_failed("display_folder", runtime.error().display_text());
    return std::shared_ptr<ResidentDisplay>{};
  }
  auto created = std::make_shared<ResidentDisplay>(app, std::make_shared<TrayIconPlaces>());
  if (auto logo = created->tray_display.init(current_labels(app)); !logo) return std::unexpected(logo.error());
  if (const auto resident = app.state<ResidentState>()) {
    (*resident)->set_tray_icon_shown([held = std::weak_ptr<ResidentDisplay>(created)] {
      const auto display = held.lock();
      return display && display->facility.shows_an_icon();
    });
  }
  auto handle = app;
  handle.manage(created);
  handle.manage(created->service);
  handle.manage(created->places);
  return created;
}

std::expected<void, display::PlatformError> update_tray_display(
    const desktop::host::AppHandle& app, const core::system_resources::ResidentPreferences& preferences,
    const core::system_resources::MonitoringReading& reading) {
  const auto held = app.state<ResidentDisplay>();
  if (!held) return {};
  return (*held)->tray_display.update(preferences, reading, current_labels(app));
}

void refresh_tray_display(const desktop::host::AppHandle& app,
                          const core::system_resources::ResidentPreferences& preferences,
                          const core::system_resources::MonitoringReading& reading) {
  if (const auto held = app.state<ResidentDisplay>())
    (*held)->tray_display.refresh(preferences, reading, current_labels(app));
}

std::pair<std::optional<std::uint64_t>, std::size_t> tray_summary(const desktop::host::AppHandle& app) {
  const auto held = app.state<ResidentDisplay>();
  if (!held) return {std::nullopt, 0};
  return {(*held)->tray_display.try_renders(), (*held)->facility.icon_count()};
}

display::ResidentDisplayStatus resident_display_status(const desktop::host::AppHandle& app) {
  const auto service = app.state<display::TaskbarDisplayService>();
  return service ? (*service)->status() : display::ResidentDisplayStatus::tray;
}

}  // namespace quillmere::app::resident
