#pragma once

// Results of the component-object facilities (Task Scheduler, the clipboard
// history): a value or the failing HRESULT.

#include <cstdint>
#include <expected>

#include "platform/windows/api/windows_status.h"
#include "platform/windows/api/windows_system.h"

namespace quillmere::platform::windows::api {

template <typename T>
using ComResult = std::expected<T, HResult>;

namespace hresult {
inline constexpr HResult kOk = 0;
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001u);
inline constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005u);
inline constexpr HResult kFileNotFound = static_cast<HResult>(0x80070002u);
inline constexpr HResult kPathNotFound = static_cast<HResult>(0x80070003u);
inline constexpr HResult kInvalidArgument = static_cast<HResult>(0x80070057u);
// A wait that ended before the awaited operation answered.
inline constexpr HResult kTimeout = static_cast<HResult>(0x800705B4u);
}  // namespace hresult

// The HRESULT that carries a Windows status code (0 stays 0).
[[nodiscard]] constexpr HResult hresult_from_status(WinStatus status) noexcept {
  return status == 0 ? 0 : static_cast<HResult>((status & 0xFFFFu) | 0x80070000u);
}

}  // namespace quillmere::platform::windows::api
