#include "app/product/product_context.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/product/permission_rows.h"
#include "app/product/service_overrides.h"
#include "app/product/windows.h"

// The update settings are build settings (see app/CMakeLists.txt), so that a build signed with
// another key pair, or pointed at another service, needs no change here.
#ifndef QUILLMERE_UPDATER_PUBKEY
#error "QUILLMERE_UPDATER_PUBKEY must be set by the build"
#endif
#ifndef QUILLMERE_UPDATER_ENDPOINT
#error "QUILLMERE_UPDATER_ENDPOINT must be set by the build"
#endif

namespace quillmere::app::product {

namespace {

namespace config = desktop::config;

constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; font-src 'self' data:; img-src 'self' asset: "
    "http://asset.localhost data: blob:; object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "base-uri 'none'; frame-ancestors 'none'";
constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:1420; font-src 'self' data:; "
    "img-src 'self' asset: http://asset.localhost data: blob:; object-src 'none'; script-src 'self'; style-src 'self' "
    "'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'";

constexpr std::uint32_t kIconSide = 256;

// The window icon: a filled disc in the product colour on a transparent ground, drawn once.
const std::array<std::uint8_t, kIconSide * kIconSide * 4>& icon_pixels() {
  static const auto pixels = [] {
    std::array<std::uint8_t, kIconSide * kIconSide * 4> rgba{};
    const double centre = (kIconSide - 1) / 2.0, radius = kIconSide * 0.45;
    for (std::uint32_t y = 0; y < kIconSide; ++y) {
      for (std::uint32_t x = 0; x < kIconSide; ++x) {
        double distance = std::hypot(x - centre, y - centre);
        double coverage = std::clamp(radius - distance + 0.5, 0.0, 1.0);
        auto* p = &rgba[(y * kIconSide + x) * 4];
        p[0] = 0x2b;
        p[1] = 0x6c;
        p[2] = 0xb0;
        p[3] = static_cast<std::uint8_t>(coverage * 255);
      }
    }
    return rgba;
  }();
  return pixels;
}

// Created hidden and without the system's frame: the page draws its own title bar, and the
// window is shown once the page has loaded.
config::WindowDefinition main_window() {
  config::WindowDefinition w;
  w.label = std::string(kMainWindow);
  w.create = false;
  w.url = "index.html";
  w.title = "Quillmere";
  w.width = 1280;
  w.height = 800;
  w.min_width = 1000;
  w.min_height = 700;
  w.center = true;
  w.decorations = false;
  w.visible = false;
  return w;
}

[[noreturn]] void build_fault(std::string_view what) {
  std::fprintf(stderr, "application context: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace

config::ApplicationContext product_context(const desktop::assets::EmbeddedAssetTable& assets) {
  config::ApplicationContext context;
  auto& c = context.configuration;
  c.product_name = "Quillmere";
  c.main_binary_name = "Quillmere";
  c.version = "1.1.4";
  c.identifier = "app.quillmere.desktop";
  c.development_url = "http://127.0.0.1:1420/";
  c.frontend_dist = "../dist";
  c.windows.push_back(main_window());
  c.security.content_security_policy = std::string(kPolicy);
  c.security.development_policy = std::string(kDevelopmentPolicy);
  c.licence = "GPL-3.0-only";
  c.icon_files = {"icons/windows/icon.ico"};

  nlohmann::ordered_json updater;
  const auto overrides = service_overrides();
  updater["endpoints"] = {overrides.update_endpoint.value_or(QUILLMERE_UPDATER_ENDPOINT)};
  updater["pubkey"] = overrides.update_public_key.value_or(QUILLMERE_UPDATER_PUBKEY);
  if (overrides.ca_file) updater["caFile"] = overrides.ca_file->string();
  updater["windows"] = {{"installMode", "passive"}};
  c.plugins["updater"] = updater.dump();

  auto& p = context.package_information;
  p.name = c.product_name;
  p.version_text = c.version;
  auto version = config::parse_semantic_version(c.version);
  if (!version) build_fault("the version does not parse");
  p.version = *version;
  p.authors = {"quillmere"};
  p.description = "Quillmere cross-platform disk space manager";
  p.package_name = "quillmere";

  context.default_window_icon = config::WindowIcon{icon_pixels(), kIconSide, kIconSide};
  const auto rows = permission_rows();
  context.permission_manifests = config::build_permission_manifests(rows);
  context.permission_table = config::build_permission_table(rows);
  context.assets = &assets;
  return context;
}

}  // namespace quillmere::app::product
