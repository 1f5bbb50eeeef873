#pragma once

// Content fingerprints of directories built from the metadata of their
// entries, and the time conversions every scan shares.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/entry_metadata.h"
#include "core/shared/hash/blake3_hasher.h"

namespace quillmere::core::filesystem {

using Digest = shared::hash::Blake3Digest;

struct EntryIdentity {
  // The entry's name as UTF-16 code units, each written as two little-endian bytes.
  std::vector<std::uint8_t> name_bytes;
  Digest identity{};
};

// Identity of one entry: its name, kind, size, last-write time and, for a
// directory, the fingerprint of its content. None when the last-write time
// lies before 1970.
[[nodiscard]] std::optional<EntryIdentity> metadata_entry_identity(std::string_view path, const EntryMetadata& metadata,
                                                                   const std::optional<Digest>& content_digest);

// Fingerprint of a directory over the identities of its entries; the order in
// which the entries were read does not matter.
[[nodiscard]] Digest metadata_directory_fingerprint(std::span<const EntryIdentity> identities);

// Collects entry identities of one directory with one shared name buffer, so
// that a scan does not allocate per entry. Gives the same fingerprint as
// metadata_directory_fingerprint over the same entries.
class DirectoryFingerprintBuilder {
 public:
  // False when the last-write time lies before 1970 (no identity).
  bool add(std::string_view name, const EntryMetadata& metadata, const std::optional<Digest>& content_digest);
  [[nodiscard]] Digest finish();
  // Room for `entries` more entries whose names take `name_bytes` bytes of
  // UTF-8 in all: a directory's entries are then added without regrowing.
  void reserve(std::size_t entries, std::size_t name_bytes);

 private:
  struct Item {
    std::size_t offset;
    std::size_t length;
    Digest identity;
    // The name's first eight bytes, the first one highest, zeros past its end:
    // ordered as the names are, so that most comparisons never read the names.
    std::uint64_t prefix = 0;
  };
  // The names as given, one after another: widened only where one of them
  // is not ASCII (see finish).
  std::vector<char> names_;
  std::vector<Item> items_;
  bool ascii_ = true;
  // The wide name of the entry being added, when it is not ASCII.
  std::vector<std::uint8_t> wide_;
};

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string content_fingerprint_hex(const Digest& digest);

// Last-write time in Unix milliseconds; none before 1970.
[[nodiscard]] std::optional<std::uint64_t> metadata_modified_millis(const EntryMetadata& metadata);

// The final path component (after the last '/' or '\'), empty when there is none.
[[nodiscard]] std::string_view final_path_component(std::string_view path);

// Appends `name` as UTF-16 little-endian bytes; ill-formed UTF-8 becomes U+FFFD.
void append_utf16le_name(std::vector<std::uint8_t>& out, std::string_view name);

}  // namespace quillmere::core::filesystem
