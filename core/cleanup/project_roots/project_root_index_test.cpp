#include "core/cleanup/project_roots/project_root_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "test_support/file_size_limit.h"
#include "test_support/other_account.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::project_roots {
namespace {

namespace fs = std::filesystem;
namespace storage = shared::storage_paths;
using test_support::TempFolder;

std::string read_index_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<ProjectRootEntry> index_entries_of(std::initializer_list<std::string> paths) {
  std::vector<ProjectRootEntry> entries;
  for (const auto& path : paths) entries.push_back({path, 0});
  return entries;
}

std::vector<std::string> index_paths_of(const std::vector<ProjectRootEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.path.string());
  return paths;
}

std::string index_roots_document(std::size_t count, std::string_view prefix) {
  std::string text = R"({"schema_version":1,"roots":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += '"' + std::string(prefix) + std::to_string(i) + '"';
  }
  return text + "]}";
}

class ProjectRootIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_.storage = storage::storage_paths_below(folder_.path());
    data_ = roots_.storage.data_directory().value();
    index_ = data_ / "project-roots.json";
    fs::create_directories(data_);
  }

  void write_index(std::string_view content) const {
    std::ofstream(index_, std::ios::binary | std::ios::trunc) << content;
  }

  TempFolder folder_;
  ProjectRootIndex roots_;
  fs::path data_;
  fs::path index_;
};

TEST_F(ProjectRootIndexTest, AMissingIndexLoadsAsNoRootsAndTheFirstSaveCreatesIt) {
  fs::remove_all(data_);
  auto loaded = load_project_root_index(roots_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_TRUE(loaded->empty());
  EXPECT_EQ(project_root_index_path(roots_).value(), index_);

  ASSERT_TRUE(merge_and_save_project_root_index(roots_, {}).has_value());
  EXPECT_EQ(read_index_text(index_), "{\n  \"schema_version\": 1,\n  \"roots\": []\n}");
}

TEST_F(ProjectRootIndexTest, RefusesFilesThatAreNotAPlainDocumentWithinTheLimit) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string expected;  // the message, or its beginning for reader messages
    bool prefix_only = false;
  };
  const auto padded = [](std::size_t size) {
    std::string text = R"({"schema_version":1,"roots":["/a"]})";
    text.append(size - text.size(), ' ');
    return text;
  };
  const std::vector<Case> cases = {
      {"a folder", [&] { fs::create_directory(index_); }, "project root index is not a regular file"},
      {"a link to a valid document",
       [&] {
         const auto target = folder_.write("elsewhere.json", index_roots_document(1, "/p"));
         fs::create_symlink(target, index_);
       },
       "project root index is not a regular file"},
      {"one byte over the limit", [&] { write_index(padded(kProjectRootIndexMaxBytes + 1)); },
       "project root index exceeds the supported size"},
      {"empty", [&] { write_index(""); }, "project root index has an invalid format: ", true},
      {"an unknown key", [&] { write_index(R"({"schema_version":1,"roots":[],"extra":1})"); },
       "project root index has an invalid format: ", true},
      {"a key given twice", [&] { write_index(R"({"schema_version":1,"roots":[],"roots":[]})"); },
       "project root index has an invalid format: ", true},
      {"a root that is a number", [&] { write_index(R"({"schema_version":1,"roots":["/a",7]})"); },
       "project root index has an invalid format: ", true},
      {"a missing key", [&] { write_index(R"({"roots":[]})"); }, "project root index has an invalid format: ", true},
      {"text after the object", [&] { write_index(R"({"schema_version":1,"roots":[]} x)"); },
       "project root index has an invalid format: ", true},
  };
  for (const auto& test_case : cases) {
    fs::remove_all(index_);
    test_case.prepare();
    const auto loaded = load_project_root_index(roots_);
    ASSERT_FALSE(loaded.has_value()) << test_case.name;
    if (test_case.prefix_only) {
      EXPECT_TRUE(loaded.error().message.starts_with(test_case.expected))
          << test_case.name << ": " << loaded.error().message;
      // The reader names where it stopped.
      EXPECT_NE(loaded.error().message.find("line"), std::string::npos) << test_case.name;
    } else {
      EXPECT_EQ(loaded.error().message, test_case.expected) << test_case.name;
    }
  }

  // Exactly at the limit is still read.
  fs::remove_all(index_);
  write_index(padded(kProjectRootIndexMaxBytes));
  const auto at_limit = load_project_root_index(roots_);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_EQ(index_paths_of(*at_limit), std::vector<std::string>{"/a"});
}

