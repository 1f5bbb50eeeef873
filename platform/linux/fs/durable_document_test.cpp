#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/host/durable_document.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::linux::fs {
namespace {

using host::create_new_document;
using host::DurableWriteOptions;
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

TEST(DurableDocument, ReplacesTheWholeDocumentAndLeavesNoTemporaryFile) {
  TempFolder folder;
  const auto target = folder.path() / "settings.json";
  ASSERT_TRUE(write_document_durably(target, "{\"a\":1}").has_value());
  ASSERT_TRUE(write_document_durably(target, "{}").has_value());
  EXPECT_EQ(read(target), "{}");
  EXPECT_EQ(entry_count(folder.path()), 1u);
  EXPECT_EQ(std::filesystem::status(target).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A fixed temporary name is used as given and consumed by the rename.
  const auto fixed = folder.path() / "history.json.tmp";
  ASSERT_TRUE(write_document_durably(folder.path() / "history.json", "[]", {fixed, 0644}).has_value());
  EXPECT_FALSE(std::filesystem::exists(fixed));
  EXPECT_EQ(read(folder.path() / "history.json"), "[]");
}

TEST(DurableDocument, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempFolder folder;
  const auto outside = folder.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  const auto target = folder.path() / "doc.json";
  std::filesystem::create_symlink(outside, target);
  ASSERT_TRUE(write_document_durably(target, "new").has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(read(outside), "keep");

  // A link planted at the fixed temporary name is refused, not written through.
  const auto planted = folder.path() / "doc.json.tmp";
  std::filesystem::create_symlink(outside, planted);
  auto refused = write_document_durably(target, "x", {planted, 0600});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read(outside), "keep");
}

TEST(DurableDocument, CreateNewRefusesAnyExistingNameAndFailuresLeaveNothing) {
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

  // The rename fails (a folder holds the name): the temporary file goes, the folder stays.
  std::filesystem::create_directories(folder.path() / "taken" / "inner");
  auto taken = write_document_durably(folder.path() / "taken", "x");
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().diagnostic.find("replace document: kind="), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "taken" / "inner"));
  std::filesystem::remove_all(folder.path() / "taken");

  auto missing_folder = write_document_durably(folder.path() / "absent" / "doc.json", "x");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_NE(missing_folder.error().diagnostic.find("create temporary document: kind=NotFound"), std::string::npos);
  EXPECT_EQ(entry_count(folder.path()), 2u);
}

}  // namespace
}  // namespace quillmere::platform::linux::fs
