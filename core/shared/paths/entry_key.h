#pragma once

// How the page names one entry of a result it was shown, and how a result
// session finds that entry again.
//
// A path is only bytes here, while the page sees text: "a\xff" and "a\uFFFD"
// are both shown as "a\uFFFD". So the display text of an entry cannot name it;
// re-encoding it would pick whichever entry happens to have that text as its
// name. Each entry is therefore also given an entry key, written from its own
// native bytes, which no other path shares. A selection is resolved against
// the session's own entries, never turned back into a path by itself.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/text/entry_key.h"

namespace quillmere::core::shared::paths {

// The key's encoding is pure and lives in base, where the record kernel writes it.
using base::text::decode_entry_key;
using base::text::encode_entry_key;

// What the page sent to name an entry: the path text it was shown and, from a
// page that knows it, the entry's key. A text alone selects by display text.
struct EntrySelection {
  EntrySelection(std::string_view display, std::optional<std::string> entry_key = std::nullopt)
      : display_path(display), key(std::move(entry_key)) {}
  EntrySelection(const std::string& display) : EntrySelection(std::string_view(display)) {}
  EntrySelection(const char* display) : EntrySelection(std::string_view(display)) {}

  std::string display_path;
  std::optional<std::string> key;
};

enum class EntrySelectionFailure {
  not_found,
  // More than one entry answers to the selection; none of them may be acted on.
  ambiguous,
};

// The position of the one entry the selection names. With a key, the entry
// whose native path has that key (its display text must be the one sent, when
// one was sent); without, the entry shown with that text, refused when several
// are.
template <class Entries, class NativeOf, class DisplayOf>
[[nodiscard]] std::expected<std::size_t, EntrySelectionFailure> select_entry(const Entries& entries,
                                                                             const EntrySelection& selection,
                                                                             NativeOf native_of, DisplayOf display_of) {
  std::optional<std::size_t> found;
  std::size_t index = 0;
  for (const auto& entry : entries) {
    bool matches = false;
    if (selection.key) {
      matches = encode_entry_key(native_of(entry)) == *selection.key &&
                (selection.display_path.empty() || std::string_view(display_of(entry)) == selection.display_path);
    } else {
      matches = std::string_view(display_of(entry)) == selection.display_path;
    }
    if (matches) {
      if (found) return std::unexpected(EntrySelectionFailure::ambiguous);
      found = index;
    }
    ++index;
  }
  if (!found) return std::unexpected(EntrySelectionFailure::not_found);
  return *found;
}

}  // namespace quillmere::core::shared::paths
