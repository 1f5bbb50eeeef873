#include "platform/windows/package_sources/chocolatey_packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/package_sources/package_evidence.h"

namespace quillmere::platform::windows::package_sources {
namespace {

constexpr std::string_view kEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

class ChocolateyPackagesTest : public ::testing::Test {
 protected:
  void set_install_value(std::string_view text) {
    auto key = machine_->system_registry().create_key(api::RegistryRoot::LocalMachine, kEnvironmentKey,
                                                      {.access = api::registry_access::kAllAccess});
    ASSERT_TRUE(key);
    ASSERT_EQ((*key)->set_value("ChocolateyInstall", api::RegistryValueType::String, api::registry_string_data(text)),
              0u);
  }
  void program(std::string_view path) { ASSERT_TRUE(machine_->install_tool_script(path, "#!/bin/sh\nexit 0\n")); }
  void write(std::string_view path, std::string_view content = "x") {
    ASSERT_TRUE(machine_->write_file(path, content));
  }
  api::standin::StandinTestMachine machine_;
};

TEST_F(ChocolateyPackagesTest, RootFromTheMachineValueIsTrustedAndTheFallbackIsEvidenceOnly) {
  const auto fallback = locate_chocolatey_root(machine_->api());
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->trusted);
  EXPECT_TRUE(fallback->path.ends_with("\\chocolatey"));
  // A choco.exe that any user could have placed in the fallback root is never chosen.
  program(fallback->path + "\\bin\\choco.exe");
  EXPECT_EQ(locate_chocolatey_executable(machine_->api()), std::nullopt);
  EXPECT_EQ(resolve_chocolatey_package_target(machine_->api(), "git", 0), std::nullopt);

  set_install_value("  \"C:\\Choco\"  ");
  const auto trusted = locate_chocolatey_root(machine_->api());
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->path, "C:\\Choco");
  EXPECT_TRUE(trusted->trusted);

  set_install_value("relative\\choco");
  EXPECT_FALSE(locate_chocolatey_root(machine_->api())->trusted);
}

TEST_F(ChocolateyPackagesTest, TheBinExecutableWinsAndTargetsCarryTheMarkerDigest) {
  set_install_value("C:\\Choco");
  program("C:\\Choco\\choco.exe");
  EXPECT_EQ(locate_chocolatey_executable(machine_->api()), "C:\\Choco\\choco.exe");
  program("C:\\Choco\\bin\\choco.exe");
  EXPECT_EQ(locate_chocolatey_executable(machine_->api()), "C:\\Choco\\bin\\choco.exe");

  write("C:\\Choco\\lib\\git\\git.nuspec", "<package/>");
  write("C:\\Choco\\lib\\big\\big.nuspec", std::string(kPackageMarkerFileLimit + 1, 'b'));
  const auto target = resolve_chocolatey_package_target(machine_->api(), "git", 4096);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->install_root, "C:\\Choco");
  EXPECT_EQ(target->package_name, "git");
  EXPECT_EQ(target->marker_digest.size(), 64u);
  EXPECT_EQ(target->estimated_bytes, 4096u);
  EXPECT_FALSE(resolve_chocolatey_package_target(machine_->api(), "big", 0));
  EXPECT_FALSE(resolve_chocolatey_package_target(machine_->api(), "missing", 0));
  const std::string name_128(128, 'a');
  write("C:\\Choco\\lib\\" + name_128 + "\\" + name_128 + ".nuspec", "<package/>");
  EXPECT_TRUE(resolve_chocolatey_package_target(machine_->api(), name_128, 0));
  for (const std::string& refused :
       {std::string(129, 'a'), std::string(), std::string("a b"), std::string("a\\b"), std::string("Chocolatey")}) {
    EXPECT_FALSE(resolve_chocolatey_package_target(machine_->api(), refused, 0)) << refused;
  }
}

TEST_F(ChocolateyPackagesTest, PackagesAreRecognisedFromInstallSources) {
  set_install_value("C:\\ProgramData\\chocolatey");
  write("C:\\ProgramData\\chocolatey\\lib\\7zip\\7zip.nupkg");
  write("C:\\ProgramData\\chocolatey\\lib\\git\\git.nuspec");
  struct Case {
    std::string_view text;
    std::optional<std::string_view> package;
  };
  const Case cases[] = {
      {"c:/PROGRAMDATA/Chocolatey/lib/7Zip/tools", "7zip"},
      {" \"C:\\ProgramData\\chocolatey\\lib\\git\" ", "git"},
      {"C:\\ProgramData\\chocolatey\\lib", std::nullopt},
      {"C:\\ProgramData\\chocolatey\\lib\\absent\\tools", std::nullopt},
      {"D:\\elsewhere\\lib\\git", std::nullopt},
      {"chocolatey\\lib\\git", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto package = chocolatey_package_from_install_source(machine_->api(), c.text);
    EXPECT_EQ(package.has_value(), c.package.has_value()) << c.text;
    if (package && c.package) {
      EXPECT_EQ(*package, *c.package) << c.text;
    }
  }
}

TEST_F(ChocolateyPackagesTest, ScoopRootsAreListedOnceAndSteamNeedsAnExistingFolder) {
  ASSERT_TRUE(machine_->set_environment_variable("SCOOP", "C:\\Tools\\Scoop\\"));
  ASSERT_TRUE(machine_->set_environment_variable("SCOOP_GLOBAL", "c:/tools/scoop"));
  auto roots = locate_scoop_roots(machine_->api());
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_FALSE(roots[0].global);
  EXPECT_EQ(roots[0].path, "C:\\Tools\\Scoop\\");

  ASSERT_TRUE(machine_->set_environment_variable("SCOOP", "relative"));
  roots = locate_scoop_roots(machine_->api());
  // A relative SCOOP falls back to the profile's folder; the roots sort by comparison form.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_TRUE(roots[0].global);
  EXPECT_FALSE(roots[1].global);
  EXPECT_TRUE(roots[1].path.ends_with("\\scoop"));

  EXPECT_EQ(locate_steam_root(machine_->api()), std::nullopt);
  auto key = machine_->registry().create_key(api::RegistryRoot::CurrentUser, "SOFTWARE\\Valve\\Steam",
                                             {.access = api::registry_access::kAllAccess});
  ASSERT_TRUE(key);
  write("C:\\Steam\\steam.exe");
  ASSERT_EQ((*key)->set_value("SteamPath", api::RegistryValueType::Dword, api::registry_dword_data(1)), 0u);
  ASSERT_EQ((*key)->set_value("InstallPath", api::RegistryValueType::String, api::registry_string_data("c:/steam")),
            0u);
  EXPECT_EQ(locate_steam_root(machine_->api()), "c:/steam");
  ASSERT_EQ((*key)->set_value("SteamPath", api::RegistryValueType::String, api::registry_string_data("C:\\Gone")), 0u);
  EXPECT_EQ(locate_steam_root(machine_->api()), std::nullopt);
}

}  // namespace
}  // namespace quillmere::platform::windows::package_sources
