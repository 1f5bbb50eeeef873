#include "core/shared/hash/blake3_hasher.h"

#include <blake3.h>

#include "base/text/hex.h"

namespace quillmere::core::shared::hash {

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(const Blake3Hasher& other) : state_(std::make_unique<State>(*other.state_)) {}
Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& other) {
  if (this != &other) state_ = std::make_unique<State>(*other.state_);
  return *this;
}
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view text) { blake3_hasher_update(&state_->hasher, text.data(), text.size()); }

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

Blake3Digest blake3(std::string_view text) {
  Blake3Hasher h;
  h.update(text);
  return h.finalize();
}

std::string to_hex(const Blake3Digest& digest) { return base::text::lower_hex(digest); }

}  // namespace quillmere::core::shared::hash
