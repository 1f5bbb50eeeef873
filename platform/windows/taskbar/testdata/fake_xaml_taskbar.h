#pragma once

// A taskbar tree for the shell side's tests: a frame with the start button and
// the task buttons below a grid, the shell's windows, owners that end when told,
// and every log line kept. Calls named in `failing` throw as a refusing tree does.

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/windows/taskbar/xaml_reservation.h"

namespace quillmere::platform::windows::taskbar::fakes {

inline constexpr double kNoMaximum = std::numeric_limits<double>::infinity();
inline constexpr XamlElement kFrame = 1;
inline constexpr XamlElement kRepeater = 2;
inline constexpr XamlElement kStart = 3;
inline const std::u16string kLog = u"C:\\Users\\a\\AppData\\Local\\Quillmere\\logs\\Quillmere.log";

struct Element {
  std::string name{};
  std::vector<XamlElement> children{};
  double width = 0;
  double height = 48;
  double min = 0;
  double max = kNoMaximum;
  Thickness margin{};
  double wants = 0;  // what it would take without a maximum
};

struct Owner {
  bool exited = false;
};

class FakeTaskbar final : public XamlTaskbar {
 public:
  std::map<XamlElement, Element> elements;
  std::set<std::string> failing;  // calls that throw
  std::uint32_t dpi = 96;
  Bounds tray{0, 1032, 1920, 1080};
  std::optional<Bounds> notify = Bounds{1700, 1032, 1920, 1080};
  std::int32_t island_x = 0;
  double scale = 1;
  std::vector<Bounds> placed;
  std::optional<std::int32_t> timer_error;
  bool timer_running = false;
  std::uint64_t now = 50'000;
  std::map<std::uint32_t, std::shared_ptr<Owner>> owners;
  std::vector<std::string> lines;
  int measures = 0;

  FakeTaskbar() {
    elements[kFrame] = {.children = {10}, .width = 1000};
    elements[10] = {.name = "RootGrid", .children = {kStart, kRepeater}, .width = 1000};
    elements[kStart] = {.name = "LaunchListButton", .width = 48, .wants = 48};
    elements[kRepeater] = {.name = "TaskbarFrameRepeater", .width = 800, .wants = 800};
  }
  Element& at(XamlElement e) {
    if (failing.contains("any")) throw XamlCallFailed{static_cast<api::HResult>(0x8001010Eu)};
    return elements.at(e);
  }
  void may_fail(const char* call) {
    if (failing.contains(call)) throw XamlCallFailed{static_cast<api::HResult>(0x80070006u)};
  }

  bool resolves(XamlElement e) override { return elements.contains(e); }
  std::string name(XamlElement e) override { return at(e).name; }
  std::vector<XamlElement> children(XamlElement e) override { return at(e).children; }
  double actual_width(XamlElement e) override { return at(e).width; }
  double actual_height(XamlElement e) override { return at(e).height; }
  double min_width(XamlElement e) override { return at(e).min; }
  void set_min_width(XamlElement e, double w) override {
    may_fail("set_min_width");
    at(e).min = w;
  }
  double max_width(XamlElement e) override { return at(e).max; }
  void set_max_width(XamlElement e, double w) override {
    may_fail("set_max_width");
    at(e).max = w;
  }
  Thickness margin(XamlElement e) override { return at(e).margin; }
  void set_margin(XamlElement e, const Thickness& m) override {
    may_fail("set_margin");
    at(e).margin = m;
  }
  double desired_width(XamlElement e) override { return std::min(at(e).wants, at(e).max); }
  void measure(XamlElement, float, float) override { ++measures; }
  void update_layout(XamlElement) override { may_fail("update_layout"); }
  double left_in_island(XamlElement) override { return 12; }
  double rasterization_scale(XamlElement) override { return scale; }
  std::uint32_t taskbar_dpi() override { return dpi; }
  std::optional<Bounds> tray_rect() override { return tray; }
  std::optional<Bounds> notify_rect() override { return notify; }
  std::optional<std::int32_t> island_screen_x() override { return island_x; }
  std::optional<std::int32_t> place_host(const Bounds& rect) override {
    placed.push_back(rect);
    return std::nullopt;
  }
  std::expected<std::unique_ptr<ReservationOwner>, std::int32_t> open_owner(std::uint32_t pid) override {
    struct Held final : ReservationOwner {
      std::shared_ptr<Owner> owner;
      bool exited() override { return owner->exited; }
    };
    auto held = std::make_unique<Held>();
    auto& owner = owners[pid];
    if (!owner) owner = std::make_shared<Owner>();
    held->owner = owner;
    return held;
  }
  std::optional<std::int32_t> start_owner_check() override {
    if (timer_error) return timer_error;
    timer_running = true;
    return std::nullopt;
  }
  void stop_owner_check() override { timer_running = false; }
  std::uint64_t now_ms() override { return now; }
  void log(std::string_view message, bool warning) override {
    lines.push_back((warning ? "WARN " : "INFO ") + std::string(message));
  }
};

}  // namespace quillmere::platform::windows::taskbar::fakes
