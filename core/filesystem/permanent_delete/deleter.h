#pragma once

// The one way user data is removed: the file system the engine acts on, the journal every run is
// noted in before its item moves, and the locations no deletion may reach. The program builds one
// with its services and every area finds it on `AreaServices`; each entry of the engine takes it,
// so a deletion that is not journalled, or that acts on another file system than the program's,
// does not compile.

#include <functional>
#include <memory>

#include "core/filesystem/permanent_delete/deletion_file_system.h"
#include "core/shared/protected_paths/protected_paths.h"

namespace quillmere::core::filesystem::permanent_delete {

class DeletionJournal;  // permanent_delete.h

// The protected locations as they stand now: a volume mounted while the program runs is a volume
// root from then on, so the host's are read again for each deletion.
using ProtectionSource = std::function<shared::protected_paths::HostProtectionContext()>;

class Deleter {
 public:
  // `fs` must outlive the deleter and its copies; `journal` may not be null (std::invalid_argument).
  // The protected locations never change (a test's).
  Deleter(const DeletionFileSystem& fs, std::shared_ptr<DeletionJournal> journal,
          shared::protected_paths::HostProtectionContext protection);
  // The same, reading the locations from `protection` (not empty) at each deletion.
  [[nodiscard]] static Deleter reading(const DeletionFileSystem& fs, std::shared_ptr<DeletionJournal> journal,
                                       ProtectionSource protection);

  [[nodiscard]] const DeletionFileSystem& fs() const noexcept { return *fs_; }
  [[nodiscard]] DeletionJournal& journal() const noexcept { return *journal_; }
  [[nodiscard]] shared::protected_paths::HostProtectionContext protection() const { return protection_(); }

 private:
  Deleter(const DeletionFileSystem* fs, std::shared_ptr<DeletionJournal> journal, ProtectionSource protection);

  const DeletionFileSystem* fs_;
  std::shared_ptr<DeletionJournal> journal_;
  ProtectionSource protection_;
};

// The deleter of this machine and user, as the program builds it: the host's file system, this
// user's protected locations, every run noted in `journal`.
[[nodiscard]] Deleter host_deleter(std::shared_ptr<DeletionJournal> journal);

}  // namespace quillmere::core::filesystem::permanent_delete
