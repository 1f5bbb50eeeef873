#pragma once

// A stand-in program is a host process, whose exit status keeps only the low
// byte of the code it exits with. The Windows codes wider than that which the
// application branches on are told by their low byte: a stand-in uninstaller
// that means "restart required" exits with 3010 & 0xFF (194), and the machine
// reads 194 back as 3010. Every other status is its own code.
//
//   low byte  Windows code
//   194       3010  restart required
//   105       1641  restart initiated
//    69       1605  unknown product
//    67       1603  fatal error during installation
//   228        740  elevation required
//   199       1223  cancelled by the user

#include <array>
#include <cstdint>

namespace quillmere::platform::windows::api::standin {

inline constexpr std::array<std::uint32_t, 6> kStandinWideExitCodes{3010, 1641, 1605, 1603, 740, 1223};

[[nodiscard]] constexpr std::uint32_t standin_windows_exit_code(std::uint32_t process_status) noexcept {
  for (const std::uint32_t wide : kStandinWideExitCodes) {
    if (process_status == (wide & 0xFFU)) return wide;
  }
  return process_status;
}

}  // namespace quillmere::platform::windows::api::standin
