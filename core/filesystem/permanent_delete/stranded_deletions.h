#pragma once

// Items the engine had to leave in a staging folder (the rename back failed)
// are noted in a small journal, and put back at their paths on the next start
// when that is possible and the staged object is still the same one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/permanent_delete/deletion_file_system.h"

namespace quillmere::core::filesystem::permanent_delete {

inline constexpr std::string_view kStrandedDeletionsFileName = "stranded-deletions.json";

struct StrandedDeletion {
  std::string target;
  std::string staging;
  std::string staged;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const StrandedDeletion&, const StrandedDeletion&) = default;
};

struct StrandedDeletionsDocument {
  std::uint32_t schema_version = 1;
  std::vector<StrandedDeletion> items;
};

// From now on, items the engine strands are added to this journal file.
void note_stranded_deletions_in(const std::filesystem::path& journal);
// Adds one item to the journal.
[[nodiscard]] std::expected<void, std::string> append_stranded_deletion(const std::filesystem::path& journal,
                                                                        const StrandedDeletion& item);
[[nodiscard]] std::expected<StrandedDeletionsDocument, std::string> read_stranded_deletions(
    const std::filesystem::path& journal);

struct StrandedRestoreSummary {
  std::uint64_t restored = 0;
  std::uint64_t remaining = 0;  // kept in the journal for a later start
  std::uint64_t dropped = 0;    // gone, or no longer the object that was staged
};

// Puts each noted item back when its staged object is still there, is the
// same object, and nothing has taken its path; then removes the emptied
// staging folder. Items that cannot be put back yet stay in the journal.
[[nodiscard]] StrandedRestoreSummary restore_stranded_deletions(
    const std::filesystem::path& journal, const DeletionFileSystem& fs = host_deletion_file_system());

}  // namespace quillmere::core::filesystem::permanent_delete
