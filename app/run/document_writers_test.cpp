// Every document the program keeps, written by its own writer into the folders the program
// uses: a link planted at the fixed name each was once written through ("<name>.tmp", the note's
// "<name>.next"), or at the document's own name, leads the write nowhere; the document stands
// whole at its name and no temporary file is left beside it. The project-root index still writes
// through its fixed temporary name, so a link there refuses its save instead.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/applications/uninstall/observation_document.h"
#include "core/cleanup/project_roots/project_root_index.h"
#include "core/history/history_store.h"
#include "core/history/history_test_support.h"
#include "core/operations/operation_notes.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "core/system_settings/recovery.h"
#include "desktop/plugins/autostart.h"
#include "desktop/plugins/store.h"
#include "desktop/plugins/window_state.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::run {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Writer {
  const char* name;
  // Readies the writer and answers the document it writes (its folder made).
  std::function<fs::path()> prepare;
  // The fixed name beside the document the write once went through.
  const char* old_suffix;
  std::function<bool()> write;
  // The writer uses the fixed name itself and refuses to save while anything but its own
  // leftover file stands there.
  bool refuses_planted_temporary = false;
};

class DocumentWriters : public ::testing::Test {
 protected:
  test_support::TempFolder folder_;
  core::shared::storage_paths::StoragePaths storage_ =
      core::shared::storage_paths::storage_paths_below(folder_.path() / "home");
  fs::path data_ = storage_.data_directory().value();
  fs::path config_ = storage_.config_directory().value();
  fs::path outside_ = folder_.path() / "outside.txt";

  platform::host::testing::ClockForTests clock_;
  core::history::HistoryStore history_{core::history::application_history_options(storage_, clock_.clock())};
  core::cleanup::project_roots::ProjectRootIndex roots_;
  std::shared_ptr<core::shared::operations::OperationNoteBook> notes_ =
      core::operations::file_note_book(data_ / "operation-notes");
  std::unique_ptr<core::shared::operations::RunNote> note_;
  fs::path note_file_;

  std::vector<Writer> writers() {
    namespace uninstall = core::applications::uninstall;
    namespace settings = core::system_settings;
    namespace el = platform::elevation;
    roots_.storage = storage_;
    const auto in = [](const fs::path& document) {
      fs::create_directories(document.parent_path());
      return document;
    };
    return {
        {"history", [&] { return in(data_ / "history.json"); }, ".tmp",
         [&] { return history_.append_record(core::history::testing::privacy_record("run")).has_value(); }},
        {"settings recovery record", [&] { return in(data_ / settings::kRecoveryFileName); }, ".tmp",
         [&] {
           const std::vector<settings::RecoveryItem> items{{"windows.a", el::SettingMissing{}, el::SettingInteger{1}}};
           return settings::save_system_settings_recovery(storage_, "plan", items, "1", clock_.clock()).has_value();
         }},
        {"project-root index",
         [&] { return in(core::cleanup::project_roots::project_root_index_path(roots_).value()); }, ".tmp",
         [&] {
           const std::vector<core::cleanup::project_roots::ProjectRootEntry> found{{"/projects/a"}};
           return core::cleanup::project_roots::merge_and_save_project_root_index(roots_, found).has_value();
         },
         true},
        {"uninstall observations", [&] { return in(data_ / uninstall::kObservationDocumentName); }, ".tmp",
         [&] {
           uninstall::ApplicationObservation seen;
           seen.application_id = "a";
           seen.primary_identifier = "p";
           seen.name = "n";
           seen.observed_at_ms = 1;
           return uninstall::persist_application_observations(data_ / uninstall::kObservationDocumentName, {seen}, {})
               .has_value();
         }},
        {"operation note",
         [&] {
           core::shared::operations::NoteHeader header;
           header.operation_id = 7;
           header.kind = core::shared::operations::OperationKind::large_files;
           header.started_at_ms = 1;
           note_ = notes_->begin(header);
           note_file_ = fs::directory_iterator(data_ / "operation-notes")->path();
           return note_file_;
         },
         ".next",
         [&] {
           note_->finished(R"({"operationId":"7"})");
           return read_text(note_file_).find(R"("finished":true)") != std::string::npos;
         }},
        {"settings store", [&] { return in(config_ / "settings.json"); }, ".tmp",
         [&] {
           desktop::plugins::Store store(config_ / "settings.json");
           store.set("language", "de");
           return store.save().has_value();
         }},
        {"autostart entry", [&] { return in(config_ / "autostart" / "app.quillmere.desktop.desktop"); }, ".tmp",
         [&] {
           const desktop::plugins::Autostart autostart(config_ / "autostart", "app.quillmere.desktop", "Quillmere",
                                                       "/opt/quillmere/quillmere", {"--background"});
           return autostart.enable().has_value();
         }},
        {"window state", [&] { return in(config_ / ".window-state.json"); }, ".tmp",
         [&] {
           desktop::plugins::SavedWindowState main;
           main.width = 1280;
           main.height = 800;
           const std::map<std::string, desktop::plugins::SavedWindowState> states{{"main", main}};
           return desktop::plugins::write_window_states(config_ / ".window-state.json", states).has_value();
         }},
    };
  }
};

TEST_F(DocumentWriters, ALinkAtTheOldTemporaryNameIsNeitherWrittenThroughNorStopsTheWrite) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    std::ofstream(outside_) << "keep";
    const fs::path document = writer.prepare();
    const fs::path planted = document.string() + writer.old_suffix;
    fs::create_symlink(outside_, planted);

    EXPECT_EQ(writer.write(), !writer.refuses_planted_temporary);
    EXPECT_EQ(read_text(outside_), "keep");
    if (!writer.refuses_planted_temporary) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(document)));
      EXPECT_FALSE(read_text(document).empty());
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted))) << "what stood there is not the program's";
    for (const auto& entry : fs::directory_iterator(document.parent_path())) {
      EXPECT_FALSE(entry.path().filename().native().starts_with(document.filename().native() + ".tmp-"))
          << "left behind: " << entry.path();
    }
    fs::remove(planted);
  }
}

TEST_F(DocumentWriters, ALinkAtTheDocumentsOwnNameIsReplacedNeverFollowed) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    std::ofstream(outside_) << "keep";
    const fs::path document = writer.prepare();
    fs::remove(document);
    fs::create_symlink(outside_, document);

    // Whether a writer that reads the document first takes a link there as a document it cannot
    // use or sets it aside, the file the link leads to is never written.
    const bool written = writer.write();
    EXPECT_EQ(read_text(outside_), "keep");
    if (written) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(document)));
    }
  }
}

}  // namespace
}  // namespace quillmere::app::run
