// The module's one exported symbol: the table the program calls it through.
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "desktop/tray/tray.h"
#include "desktop/window_mode/window_module.h"
#include "desktop/window_module/toolkit.h"

namespace quillmere::desktop::window_mode {
namespace {

std::expected<std::unique_ptr<PageHost>, platform::error::PlatformError> start_windows(
    host::AppHandle app, const assets::EmbeddedAssetTable& assets) {
  return start_window_host(std::move(app), assets);
}

std::shared_ptr<tray::TrayIcon> create_tray(host::AppHandle app, tray::TrayOptions options) {
  return tray::create_status_notifier_tray(std::move(app), std::move(options));
}

std::string webkit_version() {
  // The library loaded at run time, not the headers it was built against.
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

constexpr WindowModule kTable{
    kWindowModuleAbi, QUILLMERE_WINDOW_MODULE_BUILD, &start_windows, &toolkit_monitors, &toolkit_pointer,
    &create_tray,     &make_toolkit_dialogs,          &webkit_version,
};

}  // namespace
}  // namespace quillmere::desktop::window_mode

extern "C" __attribute__((visibility("default"))) const quillmere::desktop::window_mode::WindowModule*
quillmere_window_module(std::uint32_t abi) {
  using namespace quillmere::desktop::window_mode;
  return abi == kWindowModuleAbi ? &kTable : nullptr;
}
