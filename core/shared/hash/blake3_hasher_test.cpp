#include "core/shared/hash/blake3_hasher.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::core::shared::hash {
namespace {

std::vector<std::uint8_t> pattern(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

TEST(Blake3HasherTest, OfficialTestVectors) {
  EXPECT_EQ(to_hex(blake3(pattern(0))), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3(pattern(1024))), "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7");
}

TEST(Blake3HasherTest, IncrementalInputAndRepeatedFinalizeAgreeWithOneShot) {
  auto bytes = pattern(100'000);  // spans many chunks, so the SIMD paths are used
  Blake3Hasher h;
  h.update(std::span(bytes).first(33));
  auto partial = h.finalize();
  EXPECT_EQ(partial, blake3(std::span(bytes).first(33)));
  h.update(std::span(bytes).subspan(33));
  EXPECT_EQ(h.finalize(), blake3(bytes));

  Blake3Hasher copy = h;
  copy.update(std::string_view("x"));
  EXPECT_NE(copy.finalize(), h.finalize());
}

}  // namespace
}  // namespace quillmere::core::shared::hash
