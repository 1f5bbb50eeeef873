#include "core/system_resources/display/tray_display.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support/log_capture.h"

namespace quillmere::core::system_resources::display {
namespace {

using nlohmann::json;

// Records every call into the status area; `fail_on` makes the named call fail.
class FakeTray : public TrayFacility {
 public:
  struct Icon {
    bool visible = true;
    std::string image;  // the drawn texts, "logo" for the application's picture
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
  };
  std::map<DisplayKind, Icon> icons;
  std::vector<std::string> calls;
  std::string fail_on;

  bool exists(DisplayKind kind) override { return icons.contains(kind); }
  std::expected<void, PlatformError> build(DisplayKind kind, const TrayImage& image, const std::string& tooltip,
                                           const std::vector<TrayMenuItem>& menu) override {
    if (auto failed = call("build", kind); !failed) return failed;
    icons[kind] = {true, text_of(image), tooltip, menu};
    return {};
  }
  std::expected<void, PlatformError> set_image(DisplayKind kind, const TrayImage& image) override {
    if (auto failed = call("image", kind); !failed) return failed;
    icons[kind].image = text_of(image);
    return {};
  }
  std::expected<void, PlatformError> set_tooltip(DisplayKind kind, const std::string& tooltip) override {
    if (auto failed = call("tooltip", kind); !failed) return failed;
    icons[kind].tooltip = tooltip;
    return {};
  }
  std::expected<void, PlatformError> set_menu(DisplayKind kind, const std::vector<TrayMenuItem>& menu) override {
    if (auto failed = call("menu", kind); !failed) return failed;
    icons[kind].menu = menu;
    return {};
  }
  std::expected<void, PlatformError> set_visible(DisplayKind kind, bool visible) override {
    if (auto failed = call(visible ? "show" : "hide", kind); !failed) return failed;
    icons[kind].visible = visible;
    return {};
  }
  std::expected<void, PlatformError> arrange(const std::vector<DisplayKind>& order) override {
    std::string what = "arrange";
    for (const auto kind : order) what += " " + std::string(tray_icon_id(kind));
    calls.push_back(what);
    arranged = order;
    return {};
  }
  std::vector<DisplayKind> arranged;
  std::vector<DisplayKind> shown() const {
    std::vector<DisplayKind> out;
    for (const auto& [kind, icon] : icons)
      if (icon.visible) out.push_back(kind);
    return out;
  }

 private:
  static std::string text_of(const TrayImage& image) { return std::string(image.rgba.begin(), image.rgba.end()); }
  std::expected<void, PlatformError> call(std::string what, DisplayKind kind) {
    what += " " + std::string(tray_icon_id(kind));
    calls.push_back(what);
    if (what == fail_on) {
      return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed,
                                                                  "refused: " + what));
    }
    return {};
  }
};

struct Fixture {
  FakeTray tray;
  TaskbarDisplayService service{{}};
  DisplayTheme theme;
  std::vector<std::pair<std::string, std::string>> failures;
  json english = json::parse(R"({"systemStatus":{"cpu":"CPU","memory":"Memory","openMain":"Open","settings":"Settings",
                                  "openPanel":"Panel","memoryReleaseSettings":"Memory release",
                                  "quit":"Quit","ready":"Up to date"}})");
  json german = json::parse(R"({"systemStatus":{"openMain":"Öffnen"}})");
  TrayDisplay display{
      {&tray, &service, [this] { return theme; },
       [](const std::string& glyph, const std::string& value, const DisplayTheme& t,
          UsageLevel level) -> std::expected<TrayImage, PlatformError> {
         const auto text =
             glyph + "/" + value + "/" + std::to_string(t.icon_size) + "/" + std::to_string(static_cast<int>(level));
         return TrayImage{t.icon_size, {text.begin(), text.end()}};
       },
       TrayImage{64, {'l', 'o', 'g', 'o'}},
       [this](std::string_view stage, std::string_view error) { failures.emplace_back(stage, error); }}};
  TrayLabels labels{"en-US", &english};
};

ResidentPreferences tray_mode(std::vector<MetricId> ids, bool show_icon = true) {
  ResidentPreferences preferences;
  preferences.windows_display_mode = WindowsDisplayMode::tray;
  preferences.show_icon = show_icon;
  preferences.metrics.clear();
  for (const auto id : ids) preferences.metrics.push_back({id, true});
  return preferences;
}

MonitoringReading reading_at(double cpu, std::uint8_t memory) {
  MonitoringReading reading;
  reading.cpu = {MetricReadingStatus::ready, 1, CpuUsage{cpu}};
  MemoryReading m;
  m.memory.used_percent = memory;
  reading.memory = {MetricReadingStatus::ready, 1, m};
  return reading;
}

