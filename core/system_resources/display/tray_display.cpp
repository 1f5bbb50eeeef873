#include "core/system_resources/display/tray_display.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log/log.h"

namespace quillmere::core::system_resources::display {

namespace {

constexpr std::string_view kTrayLogTarget = "quillmere_lib::resident::tray_display";
constexpr std::string_view kApplicationName = "Quillmere";

bool contains(const std::vector<DisplayKind>& kinds, DisplayKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The icons in the order the user chose for the figures (the entries follow the preferences'
// metrics), the application's own first.
std::vector<DisplayKind> desired_kinds(const ResidentPreferences& preferences, const std::vector<DisplayEntry>& entries,
                                       bool taskbar_shown) {
  if (!preferences.enabled) return {};
  const bool any_metric = std::any_of(preferences.metrics.begin(), preferences.metrics.end(),
                                      [](const DisplayMetric& m) { return m.enabled; });
  const bool logo = preferences.show_icon || !any_metric;
  if (taskbar_shown) return logo ? std::vector{DisplayKind::Logo} : std::vector<DisplayKind>{};
  std::vector<DisplayKind> kinds;
  if (logo) kinds.push_back(DisplayKind::Logo);
  for (const auto& entry : entries) {
    if (!contains(kinds, entry.kind)) kinds.push_back(entry.kind);
  }
  return kinds;
}

// A missing document reads every label as a dash.
const nlohmann::json& document_of(const TrayLabels& labels, const nlohmann::json& empty) {
  return labels.document != nullptr ? *labels.document : empty;
}

}  // namespace

std::vector<TrayMenuItem> build_tray_menu(const nlohmann::json& labels) {
  return {{std::string(kMenuOpen), system_status_label(labels, "openMain")},
          {std::string(kMenuPanel), system_status_label(labels, "openPanel")},
          {std::string(kMenuMemorySettings), system_status_label(labels, "memoryReleaseSettings")},
          {std::string(kMenuSettings), system_status_label(labels, "settings")},
          {std::string(kMenuQuit), system_status_label(labels, "quit")}};
}

std::expected<void, PlatformError> TrayDisplay::sync_icon(DisplayKind kind, const nlohmann::json& labels) {
  if (parts_.tray->exists(kind)) return {};
  TrayImage image = parts_.logo;
  if (kind != DisplayKind::Logo) {
    const auto theme = parts_.read_theme();
    auto drawn = parts_.render_icon(std::string(display_glyph(kind)), std::string(kNoValue), theme, UsageLevel::normal);
    if (!drawn) return std::unexpected(drawn.error());
    image = std::move(*drawn);
  }
  if (auto built = parts_.tray->build(kind, image, std::string(kApplicationName), build_tray_menu(labels)); !built) {
    return built;
  }
  return parts_.tray->set_visible(kind, false);
}

std::expected<void, PlatformError> TrayDisplay::init(const TrayLabels& labels) {
  std::lock_guard lock(mutex_);
  const auto empty = nlohmann::json::object();
  return sync_icon(DisplayKind::Logo, document_of(labels, empty));
}

std::expected<void, PlatformError> TrayDisplay::update(const ResidentPreferences& preferences,
                                                       const MonitoringReading& reading, const TrayLabels& labels) {
  std::lock_guard lock(mutex_);
  return render(preferences, reading, labels);
}

void TrayDisplay::refresh(const ResidentPreferences& preferences, const MonitoringReading& reading,
                          const TrayLabels& labels) {
  std::lock_guard lock(mutex_);
  const auto rendered = render(preferences, reading, labels);
  if (!rendered) {
    if (!state_.refresh_failed && parts_.report_failure)
      parts_.report_failure("display_refresh", rendered.error().diagnostic);
    state_.refresh_failed = true;
    return;
  }
  if (state_.refresh_failed && base::log::enabled(base::log::Level::Info)) {
    base::log::event(base::log::Level::Info, kTrayLogTarget, "resident_display_recovered", {});
  }
  state_.refresh_failed = false;
}

std::uint64_t TrayDisplay::renders() const {
  std::lock_guard lock(mutex_);
  return state_.renders;
}

std::optional<std::uint64_t> TrayDisplay::try_renders() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return state_.renders;
}

std::vector<DisplayKind> TrayDisplay::visible_kinds() const {
  std::lock_guard lock(mutex_);
  return state_.visible_kinds;
}

std::expected<void, PlatformError> TrayDisplay::render(const ResidentPreferences& preferences,
                                                       const MonitoringReading& reading, const TrayLabels& labels) {
  auto& state = state_;
  auto& tray = *parts_.tray;
  const auto empty = nlohmann::json::object();
  const auto& document = document_of(labels, empty);
  const bool labels_changed = labels.language != state.language;

  auto entries = build_display_entries(preferences, reading, document);
  const std::optional<std::string> volume =
      reading.disk.value ? std::optional(reading.disk.value->volume.id) : std::nullopt;
  assign_usage_levels(entries, preferences, volume, state.levels);

  const bool taskbar_shown =
      parts_.service != nullptr && parts_.service->update_taskbar_display(preferences, entries, labels.language);
  const auto desired = desired_kinds(preferences, entries, taskbar_shown);
  for (const auto kind : desired) {
    if (auto synced = sync_icon(kind, document); !synced) return synced;
  }
  for (const auto kind : kAllDisplayKinds) {
    if (!tray.exists(kind)) continue;
    const bool want = contains(desired, kind);
    if (want != contains(state.visible_kinds, kind)) {
      if (auto shown = tray.set_visible(kind, want); !shown) return shown;
      if (want) state.icon_cache.erase(kind);
    }
    if (labels_changed) {
      if (auto menu = tray.set_menu(kind, build_tray_menu(document)); !menu) return menu;
    }
  }
  // The desktop lists the icons in the order they came to it: a new order of the same icons, or
  // an icon shown again among them, may have to bring them anew.
  if (desired != state.visible_kinds) {
    if (auto arranged = tray.arrange(desired); !arranged) return arranged;
  }
  state.visible_kinds = desired;
  if (!preferences.enabled) {
    state.language = labels.language;
    return {};
  }

  if (contains(desired, DisplayKind::Logo)) {
    std::string joined;
    for (const auto& entry : entries) {
      if (!joined.empty()) joined += '\n';
      joined += entry.tooltip;
    }
    if (joined != state.logo_tooltip) {
      if (tray.exists(DisplayKind::Logo)) {
        if (auto set = tray.set_tooltip(DisplayKind::Logo, std::string(kApplicationName) + "\n" + joined); !set) {
          return set;
        }
      }
      state.logo_tooltip = joined;
    }
  }

  const auto theme = parts_.read_theme();
  for (const auto& entry : entries) {
    if (!contains(desired, entry.kind) || !tray.exists(entry.kind)) continue;
    const auto cached = state.icon_cache.find(entry.kind);
    const bool same_picture = state.theme == theme && cached != state.icon_cache.end() &&
                              cached->second.glyph == entry.glyph && cached->second.value == entry.value &&
                              cached->second.level == entry.level;
    if (!same_picture) {
      auto image = parts_.render_icon(entry.glyph, entry.value, theme, entry.level);
      if (!image) return std::unexpected(image.error());
      if (auto set = tray.set_image(entry.kind, *image); !set) return set;
      ++state.renders;
    }
    if (cached == state.icon_cache.end() || cached->second.tooltip != entry.tooltip) {
      if (auto set = tray.set_tooltip(entry.kind, entry.tooltip); !set) return set;
    }
  }
  state.theme = theme;
  state.icon_cache.clear();
  for (const auto& entry : entries) state.icon_cache[entry.kind] = entry;
  state.language = labels.language;
  return {};
}

}  // namespace quillmere::core::system_resources::display
