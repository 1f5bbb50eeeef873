#pragma once

// The monitor's face in the desktop's status area: the application's own icon and one small
// figure icon per display line, kept in step with the preferences and each new reading. Icons are
// created hidden the first time they are wanted and afterwards only shown or hidden; pictures,
// tooltips, visibility and menus are touched only when they change, so a steady reading costs no
// calls into the desktop at all.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/system_resources/display/display_service.h"
#include "platform/error/platform_error.h"

namespace quillmere::core::system_resources::display {

using platform::error::PlatformError;

struct TrayImage {
  std::uint32_t size = 0;
  std::vector<std::uint8_t> rgba;  // straight RGBA, rows top to bottom
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool operator==(const TrayMenuItem&) const = default;
};

// The desktop's status area, one icon per kind. Every call may fail with the desktop's message
// (the diagnostic).
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  virtual bool exists(DisplayKind kind) = 0;
  // Creates the kind's icon (the caller hides it right after).
  virtual std::expected<void, PlatformError> build(DisplayKind kind, const TrayImage& image, const std::string& tooltip,
                                                   const std::vector<TrayMenuItem>& menu) = 0;
  virtual std::expected<void, PlatformError> set_image(DisplayKind kind, const TrayImage& image) = 0;
  virtual std::expected<void, PlatformError> set_tooltip(DisplayKind kind, const std::string& tooltip) = 0;
  virtual std::expected<void, PlatformError> set_menu(DisplayKind kind, const std::vector<TrayMenuItem>& menu) = 0;
  virtual std::expected<void, PlatformError> set_visible(DisplayKind kind, bool visible) = 0;
  // The visible icons, `shown`, are to stand in this order (hidden ones anywhere).
  virtual std::expected<void, PlatformError> arrange(const std::vector<DisplayKind>& shown) = 0;
};

// Draws one figure icon, or names the stage that failed (the diagnostic).
using IconRenderer = std::function<std::expected<TrayImage, PlatformError>(
    const std::string& glyph, const std::string& value, const DisplayTheme& theme, UsageLevel level)>;

struct TrayLabels {
  std::string language;
  const nlohmann::json* document = nullptr;  // the label document of `language`
};

struct TrayDisplayParts {
  TrayFacility* tray = nullptr;
  TaskbarDisplayService* service = nullptr;
  std::function<DisplayTheme()> read_theme;
  IconRenderer render_icon;
  TrayImage logo;
  // Logs a failure once per run of failures (stage "display_refresh").
  std::function<void(std::string_view stage, std::string_view error)> report_failure;
};

inline constexpr std::string_view kMenuOpen = "resident-open";
inline constexpr std::string_view kMenuSettings = "resident-settings";
// Where a desktop's status area delivers no click to an icon, the menu is the way to the panel
// and to the memory-release settings.
inline constexpr std::string_view kMenuPanel = "resident-panel";
inline constexpr std::string_view kMenuMemorySettings = "resident-memory-settings";
inline constexpr std::string_view kMenuQuit = "resident-quit";

std::vector<TrayMenuItem> build_tray_menu(const nlohmann::json& labels);

class TrayDisplay {
 public:
  explicit TrayDisplay(TrayDisplayParts parts) : parts_(std::move(parts)) {}

  // Makes sure the application's own icon exists (created hidden).
  std::expected<void, PlatformError> init(const TrayLabels& labels);
  // Renders now and answers the first failure; what was applied before it stays applied.
  std::expected<void, PlatformError> update(const ResidentPreferences& preferences, const MonitoringReading& reading,
                                            const TrayLabels& labels);
  // The same for each new reading: never fails, logs the first failure of a run and the recovery.
  void refresh(const ResidentPreferences& preferences, const MonitoringReading& reading, const TrayLabels& labels);

  std::uint64_t renders() const;
  // The same without waiting: none while a render holds the state.
  std::optional<std::uint64_t> try_renders() const;
  std::vector<DisplayKind> visible_kinds() const;

 private:
  struct State {
    std::string language;
    std::vector<DisplayKind> visible_kinds;
    std::optional<std::string> logo_tooltip;
    std::map<DisplayKind, DisplayEntry> icon_cache;
    UsageLevelMemory levels;
    std::uint64_t renders = 0;
    std::optional<DisplayTheme> theme;
    bool refresh_failed = false;
  };

  std::expected<void, PlatformError> render(const ResidentPreferences& preferences, const MonitoringReading& reading,
                                            const TrayLabels& labels);
  std::expected<void, PlatformError> sync_icon(DisplayKind kind, const nlohmann::json& labels);

  TrayDisplayParts parts_;
  mutable std::mutex mutex_;
  State state_;
};

}  // namespace quillmere::core::system_resources::display
