#include "core/filesystem/scan_exclusions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/filesystem/scan_log.h"
#include "core/shared/hash/blake3_hasher.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::filesystem {
namespace {

namespace fs = std::filesystem;
using shared::error::CoreErrorCode;

class ScanExclusions : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/scan/a/b");
    fs::create_directories(root + "/elsewhere");
    std::ofstream(root + "/scan/file");
  }
  std::string scan() const { return root + "/scan"; }
  test_support::TempFolder folder;
  std::string root = folder.path().string();
  test_support::LogCapture capture;
};

TEST_F(ScanExclusions, KeepsTheMinimalApplicableRoots) {
  for (const auto& order : {std::vector<std::string>{scan() + "/a/b", " " + scan() + "/a "},
                            std::vector<std::string>{scan() + "/a", scan() + "/a/b"}}) {
    const auto r = resolve_storage_scan_exclusions(scan(), order);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->roots, std::vector<std::string>{scan() + "/a"});
    EXPECT_EQ(r->root_count, 1U);
  }
}

TEST_F(ScanExclusions, CountsMissingAndOutsidePathsAndFingerprintsThem) {
  const auto empty = resolve_storage_scan_exclusions(scan(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->fingerprint, (std::array<std::uint8_t, 32>{}));

  const auto r = resolve_storage_scan_exclusions(scan(), {scan() + "/not-yet", root + "/elsewhere", scan()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->missing_count, 1U);
  EXPECT_EQ(r->outside_count, 1U);
  EXPECT_EQ(r->requested_count, 3U);
  EXPECT_EQ(r->roots, std::vector<std::string>{scan()});  // equal to the scan root: applicable
  const auto lines = capture.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "storage_scan_exclusion_resolved scan_root=" + scan() + " path=" + scan() +
                          "/not-yet outcome=protected_if_restored"),
            lines.end());

  const auto reordered = resolve_storage_scan_exclusions(scan(), {scan(), root + "/elsewhere", scan() + "/not-yet"});
  EXPECT_EQ(reordered->fingerprint, r->fingerprint);
  const auto twice =
      resolve_storage_scan_exclusions(scan(), {scan(), scan(), root + "/elsewhere", scan() + "/not-yet"});
  EXPECT_NE(twice->fingerprint, r->fingerprint);
  const auto without_outside = resolve_storage_scan_exclusions(scan(), {scan(), scan() + "/not-yet"});
  EXPECT_NE(without_outside->fingerprint, r->fingerprint);
}

TEST_F(ScanExclusions, FingerprintHashesTheSortedTextsWithTheirTerminators) {
  const auto r = resolve_storage_scan_exclusions(scan(), {"/zz-missing", scan() + "/a"});
  ASSERT_TRUE(r);
  std::string message("quillmere-storage-scan-exclusions-v1\0", 37);
  message += scan() + "/a" + std::string(1, '\0') + "/zz-missing" + std::string(1, '\0');
  EXPECT_EQ(r->fingerprint, shared::hash::blake3(message));
}

TEST_F(ScanExclusions, RefusalsAreLoggedAndTyped) {
  struct Case {
    std::vector<std::string> paths;
    CoreErrorCode code;
    std::string text;
  };
  fs::create_directory_symlink(scan() + "/a", scan() + "/link");
  const std::vector<Case> cases = {
      {std::vector<std::string>(51, ""), CoreErrorCode::InvalidInput,
       "too many storage-scan exclusion paths were requested"},
      {{"   "}, CoreErrorCode::InvalidInput, "storage-scan exclusion paths must not be empty"},
      {{"relative/x"}, CoreErrorCode::InvalidInput, "storage-scan exclusion paths must be absolute"},
      {{scan() + "/file"}, CoreErrorCode::InvalidInput, "storage-scan exclusion paths must be directories"},
      {{scan() + "/link"}, CoreErrorCode::InvalidInput, "path contains a link or reparse point"},
  };
  for (const auto& c : cases) {
    capture.clear();
    const auto r = resolve_storage_scan_exclusions(scan(), c.paths);
    const auto lines = capture.messages();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().diagnostic, c.text);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("storage_scan_exclusion_rejected scan_root=" + scan())) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" outcome=blocked")) << lines[0];
  }
  EXPECT_TRUE(resolve_storage_scan_exclusions(scan(), std::vector<std::string>(50, scan())));
}

TEST(ScanExclusionsForRoot, AppendsOnlyPathsStrictlyInside) {
  std::vector<std::string> roots;
  EXPECT_EQ(scan_exclusions_for_root(roots, "/", {"/", "/data", "/data/x"}), 1U);
  EXPECT_EQ(roots, std::vector<std::string>{"/data"});
  EXPECT_EQ(scan_exclusions_for_root(roots, "/data", {"/data", "/other"}), 0U);
  EXPECT_TRUE(path_matches_any_scan_exclusion(roots, "/data/y"));
  EXPECT_FALSE(path_matches_any_scan_exclusion({}, "/data/y"));
}

}  // namespace
}  // namespace quillmere::core::filesystem
