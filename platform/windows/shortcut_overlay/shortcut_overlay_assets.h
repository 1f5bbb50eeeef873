#pragma once

// The two overlay icon files this program places in the Windows folder, generated at build time.

#include <cstdint>
#include <span>

namespace quillmere::platform::windows::shortcut_overlay {

// Version 1 (legacy): 4,286 bytes, a 32 x 32 transparent bitmap icon.
[[nodiscard]] std::span<const std::uint8_t> shortcut_overlay_asset_v1();
// Version 2 (current): a 256 x 256 PNG icon, every pixel black at alpha 1.
[[nodiscard]] std::span<const std::uint8_t> shortcut_overlay_asset_v2();

}  // namespace quillmere::platform::windows::shortcut_overlay
