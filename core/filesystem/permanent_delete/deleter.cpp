#include "core/filesystem/permanent_delete/deleter.h"

#include <stdexcept>
#include <utility>

#include "core/shared/protected_paths/host_context.h"

namespace quillmere::core::filesystem::permanent_delete {

Deleter::Deleter(const DeletionFileSystem* fs, std::shared_ptr<DeletionJournal> journal, ProtectionSource protection)
    : fs_(fs), journal_(std::move(journal)), protection_(std::move(protection)) {
  if (!journal_) throw std::invalid_argument("a deleter notes every run in a journal");
  if (!protection_) throw std::invalid_argument("a deleter knows the locations it refuses");
}

Deleter::Deleter(const DeletionFileSystem& fs, std::shared_ptr<DeletionJournal> journal,
                 shared::protected_paths::HostProtectionContext protection)
    : Deleter(&fs, std::move(journal), [fixed = std::move(protection)] { return fixed; }) {}

Deleter Deleter::reading(const DeletionFileSystem& fs, std::shared_ptr<DeletionJournal> journal,
                         ProtectionSource protection) {
  return Deleter(&fs, std::move(journal), std::move(protection));
}

Deleter host_deleter(std::shared_ptr<DeletionJournal> journal) {
  return Deleter::reading(host_deletion_file_system(), std::move(journal),
                          shared::protected_paths::current_host_protection_context);
}

}  // namespace quillmere::core::filesystem::permanent_delete
