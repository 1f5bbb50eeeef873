#pragma once

// The Windows Installer product table as the Windows logic reads and changes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

// Installation contexts; a mask of them selects what an enumeration reports.
namespace install_context {
inline constexpr std::uint32_t kUserManaged = 1;
inline constexpr std::uint32_t kUserUnmanaged = 2;
inline constexpr std::uint32_t kMachine = 4;
inline constexpr std::uint32_t kAll = 7;
}  // namespace install_context

// Product states as the installer reports them.
namespace install_state {
inline constexpr std::int32_t kUnknown = -1;
inline constexpr std::int32_t kBroken = 0;
inline constexpr std::int32_t kAdvertised = 1;
inline constexpr std::int32_t kAbsent = 2;
inline constexpr std::int32_t kLocal = 3;
inline constexpr std::int32_t kSource = 4;
inline constexpr std::int32_t kDefault = 5;
}  // namespace install_state

inline constexpr WinStatus kUnknownProperty = 1608;

struct InstallerProductEntry {
  std::string product_code;  // braced GUID text
  std::uint32_t context = install_context::kMachine;
  std::string user_sid;  // empty for machine products
};

class WindowsInstaller {
 public:
  virtual ~WindowsInstaller() = default;

  // The index-th product in the contexts of the mask, optionally only entries
  // of one product code; kNoMoreItems past the end.
  virtual WinResult<InstallerProductEntry> enum_products(std::optional<std::string_view> product_code,
                                                         std::uint32_t context_mask, std::uint32_t index) = 0;
  // One property of an installed product ("ProductName", "ProductIcon", ...):
  // kUnknownProduct or kUnknownProperty when missing.
  virtual WinResult<std::string> product_info(std::string_view product_code, std::string_view property) = 0;
  virtual std::int32_t query_product_state(std::string_view product_code) = 0;
  // Changes a product's installation state (install_state::kAbsent removes it)
  // and returns the installer's exit code.
  virtual std::uint32_t configure_product(std::string_view product_code, int install_level, std::int32_t state,
                                          std::string_view command_line) = 0;
};

}  // namespace quillmere::platform::windows::api
