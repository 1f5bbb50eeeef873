#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/assets/asset_table.h"
#include "desktop/config/permission_table.h"

namespace quillmere::desktop::config {

// A window as the configuration defines it; only what this host reads is carried.
struct WindowDefinition {
  std::string label;
  bool create = true;
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool transparent = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool visible_on_all_workspaces = false;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
};

struct SecuritySettings {
  std::string content_security_policy;
  std::string development_policy;
  bool complete_policy = true;
  bool freeze_prototype = false;
  bool asset_protocol = false;
};

struct ApplicationConfiguration {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string development_url;
  std::string frontend_dist;
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  bool global_client_object = false;
  std::string licence;
  std::vector<std::string> icon_files;
  // Plugin name → its configuration as JSON text, keys in their written order.
  std::map<std::string, std::string> plugins;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInformation {
  std::string name;
  SemanticVersion version;
  std::string version_text;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the host runs: the program's configuration, handed over at start-up, around its
// embedded front end. The host holds no product data of its own.
struct ApplicationContext {
  ApplicationConfiguration configuration;
  PackageInformation package_information;
  WindowIcon default_window_icon;
  std::vector<PermissionManifest> permission_manifests;
  PermissionTable permission_table;
  const assets::EmbeddedAssetTable* assets = nullptr;
};

// The configured definition of a window; the text "main window configuration is missing"
// for "main" when there is none.
std::expected<WindowDefinition, std::string> configured_window(const ApplicationContext& context,
                                                               std::string_view label);

}  // namespace quillmere::desktop::config
