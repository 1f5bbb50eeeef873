#include "desktop/updater/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "desktop/config/application_context.h"
#include "desktop/testdata/fixture_assets.h"

namespace quillmere::desktop::updater {
namespace {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

// A signing key of the test's own, writing documents the way the release tooling does.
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

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UpdateSignature, AcceptsOnlyTheSignedBytesFromTheConfiguredKey) {
  Signer signer;
  const std::string package = "installer bytes";
  EXPECT_TRUE(verify_update_signature(signer.public_key(), signer.signature(package), bytes(package)));
  EXPECT_TRUE(verify_update_signature(signer.public_key(), signer.signature(package, true), bytes(package)));

  struct Case {
    const char* what;
    std::string key;
    std::string signature;
    std::string data;
    const char* error;
  };
  Signer other_same_id;
  Signer other_id("\x09\x09\x09\x09\x09\x09\x09\x09");
  const Case cases[] = {
      {"changed data", signer.public_key(), signer.signature(package), package + "!",
       "the update signature does not match"},
      {"another key with the same id", signer.public_key(), other_same_id.signature(package), package,
       "the update signature does not match"},
      {"another key id", signer.public_key(), other_id.signature(package), package,
       "the update was signed with another key"},
      {"edited trusted comment", signer.public_key(), signer.signature(package, false, "timestamp:1", "timestamp:2"),
       package, "the update signature's trusted comment does not match"},
      {"not base64", signer.public_key(), "%%%", package, "the update signature is not in the minisign format"},
      {"bad key", "AAAA", signer.signature(package), package, "the update public key is not in the minisign format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto verdict = verify_update_signature(c.key, c.signature, bytes(c.data));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), c.error);
  }
}

TEST(UpdateSignature, TheConfiguredKeyParsesAndRefusesForeignSignatures) {
  auto context = config::generate_application_context(assets::fixture_asset_table());
  std::string pubkey = nlohmann::json::parse(context.configuration.plugins.at("updater"))["pubkey"];
  Signer stranger;
  auto verdict = verify_update_signature(pubkey, stranger.signature("x"), bytes("x"));
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "the update was signed with another key");
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aGk/"), std::string("hi?"));
  for (const auto* bad : {"", "aGk", "a=Gk", "aG k=", "aGk=\n"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace quillmere::desktop::updater
