#include "core/operations/result_sessions.h"

namespace quillmere::core::operations {

using shared::paths::EntrySelectionFailure;

void ListedEntryIndex::add(std::string_view native_path, std::string shown_text) {
  const std::size_t position = shown_.size();
  note(by_key_, shared::paths::encode_entry_key(native_path), position);
  note(by_shown_, shown_text, position);
  shown_.push_back(std::move(shown_text));
}

std::expected<std::size_t, EntrySelectionFailure> ListedEntryIndex::select(
    const shared::paths::EntrySelection& selection) const {
  const auto& index = selection.key ? by_key_ : by_shown_;
  const auto it = index.find(selection.key ? *selection.key : selection.display_path);
  if (it == index.end()) return std::unexpected(EntrySelectionFailure::not_found);
  if (!it->second) return std::unexpected(EntrySelectionFailure::ambiguous);
  if (selection.key && !selection.display_path.empty() && shown_[*it->second] != selection.display_path) {
    return std::unexpected(EntrySelectionFailure::not_found);
  }
  return *it->second;
}

void ListedEntryIndex::note(Index& index, std::string name, std::size_t position) {
  const auto [it, inserted] = index.emplace(std::move(name), position);
  if (!inserted) it->second.reset();
}

}  // namespace quillmere::core::operations
