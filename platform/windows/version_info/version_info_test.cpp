#include "platform/windows/version_info/version_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/windows/version_info/version_info_test_bytes.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::version_info {
namespace {

using test_bytes::Bytes;
using test_bytes::VersionBlock;

VersionBlock vendor_block() {
  VersionBlock block;
  block.tables = {{"040904b0",
                   {{"CompanyName", "  Vendor Ltd.  "},
                    {"FileDescription", "Vendor updater"},
                    {"ProductName", "Vendor Suite"},
                    {"ProductVersion", "5.1"},
                    {"FileVersion", "   "}}}};
  return block;
}

TEST(VersionInfo, ReadsStringsAndNumbersFromBothImageFormats) {
  for (bool pe32_plus : {true, false}) {
    auto resource = extract_version_resource(test_bytes::pe_image(vendor_block().build(), pe32_plus));
    ASSERT_TRUE(resource.has_value()) << resource.error().message;
    const VersionStrings strings = read_version_strings(*resource);
    EXPECT_EQ(strings.company_name, "Vendor Ltd.");
    EXPECT_EQ(strings.file_description, "Vendor updater");
    EXPECT_EQ(strings.product_name, "Vendor Suite");
    EXPECT_EQ(strings.product_version, "5.1");
    EXPECT_FALSE(strings.file_version.has_value()) << "a blank value is absent";
    auto fixed = fixed_file_info(*resource);
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(version_number_text(fixed->file_version), "1.2.3.4");
    EXPECT_EQ(version_number_text(fixed->product_version), "1.2.0.0");
  }
}

TEST(VersionInfo, QueriesLikeTheSystemVersionQuery) {
  const Bytes block = vendor_block().build();
  auto value = query_version_value(block, "\\stringfileinfo\\040904B0\\productname");
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->text);
  EXPECT_EQ(value->length, 13u) << "UTF-16 units with the terminator";
  auto translation = query_version_value(block, "\\VarFileInfo\\Translation");
  ASSERT_TRUE(translation.has_value());
  EXPECT_FALSE(translation->text);
  EXPECT_EQ(translation->length, 4u);
  EXPECT_FALSE(query_version_value(block, "\\StringFileInfo\\040904b0\\Missing").has_value());
  EXPECT_EQ(query_version_value(block, "\\")->length, 52u);
}

TEST(VersionInfo, UsesOnlyTheFirstTranslation) {
  VersionBlock german;
  german.translations = {{0x0407, 0x04B0}, {0x0409, 0x04B0}};
  german.tables = {{"040704b0", {{"ProductName", "Werkzeug"}}}, {"040904b0", {{"ProductName", "Tool"}}}};
  EXPECT_EQ(read_version_strings(german.build()).product_name, "Werkzeug");

  VersionBlock no_translation;
  no_translation.translations = {};
  no_translation.tables = {{"040904b0", {{"ProductName", "Tool"}}}};
  EXPECT_EQ(read_version_strings(no_translation.build()).product_name, "Tool");

  VersionBlock other_code_page;
  other_code_page.translations = {};
  other_code_page.tables = {{"040904e4", {{"ProductName", "Tool"}}}};
  EXPECT_FALSE(read_version_strings(other_code_page.build()).product_name.has_value());
}

TEST(VersionInfo, RefusesMalformedImagesAndBlocks) {
  const Bytes good = test_bytes::pe_image(vendor_block().build());
  ASSERT_TRUE(extract_version_resource(good).has_value());
  for (std::size_t length = 0; length < good.size(); ++length) {
    auto result = extract_version_resource(std::span(good).first(length));
    EXPECT_FALSE(result.has_value()) << length;
  }

  struct Case {
    const char* label;
    Bytes image;
    VersionInfoError::Kind kind;
  };
  Bytes not_mz = good;
  not_mz[0] = 'X';
  Bytes not_pe = good;
  not_pe[0x40] = 'X';
  Bytes huge_resource = good;
  // The data entry's size field (section at 0x200, entry at 0x48 within it).
  test_bytes::set32(huge_resource, 0x200 + 0x4C, 0x7FFFFFFF);
  Bytes looping = good;
  // The name level points back at the root directory, which holds a directory entry.
  test_bytes::set32(looping, 0x200 + 0x18 + 20, 0x80000000u);
  const Case cases[] = {
      {"no MZ", not_mz, VersionInfoError::Kind::NotAnImage},
      {"no PE signature", not_pe, VersionInfoError::Kind::NotAnImage},
      {"icon only", test_bytes::pe_image(vendor_block().build(), true, 3), VersionInfoError::Kind::NoVersionResource},
      {"resource too large", huge_resource, VersionInfoError::Kind::Malformed},
      {"directory loop", looping, VersionInfoError::Kind::Malformed},
  };
  for (const Case& c : cases) {
    auto result = extract_version_resource(c.image);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().kind, c.kind) << c.label;
    EXPECT_FALSE(result.error().message.empty()) << c.label;
  }

  // A block cut anywhere, or with a node claiming more than it has, answers nothing instead of reading past it.
  const Bytes block = vendor_block().build();
  for (std::size_t length = 0; length < block.size(); length += 3) {
    auto strings = read_version_strings(std::span(block).first(length));
    (void)strings;
  }
  Bytes overlong = block;
  test_bytes::set16(overlong, 0, 0xFFFF);
  EXPECT_FALSE(query_version_value(overlong, "\\").has_value());
}

TEST(VersionInfo, ReadsImageFilesInPieces) {
  test_support::TempFolder folder;
  const Bytes image = test_bytes::pe_image(vendor_block().build());
  const auto file = folder.path() / "tool.exe";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  auto resource = read_version_resource(file);
  ASSERT_TRUE(resource.has_value()) << resource.error().message;
  EXPECT_EQ(read_version_strings(*resource).product_name, "Vendor Suite");
  EXPECT_EQ(read_version_resource(folder.path() / "missing.exe").error().kind, VersionInfoError::Kind::Io);
  EXPECT_EQ(read_version_resource(folder.path()).error().kind, VersionInfoError::Kind::Io);
}

}  // namespace
}  // namespace quillmere::platform::windows::version_info
