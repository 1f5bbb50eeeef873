#pragma once

// The fingerprint by which a change recognises that the item it is about to
// change is still the item the user planned with. It covers what decides how
// an item starts and what it starts (id, kind, scope, triggers, configuration,
// target, configured state, capability, time, diagnostics) and leaves out what
// only describes it (name, owner, publisher, running state, trust).

#include <string>

#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

// The canonical text the digest is taken of: "(" ten values joined by ", " ")",
// texts and paths quoted by one routine on every side (the elevation layer's
// render_text), so the client, the helper and the direct change paths agree.
[[nodiscard]] std::string startup_artifact_text(const PlatformStartupItem& item);

// 64 lower-case hexadecimal digits: BLAKE3 of the canonical text.
[[nodiscard]] std::string startup_artifact_digest(const PlatformStartupItem& item);

}  // namespace quillmere::platform::windows::startup
