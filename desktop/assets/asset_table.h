#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::desktop::assets {

// The embedded front end as the build step lays it out: plain constant data, no constructors,
// so the table lives in the executable's read-only data.
struct AssetEntry {
  const char* key;  // "/index.html"
  std::uint32_t key_length;
  const std::uint8_t* data;  // one Brotli stream
  std::uint32_t data_length;
};

enum class HashKind : std::uint8_t { Script, Style };

struct ContentSecurityHash {
  HashKind kind;
  const char* value;  // "'sha256-<base64>'"
};

struct PageHashEntry {
  const char* key;
  std::uint32_t key_length;
  const ContentSecurityHash* hashes;
  std::uint32_t hash_count;
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct EmbeddedAssetTable {
  std::uint64_t hash_key;
  const Displacement* displacements;
  std::uint32_t displacement_count;
  const AssetEntry* entries;
  std::uint32_t entry_count;
  const ContentSecurityHash* script_hashes;
  std::uint32_t script_hash_count;
  const Displacement* page_displacements;
  std::uint32_t page_displacement_count;
  const PageHashEntry* pages;
  std::uint32_t page_count;
};

// The perfect-hash split of a key: SipHash-1-3 with 128-bit output keyed (0, hash_key).
struct KeyHash {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};
KeyHash hash_key_bytes(std::uint64_t hash_key, std::string_view key);
std::uint32_t slot_of(const KeyHash& hash, Displacement d, std::uint32_t entry_count);

// The policy source that allows exactly these script bytes: "'sha256-<base64 of the digest>'".
std::string sha256_source(const std::uint8_t* data, std::size_t size);

}  // namespace quillmere::desktop::assets
