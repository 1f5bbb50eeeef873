#pragma once

// A deleter for a test that deletes outside an area's services (the engine itself, a cleaner, a
// walk), built as the program builds its one: every run is noted in the program's journal file,
// here in a folder of the test's own beside the files it deletes. The test's files lie where this
// machine's protected locations (the shared temporary folder) would refuse them, so it protects
// none unless the test names some.

#include <filesystem>
#include <memory>
#include <utility>

#include "core/filesystem/permanent_delete/deleter.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/shared/protected_paths/protected_paths.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::filesystem::permanent_delete::testing {

class DeleterForTests {
 public:
  explicit DeleterForTests(const DeletionFileSystem& fs = host_deletion_file_system(),
                           shared::protected_paths::HostProtectionContext protection = {})
      : journal_(std::make_shared<FileDeletionJournal>(folder_.path() / kStrandedDeletionsFileName)),
        deleter_(fs, journal_, std::move(protection)) {}
  DeleterForTests(const DeleterForTests&) = delete;
  DeleterForTests& operator=(const DeleterForTests&) = delete;

  [[nodiscard]] const Deleter& deleter() const { return deleter_; }
  operator const Deleter&() const { return deleter_; }  // NOLINT(google-explicit-constructor)
  // The journal's file, which holds a run only while it lasts (or an item left in staging).
  [[nodiscard]] std::filesystem::path journal_file() const { return journal_->file(); }

 private:
  test_support::TempFolder folder_;
  std::shared_ptr<FileDeletionJournal> journal_;
  Deleter deleter_;
};

// One deleter for the whole test program on the host's file system, for the tests that build a
// context by value in a helper (a cleaner's execution context) and have no fixture to keep one in.
inline const Deleter& shared_deleter_for_tests() {
  static const DeleterForTests deleter;
  return deleter;
}

}  // namespace quillmere::core::filesystem::permanent_delete::testing
