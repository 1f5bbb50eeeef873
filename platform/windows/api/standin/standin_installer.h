#pragma once

// The stand-in Windows Installer: a product table per installation context.
// Removing a product through it also removes its uninstall registration, as
// the installer service would.

#include <memory>
#include <string>
#include <vector>

#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/api/windows_installer.h"

namespace quillmere::platform::windows::api::standin {

class StandinInstaller final : public WindowsInstaller {
 public:
  StandinInstaller(std::shared_ptr<MachineStore> store, StandinRegistry& system_registry, std::string user_sid);

  WinResult<InstallerProductEntry> enum_products(std::optional<std::string_view> product_code,
                                                 std::uint32_t context_mask, std::uint32_t index) override;
  WinResult<std::string> product_info(std::string_view product_code, std::string_view property) override;
  std::int32_t query_product_state(std::string_view product_code) override;
  std::uint32_t configure_product(std::string_view product_code, int install_level, std::int32_t state,
                                  std::string_view command_line) override;

  bool add(const InstallerProduct& product);
  [[nodiscard]] std::vector<InstallerProduct> products() const;

 private:
  std::shared_ptr<MachineStore> store_;
  StandinRegistry& registry_;
  std::string user_sid_;
};

// True for a braced GUID text: 38 characters, "{" and "}", hyphens at 9, 14, 19
// and 24, hexadecimal digits of either case elsewhere.
[[nodiscard]] bool is_braced_guid(std::string_view text);

}  // namespace quillmere::platform::windows::api::standin
