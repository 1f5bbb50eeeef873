#pragma once

// Verification of a file's embedded signature, answered as the trust
// provider's HRESULT: 0 for a signature that verifies, kNoSignature for an
// unsigned file, another failure for a signature that does not verify.

#include <string_view>

#include "platform/windows/api/com_result.h"

namespace quillmere::platform::windows::api {

namespace trust_result {
inline constexpr HResult kNoSignature = static_cast<HResult>(0x800B0100u);
inline constexpr HResult kBadDigest = static_cast<HResult>(0x80096010u);
}  // namespace trust_result

class FileTrust {
 public:
  virtual ~FileTrust() = default;
  // Examines only the file's own signature: no catalog, no revocation, no network.
  [[nodiscard]] virtual HResult verify_embedded_signature(std::string_view windows_path) = 0;
};

}  // namespace quillmere::platform::windows::api
