#pragma once

// Which platform's areas the pages offer. The program presents the machine it runs on; the
// environment switch QUILLMERE_PLATFORM=windows presents the Windows areas over the stand-in
// machine instead, for tests and demonstrations.

#include <optional>
#include <string_view>

namespace quillmere::app::run {

inline constexpr std::string_view kPlatformSwitch = "QUILLMERE_PLATFORM";

// "windows" for the switch's value "windows"; "linux" for none, an empty one or "linux"; nothing
// for any other value (the caller logs it and presents this machine).
[[nodiscard]] std::optional<std::string_view> presented_platform(const char* switch_value);

// Reads the switch from the environment; an unknown value is logged and ignored.
[[nodiscard]] std::string_view presented_platform_from_environment();

}  // namespace quillmere::app::run