TEST(TrayDisplayTest, FirstRenderShowsWantedIconsAndASteadyReadingCostsNothing) {
  Fixture f;
  ASSERT_TRUE(f.display.init(f.labels));
  EXPECT_EQ(f.tray.calls, (std::vector<std::string>{"build resident", "hide resident"}));
  const auto preferences = tray_mode({MetricId::cpu, MetricId::memory});
  f.tray.calls.clear();
  ASSERT_TRUE(f.display.update(preferences, reading_at(42, 55), f.labels));
  EXPECT_EQ(f.tray.shown(), (std::vector{DisplayKind::Logo, DisplayKind::Cpu, DisplayKind::Memory}));
  EXPECT_EQ(f.tray.icons[DisplayKind::Cpu].image, "C/42/16/0");
  EXPECT_EQ(f.tray.icons[DisplayKind::Cpu].tooltip, "CPU 42%");
  EXPECT_EQ(f.tray.icons[DisplayKind::Logo].image, "logo");
  EXPECT_EQ(f.tray.icons[DisplayKind::Logo].tooltip, "Quillmere\nCPU 42%\nMemory 55% · 0.0 B / 0.0 B");
  EXPECT_EQ(f.tray.icons[DisplayKind::Memory].menu,
            (std::vector<TrayMenuItem>{{"resident-open", "Open"},
                                       {"resident-panel", "Panel"},
                                       {"resident-memory-settings", "Memory release"},
                                       {"resident-settings", "Settings"},
                                       {"resident-quit", "Quit"}}));
  EXPECT_EQ(f.display.renders(), 2u);

  f.tray.calls.clear();
  ASSERT_TRUE(f.display.update(preferences, reading_at(42.3, 55), f.labels));
  EXPECT_TRUE(f.tray.calls.empty()) << f.tray.calls.front();

  ASSERT_TRUE(f.display.update(preferences, reading_at(91, 55), f.labels));
  EXPECT_EQ(f.tray.calls, (std::vector<std::string>{"tooltip resident", "image resident-cpu", "tooltip resident-cpu"}));
  EXPECT_EQ(f.tray.icons[DisplayKind::Cpu].image, "C/91/16/2");

  f.tray.calls.clear();
  f.theme = {24, {0, 0, 0}};  // a theme change redraws every visible figure once
  ASSERT_TRUE(f.display.update(preferences, reading_at(91, 55), f.labels));
  EXPECT_EQ(f.tray.calls, (std::vector<std::string>{"image resident-cpu", "image resident-memory"}));
}

