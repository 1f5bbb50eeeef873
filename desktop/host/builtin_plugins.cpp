// The framework's own command groups: application information, events, resources and windows.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/bridge/events.h"
#include "desktop/host/app_core.h"
#include "desktop/host/plugin_args.h"

namespace quillmere::desktop::host {

namespace {

const auto& kString = kStringArg;
const auto& kU32 = kU32Arg;

class AppInfoPlugin : public Plugin {
 public:
  std::string name() const override { return "app"; }
  bool handle(AppHandle& app, PluginCall& c) override {
    const auto& context = app.context();
    if (c.command == "name") return c.call.resolve(nlohmann::json(context.package_information.name)), true;
    if (c.command == "version") return c.call.resolve(nlohmann::json(context.package_information.version_text)), true;
    if (c.command == "identifier") return c.call.resolve(nlohmann::json(context.configuration.identifier)), true;
    if (c.command == "framework_version") return c.call.resolve(nlohmann::json(kHostVersion)), true;
    if (c.command == "bundle_type") return c.call.resolve(nlohmann::json(nullptr)), true;
    if (c.command == "supports_multiple_windows") return c.call.resolve(nlohmann::json(true)), true;
    if (c.command == "register_listener" || c.command == "remove_listener") {
      return c.call.resolve(nlohmann::json(nullptr)), true;
    }
    return false;
  }
  static constexpr std::string_view kHostVersion = "1.0.0";
};

class EventPlugin : public Plugin {
 public:
  std::string name() const override { return "event"; }
  bool handle(AppHandle& app, PluginCall& c) override {
    if (c.command == "listen") {
      auto event = plugin_arg(c, "event", kString);
      if (!event) return true;
      if (!bridge::is_valid_event_name(*event))
        return c.call.reject_text(bridge::invalid_event_name_text(*event)), true;
      return c.call.resolve(nlohmann::json(c.call.webview()->add_listener(*event))), true;
    }
    if (c.command == "unlisten") {
      auto id = plugin_arg(c, "eventId", kU32);
      if (!id) return true;
      c.call.webview()->remove_listener(*id);
      return c.call.resolve(nlohmann::json(nullptr)), true;
    }
    if (c.command == "emit" || c.command == "emit_to") {
      std::optional<std::string> target;
      if (c.command == "emit_to") {
        target = plugin_arg(c, "target", kString);
        if (!target) return true;
      }
      auto event = plugin_arg(c, "event", kString);
      if (!event) return true;
      nlohmann::json payload;
      if (auto member = bridge::optional_member(c.call, "payload"); member && *member != nullptr) payload = **member;
      auto sent = target ? app.emit_to(*target, *event, payload) : app.emit(*event, payload);
      if (!sent) return c.call.reject_text(sent.error().diagnostic), true;
      return c.call.resolve(nlohmann::json(nullptr)), true;
    }
    return false;
  }
};

class ResourcesPlugin : public Plugin {
 public:
  std::string name() const override { return "resources"; }
  bool handle(AppHandle&, PluginCall& c) override {
    if (c.command != "close") return false;
    auto rid = plugin_arg(c, "rid", kU32);
    if (!rid) return true;
    if (!c.call.webview()->resources().close(*rid)) {
      return c.call.reject_text(fmt::format("resource id {} is invalid", *rid)), true;
    }
    return c.call.resolve(nlohmann::json(nullptr)), true;
  }
};

// Window commands act on the calling page's own window.
class WindowPlugin : public Plugin {
 public:
  std::string name() const override { return "window"; }
  bool handle(AppHandle& app, PluginCall& c) override {
    std::string label = c.call.window_label();
    // The permission table judges the calling window, so a page may act on its own window only:
    // otherwise a panel could close the main window by naming it.
    if (auto member = bridge::optional_member(c.call, "label"); member && *member != nullptr) {
      if (!(*member)->is_string() || (*member)->get_ref<const std::string&>() != label) {
        return c.call.reject_text("a window command may act only on the calling window"), true;
      }
    }
    auto window = app.window(label);
    if (c.command == "get_all_windows") {
      auto labels = nlohmann::json::array();
      for (const auto& w : app.windows()) labels.push_back(w->label());
      return c.call.resolve(labels), true;
    }
    if (!window) return c.call.reject_text(fmt::format("window not found: {}", label)), true;
    auto state = window->state();
    auto done = [&] { c.call.resolve(nlohmann::json(nullptr)); };
    auto set = [&](auto change) {
      window->update(change);
      done();
    };
    const auto& cmd = c.command;
    if (cmd == "is_visible") return c.call.resolve(nlohmann::json(state.visible)), true;
    if (cmd == "is_focused") return c.call.resolve(nlohmann::json(state.focused)), true;
    if (cmd == "is_maximized") return c.call.resolve(nlohmann::json(state.maximized)), true;
    if (cmd == "is_minimized") return c.call.resolve(nlohmann::json(state.minimized)), true;
    if (cmd == "is_decorated") return c.call.resolve(nlohmann::json(window->definition().decorations)), true;
    if (cmd == "is_resizable") return c.call.resolve(nlohmann::json(window->definition().resizable)), true;
    if (cmd == "title") return c.call.resolve(nlohmann::json(window->definition().title)), true;
    if (cmd == "scale_factor") return c.call.resolve(nlohmann::json(state.scale_factor)), true;
    if (cmd == "inner_size" || cmd == "outer_size") {
      return c.call.resolve(nlohmann::json{{"width", static_cast<std::uint32_t>(state.width * state.scale_factor)},
                                           {"height", static_cast<std::uint32_t>(state.height * state.scale_factor)}}),
             true;
    }
    if (cmd == "show") return set([](Window::State& s) { s.visible = true; }), true;
    if (cmd == "hide") return set([](Window::State& s) { s.visible = false; }), true;
    if (cmd == "set_focus") {
      window->perform(Window::Action::Focus);
      return set([](Window::State& s) { s.focused = true; }), true;
    }
    if (cmd == "minimize") return set([](Window::State& s) { s.minimized = true; }), true;
    if (cmd == "maximize") return set([](Window::State& s) { s.maximized = true; }), true;
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
      return set([](Window::State& s) { s.maximized = !s.maximized; }), true;
    }
    if (cmd == "start_dragging") {
      window->perform(Window::Action::StartDragging);
      return done(), true;
    }
    if (cmd == "close") {
      done();
      app.request_close(label);
      return true;
    }
    return false;
  }
};

}  // namespace

void add_builtin_plugins(std::vector<std::shared_ptr<Plugin>>& plugins) {
  plugins.push_back(std::make_shared<AppInfoPlugin>());
  plugins.push_back(std::make_shared<EventPlugin>());
  plugins.push_back(std::make_shared<ResourcesPlugin>());
  plugins.push_back(std::make_shared<WindowPlugin>());
}

}  // namespace quillmere::desktop::host
