#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/window_mode/host.h"

namespace quillmere::desktop::window_mode {

// Opens the windows with GTK and WebKitGTK; fails (and changes nothing) when no display can be
// opened. Only in builds with the toolkit.
std::expected<std::unique_ptr<PageHost>, std::string> start_window_host(host::AppHandle app,
                                                                        const assets::EmbeddedAssetTable& assets);

}  // namespace quillmere::desktop::window_mode
