#pragma once

// The window toolkit's half of the host (GTK, WebKitGTK and the status-notifier tray) is a module
// of its own, libquillmere_window.so beside the program, loaded the first time a window is to be
// opened: a run that serves its pages to a browser never maps the web engine and what it links.
// The program reaches the module only through the table below.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets/asset_table.h"
#include "desktop/host/app.h"
#include "desktop/plugins/dialog.h"
#include "desktop/window_mode/host.h"
#include "platform/error/platform_error.h"

// Named only: the tray's folder uses this table, so it is not included here.
namespace quillmere::desktop::tray {
class TrayIcon;
struct TrayOptions;
}  // namespace quillmere::desktop::tray

namespace quillmere::desktop::window_mode {

inline constexpr std::string_view kWindowModuleFile = "libquillmere_window.so";
inline constexpr std::string_view kWindowModuleEntry = "quillmere_window_module";
// Raised whenever a function of the table, or a type one of them passes, changes shape.
inline constexpr std::uint32_t kWindowModuleAbi = 2;

// The module and the program pass C++ objects to each other, so they must come from one build:
// the entry answers only for the ABI it was built with, and names the build it came from. The
// first two fields keep their place in every version, so a table of another is still read safely.
struct WindowModule {
  std::uint32_t abi = 0;
  const char* build = nullptr;
  // Opens the windows; fails (and changes nothing) when no display can be opened.
  std::expected<std::unique_ptr<PageHost>, platform::error::PlatformError> (*start_window_host)(
      host::AppHandle app, const assets::EmbeddedAssetTable& assets) = nullptr;
  std::vector<Monitor> (*monitors_now)() = nullptr;
  std::optional<PointerState> (*pointer_now)() = nullptr;
  // The status-notifier icon; null where none can be shown (no display open, no session bus).
  std::shared_ptr<tray::TrayIcon> (*create_tray)(host::AppHandle app, tray::TrayOptions options) = nullptr;
  // The toolkit's dialogs while windows are open, `fallback` otherwise.
  std::shared_ptr<plugins::DialogBackend> (*make_native_dialogs)(
      std::shared_ptr<plugins::DialogBackend> fallback) = nullptr;
  // The web engine's version as the loaded library reports it ("major.minor.micro").
  std::string (*webkit_version)() = nullptr;
};

// The entry point's type: the table for `abi`, or null when the module was built for another.
using WindowModuleEntry = const WindowModule* (*)(std::uint32_t abi);

// The build the program and its module must share.
[[nodiscard]] std::string_view window_module_build();

// Loads the module kept in `folder` and checks it; the error's text is one line saying why it
// cannot be used: missing or not loadable (OperationFailed), no entry point or another build
// (InvalidData). A module that loaded is never
// unloaded: the toolkit cannot be taken out of a process once it ran.
[[nodiscard]] std::expected<const WindowModule*, platform::error::PlatformError> load_window_module(const std::filesystem::path& folder);

// The program's module, from the folder of the running program: loaded on the first call,
// whose answer (the table or why there is none) every later call gets.
[[nodiscard]] std::expected<const WindowModule*, platform::error::PlatformError> program_window_module();

// The program's module when an earlier call loaded it; never loads it.
[[nodiscard]] const WindowModule* loaded_window_module();

}  // namespace quillmere::desktop::window_mode
