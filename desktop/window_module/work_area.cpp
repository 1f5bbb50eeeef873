// Windows that fit the desktop's work area: the screen less its panels and docks.
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/log/log.h"
#include "desktop/window_module/toolkit.h"

namespace quillmere::desktop::window_mode {

namespace {

constexpr std::string_view kLogTarget = "quillmere_desktop::window_mode";

GdkMonitor* monitor_of(GtkWindow* window) {
  auto* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  if (auto* shown = gtk_widget_get_window(GTK_WIDGET(window));
      shown != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    monitor = gdk_display_get_monitor_at_window(display, shown);
  } else if (auto* parent = gtk_window_get_transient_for(window);
             parent != nullptr && gtk_widget_get_window(GTK_WIDGET(parent)) != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(parent)));
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// The window manager's frame around a shown window: its outer size less its inner one.
std::optional<GtkRequisition> frame_of(GtkWindow* window) {
  auto* shown = gtk_widget_get_window(GTK_WIDGET(window));
  if (shown == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return std::nullopt;
  GdkRectangle outer;
  gdk_window_get_frame_extents(shown, &outer);
  gint width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  return GtkRequisition{std::max(0, outer.width - width), std::max(0, outer.height - height)};
}

}  // namespace

WorkAreaFit fit_to_work_area(GtkWindow* window, int width, int height) {
  WorkAreaFit fit{width, height, {}, {}};
  GdkMonitor* monitor = monitor_of(window);
  if (monitor == nullptr) return fit;
  gdk_monitor_get_workarea(monitor, &fit.area);
  // Before the window is shown its own frame is not known: the window it belongs to has one of
  // the same window manager.
  auto frame = frame_of(window);
  if (!frame) {
    if (auto* parent = gtk_window_get_transient_for(window)) frame = frame_of(parent);
  }
  fit.frame = frame.value_or(GtkRequisition{0, 0});
  fit.width = std::clamp(width, 1, std::max(1, fit.area.width - fit.frame.width));
  fit.height = std::clamp(height, 1, std::max(1, fit.area.height - fit.frame.height));
  return fit;
}

void keep_on_work_area(GtkWindow* window, std::string_view label) {
  auto* shown = gtk_widget_get_window(GTK_WIDGET(window));
  if (shown == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return;
  // A maximized or full-screen window is the window manager's to place.
  if ((gdk_window_get_state(shown) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0) return;
  gint width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  const auto fit = fit_to_work_area(window, width, height);
  if (fit.area.width <= 0 || fit.area.height <= 0) return;
  if (fit.width != width || fit.height != height) {
    base::log::write(base::log::Level::Info, kLogTarget,
                     fmt::format("window_fitted_to_work_area label={} width={} height={} fitted_width={} "
                                 "fitted_height={} work_area={}x{}",
                                 label, width, height, fit.width, fit.height, fit.area.width, fit.area.height));
    gtk_window_resize(window, fit.width, fit.height);
  }
  // Its frame's top left corner, moved only as far as it takes to bring the whole frame inside.
  GdkRectangle outer;
  gdk_window_get_frame_extents(shown, &outer);
  const int outer_width = fit.width + fit.frame.width;
  const int outer_height = fit.height + fit.frame.height;
  const int x = std::clamp(outer.x, fit.area.x, std::max(fit.area.x, fit.area.x + fit.area.width - outer_width));
  const int y = std::clamp(outer.y, fit.area.y, std::max(fit.area.y, fit.area.y + fit.area.height - outer_height));
  if (x != outer.x || y != outer.y) gtk_window_move(window, x, y);
}

}  // namespace quillmere::desktop::window_mode
