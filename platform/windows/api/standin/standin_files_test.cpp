#include "platform/windows/api/standin/standin_files.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/shell_link/shell_link_test_bytes.h"
#include "platform/windows/version_info/version_info.h"
#include "platform/windows/version_info/version_info_test_bytes.h"

namespace quillmere::platform::windows::api::standin {
namespace {

using Json = nlohmann::ordered_json;

bool write_bytes(StandinMachine& machine, std::string_view windows_path, const std::vector<std::uint8_t>& bytes) {
  return machine.write_file(windows_path, std::string(bytes.begin(), bytes.end()));
}

TEST(StandinFiles, SignatureTrustComesFromTheWorld) {
  StandinTestMachine machine;
  for (const char* file : {"C:\\Signed\\a.exe", "C:\\Bad\\b.exe", "C:\\Plain\\c.exe", "C:\\Other\\d.exe"}) {
    ASSERT_TRUE(machine->write_file(file, "MZ"));
  }
  auto status = import_world(*machine, Json::parse(R"({"signatures": {
    "C:\\Signed\\a.exe": "trusted", "C:\\Bad\\b.exe": "untrusted", "C:\\Plain\\c.exe": "unsigned"}})"));
  ASSERT_TRUE(status) << status.error();
  FileTrust& trust = *machine->api().trust;
  EXPECT_EQ(trust.verify_embedded_signature("c:\\SIGNED\\a.exe"), hresult::kOk);
  EXPECT_EQ(trust.verify_embedded_signature("C:\\Bad\\b.exe"), trust_result::kBadDigest);
  EXPECT_EQ(trust.verify_embedded_signature("C:\\Plain\\c.exe"), trust_result::kNoSignature);
  EXPECT_EQ(trust.verify_embedded_signature("C:\\Other\\d.exe"), trust_result::kNoSignature);
  EXPECT_EQ(trust.verify_embedded_signature("C:\\Missing\\e.exe"), hresult::kFileNotFound);
  EXPECT_FALSE(import_world(*machine, Json::parse(R"({"signatures": {"C:\\x.exe": "maybe"}})")));
}

TEST(StandinFiles, VersionResourcesOfMappedFiles) {
  StandinTestMachine machine;
  version_info::test_bytes::VersionBlock block;
  block.tables = {{"040904b0", {{"CompanyName", "Vendor"}, {"ProductName", "Tool"}}}};
  ASSERT_TRUE(write_bytes(*machine, "C:\\Tools\\tool.exe", version_info::test_bytes::pe_image(block.build())));
  ASSERT_TRUE(machine->write_file("C:\\Tools\\notes.txt", "plain text"));
  ASSERT_TRUE(
      write_bytes(*machine, "C:\\Tools\\icons.dll", version_info::test_bytes::pe_image(block.build(), true, 3)));

  FileVersions& versions = *machine->api().versions;
  auto resource = versions.version_info("C:\\tools\\TOOL.exe");
  ASSERT_TRUE(resource);
  EXPECT_EQ(versions.version_info_size("C:\\Tools\\tool.exe"), resource->size());
  EXPECT_EQ(version_info::read_version_strings(*resource).company_name, "Vendor");

  struct Case {
    const char* path;
    WinStatus code;
  };
  const Case cases[] = {
      {"C:\\Tools\\missing.exe", win_status::kFileNotFound},
      {"C:\\Tools\\notes.txt", version_status::kBadExeFormat},
      {"C:\\Tools\\icons.dll", version_status::kResourceTypeNotFound},
      {"Q:\\unmapped.exe", win_status::kPathNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(versions.version_info(c.path).error(), c.code) << c.path;
}

TEST(StandinFiles, ShortcutsOfMappedFiles) {
  StandinTestMachine machine;
  shell_link::test_bytes::LinkBuilder builder;
  builder.link_info_local("C:\\Tools\\tool.exe", "OS").arguments("--tray").name("Tool");
  const std::string link = "C:\\Users\\standin\\Startup\\Tool.lnk";
  ASSERT_TRUE(write_bytes(*machine, link, builder.build()));
  ASSERT_TRUE(machine->write_file("C:\\Users\\standin\\Startup\\broken.lnk", "not a link"));

  ShellLinks& links = *machine->api().links;
  auto loaded = links.load(link);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->target_path(), "C:\\Tools\\tool.exe");
  EXPECT_EQ(loaded->arguments, "--tray");
  EXPECT_EQ(loaded->name, "Tool");
  EXPECT_EQ(links.load("C:\\Users\\standin\\Startup\\broken.lnk").error(), hresult::kFail);
  EXPECT_EQ(links.load("C:\\Users\\standin\\Startup\\none.lnk").error(), hresult::kFileNotFound);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
