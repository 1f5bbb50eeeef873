#include "platform/windows/inventory_common/inventory_documents.h"

#include <gtest/gtest.h>

namespace quillmere::platform::windows::inventory {
namespace {

constexpr std::string_view kItem =
    R"({"systemSigned":true,"packageFamilyName":"A_1","packageFullName":"A_1.0_x64__1","name":"A",)"
    R"("version":"1.0","publisher":"P","installLocation":"C:\\A","executable":"a.exe","icon":"a.png","extra":[1]})";

std::string packaged(std::string_view items, std::string_view schema = "1") {
  return std::string(R"({"schemaVersion":)") + std::string(schema) + R"(,"items":[)" + std::string(items) +
         R"(],"packageCount":5,"excludedCount":4,"frameworkCount":2,"resourceCount":1,"nonRemovableCount":1,)"
         R"("partiallyStagedCount":0,"unknown":{"x":null}})";
}

TEST(InventoryDocumentsTest, PackagedInventoryReadsEveryMemberAndSkipsOthers) {
  const auto document = parse_packaged_application_inventory("\n  " + packaged(kItem) + "\n");
  ASSERT_TRUE(document) << document.error().display();
  EXPECT_EQ(document->schemaVersion, 1u);
  ASSERT_EQ(document->items.size(), 1u);
  EXPECT_TRUE(document->items[0].systemSigned);
  EXPECT_EQ(document->items[0].installLocation, "C:\\A");
  EXPECT_EQ(document->packageCount, 5u);
  EXPECT_EQ(document->frameworkCount, 2u);
}

TEST(InventoryDocumentsTest, PackagedInventoryRefusals) {
  const std::string null_name = std::string(kItem).replace(std::string(kItem).find("\"A\","), 4, "null,");
  const std::string cases[] = {
      packaged(kItem) + packaged(kItem),      // two documents
      packaged(R"({"systemSigned":true})"),   // missing members
      packaged(null_name),                    // null is not a string
      R"({"schemaVersion":1,"items":[]})",    // missing counts
      packaged("", "-1"),                     // not unsigned
      packaged("", "1,\"schemaVersion\":1"),  // repeated key
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_packaged_application_inventory(text)) << text;
}

TEST(InventoryDocumentsTest, WingetExportShapes) {
  const auto read = parse_winget_export(
      R"({"$schema":"x","Sources":[{"SourceDetails":{},"Packages":[{"PackageIdentifier":"Git.Git","Version":"2.4"},)"
      R"({"PackageIdentifier":" "},{"PackageIdentifier":"A.B","Version":null}]},{"Packages":[]}]}  )");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->Sources.size(), 2u);
  ASSERT_EQ(read->Sources[0].Packages.size(), 3u);
  EXPECT_EQ(read->Sources[0].Packages[0].Version, "2.4");
  EXPECT_EQ(read->Sources[0].Packages[1].Version, std::nullopt);
  EXPECT_EQ(read->Sources[0].Packages[2].Version, std::nullopt);
  EXPECT_TRUE(parse_winget_export(R"({"Sources":[]})"));
  EXPECT_TRUE(parse_winget_export(R"([[[[["A.B",null]]]]])"));

  const std::string_view refused[] = {
      R"({"sources":[]})",
      R"({"Sources":[{}]})",
      R"({"Sources":[{"Packages":[{"Version":"1"}]}]})",
      R"({"Sources":[{"Packages":[{"PackageIdentifier":"a","PackageIdentifier":"b"}]}]})",
      R"({"Sources":[{"Packages":[{"PackageIdentifier":"a","Version":null,"Version":"1"}]}]})",
      R"({"Sources":null})",
      R"({"Sources":[]} x)",
      R"([[[[["A.B"]]]]])",
  };
  for (const auto text : refused) EXPECT_FALSE(parse_winget_export(text)) << text;
  const auto missing = parse_winget_export(R"({"Sources":[{}]})");
  EXPECT_NE(missing.error().message.find("Packages"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace quillmere::platform::windows::inventory
