#pragma once

// A stand-in machine for the privacy sources' tests, with short ways to put
// values under the current user and to make registry calls fail.

#include <string>
#include <string_view>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::core::privacy::testing {

namespace api = platform::windows::api;

class PrivacyMachine {
 public:
  explicit PrivacyMachine(std::string_view world = {}) : machine_(world) {}

  api::standin::StandinMachine& operator*() { return *machine_; }
  api::standin::StandinMachine* operator->() { return &*machine_; }

  void set(std::string_view key, std::string_view name, api::RegistryValueType type,
           const std::vector<std::uint8_t>& data) {
    auto opened = machine_->registry().create_key(api::RegistryRoot::CurrentUser, key,
                                                  {.access = api::registry_access::kAllAccess});
    if (!opened || (*opened)->set_value(name, type, data) != 0) throw std::runtime_error("cannot set a value");
  }
  void text(std::string_view key, std::string_view name, std::string_view value) {
    set(key, name, api::RegistryValueType::String, api::registry_string_data(value));
  }
  void binary(std::string_view key, std::string_view name, std::string_view bytes) {
    set(key, name, api::RegistryValueType::Binary, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  void key(std::string_view key) {
    if (!machine_->registry().create_key(api::RegistryRoot::CurrentUser, key,
                                         {.access = api::registry_access::kAllAccess})) {
      throw std::runtime_error("cannot create a key");
    }
  }
  [[nodiscard]] bool exists(std::string_view key) {
    return machine_->registry()
        .open_key(api::RegistryRoot::CurrentUser, key, {.access = api::registry_access::kRead})
        .has_value();
  }
  // A fault on a key (or one of its values) of the current user.
  void fault(std::string_view key, std::string_view operation, std::uint32_t code = api::win_status::kAccessDenied,
             std::optional<std::string> value = std::nullopt) {
    const std::string path = "HKEY_USERS\\" + machine_->user_sid() + "\\" + std::string(key);
    if (!machine_->registry().inject_fault({path, std::move(value), std::string(operation), code})) {
      throw std::runtime_error("cannot inject a fault");
    }
  }
  void clear_faults() { machine_->registry().clear_faults(); }
  // The host folder a Windows path names (created when missing).
  [[nodiscard]] std::filesystem::path host(std::string_view windows_path) {
    auto path = machine_->to_host(windows_path);
    if (!path) throw std::runtime_error("unmapped Windows path");
    return *path;
  }

 private:
  api::standin::StandinTestMachine machine_;
};

}  // namespace quillmere::core::privacy::testing
