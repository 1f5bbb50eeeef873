#include "platform/applications/application_id.h"

#include <array>
#include <cstdint>

#include "blake3.h"
#include "platform/host/file_system.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::applications {
namespace {

constexpr std::string_view kApplicationIdLabel = "quillmere-application-uninstall-v2";

enum class AncestorState { Missing, PlainFolder, Doubtful };

AncestorState ancestor_state(std::string_view windows_path) {
  const auto* mapper = windows::api::windows_api().paths;
  if (mapper == nullptr) return AncestorState::Doubtful;
  const auto host_path = mapper->to_host(windows_path);
  if (!host_path) return AncestorState::Doubtful;
  auto status = host::symlink_status(*host_path);
  if (!status) {
    return status.error().kind == error::IoErrorKind::NotFound ? AncestorState::Missing : AncestorState::Doubtful;
  }
  return status->is_directory() ? AncestorState::PlainFolder : AncestorState::Doubtful;
}

}  // namespace

std::string derive_application_id(std::string_view identity_key) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kApplicationIdLabel.data(), kApplicationIdLabel.size());
  blake3_hasher_update(&hasher, identity_key.data(), identity_key.size());
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "application-";
  for (std::size_t i = 0; i < 12; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0xF]);
  }
  return id;
}

bool is_application_path_confirmed_absent(std::string_view windows_path) {
  windows::path::WindowsPath path{std::string(windows_path)};
  if (!path.is_absolute()) return false;
  if (ancestor_state(path.text()) != AncestorState::Missing) return false;
  for (auto parent = path.parent(); parent; parent = parent->parent()) {
    const auto state = ancestor_state(parent->text());
    if (state == AncestorState::Doubtful) return false;
    if (!parent->parent()) return state == AncestorState::PlainFolder;
  }
  return false;
}

}  // namespace quillmere::platform::applications
