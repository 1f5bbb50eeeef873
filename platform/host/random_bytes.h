#pragma once

// Secrets and names nobody may guess ahead (session tokens, exchange nonces) come from the
// system's random source.

#include <cstddef>
#include <span>

namespace quillmere::platform::host {

// Fills `bytes` from the system's random source, asking again when a signal cuts a request short.
// Answers how many bytes it filled: fewer than asked only when the source failed, and errno then
// says why.
[[nodiscard]] std::size_t fill_random_bytes(std::span<unsigned char> bytes);

}  // namespace quillmere::platform::host