TEST_F(ProjectRootIndexTest, LoadsTheFirstTenThousandRootsInFileOrderEachWithTheCallersFlag) {
  write_index(index_roots_document(kProjectRootIndexMaxRoots + 1, "/z/"));
  const auto loaded = load_project_root_index(roots_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_EQ(loaded->size(), kProjectRootIndexMaxRoots);
  EXPECT_EQ(loaded->front(), (ProjectRootEntry{"/z/0", 1}));
  EXPECT_EQ(loaded->back(), (ProjectRootEntry{"/z/9999", 1}));
}

TEST_F(ProjectRootIndexTest, AnotherSchemaVersionIsIgnoredUntilTheNextSaveWritesVersionOne) {
  const std::string version_two = R"({"schema_version":2,"roots":["/old"]})";
  write_index(version_two);
  const auto loaded = load_project_root_index(roots_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
  EXPECT_EQ(read_index_text(index_), version_two);

  ASSERT_TRUE(merge_and_save_project_root_index(roots_, index_entries_of({"/new"})).has_value());
  EXPECT_EQ(index_paths_of(load_project_root_index(roots_).value()), std::vector<std::string>{"/new"});
}

TEST_F(ProjectRootIndexTest, SavesSortedByComparisonFormWithEqualPathsOnceAndLetterCaseKept) {
  ASSERT_TRUE(merge_and_save_project_root_index(roots_, index_entries_of({"/work/b", "/work/app", "/work//app/",
                                                                          "/Work/App", "/work/app/src", "/work/app"}))
                  .has_value());
  EXPECT_EQ(read_index_text(index_),
            "{\n  \"schema_version\": 1,\n  \"roots\": [\n    \"/Work/App\",\n    \"/work/app\",\n"
            "    \"/work/app/src\",\n    \"/work/b\"\n  ]\n}");
}

TEST_F(ProjectRootIndexTest, KeepsTheTenThousandRootsThatSortFirst) {
  std::vector<ProjectRootEntry> roots;
  for (int i = 11'999; i >= 0; --i) roots.push_back({"/r/" + std::to_string(100'000 + i), 1});
  ASSERT_TRUE(merge_and_save_project_root_index(roots_, roots).has_value());
  const auto loaded = load_project_root_index(roots_).value();
  ASSERT_EQ(loaded.size(), kProjectRootIndexMaxRoots);
  EXPECT_EQ(loaded.front().path, "/r/100000");
  EXPECT_EQ(loaded.back().path, "/r/109999");
}

TEST_F(ProjectRootIndexTest, EachFailedStepOfASaveSaysWhichAndTheIndexStaysAsItWas) {
  ASSERT_TRUE(merge_and_save_project_root_index(roots_, index_entries_of({"/kept"})).has_value());
  // The content cannot be written: the process may write no file larger than a few bytes.
  {
    std::expected<void, ProjectRootIndexError> saved;
    {
      test_support::FileSizeLimit small(8);
      saved = merge_and_save_project_root_index(roots_, index_entries_of({"/new"}));
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.starts_with("failed to write the project root index: ")) << saved.error().message;
    const auto kept = load_project_root_index(roots_);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().path, "/kept");
  }
  // The temporary file cannot be made: the folder takes no new names.
  fs::permissions(data_, fs::perms::owner_read | fs::perms::owner_exec);
  const auto created = merge_and_save_project_root_index(roots_, index_entries_of({"/new"}));
  fs::permissions(data_, fs::perms::owner_all);
  if (!test_support::running_as_superuser()) {
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().message.starts_with("failed to create the project root index: "))
        << created.error().message;
  }
  // The replace cannot happen: a folder stands at the index's name.
  fs::remove(data_ / "project-roots.json");
  fs::create_directories(data_ / "project-roots.json" / "inside");
  const auto replaced = merge_and_save_project_root_index(roots_, index_entries_of({"/new"}));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().message.starts_with("failed to save the project root index: "))
      << replaced.error().message;
}

