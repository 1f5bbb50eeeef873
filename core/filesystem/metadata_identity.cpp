#include "core/filesystem/metadata_identity.h"

#include <blake3.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

namespace quillmere::core::filesystem {
namespace {

constexpr std::string_view kEntryLabel = "quillmere-metadata-entry-v1";
constexpr std::string_view kDirectoryLabel = "quillmere-metadata-directory-v1";

void put_u64(blake3_hasher& h, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  blake3_hasher_update(&h, bytes, sizeof bytes);
}

std::optional<unsigned __int128> nanoseconds_since_epoch(const EntryMetadata& m) {
  if (m.modified_seconds < 0) return std::nullopt;
  return static_cast<unsigned __int128>(static_cast<std::uint64_t>(m.modified_seconds)) * 1'000'000'000U +
         m.modified_nanoseconds;
}

// The identity's input is assembled in one buffer and hashed in one update:
// a scan hashes one identity per entry, and many small updates cost more than
// the hashing itself. `write_name` puts the `name_length` name bytes at the
// place it is given.
template <typename WriteName>
Digest hash_identity_with(std::size_t name_length, WriteName write_name, const EntryMetadata& m, unsigned __int128 t,
                          const std::optional<Digest>& content_digest) {
  std::uint8_t stack_buffer[512];
  std::vector<std::uint8_t> heap_buffer;
  const std::size_t length = kEntryLabel.size() + 8 + name_length + 1 + 8 + 16 + 1 + (content_digest ? 32 : 0);
  std::uint8_t* buffer = stack_buffer;
  if (length > sizeof stack_buffer) {
    heap_buffer.resize(length);
    buffer = heap_buffer.data();
  }
  std::uint8_t* p = buffer;
  const auto put = [&p](const void* data, std::size_t size) {
    if (size != 0) std::memcpy(p, data, size);
    p += size;
  };
  const auto put_le = [&put](std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    put(bytes, sizeof bytes);
  };
  put(kEntryLabel.data(), kEntryLabel.size());
  put_le(name_length);
  write_name(p);
  p += name_length;
  const std::uint8_t kind = (m.is_directory() && !m.is_name_surrogate()) ? 2 : 1;
  put(&kind, 1);
  put_le(m.logical_bytes);
  put_le(static_cast<std::uint64_t>(t));
  put_le(static_cast<std::uint64_t>(t >> 64));
  const std::uint8_t marker = content_digest ? 1 : 0;
  put(&marker, 1);
  if (content_digest) put(content_digest->data(), content_digest->size());
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, buffer, length);
  Digest out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Digest hash_identity(std::span<const std::uint8_t> name_bytes, const EntryMetadata& m, unsigned __int128 t,
                     const std::optional<Digest>& content_digest) {
  return hash_identity_with(
      name_bytes.size(),
      [&](std::uint8_t* at) {
        if (!name_bytes.empty()) std::memcpy(at, name_bytes.data(), name_bytes.size());
      },
      m, t, content_digest);
}

bool is_ascii(std::string_view name) {
  std::uint8_t seen = 0;
  for (char c : name) seen |= static_cast<std::uint8_t>(c);
  return seen < 0x80;
}

bool name_less(std::span<const std::uint8_t> a, const Digest& ai, std::span<const std::uint8_t> b, const Digest& bi) {
  const auto cmp = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  if (cmp != 0) return cmp < 0;
  return ai < bi;
}

// The sorted identities are fed in pieces of many at once: one update per
// identity costs more than its hashing, and a piece of several chunks lets the
// hasher work on them side by side.
template <typename Range>
Digest hash_directory(const Range& sorted_identities, std::size_t count) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, kDirectoryLabel.data(), kDirectoryLabel.size());
  put_u64(h, count);
  constexpr std::size_t kPiece = 128;
  std::uint8_t piece[kPiece * sizeof(Digest)];
  std::size_t held = 0;
  for (const Digest& d : sorted_identities) {
    std::memcpy(piece + held * sizeof(Digest), d.data(), sizeof(Digest));
    if (++held == kPiece) {
      blake3_hasher_update(&h, piece, sizeof piece);
      held = 0;
    }
  }
  if (held != 0) blake3_hasher_update(&h, piece, held * sizeof(Digest));
  Digest out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace

std::string_view final_path_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void append_utf16le_name(std::vector<std::uint8_t>& out, std::string_view name) {
  // Every entry of a walk passes here: an ASCII name (nearly all) is widened in
  // one pass into room taken once, without zero-filling it first.
  std::uint8_t wide[2 * 256];
  if (name.size() <= 256) {
    std::uint8_t seen = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto c = static_cast<std::uint8_t>(name[i]);
      seen |= c;
      wide[2 * i] = c;
      wide[2 * i + 1] = 0;
    }
    if (seen < 0x80) {
      out.insert(out.end(), wide, wide + 2 * name.size());
      return;
    }
  } else if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const std::size_t at = out.size();
    out.resize(at + 2 * name.size());
    std::uint8_t* dst = out.data() + at;
    for (char c : name) {
      *dst++ = static_cast<std::uint8_t>(c);
      *dst++ = 0;
    }
    return;
  }
  std::vector<UChar> units(name.size() + 1);
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &length, name.data(),
                       static_cast<int32_t>(name.size()), 0xFFFD, &substitutions, &status);
  if (U_FAILURE(status)) length = 0;
  for (int32_t i = 0; i < length; ++i) {
    out.push_back(static_cast<std::uint8_t>(units[i] & 0xFF));
    out.push_back(static_cast<std::uint8_t>(units[i] >> 8));
  }
}

