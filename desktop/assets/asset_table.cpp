#include "desktop/assets/asset_table.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace quillmere::desktop::assets {

namespace {
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Fetched per use: the library keeps fetched algorithms in its own store, so nothing of ours
// outlives the call.
std::unique_ptr<EVP_MAC, MacDeleter> siphash() {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  if (!mac) throw std::runtime_error("SipHash is not available");
  return mac;
}

std::uint64_t load_le(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

KeyHash hash_key_bytes(std::uint64_t hash_key, std::string_view key) {
  std::array<unsigned char, 16> mac_key{};
  for (int i = 0; i < 8; ++i) mac_key[8 + i] = static_cast<unsigned char>(hash_key >> (8 * i));  // k0 = 0
  const auto mac = siphash();
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  unsigned int size = 16, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 16> out{};
  std::size_t out_length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), mac_key.data(), mac_key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &out_length, out.size()) != 1 || out_length != 16) {
    throw std::runtime_error("SipHash failed");
  }
  auto first = load_le(out.data());
  auto second = load_le(out.data() + 8);
  return KeyHash{static_cast<std::uint32_t>(first >> 32), static_cast<std::uint32_t>(first),
                 static_cast<std::uint32_t>(second)};
}

std::uint32_t slot_of(const KeyHash& hash, Displacement d, std::uint32_t entry_count) {
  std::uint32_t mixed = d.d2 + hash.f1 * d.d1 + hash.f2;  // wraps modulo 2^32 on purpose
  return mixed % entry_count;
}

std::string sha256_source(const std::uint8_t* data, std::size_t size) {
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), n) + "'";
}

}  // namespace quillmere::desktop::assets
