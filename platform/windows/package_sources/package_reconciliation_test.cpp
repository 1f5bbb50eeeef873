#include "platform/windows/package_sources/package_reconciliation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::package_sources {
namespace {

using platform::inventory::ApplicationIdentitySource;
using platform::inventory::InstalledApplicationRecord;
using platform::inventory::PackageSourceFact;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using S = ApplicationIdentitySource;

InstalledApplicationRecord record(std::string name, std::optional<std::string> version) {
  InstalledApplicationRecord r;
  r.name = std::move(name);
  r.version = std::move(version);
  return r;
}

PackageSourceFact fact(S source, std::string identifier, std::string name, std::optional<std::string> version) {
  PackageSourceFact f;
  f.source = source;
  f.identifier = std::move(identifier);
  f.display_name = std::move(name);
  f.version = std::move(version);
  return f;
}

TEST(PackageReconciliationTest, IdentifierTokens) {
  EXPECT_THAT(identifier_tokens("Microsoft.WindowsTerminal"), ElementsAre("windowsterminal"));
  EXPECT_THAT(identifier_tokens("Git.Git"), IsEmpty());
  EXPECT_THAT(identifier_tokens("NoDots"), IsEmpty());
  EXPECT_THAT(identifier_tokens("A..Long-Name.Tool.x"), ElementsAre("longname", "tool"));
  // Characters, not bytes: four letters of two bytes each are a token; three are not.
  EXPECT_THAT(identifier_tokens("V.\xC3\x84\xC3\x84\xC3\x84\xC3\x84.\xC3\x84\xC3\x84\xC3\x84"),
              ElementsAre("\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"));
}

TEST(PackageReconciliationTest, TokenRuleNeedsEqualVersionsAndAContainedToken) {
  ApplicationRecordMap records;
  records["a"] = record("Windows Terminal", "1.21.3231.0");
  records["b"] = record("Windows Terminal", "1.21.3231");
  auto other = record("Something", " 1.21.3231.0 ");
  other.identifiers = {"vendor/windows-terminal-preview"};
  records["c"] = other;
  const auto terminal = fact(S::winget, "Microsoft.WindowsTerminal", "Microsoft.WindowsTerminal", "1.21.3231.0");
  EXPECT_THAT(select_records_by_identifier_tokens(records, terminal), ElementsAre("a", "c"));
  EXPECT_THAT(select_records_by_identifier_tokens(records, fact(S::winget, "Git.Git", "Git.Git", "1.21.3231.0")),
              IsEmpty());
}

TEST(PackageReconciliationTest, NameAndVersionRule) {
  ApplicationRecordMap records;
  records["exact"] = record("7-ZIP", "24.08 ");
  records["contains"] = record("7-Zip (x64)", "24.08");
  auto other_package = record("7-Zip", "24.08");
  other_package.source_identities = {{S::chocolatey, "7zip.install"}};
  records["other-package"] = other_package;
  auto same_package = record("7-zip", "24.08");
  same_package.source_identities = {{S::chocolatey, "7ZIP"}, {S::winget, "7zip.7zip"}};
  records["same-package"] = same_package;
  records["umlaut"] = record("\xC3\x84rger-Tool", "1");
  EXPECT_THAT(select_records_by_name_and_version(records, fact(S::chocolatey, "7zip", "7-Zip", "24.08")),
              ElementsAre("exact", "same-package"));
  // Non-ASCII letters must match exactly.
  EXPECT_THAT(select_records_by_name_and_version(records, fact(S::chocolatey, "x", "\xC3\xA4rger-tool", "1")),
              IsEmpty());
  EXPECT_THAT(select_records_by_name_and_version(records, fact(S::chocolatey, "x", "7-Zip", std::nullopt)), IsEmpty());
}

TEST(PackageReconciliationTest, IdentityAndInstallPathSelections) {
  api::standin::StandinTestMachine machine;
  ASSERT_TRUE(machine->write_file("C:\\Tools\\App\\app.exe", "MZ"));
  ApplicationRecordMap records;
  auto by_file = record("App", std::nullopt);
  by_file.possible_related_paths = {"C:\\Tools\\App\\app.exe"};
  records["file"] = by_file;
  auto by_folder = record("Other", std::nullopt);
  by_folder.application_path = "c:/tools/APP/";
  by_folder.source_identities = {{S::winget, "Vendor.App"}};
  records["folder"] = by_folder;
  records["none"] = record("None", std::nullopt);
  EXPECT_THAT(select_records_by_install_path(machine->api(), records, "C:\\Tools\\App"), ElementsAre("file", "folder"));
  EXPECT_THAT(select_records_by_identity(records, fact(S::winget, "vendor.app", "", std::nullopt)),
              ElementsAre("folder"));
  EXPECT_THAT(select_records_by_identity(records, fact(S::scoop, "vendor.app", "", std::nullopt)), IsEmpty());
}

}  // namespace
}  // namespace quillmere::platform::windows::package_sources
