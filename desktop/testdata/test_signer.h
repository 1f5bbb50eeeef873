#pragma once

// Test support: an Ed25519 key of the test's own that writes minisign public-key and signature
// documents (base64 forms) the way the release tooling does.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace quillmere::desktop::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

class Signer {
 public:
  explicit Signer(std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08") : key_id_(std::move(key_id)) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    key_.reset(raw);
  }
  std::string public_key() const {
    std::string pk(32, '\0');
    std::size_t length = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pk.data()), &length);
    return base64("untrusted comment: minisign public key\n" + base64("Ed" + key_id_ + pk) + "\n");
  }
  std::string sign(std::string_view message) const {
    std::string sig(64, '\0');
    std::size_t length = 64;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }
  std::string signature(std::string_view data, bool prehashed = false, std::string trusted = "timestamp:1",
                        std::string_view shown_trusted = {}) const {
    std::string message(data);
    if (prehashed) {
      unsigned char digest[64];
      unsigned int length = 0;
      EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(digest), length);
    }
    auto sig = sign(message);
    auto global = sign(sig + trusted);
    return base64("untrusted comment: signature\n" + base64(std::string(prehashed ? "ED" : "Ed") + key_id_ + sig) +
                  "\ntrusted comment: " + std::string(shown_trusted.empty() ? trusted : shown_trusted) + "\n" +
                  base64(global) + "\n");
  }

 private:
  std::string key_id_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

}  // namespace quillmere::desktop::testing
