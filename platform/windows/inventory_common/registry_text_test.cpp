#include "platform/windows/inventory_common/registry_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::inventory {
namespace {

using platform::inventory::ApplicationIdentitySource;
using platform::inventory::ApplicationSourceIdentity;

TEST(RegistryTextTest, TextValuesOfTheThreeTextTypesOnly) {
  api::standin::StandinTestMachine machine;
  auto key = machine->registry().create_key(api::RegistryRoot::CurrentUser, "Software\\Test",
                                            {.access = api::registry_access::kAllAccess});
  ASSERT_TRUE(key);
  auto set = [&](std::string_view name, api::RegistryValueType type, std::vector<std::uint8_t> data) {
    ASSERT_EQ((*key)->set_value(name, type, data), 0u);
  };
  using T = api::RegistryValueType;
  auto doubled = api::registry_string_data("App");
  doubled.push_back(0);
  doubled.push_back(0);
  set("Doubled", T::String, doubled);
  set("Empty", T::String, api::registry_string_data(""));
  set("Number", T::Dword, api::registry_dword_data(1));
  set("Multi", T::MultiString, api::registry_multi_string_data({"a", "b"}));
  set("Expand", T::ExpandString, api::registry_string_data("%TEMP%\\x"));

  EXPECT_EQ(read_registry_text_value(**key, "Doubled"), "App");
  EXPECT_EQ(read_registry_text_value(**key, "Empty"), "");
  EXPECT_EQ(read_registry_text_value(**key, "Number"), std::nullopt);
  EXPECT_EQ(read_registry_text_value(**key, "Multi"), "a\nb");
  EXPECT_EQ(read_registry_text_value(**key, "Expand"), "%TEMP%\\x");
  EXPECT_EQ(read_registry_text_value(**key, "Missing"), std::nullopt);
}

TEST(RegistryTextTest, EnvironmentExpansionFollowsTheBlockOrder) {
  const path::EnvironmentVariables environment{
      {"A", "[%B%]"}, {"ProgramFiles", "C:\\Program Files"}, {"TEMP", "T"}, {"Z", "%A%"}};
  struct Case {
    std::string_view text, expanded;
  };
  const Case cases[] = {
      {"%ProgramFiles%\\App", "C:\\Program Files\\App"},
      {"%PROGRAMFILES%\\App", "C:\\Program Files\\App"},
      {"%Missing%\\x", "%Missing%\\x"},
      {"50%", "50%"},
      {"a%%b", "a%%b"},
      {"x%TEMP%;%temp%Y", "xT;TY"},
      // The environment lacks B; Z comes after A, so the %A% that Z inserts stays.
      {"%A%", "[%B%]"},
      {"%Z%", "%A%"},
      {"no percent", "no percent"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_registry_environment_text(c.text, environment), c.expanded) << c.text;
  // A value naming a variable that comes later in the block is expanded by that later pass.
  const path::EnvironmentVariables forward{{"A", "%B%"}, {"B", "b"}};
  EXPECT_EQ(expand_registry_environment_text("%A%", forward), "b");
}

TEST(RegistryTextTest, SourceIdentitiesStaySortedAndFreeOfCaseRepeats) {
  using S = ApplicationIdentitySource;
  std::vector<ApplicationSourceIdentity> identities;
  add_application_source_identity(identities, {S::winget, "vendor.app"});
  add_application_source_identity(identities, {S::winget, "Vendor.App"});
  add_application_source_identity(identities, {S::scoop, "vendor.app"});
  add_application_source_identity(identities, {S::windowsMsi, "ABCD"});
  add_application_source_identity(identities, {S::windowsMsi, "abc"});
  add_application_source_identity(identities, {S::windowsRegistry, "zzz"});
  const std::vector<ApplicationSourceIdentity> expected{{S::windowsRegistry, "zzz"},
                                                        {S::windowsMsi, "abc"},
                                                        {S::windowsMsi, "ABCD"},
                                                        {S::winget, "vendor.app"},
                                                        {S::scoop, "vendor.app"}};
  EXPECT_EQ(identities, expected);
}

TEST(RegistryTextTest, CanonicalPathsFollowLinksAndIgnoreCase) {
  api::standin::StandinTestMachine machine;
  ASSERT_TRUE(machine->write_file("C:\\Program Files\\App\\app.exe", "MZ"));
  const auto target = machine->to_host("C:\\Program Files\\App");
  ASSERT_TRUE(target);
  std::filesystem::create_directory_symlink(*target, target->parent_path() / "Link");
  EXPECT_TRUE(canonical_paths_equal(machine->api(), "C:\\Program Files\\App\\", "c:/program files/app"));
  EXPECT_TRUE(canonical_paths_equal(machine->api(), "C:\\Program Files\\Link", "C:\\Program Files\\App"));
  EXPECT_FALSE(canonical_paths_equal(machine->api(), "C:\\Program Files\\App", "C:\\Program Files"));
  // Paths that name nothing are compared as written.
  EXPECT_TRUE(canonical_paths_equal(machine->api(), "D:\\Nowhere", "d:/NOWHERE/"));
}

}  // namespace
}  // namespace quillmere::platform::windows::inventory
