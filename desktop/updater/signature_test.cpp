#include "desktop/updater/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "desktop/testdata/test_signer.h"

namespace quillmere::desktop::updater {
using testing::Signer;

namespace {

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
    EXPECT_EQ(verdict.error().diagnostic, c.error);
  }
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aGk/"), std::string("hi?"));
  for (const auto* bad : {"", "aGk", "a=Gk", "aG k=", "aGk=\n"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace quillmere::desktop::updater
