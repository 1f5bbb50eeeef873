#pragma once

// BLAKE3 digests for identities, revisions, plan digests and content hashes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::core::shared::hash {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher& other);
  Blake3Hasher& operator=(const Blake3Hasher& other);
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // Leaves the hasher usable: more input may follow and finalize again.
  [[nodiscard]] Blake3Digest finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Blake3Digest blake3(std::span<const std::uint8_t> bytes);
[[nodiscard]] Blake3Digest blake3(std::string_view text);
// Lower-case hexadecimal, 64 characters.
[[nodiscard]] std::string to_hex(const Blake3Digest& digest);

}  // namespace quillmere::core::shared::hash
