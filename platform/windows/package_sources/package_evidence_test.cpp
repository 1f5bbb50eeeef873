#include "platform/windows/package_sources/package_evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::package_sources {
namespace {

using ::testing::ElementsAre;

class PackageEvidenceTest : public ::testing::Test {
 protected:
  void write(std::string_view path, std::string_view content) { ASSERT_TRUE(machine_->write_file(path, content)); }
  api::standin::StandinTestMachine machine_;
};

TEST_F(PackageEvidenceTest, BoundedReadsStopAtTheLimit) {
  write("C:\\e\\exact.bin", std::string(kPackageSourceFileLimit, 'x'));
  write("C:\\e\\over.bin", std::string(kPackageSourceFileLimit + 1, 'x'));
  EXPECT_EQ(read_package_source_text_file(machine_->api(), "C:\\e\\exact.bin", kPackageSourceFileLimit)->size(),
            kPackageSourceFileLimit);
  EXPECT_EQ(read_package_source_text_file(machine_->api(), "C:\\e\\over.bin", kPackageSourceFileLimit), std::nullopt);
  EXPECT_EQ(read_package_source_text_file(machine_->api(), "C:\\e\\missing.bin", kPackageSourceFileLimit),
            std::nullopt);
  EXPECT_EQ(read_package_source_text_file(machine_->api(), "C:\\e", kPackageSourceFileLimit), std::nullopt);
}

TEST_F(PackageEvidenceTest, JsonDocumentsMustBeOneWellFormedValue) {
  write("C:\\j\\good.json", " {\"version\": \"1.2\"}\r\n");
  write("C:\\j\\two.json", "{} {}");
  write("C:\\j\\bad-utf8.json", "{\"v\": \"\xFF\"}");
  write("C:\\j\\deep.json", std::string(129, '[') + std::string(129, ']'));
  write("C:\\j\\deep-ok.json", std::string(128, '[') + std::string(128, ']'));
  ASSERT_TRUE(read_package_source_json_file(machine_->api(), "C:\\j\\good.json"));
  EXPECT_EQ((*read_package_source_json_file(machine_->api(), "C:\\j\\good.json"))["version"], "1.2");
  EXPECT_FALSE(read_package_source_json_file(machine_->api(), "C:\\j\\two.json"));
  EXPECT_FALSE(read_package_source_json_file(machine_->api(), "C:\\j\\bad-utf8.json"));
  EXPECT_FALSE(read_package_source_json_file(machine_->api(), "C:\\j\\deep.json"));
  EXPECT_TRUE(read_package_source_json_file(machine_->api(), "C:\\j\\deep-ok.json"));
}

TEST(PackageEvidenceVdfTest, LineValues) {
  struct Case {
    std::string_view line, key;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"", "path", "D:\\\\SteamLibrary"},
      {"\"Path\" \"x\"", "path", "x"},
      {"\"path\" \"unclosed value", "path", "unclosed value"},
      {"\"path\"", "path", std::nullopt},
      {"\"path\" \"\"", "path", ""},
      {"\"other\" \"x\"", "path", std::nullopt},
      {"no quotes", "path", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = read_vdf_line_value(c.line, c.key);
    EXPECT_EQ(value.has_value(), c.value.has_value()) << c.line;
    if (value && c.value) {
      EXPECT_EQ(*value, *c.value) << c.line;
    }
  }
  EXPECT_EQ(find_vdf_value("\"AppState\"\r\n{\r\n\t\"appid\"\t\"42\"\r\n\t\"name\"\t\"Game\"\r\n}", "name"), "Game");
}

TEST_F(PackageEvidenceTest, SteamLibrariesAreDeduplicatedComponentWise) {
  const std::string root = "c:/program files (x86)/steam";
  write("C:\\Program Files (x86)\\Steam\\steamapps\\libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files (x86)\\\\Steam\"\n\t}\n"
        "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t}\n\t\"2\" { \"path\" \"d:/SteamLibrary/\" }\n}\n");
  const auto libraries = parse_steam_library_folders(machine_->api(), root);
  EXPECT_TRUE(libraries.complete);
  // Letter case of a folder name counts, so the install folder stays twice; the drive letter does not.
  EXPECT_THAT(libraries.paths, ElementsAre("C:\\Program Files (x86)\\Steam", root, "D:\\SteamLibrary"));

  const auto without_file = parse_steam_library_folders(machine_->api(), "E:\\Steam");
  EXPECT_THAT(without_file.paths, ElementsAre("E:\\Steam"));
  EXPECT_TRUE(without_file.complete);

  ASSERT_TRUE(machine_->map_drive("F:", machine_->folder() / "drives" / "F"));
  write("F:\\Steam\\steamapps\\libraryfolders.vdf", "\"path\" \"\xFF\"");
  const auto malformed = parse_steam_library_folders(machine_->api(), "F:\\Steam");
  EXPECT_THAT(malformed.paths, ElementsAre("F:\\Steam"));
  EXPECT_FALSE(malformed.complete);
}

TEST(PackageEvidenceNuspecTest, DependencyIds) {
  const std::string long_id(129, 'a');
  const std::string text =
      "<package><metadata><dependencies>"
      "<dependency id=\"Foo.Bar\" version=\"1.0\" />"
      "<dependency version='[2.0,)' id = 'chocolatey-core.extension'/>"
      "<dependency myid=\"skipped\" />"
      "<dependency id=\"" +
      long_id +
      "\" />"
      "<dependency id=\"with space\" />"
      "<DEPENDENCY ID=\"7zip.install\"></dependency>"
      "</dependencies></metadata></package>";
  EXPECT_THAT(parse_chocolatey_nuspec(text), ElementsAre("foo.bar", "chocolatey-core.extension", "7zip.install"));
  EXPECT_THAT(parse_chocolatey_nuspec("<dependencies id=\"x\">"), ElementsAre());
}

TEST_F(PackageEvidenceTest, MarkerDigestsAreAllOrNothingAndOrdered) {
  write("C:\\m\\install.json", "{}");
  write("C:\\m\\manifest.json", "{\"version\":\"1\"}");
  write("C:\\m\\exact.nuspec", std::string(kPackageMarkerFileLimit, 'n'));
  write("C:\\m\\big.nuspec", std::string(kPackageMarkerFileLimit + 1, 'n'));
  const auto forward = digest_package_marker_file(machine_->api(), {"C:\\m\\install.json", "C:\\m\\manifest.json"});
  const auto backward = digest_package_marker_file(machine_->api(), {"C:\\m\\manifest.json", "C:\\m\\install.json"});
  ASSERT_TRUE(forward && backward);
  EXPECT_EQ(forward->size(), 64u);
  EXPECT_NE(*forward, *backward);
  EXPECT_EQ(forward, digest_package_marker_file(machine_->api(), {"C:\\m\\install.json", "C:\\m\\manifest.json"}));
  EXPECT_TRUE(digest_package_marker_file(machine_->api(), {"C:\\m\\exact.nuspec"}));
  EXPECT_FALSE(digest_package_marker_file(machine_->api(), {"C:\\m\\install.json", "C:\\m\\big.nuspec"}));
  EXPECT_FALSE(digest_package_marker_file(machine_->api(), {"C:\\m\\missing.json"}));
  EXPECT_EQ(kPackageMarkerDigestLabel.size(), 35u);
}

}  // namespace
}  // namespace quillmere::platform::windows::package_sources
