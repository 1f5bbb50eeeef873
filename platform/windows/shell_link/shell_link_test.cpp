#include "platform/windows/shell_link/shell_link.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/windows/shell_link/shell_link_test_bytes.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::shell_link {
namespace {

using test_bytes::Bytes;
using test_bytes::LinkBuilder;

TEST(ShellLinkReader, ReadsStringDataAndTheLinkInformationPath) {
  LinkBuilder builder;
  builder.link_info_local("C:\\Program Files\\Vendor\\tool.exe", "SYSTEM", true);
  builder.name("Vendor tool").relative_path("..\\Vendor\\tool.exe").working_dir("C:\\Program Files\\Vendor");
  builder.arguments("--start \"a b\"").icon_location("C:\\Program Files\\Vendor\\tool.ico");
  auto link = parse_shell_link(builder.build());
  ASSERT_TRUE(link.has_value()) << link.error().message;
  EXPECT_EQ(link->name, "Vendor tool");
  EXPECT_EQ(link->relative_path, "..\\Vendor\\tool.exe");
  EXPECT_EQ(link->working_dir, "C:\\Program Files\\Vendor");
  EXPECT_EQ(link->arguments, "--start \"a b\"");
  EXPECT_EQ(link->icon_location, "C:\\Program Files\\Vendor\\tool.ico");
  EXPECT_EQ(link->icon_path(), "C:\\Program Files\\Vendor\\tool.ico");
  ASSERT_TRUE(link->link_info.has_value());
  EXPECT_EQ(link->link_info->volume_label, "SYSTEM");
  EXPECT_EQ(link->link_info->drive_type, 3u);
  EXPECT_EQ(link->target_path(), "C:\\Program Files\\Vendor\\tool.exe");
}

TEST(ShellLinkReader, TargetPrefersEnvironmentTextThenIdListThenLinkInformation) {
  LinkBuilder both;
  both.id_list({"C:\\", "Program Files", "Ünïcode App", "app.exe"});
  both.link_info_local("C:\\PROGRA~1\\UNICOD~1\\app.exe", "");
  auto from_list = parse_shell_link(both.build());
  ASSERT_TRUE(from_list.has_value()) << from_list.error().message;
  EXPECT_EQ(from_list->id_list_path, "C:\\Program Files\\Ünïcode App\\app.exe");
  EXPECT_EQ(from_list->target_path(), "C:\\Program Files\\Ünïcode App\\app.exe");

  both.environment("%ProgramFiles%\\Ünïcode App\\app.exe");
  auto with_environment = parse_shell_link(both.build());
  ASSERT_TRUE(with_environment.has_value()) << with_environment.error().message;
  EXPECT_EQ(with_environment->target_path(), "%ProgramFiles%\\Ünïcode App\\app.exe");

  // An ID list through a virtual folder spells no path: the link information is used.
  LinkBuilder virtual_root;
  virtual_root.id_list_virtual_root();
  virtual_root.link_info_local("D:\\data\\report.docx", "DATA");
  auto from_info = parse_shell_link(virtual_root.build());
  ASSERT_TRUE(from_info.has_value()) << from_info.error().message;
  EXPECT_FALSE(from_info->id_list_path.has_value());
  EXPECT_EQ(from_info->target_path(), "D:\\data\\report.docx");
}

TEST(ShellLinkReader, NetworkTargetsAndAnsiStrings) {
  LinkBuilder builder;
  builder.unicode(false);
  builder.link_info_network("\\\\server\\share", "Z:", "docs\\caf\xE9.txt");
  builder.arguments("caf\xE9");
  auto link = parse_shell_link(builder.build());
  ASSERT_TRUE(link.has_value()) << link.error().message;
  EXPECT_EQ(link->link_info->device_name, "Z:");
  EXPECT_EQ(link->target_path(), "\\\\server\\share\\docs\\café.txt");
  EXPECT_EQ(link->arguments, "café");
}

TEST(ShellLinkReader, AbsentStringsStayAbsentAndEmptyOnesStayEmpty) {
  LinkBuilder builder;
  builder.arguments("");
  auto link = parse_shell_link(builder.build());
  ASSERT_TRUE(link.has_value()) << link.error().message;
  EXPECT_EQ(link->arguments, "");
  EXPECT_FALSE(link->name.has_value());
  EXPECT_FALSE(link->working_dir.has_value());
  EXPECT_FALSE(link->target_path().has_value());
}

TEST(ShellLinkReader, RefusesMalformedFilesWithAMessage) {
  LinkBuilder full;
  full.id_list({"C:\\", "Tools", "agent.exe"});
  full.link_info_local("C:\\Tools\\agent.exe", "OS");
  full.name("Agent").arguments("-run").environment("%SystemDrive%\\Tools\\agent.exe");
  const Bytes good = full.build();
  ASSERT_TRUE(parse_shell_link(good).has_value());

  // Every prefix of a valid file is either refused or read without the cut part.
  for (std::size_t length = 0; length < good.size(); ++length) {
    auto result = parse_shell_link(std::span(good).first(length));
    if (!result) {
      EXPECT_FALSE(result.error().message.empty()) << length;
    }
  }

  struct Case {
    const char* label;
    std::size_t offset;
    std::uint8_t value;
    const char* message;
  };
  const Case cases[] = {
      {"header size", 0, 0x4D, "not a shell link file"},
      {"class id", 4, 0x02, "not a shell link file"},
      {"ID list item larger than the list", test_bytes::kHeaderSize + 3, 0xFF, "target ID list item overruns the list"},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.offset] = c.value;
    auto result = parse_shell_link(bad);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().message, c.message) << c.label;
  }

  EXPECT_EQ(parse_shell_link(std::span(good).first(40)).error().message, "shell link header is truncated");
  LinkBuilder truncated_strings;
  truncated_strings.arguments("a long argument text");
  Bytes cut = truncated_strings.build();
  cut.resize(cut.size() - 10);
  EXPECT_EQ(parse_shell_link(cut).error().message, "string data is truncated");

  LinkBuilder bad_offset;
  bad_offset.link_info_local("C:\\x.exe", "");
  Bytes offset_out = bad_offset.build();
  // The local base path offset points past the link information block.
  offset_out[test_bytes::kHeaderSize + 16] = 0xF0;
  EXPECT_EQ(parse_shell_link(offset_out).error().message, "link information offset is outside the block");
}

TEST(ShellLinkReader, ReadsFilesAndRefusesOversizedOnes) {
  test_support::TempFolder folder;
  LinkBuilder builder;
  builder.link_info_local("C:\\a.exe", "");
  const Bytes bytes = builder.build();
  const auto file = folder.path() / "a.lnk";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(read_shell_link_file(file)->target_path(), "C:\\a.exe");
  EXPECT_EQ(read_shell_link_file(folder.path() / "missing.lnk").error().kind, ShellLinkError::Kind::Io);

  const auto big = folder.path() / "big.lnk";
  std::filesystem::resize_file((std::ofstream(big), big), kMaximumShellLinkFileSize + 1);
  EXPECT_EQ(read_shell_link_file(big).error().kind, ShellLinkError::Kind::TooLarge);
}

}  // namespace
}  // namespace quillmere::platform::windows::shell_link
