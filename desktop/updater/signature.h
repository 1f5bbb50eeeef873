#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/platform_error.h"

namespace quillmere::desktop::updater {

// Accepts `data` only when `signature` (the base64 form of a minisign signature document) was
// made for it with the secret half of `public_key` (the base64 form of a minisign public-key
// document): the key ids agree, the Ed25519 signature over the data (or over its BLAKE2b-512
// digest for prehashed signatures) verifies, and so does the global signature over the
// signature and its trusted comment. A key or signature that does not parse fails with
// InvalidData, a signature that does not hold with OperationFailed and reason VerificationFailed.
std::expected<void, platform::error::PlatformError> verify_update_signature(std::string_view public_key,
                                                                            std::string_view signature,
                                                                            std::span<const std::uint8_t> data);

// Strict standard base64 (padding required, no whitespace); nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quillmere::desktop::updater
