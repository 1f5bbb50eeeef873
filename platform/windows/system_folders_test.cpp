#include "platform/windows/system_folders.h"

#include <gtest/gtest.h>

#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/windows_paths.h"
#include "test_support/temp_folder.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows {
namespace {

using api::KnownFolder;

class SystemFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = api::standin::StandinMachine::open(folder_.path() / "machine", api::standin::standin_test_clock(), {.user_name = "bob"});
    ASSERT_TRUE(opened) << opened.error();
    machine_ = std::move(*opened);
    windows_ = machine_->api();
  }

  test_support::TempFolder folder_;
  std::unique_ptr<api::standin::StandinMachine> machine_;
  api::WindowsApi windows_{api::standin::standin_test_clock()};
};

TEST_F(SystemFoldersTest, UserDirectoriesComeFromTheKnownFolders) {
  auto directories = known_user_directories(windows_);
  ASSERT_TRUE(directories) << directories.error();
  EXPECT_EQ(directories->user_profile, "C:\\Users\\bob");
  EXPECT_EQ(directories->temporary_directory, "C:\\Users\\bob\\AppData\\Local\\Temp\\");
  EXPECT_EQ(directories->application_data_roots,
            (std::vector<std::string>{"C:\\Users\\bob\\AppData\\Local", "C:\\Users\\bob\\AppData\\Roaming"}));
  EXPECT_EQ(directories->directories, (std::vector<std::string>{"C:\\Users\\bob", "C:\\Users\\bob\\AppData\\Roaming",
                                                                "C:\\Users\\bob\\AppData\\Local"}));

  // A roaming folder that is the local one (in another spelling) is listed once.
  ASSERT_TRUE(machine_->set_known_folder(KnownFolder::RoamingAppData, "c:/users/BOB/appdata/local/"));
  directories = known_user_directories(windows_);
  ASSERT_TRUE(directories);
  EXPECT_EQ(directories->application_data_roots, std::vector<std::string>{"C:\\Users\\bob\\AppData\\Local"});
  EXPECT_EQ(directories->directories.size(), 2u);
}

TEST_F(SystemFoldersTest, TheFirstMissingFolderNamesTheFailure) {
  struct Case {
    std::vector<KnownFolder> missing;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{KnownFolder::RoamingAppData}, "Windows roaming application data is unavailable"},
      {{KnownFolder::RoamingAppData, KnownFolder::LocalAppData}, "Windows local application data is unavailable"},
      {{KnownFolder::RoamingAppData, KnownFolder::Profile}, "Windows user profile is unavailable"},
  };
  for (const auto& c : cases) {
    auto opened = api::standin::StandinMachine::open(
        folder_.path() / ("m" + std::to_string(c.missing.size()) + c.text.substr(8, 4)), api::standin::standin_test_clock());
    ASSERT_TRUE(opened);
    for (KnownFolder folder : c.missing) ASSERT_TRUE((*opened)->set_known_folder(folder, std::nullopt));
    EXPECT_EQ(known_user_directories((*opened)->api()).error(), c.text);
  }
  // Without any Windows facilities nothing is known.
  const api::WindowsApi none(api::standin::standin_test_clock());
  EXPECT_EQ(known_user_directories(none).error(), "Windows user profile is unavailable");
  EXPECT_EQ(windows_directory(none).error().diagnostic, "Windows system directory lookup failed");
  EXPECT_EQ(system_drive_root(none), "C:\\");
}

TEST_F(SystemFoldersTest, FolderLookupsAndTheirFailureTexts) {
  EXPECT_EQ(windows_directory(windows_), "C:\\Windows");
  EXPECT_EQ(program_files_directories(windows_),
            (std::vector<std::string>{"C:\\Program Files", "C:\\Program Files (x86)"}));
  ASSERT_TRUE(machine_->set_known_folder(KnownFolder::ProgramFilesX86, "C:\\PROGRAM FILES"));
  EXPECT_EQ(program_files_directories(windows_), std::vector<std::string>{"C:\\Program Files"});

  ASSERT_TRUE(machine_->set_known_folder(KnownFolder::ProgramData, std::nullopt));
  auto failure = known_folder_path(windows_, KnownFolder::ProgramData, "ProgramData");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().diagnostic, "Windows ProgramData lookup failed code=-2147024894");
  EXPECT_EQ(failure.error().code, error::PlatformErrorCode::OperationFailed);
  EXPECT_EQ(failure.error().mutation_state, error::MutationState::NotAttempted);

  ASSERT_TRUE(machine_->set_known_folder(KnownFolder::Windows, std::nullopt));
  EXPECT_EQ(windows_directory(windows_).error().diagnostic, "Windows system directory lookup failed");

  ASSERT_TRUE(machine_->set_environment_variable("SystemDrive", "D:"));
  EXPECT_EQ(system_drive_root(windows_), "D:\\");
  ASSERT_TRUE(machine_->remove_environment_variable("SystemDrive"));
  EXPECT_EQ(system_drive_root(windows_), "C:\\");
}

TEST_F(SystemFoldersTest, ComparisonsExpandTheMachinesShortNames) {
  EXPECT_EQ(normalize_windows_path(windows_, "\\\\?\\C:\\PROGRA~2\\"), "c:\\program files (x86)");
  EXPECT_TRUE(windows_paths_equal(windows_, "C:\\Windows\\SysWOW64\\RUNDLL32.EXE", "c:/windows/syswow64/rundll32.exe"));
  EXPECT_TRUE(windows_path_is_within(windows_, "C:\\PROGRA~1\\App", "C:\\Program Files"));
  EXPECT_EQ(windows_path_strip_root(windows_, "C:\\PROGRA~1\\App\\x.exe", "c:\\program files\\"), "app\\x.exe");
  EXPECT_EQ(platform_strip_verbatim_prefix("\\\\?\\UNC\\s\\h\\x"), "\\\\s\\h\\x");
}

}  // namespace
}  // namespace quillmere::platform::windows
