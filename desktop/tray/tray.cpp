#include "desktop/tray/tray.h"

#if QUILLMERE_HAVE_APPINDICATOR
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#endif

#include "base/log/log.h"

namespace quillmere::desktop::tray {

namespace {

constexpr std::string_view kTrayLogTarget = "quillmere_desktop::tray";

class SilentTray : public TrayIcon {
 public:
  void set_menu(std::vector<MenuItem>) override {}
  void set_icon(std::string) override {}
  void set_visible(bool) override {}
  bool is_shown() const override { return false; }
};

#if QUILLMERE_HAVE_APPINDICATOR

// Indicators are drawn by a status-notifier host that registers with the watcher on the
// session bus; without one the library would fall back to an old-style icon that nothing shows.
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  bool present = false;
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned != FALSE;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

class IndicatorTray : public TrayIcon, public std::enable_shared_from_this<IndicatorTray> {
 public:
  IndicatorTray(host::AppHandle app, TrayOptions options) : app_(std::move(app)), options_(std::move(options)) {
    indicator_ =
        app_indicator_new(options_.id.c_str(), options_.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!options_.title.empty()) app_indicator_set_title(indicator_, options_.title.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorTray() override {
    if (menu_ != nullptr) g_object_unref(menu_);
    g_object_unref(indicator_);
  }

  void build_menu() { set_menu(options_.menu); }

  void set_menu(std::vector<MenuItem> items) override {
    std::weak_ptr<IndicatorTray> weak = weak_from_this();
    app_.post([weak, items = std::move(items)] {
      if (auto self = weak.lock()) self->rebuild(items);
    });
  }
  void set_icon(std::string icon) override {
    std::weak_ptr<IndicatorTray> weak = weak_from_this();
    app_.post([weak, icon = std::move(icon)] {
      if (auto self = weak.lock())
        app_indicator_set_icon_full(self->indicator_, icon.c_str(), self->options_.title.c_str());
    });
  }
  void set_visible(bool visible) override {
    std::weak_ptr<IndicatorTray> weak = weak_from_this();
    app_.post([weak, visible] {
      if (auto self = weak.lock()) {
        app_indicator_set_status(self->indicator_,
                                 visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
      }
    });
  }
  bool is_shown() const override { return true; }

 private:
  struct Activation {
    std::weak_ptr<IndicatorTray> tray;
    std::string id;
  };

  static void activated(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    if (auto self = activation->tray.lock(); self && self->options_.on_menu) self->options_.on_menu(activation->id);
  }

  void rebuild(const std::vector<MenuItem>& items) {
    auto* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : items) {
      GtkWidget* entry =
          item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      if (!item.separator) {
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(activated), new Activation{weak_from_this(), item.id},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_ != nullptr) g_object_unref(menu_);
    menu_ = menu;
  }

  host::AppHandle app_;
  TrayOptions options_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

#endif

}  // namespace

std::shared_ptr<TrayIcon> create_tray(host::AppHandle app, TrayOptions options) {
#if QUILLMERE_HAVE_APPINDICATOR
  // Only where windows are shown: the toolkit is up exactly when it has a display.
  if (gdk_display_get_default() == nullptr) return std::make_shared<SilentTray>();
  if (!status_notifier_host_present()) {
    base::log::write(base::log::Level::Info, kTrayLogTarget,
                     "no status-notifier host on the session bus: the tray icon stays hidden");
    return std::make_shared<SilentTray>();
  }
  auto tray = std::make_shared<IndicatorTray>(std::move(app), std::move(options));
  tray->build_menu();
  return tray;
#else
  (void)app;
  (void)options;
  (void)kTrayLogTarget;
  return std::make_shared<SilentTray>();
#endif
}

}  // namespace quillmere::desktop::tray