std::optional<EntryIdentity> metadata_entry_identity(std::string_view path, const EntryMetadata& metadata,
                                                     const std::optional<Digest>& content_digest) {
  const auto t = nanoseconds_since_epoch(metadata);
  if (!t) return std::nullopt;
  EntryIdentity identity;
  append_utf16le_name(identity.name_bytes, final_path_component(path));
  identity.identity = hash_identity(identity.name_bytes, metadata, *t, content_digest);
  return identity;
}

Digest metadata_directory_fingerprint(std::span<const EntryIdentity> identities) {
  std::vector<const EntryIdentity*> sorted;
  sorted.reserve(identities.size());
  for (const auto& i : identities) sorted.push_back(&i);
  std::sort(sorted.begin(), sorted.end(), [](const EntryIdentity* a, const EntryIdentity* b) {
    return name_less(a->name_bytes, a->identity, b->name_bytes, b->identity);
  });
  std::vector<Digest> digests;
  digests.reserve(sorted.size());
  for (const auto* i : sorted) digests.push_back(i->identity);
  return hash_directory(digests, digests.size());
}

bool DirectoryFingerprintBuilder::add(std::string_view name, const EntryMetadata& metadata,
                                      const std::optional<Digest>& content_digest) {
  const auto t = nanoseconds_since_epoch(metadata);
  if (!t) return false;
  const std::size_t offset = names_.size();
  names_.insert(names_.end(), name.begin(), name.end());
  Digest identity{};
  if (is_ascii(name)) {
    // Nearly every name: widened straight into the identity's input.
    identity = hash_identity_with(
        2 * name.size(),
        [name](std::uint8_t* at) {
          for (char c : name) {
            *at++ = static_cast<std::uint8_t>(c);
            *at++ = 0;
          }
        },
        metadata, *t, content_digest);
  } else {
    ascii_ = false;
    wide_.clear();
    append_utf16le_name(wide_, name);
    identity = hash_identity(wide_, metadata, *t, content_digest);
  }
  std::uint8_t first[8] = {};
  if (!name.empty()) std::memcpy(first, name.data(), std::min<std::size_t>(name.size(), sizeof first));
  std::uint64_t prefix = 0;
  std::memcpy(&prefix, first, sizeof prefix);
  if constexpr (std::endian::native == std::endian::little) prefix = std::byteswap(prefix);
  items_.push_back({offset, name.size(), identity, prefix});
  return true;
}

void DirectoryFingerprintBuilder::reserve(std::size_t entries, std::size_t name_bytes) {
  items_.reserve(items_.size() + entries);
  names_.reserve(names_.size() + name_bytes);
}

namespace {

// The identities of items in their order.
template <typename Item>
struct IdentitiesOf {
  const std::vector<Item>* items;
  struct It {
    typename std::vector<Item>::const_iterator i;
    const Digest& operator*() const { return i->identity; }
    It& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return {items->begin()}; }
  It end() const { return {items->end()}; }
};

}  // namespace

Digest DirectoryFingerprintBuilder::finish() {
  if (!ascii_) {
    // Widened here, every name, and sorted by the wide bytes: past ASCII,
    // UTF-8 and UTF-16 order names differently.
    std::vector<std::uint8_t> wide;
    std::vector<Item> widened;
    widened.reserve(items_.size());
    for (const Item& item : items_) {
      const std::size_t at = wide.size();
      append_utf16le_name(wide, std::string_view(names_.data() + item.offset, item.length));
      widened.push_back({at, wide.size() - at, item.identity, 0});
    }
    const std::span<const std::uint8_t> names(wide);
    std::sort(widened.begin(), widened.end(), [&](const Item& a, const Item& b) {
      return name_less(names.subspan(a.offset, a.length), a.identity, names.subspan(b.offset, b.length), b.identity);
    });
    return hash_directory(IdentitiesOf<Item>{&widened}, widened.size());
  }
  // A name of ASCII characters widens each to the character and a zero byte,
  // so the names' own bytes sort as their wide bytes do. A name holds no zero
  // byte, so where two prefixes differ they order the names; equal ones leave
  // it to the whole names.
  const std::string_view names(names_.data(), names_.size());
  std::sort(items_.begin(), items_.end(), [&](const Item& a, const Item& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const auto cmp = names.substr(a.offset, a.length).compare(names.substr(b.offset, b.length));
    if (cmp != 0) return cmp < 0;
    return a.identity < b.identity;
  });
  return hash_directory(IdentitiesOf<Item>{&items_}, items_.size());
}

std::string content_fingerprint_hex(const Digest& digest) { return shared::hash::to_hex(digest); }

std::optional<std::uint64_t> metadata_modified_millis(const EntryMetadata& metadata) {
  if (metadata.modified_seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(metadata.modified_seconds) * 1000U + metadata.modified_nanoseconds / 1'000'000U;
}

}  // namespace quillmere::core::filesystem
