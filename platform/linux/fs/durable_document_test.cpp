#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/durable_document.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::linux::fs {
namespace {

using host::create_new_document;
using host::DocumentWriteStep;
using host::write_document_durably;

using test_support::TempFolder;

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t entry_count(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

TEST(DurableDocument, ReplacesTheWholeDocumentOwnerOnlyAndLeavesNoTemporaryFile) {
  TempFolder folder;
  const auto target = folder.path() / "settings.json";
  const mode_t umask_before = ::umask(0777);  // would leave a file nobody may read
  ASSERT_TRUE(write_document_durably(target, "{\"a\":1}").has_value());
  ::umask(0);  // would leave one everybody may write
  std::filesystem::path seen;
  std::string seen_content;
  ASSERT_TRUE(write_document_durably(target, "{}",
                                     {.before_replace =
                                          [&](const std::filesystem::path& temporary) {
                                            seen = temporary;
                                            seen_content = read(temporary);
                                          }})
                  .has_value());
  ::umask(umask_before);
  EXPECT_EQ(read(target), "{}");
  EXPECT_EQ(entry_count(folder.path()), 1u);
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The temporary file was complete before the rename, beside the target, under a name of its own.
  EXPECT_EQ(seen_content, "{}");
  EXPECT_EQ(seen.parent_path(), folder.path());
  EXPECT_TRUE(seen.filename().native().starts_with("settings.json.tmp-")) << seen;
  EXPECT_GT(seen.filename().native().size(), std::string_view("settings.json.tmp-").size());
}

// Nothing that stands at a name is written through: a link at the target is replaced by the rename,
// and what stands at the old fixed temporary name (a link, a dangling link, a file, a folder)
// neither stops the write nor is touched by it.
TEST(DurableDocument, NothingPlantedAtAnyNameIsWrittenThroughOrStopsTheWrite) {
  TempFolder folder;
  const auto outside = folder.path() / "outside.txt";
  const auto target = folder.path() / "doc.json";
  const auto fixed = folder.path() / "doc.json.tmp";
  struct Plant {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Plant> plants{
      {"a link at the target", [&] { std::filesystem::create_symlink(outside, target); }},
      {"a link at the fixed temporary name", [&] { std::filesystem::create_symlink(outside, fixed); }},
      {"a dangling link there", [&] { std::filesystem::create_symlink(folder.path() / "nowhere", fixed); }},
      {"a file there", [&] { std::ofstream(fixed) << "other's"; }},
      {"a folder there", [&] { std::filesystem::create_directories(fixed / "inner"); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    std::ofstream(outside) << "keep";
    plant();
    ASSERT_TRUE(write_document_durably(target, name).has_value());
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(read(target), name);
    EXPECT_EQ(read(outside), "keep");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "nowhere"));
    std::filesystem::remove_all(fixed);
    std::filesystem::remove(target);
  }
}

TEST(DurableDocument, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  TempFolder folder;
  // The rename fails (a folder holds the name): the temporary file goes, the folder stays.
  std::filesystem::create_directories(folder.path() / "taken" / "inner");
  auto taken = write_document_durably(folder.path() / "taken", "x");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().step, DocumentWriteStep::replace);
  EXPECT_NE(taken.error().platform_error().diagnostic.find("replace document: kind="), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "taken" / "inner"));
  EXPECT_FALSE(std::filesystem::exists(taken.error().temporary));
  EXPECT_EQ(entry_count(folder.path()), 1u);

  auto missing_folder = write_document_durably(folder.path() / "absent" / "doc.json", "x");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error().step, DocumentWriteStep::create);
  EXPECT_NE(missing_folder.error().platform_error().diagnostic.find("create temporary document: kind=NotFound"),
            std::string::npos);

  // A step that throws before the replace takes its temporary file with it.
  const auto target = folder.path() / "doc.json";
  std::ofstream(target) << "before";
  EXPECT_THROW(
      (void)write_document_durably(target, "after", {.before_replace = [](const std::filesystem::path&) { throw 1; }}),
      int);
  EXPECT_EQ(read(target), "before");
  EXPECT_EQ(entry_count(folder.path()), 2u);
}

TEST(DurableDocument, CreateNewRefusesAnyExistingName) {
  TempFolder folder;
  const auto response = folder.path() / "response.json";
  ASSERT_TRUE(create_new_document(response, "{\"ok\":true}").has_value());
  EXPECT_EQ(read(response), "{\"ok\":true}");

  auto again = create_new_document(response, "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().diagnostic.find("kind=AlreadyExists"), std::string::npos);
  EXPECT_EQ(read(response), "{\"ok\":true}");

  const auto dangling = folder.path() / "prepared.json";
  std::filesystem::create_symlink(folder.path() / "nowhere", dangling);
  EXPECT_FALSE(create_new_document(dangling, "x").has_value());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "nowhere"));
}

}  // namespace
}  // namespace quillmere::platform::linux::fs