TEST(TrayDisplayTest, WhichIconsShow) {
  struct Case {
    std::string name;
    ResidentPreferences preferences;
    ResidentDisplayStatus status;
    std::vector<DisplayKind> shown;
  };
  auto taskbar = tray_mode({MetricId::cpu}, false);
  taskbar.windows_display_mode = WindowsDisplayMode::taskbar;
  auto disabled = tray_mode({MetricId::cpu});
  disabled.enabled = false;
  const std::vector<Case> cases{
      {"no metric and no icon still shows the logo",
       tray_mode({}, false),
       ResidentDisplayStatus::tray,
       {DisplayKind::Logo}},
      {"taskbar text in place hides every icon", taskbar, ResidentDisplayStatus::taskbar, {}},
      {"taskbar without room falls back to figure icons", taskbar, ResidentDisplayStatus::noSpace, {DisplayKind::Cpu}},
      {"a disabled monitor shows nothing", disabled, ResidentDisplayStatus::tray, {}},
      {"network shows two figures",
       tray_mode({MetricId::network}, false),
       ResidentDisplayStatus::tray,
       {DisplayKind::Upload, DisplayKind::Download}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.service.set_display_status(c.status);
    ASSERT_TRUE(f.display.init(f.labels));
    ASSERT_TRUE(f.display.update(c.preferences, reading_at(10, 10), f.labels));
    EXPECT_EQ(f.tray.shown(), c.shown) << c.name;
    EXPECT_EQ(f.display.visible_kinds(), c.shown) << c.name;
  }
  Fixture f;
  ASSERT_TRUE(f.display.init(f.labels));
  ASSERT_TRUE(f.display.update(tray_mode({}, false), reading_at(10, 10), f.labels));
  EXPECT_EQ(f.tray.icons[DisplayKind::Logo].tooltip, "Quillmere\n");
}

// The status area lists the figures in the order chosen for them, the application's icon first;
// only a change of what is shown, or of its order, asks for an arrangement.
TEST(TrayDisplayTest, TheIconsStandInTheChosenOrder) {
  Fixture f;
  ASSERT_TRUE(f.display.init(f.labels));
  const auto reading = reading_at(10, 10);
  const auto chosen = tray_mode({MetricId::memory, MetricId::disk, MetricId::network, MetricId::cpu});
  ASSERT_TRUE(f.display.update(chosen, reading, f.labels));
  const std::vector<DisplayKind> order{DisplayKind::Logo,   DisplayKind::Memory,   DisplayKind::Disk,
                                       DisplayKind::Upload, DisplayKind::Download, DisplayKind::Cpu};
  EXPECT_EQ(f.tray.arranged, order);
  EXPECT_EQ(f.display.visible_kinds(), order);

  f.tray.calls.clear();
  ASSERT_TRUE(f.display.update(chosen, reading, f.labels));
  EXPECT_TRUE(f.tray.calls.empty()) << f.tray.calls.front();

  ASSERT_TRUE(f.display.update(tray_mode({MetricId::cpu, MetricId::memory}, false), reading, f.labels));
  EXPECT_EQ(f.tray.calls.back(), "arrange resident-cpu resident-memory");
}

TEST(TrayDisplayTest, HiddenIconsStayAndTakeTheNewMenuWhenTheLanguageChanges) {
  Fixture f;
  ASSERT_TRUE(f.display.init(f.labels));
  ASSERT_TRUE(f.display.update(tray_mode({MetricId::cpu}), reading_at(10, 10), f.labels));
  ASSERT_TRUE(f.display.update(tray_mode({}, true), reading_at(10, 10), f.labels));
  EXPECT_EQ(f.tray.shown(), std::vector{DisplayKind::Logo});
  ASSERT_TRUE(f.tray.exists(DisplayKind::Cpu));
  ASSERT_TRUE(f.display.update(tray_mode({}, true), reading_at(10, 10), {"de-DE", &f.german}));
  EXPECT_EQ(f.tray.icons[DisplayKind::Cpu].menu.front().label, "Öffnen");
  EXPECT_EQ(f.tray.icons[DisplayKind::Cpu].menu.back().label, "—");
}

TEST(TrayDisplayTest, AFailedRefreshIsReportedOnceAndRedrawnLater) {
  Fixture f;
  test_support::LogCapture log;
  ASSERT_TRUE(f.display.init(f.labels));
  const auto preferences = tray_mode({MetricId::cpu});
  f.display.refresh(preferences, reading_at(10, 10), f.labels);
  f.tray.fail_on = "image resident-cpu";
  EXPECT_EQ(f.display.update(preferences, reading_at(20, 10), f.labels).error().diagnostic,
            "refused: image resident-cpu");
  f.display.refresh(preferences, reading_at(30, 10), f.labels);
  f.display.refresh(preferences, reading_at(40, 10), f.labels);
  EXPECT_EQ(f.failures,
            (std::vector<std::pair<std::string, std::string>>{{"display_refresh", "refused: image resident-cpu"}}));
  f.tray.fail_on.clear();
  f.display.refresh(preferences, reading_at(40, 10), f.labels);
  EXPECT_EQ(f.tray.icons[DisplayKind::Cpu].image, "C/40/16/0");
  EXPECT_EQ(log.events("resident_display_recovered").size(), 1u);
}

TEST(TaskbarDisplayServiceTest, StatusChangesAreAnnouncedOnceAndDecideWhetherTheTextShows) {
  std::vector<ResidentDisplayStatus> announced;
  int refreshes = 0, notified = 0;
  TaskbarDisplayService service{
      {[&](ResidentDisplayStatus s) { announced.push_back(s); }, [&] { ++refreshes; }, [&] { ++notified; }}};
  test_support::LogCapture log;
  ResidentPreferences preferences;  // taskbar mode by default
  const std::vector<DisplayEntry> entries(1);
  EXPECT_EQ(service.status(), ResidentDisplayStatus::tray);
  EXPECT_FALSE(service.update_taskbar_display(preferences, entries, "en-US"));
  EXPECT_TRUE(service.requested());
  EXPECT_EQ(notified, 0);  // no window yet

  service.set_display_status(ResidentDisplayStatus::taskbar);
  service.set_display_status(ResidentDisplayStatus::taskbar);
  EXPECT_EQ(announced, std::vector{ResidentDisplayStatus::taskbar});
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"resident_taskbar_state previous=Tray current=Taskbar"});

  service.set_window(7);
  EXPECT_TRUE(service.update_taskbar_display(preferences, entries, "en-US"));
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(service.update_taskbar_display(preferences, {}, "en-US"));  // nothing to show
  EXPECT_FALSE(service.requested());
  preferences.windows_display_mode = WindowsDisplayMode::tray;
  EXPECT_FALSE(service.update_taskbar_display(preferences, entries, "ja-JP"));
  EXPECT_EQ(service.content().language, "ja-JP");
}

}  // namespace
}  // namespace quillmere::core::system_resources::display