TEST_F(ProjectRootIndexTest, ASaveClearsALeftoverTemporaryFileAndRefusesAnythingElseAtItsName) {
  const auto temporary = data_ / "project-roots.json.tmp";
  // A save cut short left its temporary file: the next save removes it and writes anew.
  std::ofstream(temporary, std::ios::binary) << "half a document";
  ASSERT_TRUE(fs::exists(temporary));
  ASSERT_TRUE(merge_and_save_project_root_index(roots_, index_entries_of({"/first"})).has_value());
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(index_paths_of(load_project_root_index(roots_).value()), std::vector<std::string>{"/first"});

  // A folder or a link at that name is never removed or written through, and every save fails.
  const auto target = folder_.write("elsewhere.txt", "keep");
  const std::vector<std::pair<std::string, std::function<void()>>> planted = {
      {"a folder", [&] { fs::create_directories(temporary / "inside"); }},
      {"a link to a file", [&] { fs::create_symlink(target, temporary); }},
  };
  for (const auto& [name, plant] : planted) {
    fs::remove_all(temporary);
    plant();
    const auto saved = merge_and_save_project_root_index(roots_, index_entries_of({"/second"}));
    ASSERT_FALSE(saved.has_value()) << name;
    EXPECT_EQ(saved.error().message, "project root index temporary path is not a regular file") << name;
    EXPECT_EQ(index_paths_of(load_project_root_index(roots_).value()), std::vector<std::string>{"/first"}) << name;
  }
  EXPECT_EQ(read_index_text(target), "keep");
}

TEST_F(ProjectRootIndexTest, AMergeReplacesAnUnreadableIndex) {
  write_index("not json");
  ASSERT_FALSE(load_project_root_index(roots_).has_value());
  ASSERT_TRUE(merge_and_save_project_root_index(roots_, index_entries_of({"/found"})).has_value());
  EXPECT_EQ(index_paths_of(load_project_root_index(roots_).value()), std::vector<std::string>{"/found"});
}

TEST_F(ProjectRootIndexTest, RefusesWithoutStoragePathsThroughALinkedDataFolderOrABrokenLock) {
  // A data folder reached through a link.
  fs::remove_all(data_);
  fs::create_directory(folder_.path() / "real-data");
  fs::create_directory_symlink(folder_.path() / "real-data", data_);
  auto loaded = load_project_root_index(roots_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message.starts_with("application data directory validation failed: "))
      << loaded.error().message;
  fs::remove(data_);

  break_project_root_index_lock_for_tests(roots_);
  EXPECT_EQ(load_project_root_index(roots_).error().message, "project root index is temporarily unavailable");
  EXPECT_EQ(merge_and_save_project_root_index(roots_, {}).error().message,
            "project root index is temporarily unavailable");

  // The broken lock is this index's alone: another program's index still works.
  ProjectRootIndex other;
  other.storage = roots_.storage;
  EXPECT_TRUE(load_project_root_index(other).has_value());

  // An index handed no folders refuses rather than writing elsewhere.
  other.storage = {};
  EXPECT_EQ(load_project_root_index(other).error().message, "application storage paths are not configured");
  EXPECT_EQ(merge_and_save_project_root_index(other, {}).error().message,
            "application storage paths are not configured");
}

}  // namespace
}  // namespace quillmere::core::cleanup::project_roots
