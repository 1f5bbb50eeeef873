#include "desktop/config/application_context.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#ifndef QUILLMERE_UPDATER_PUBKEY
#error "QUILLMERE_UPDATER_PUBKEY must be set by the build"
#endif
#ifndef QUILLMERE_UPDATER_ENDPOINT
#error "QUILLMERE_UPDATER_ENDPOINT must be set by the build"
#endif

namespace quillmere::desktop::config {

namespace {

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

WindowDefinition main_window() {
  WindowDefinition w;
  w.label = "main";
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

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    auto digits = text.substr(pos, end - pos);
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    pos = end + 1;
  }
  return version;
}

ApplicationContext generate_application_context(const assets::EmbeddedAssetTable& assets) {
  ApplicationContext context;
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
  updater["endpoints"] = {QUILLMERE_UPDATER_ENDPOINT};
  updater["pubkey"] = QUILLMERE_UPDATER_PUBKEY;
  updater["windows"] = {{"installMode", "passive"}};
  c.plugins["updater"] = updater.dump();

  auto& p = context.package_information;
  p.name = c.product_name;
  p.version_text = c.version;
  auto version = parse_semantic_version(c.version);
  if (!version) build_fault("the version does not parse");
  p.version = *version;
  p.authors = {"quillmere"};
  p.description = "Quillmere cross-platform disk space manager";
  p.package_name = "quillmere";

  context.default_window_icon = WindowIcon{icon_pixels(), kIconSide, kIconSide};
  context.permission_manifests = build_permission_manifests();
  context.permission_table = build_permission_table();
  context.assets = &assets;
  return context;
}

std::expected<WindowDefinition, std::string> configured_window(const ApplicationContext& context,
                                                               std::string_view label) {
  for (const auto& window : context.configuration.windows) {
    if (window.label == label) return window;
  }
  if (label == "main") return std::unexpected("main window configuration is missing");
  return std::unexpected(fmt::format("window configuration `{}` is missing", label));
}

}  // namespace quillmere::desktop::config
