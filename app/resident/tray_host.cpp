#include "app/resident/tray_host.h"

#include <map>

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
#include "platform/host/paths.h"

namespace quillmere::app::resident {

namespace fs = std::filesystem;
namespace tray = desktop::tray;

namespace {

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

// Indicators take their pictures as files and reload one only under a new name, so every picture
// gets the next number and the one it replaces is removed.
class IndicatorTrayFacility : public display::TrayFacility {
 public:
  IndicatorTrayFacility(desktop::host::AppHandle app, fs::path folder)
      : app_(std::move(app)), folder_(std::move(folder)) {}
  ~IndicatorTrayFacility() override {
    std::error_code ignored;
    for (const auto& [kind, icon] : icons_) fs::remove(icon.picture, ignored);
  }

  bool exists(display::DisplayKind kind) override { return icons_.contains(kind); }

  std::expected<void, std::string> build(display::DisplayKind kind, const display::TrayImage& image,
                                         const std::string& tooltip,
                                         const std::vector<display::TrayMenuItem>& menu) override {
    auto picture = write(kind, image);
    if (!picture) return std::unexpected(picture.error());
    const auto app = app_;
    auto icon =
        tray::create_tray(app_, {std::string(display::tray_icon_id(kind)), tooltip, picture->string(), menu_items(menu),
                                 [app](const std::string& id) { handle_tray_menu_event(app, id); }});
    icons_[kind] = {std::move(icon), *picture};
    return {};
  }

  std::expected<void, std::string> set_image(display::DisplayKind kind, const display::TrayImage& image) override {
    auto picture = write(kind, image);
    if (!picture) return std::unexpected(picture.error());
    auto& icon = icons_.at(kind);
    icon.icon->set_icon(picture->string());
    std::error_code ignored;
    fs::remove(icon.picture, ignored);
    icon.picture = *picture;
    return {};
  }

  // Status-notifier hosts show the title, not a tooltip per picture; the title stays the name.
  std::expected<void, std::string> set_tooltip(display::DisplayKind, const std::string&) override { return {}; }

  std::expected<void, std::string> set_menu(display::DisplayKind kind,
                                            const std::vector<display::TrayMenuItem>& menu) override {
    icons_.at(kind).icon->set_menu(menu_items(menu));
    return {};
  }

  std::expected<void, std::string> set_visible(display::DisplayKind kind, bool visible) override {
    icons_.at(kind).icon->set_visible(visible);
    return {};
  }

 private:
  struct Icon {
    std::shared_ptr<tray::TrayIcon> icon;
    fs::path picture;
  };

  std::expected<fs::path, std::string> write(display::DisplayKind kind, const display::TrayImage& image) {
    if (const std::error_code error = platform::host::create_private_directories(folder_)) {
      return std::unexpected("display_folder: " + error.message());
    }
    const auto path = folder_ / (std::string(display::tray_icon_id(kind)) + "-" + std::to_string(++pictures_) + ".png");
    if (auto written = tray::write_icon_png(image.size, image.rgba, path); !written) {
      return std::unexpected(written.error());
    }
    return path;
  }

  desktop::host::AppHandle app_;
  fs::path folder_;
  std::map<display::DisplayKind, Icon> icons_;
  std::uint64_t pictures_ = 0;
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

}  // namespace

struct ResidentDisplay {
  ResidentDisplay(const desktop::host::AppHandle& app, fs::path folder)
      : service(std::make_shared<display::TaskbarDisplayService>(display::DisplayServiceHooks{
            [app](display::ResidentDisplayStatus status) {
              // The status names are plain words, quoted as they are.
              (void)app.emit_text("resident-display-status", "\"" + std::string(base::json::enum_name(status)) + "\"");
            },
            [app] {
              if (auto state = app.state<ResidentState>()) (*state)->refresh();
            },
            {}})),
        facility(app, std::move(folder)),
        tray_display(display::TrayDisplayParts{
            &facility, service.get(),
            // Status-notifier hosts scale what they get and do not say whether their panel is
            // light or dark: 24 pixels of white text with a dark rim read on both.
            [] {
              return display::theme_from_facts({144, std::nullopt, std::nullopt});
            },
            [](const std::string& glyph, const std::string& value, const display::DisplayTheme& theme,
               display::UsageLevel level) -> std::expected<display::TrayImage, std::string> {
              const auto text = theme.text_colour;
              const auto tint = display::resolve_text_colour(display::level_colour(level), text);
              tray::IconText drawing{glyph,
                                     value,
                                     theme.icon_size,
                                     {text.red, text.green, text.blue},
                                     {tint.red, tint.green, tint.blue}};
              drawing.outline = tray::IconColour{24, 24, 24};
              auto drawn = tray::render_tray_icon_bitmap(drawing);
              if (!drawn) return std::unexpected(drawn.error());
              return display::TrayImage{drawn->size, std::move(drawn->rgba)};
            },
            logo_image(),
            [](std::string_view stage, std::string_view error) { log_resident_operation_failed(stage, error); }}) {}

  // Managed on its own as well: the display-status command reads it.
  std::shared_ptr<display::TaskbarDisplayService> service;
  IndicatorTrayFacility facility;
  display::TrayDisplay tray_display;
};

std::expected<std::shared_ptr<ResidentDisplay>, std::string> init_tray_display(const desktop::host::AppHandle& app) {
  // The pictures live in the program's own runtime folder; a program that has none (a test
  // harness, a start whose folders are not known) runs the monitor without tray icons.
  const auto folders = app.state<core::shared::storage_paths::StoragePaths>();
  auto runtime = folders ? (*folders)->runtime_directory()
                         : std::unexpected(core::shared::error::storage_paths_not_configured_core_error());
  if (!runtime) {
    log_resident_operation_failed("display_folder", runtime.error().display_text());
    return std::shared_ptr<ResidentDisplay>{};
  }
  auto created = std::make_shared<ResidentDisplay>(app, *runtime / "tray");
  if (auto logo = created->tray_display.init(current_labels(app)); !logo) return std::unexpected(logo.error());
  auto handle = app;
  handle.manage(created);
  handle.manage(created->service);
  return created;
}

std::expected<void, std::string> update_tray_display(const desktop::host::AppHandle& app,
                                                     const core::system_resources::ResidentPreferences& preferences,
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

display::ResidentDisplayStatus resident_display_status(const desktop::host::AppHandle& app) {
  const auto service = app.state<display::TaskbarDisplayService>();
  return service ? (*service)->status() : display::ResidentDisplayStatus::tray;
}

}  // namespace quillmere::app::resident
