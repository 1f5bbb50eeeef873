#include "desktop/updater/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace quillmere::desktop::updater {

namespace {

constexpr std::string_view kFormatError = "the update signature is not in the minisign format";
constexpr std::string_view kKeyFormatError = "the update public key is not in the minisign format";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::span<const std::uint8_t> data) {
  unsigned char digest[64];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  auto padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

namespace {

platform::error::PlatformError malformed(std::string_view text) {
  return platform::error::make_platform_error(platform::error::PlatformErrorCode::InvalidData, std::string(text));
}

platform::error::PlatformError not_verified(std::string text) {
  auto failure =
      platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed, std::move(text));
  failure.failure_reason = platform::error::PlatformFailureReason::VerificationFailed;
  return failure;
}

}  // namespace

std::expected<void, platform::error::PlatformError> verify_update_signature(std::string_view public_key,
                                                                            std::string_view signature,
                                                                            std::span<const std::uint8_t> data) {
  // The public key: a comment line, then "Ed" + key id (8) + Ed25519 key (32).
  auto key_document = base64_decode(public_key);
  if (!key_document) return std::unexpected(malformed(kKeyFormatError));
  auto key_lines = lines_of(*key_document);
  if (key_lines.size() < 2 || !key_lines[0].starts_with("untrusted comment:")) {
    return std::unexpected(malformed(kKeyFormatError));
  }
  auto key = base64_decode(key_lines[1]);
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return std::unexpected(malformed(kKeyFormatError));

  // The signature: a comment, "Ed"/"ED" + key id + signature (64), the trusted comment, and the
  // global signature (64) over the signature and the trusted comment's text.
  auto document = base64_decode(signature);
  if (!document) return std::unexpected(malformed(kFormatError));
  auto lines = lines_of(*document);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(malformed(kFormatError));
  }
  auto signed_part = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!signed_part || signed_part->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(malformed(kFormatError));
  }
  auto algorithm = signed_part->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return std::unexpected(malformed(kFormatError));
  if (signed_part->substr(2, 8) != key->substr(2, 8)) {
    return std::unexpected(not_verified("the update was signed with another key"));
  }
  auto public_bytes = std::string_view(*key).substr(10, 32);
  auto sig = std::string_view(*signed_part).substr(10, 64);

  std::string message;
  if (algorithm == "ED") {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(not_verified("the update could not be hashed"));
    message = std::move(*digest);
  } else {
    message.assign(reinterpret_cast<const char*>(data.data()), data.size());
  }
  if (!ed25519_verify(public_bytes, message, sig))
    return std::unexpected(not_verified("the update signature does not match"));
  auto trusted = std::string(sig) + std::string(lines[2].substr(kTrusted.size()));
  if (!ed25519_verify(public_bytes, trusted, *global)) {
    return std::unexpected(not_verified("the update signature's trusted comment does not match"));
  }
  return {};
}

}  // namespace quillmere::desktop::updater
