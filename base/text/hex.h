#pragma once

// Bytes written as lower-case hexadecimal, two digits per byte: the form every digest, id and
// token of this program takes in text.

#include <cstdint>
#include <span>
#include <string>

namespace quillmere::base::text {

[[nodiscard]] std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::base::text
