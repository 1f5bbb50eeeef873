#pragma once

// Test support: the context of a small program for the host's own tests and test programs. The
// host carries no program of its own, so its tests bring one: a main window created hidden, two
// further window labels with fewer rights, and the content policy and permission rows a program
// hands over at start-up.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets/asset_table.h"
#include "desktop/config/application_context.h"
#include "platform/host/clock.h"

namespace quillmere::desktop::testing {

// The clock of a test's app, and of the test programs: it stands still (a pause returns at once),
// so a timer with a delay never fires and one due at once fires at once. A test that must move
// its app's clock builds the app on a `platform::host::testing::ClockForTests` (see TestApp).
inline platform::host::Clock fixture_clock() {
  const platform::host::MonotonicTime steady{std::chrono::hours{1}};
  const platform::host::WallTime wall{std::chrono::milliseconds{1'767'225'600'000}};
  return platform::host::Clock([steady] { return steady; }, [wall] { return wall; },
                               [](std::chrono::nanoseconds, std::stop_token stop) { return !stop.stop_requested(); });
}

inline config::PermissionRows fixture_permission_rows() {
  const std::vector<std::string> every_window = {"main", "memory-settings", "tray-panel"};
  const std::initializer_list<std::string_view> common = {
      "app|bundle_type",
      "app|framework_version",
      "app|identifier",
      "app|name",
      "app|register_listener",
      "app|remove_listener",
      "app|supports_multiple_windows",
      "app|version",
      "event|emit",
      "event|emit_to",
      "event|listen",
      "event|unlisten",
      "log|log",
      "os|platform",
      "path|basename",
      "path|dirname",
      "path|extname",
      "path|is_absolute",
      "path|join",
      "path|normalize",
      "path|resolve",
      "path|resolve_directory",
      "resources|close",
      "store|clear",
      "store|delete",
      "store|entries",
      "store|get",
      "store|get_store",
      "store|has",
      "store|keys",
      "store|length",
      "store|load",
      "store|merge",
      "store|reload",
      "store|reset",
      "store|save",
      "store|set",
      "store|values",
      "window|get_all_windows",
      "window|inner_size",
      "window|internal_toggle_maximize",
      "window|is_decorated",
      "window|is_focused",
      "window|is_maximized",
      "window|is_minimized",
      "window|is_resizable",
      "window|is_visible",
      "window|outer_size",
      "window|scale_factor",
      "window|title",
  };
  struct Limited {
    std::string_view key;
    std::vector<std::string> windows;
  };
  const Limited limited[] = {
      {"dialog|open", {"main"}},
      {"fs|read_file", {"main"}},
      {"fs|stat", {"main"}},
      {"opener|open_url", {"main"}},
      {"os|locale", {"main"}},
      {"process|restart", {"main"}},
      {"updater|check", {"main"}},
      {"updater|download", {"main"}},
      {"updater|download_and_install", {"main"}},
      {"updater|install", {"main"}},
      {"window|minimize", {"main"}},
      {"window|start_dragging", {"main"}},
      {"window|toggle_maximize", {"main"}},
      {"window|close", {"main", "memory-settings"}},
      {"window|show", {"main", "memory-settings"}},
      {"window|set_focus", {"memory-settings"}},
  };
  constexpr std::uint64_t kLinkScope = 1;
  config::PermissionRows rows;
  for (auto key : common) rows.rows.push_back({"plugin:" + std::string(key), every_window, std::nullopt, true});
  for (const auto& row : limited) {
    std::optional<std::uint64_t> scope;
    if (row.key == "opener|open_url") scope = kLinkScope;
    rows.rows.push_back({"plugin:" + std::string(row.key), row.windows, scope, true});
  }
  auto allow = nlohmann::json::array();
  for (auto pattern : {"https://*", "http://*", "mailto:*"}) allow.push_back({{"url", pattern}});
  rows.scopes[kLinkScope] = config::ScopeRules{std::make_shared<const nlohmann::json>(std::move(allow)),
                                               std::make_shared<const nlohmann::json>(nlohmann::json::array())};
  return rows;
}

inline config::ApplicationContext fixture_context(const assets::EmbeddedAssetTable& assets) {
  config::ApplicationContext context;
  auto& c = context.configuration;
  c.product_name = "Quillmere";
  c.main_binary_name = "Quillmere";
  c.version = "1.1.4";
  c.identifier = "app.quillmere.desktop";
  config::WindowDefinition main;
  main.label = "main";
  main.create = false;
  main.title = "Quillmere";
  main.width = 1280;
  main.height = 800;
  main.min_width = 1000;
  main.min_height = 700;
  main.center = true;
  main.decorations = false;
  main.visible = false;
  c.windows.push_back(main);
  c.security.content_security_policy =
      "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' data:; object-src 'none'; "
      "script-src 'self'; style-src 'self' 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'";
  context.package_information.name = c.product_name;
  context.package_information.version_text = c.version;
  context.package_information.version = *config::parse_semantic_version(c.version);
  const auto rows = fixture_permission_rows();
  context.permission_manifests = config::build_permission_manifests(rows);
  context.permission_table = config::build_permission_table(rows);
  context.assets = &assets;
  return context;
}

}  // namespace quillmere::desktop::testing
