#include "platform/linux/file_manager/file_manager_opener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/host/clock_for_tests.h"
#include "platform/host/process_launcher_test_support.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::linux::file_manager {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using error::make_platform_error;
using error::PlatformErrorCode;

Argv show_items(const std::string& uri) {
  return {"dbus-send",
          "--session",
          "--print-reply",
          "--reply-timeout=5000",
          "--dest=org.freedesktop.FileManager1",
          "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1.ShowItems",
          "array:string:" + uri,
          "string:"};
}

class Opener : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path path = folder.path() / name;
    std::ofstream(path) << "content";
    fs::permissions(path, perms);
    return path;
  }
  test_support::TempFolder folder;
  host::testing::RecordingLauncher launcher;
  FileManagerOpener opener{launcher};
};

TEST_F(Opener, ADocumentOrFolderGoesToTheDefaultHandlerAsOneArgument) {
  const fs::path document = file("report $(touch pwned); rm -rf ~.txt");
  ASSERT_TRUE(opener.open_path(document));
  ASSERT_TRUE(opener.open_path(folder.path()));
  EXPECT_EQ(launcher.spawned,
            (std::vector<Argv>{{"xdg-open", document.string()}, {"xdg-open", folder.path().string()}}));
  EXPECT_TRUE(launcher.ran.empty());
}

TEST_F(Opener, AProgramFileIsRevealedInsteadOfRun) {
  for (const fs::path& program :
       {file("tool", fs::perms::owner_all), file("launcher.desktop"), file("Setup.EXE"), file("app.AppImage"),
        file("data.bin", fs::perms::group_exec | fs::perms::owner_read)}) {
    launcher.ran.clear();
    launcher.spawned.clear();
    ASSERT_TRUE(opener.open_path(program)) << program;
    EXPECT_EQ(launcher.ran, std::vector<Argv>{show_items(file_uri(program))}) << program;
    EXPECT_TRUE(launcher.spawned.empty()) << program << " was handed to the default handler";
  }
}

TEST_F(Opener, RevealSelectsTheItemOrOpensItsFolderWhenNoFileManagerAnswers) {
  const fs::path item = file("a, b ü.txt");
  ASSERT_TRUE(opener.reveal_item(item));
  EXPECT_EQ(launcher.ran, std::vector<Argv>{show_items("file://" + folder.path().string() + "/a%2C%20b%20%C3%BC.txt")});
  EXPECT_TRUE(launcher.spawned.empty());

  launcher.run_answer = 1;
  ASSERT_TRUE(opener.reveal_item(item));
  EXPECT_EQ(launcher.spawned, (std::vector<Argv>{{"xdg-open", folder.path().string()}}));

  launcher.run_answer =
      std::unexpected(make_platform_error(PlatformErrorCode::Unsupported, "dbus-send is not installed"));
  launcher.spawn_answer =
      std::unexpected(make_platform_error(PlatformErrorCode::Unsupported, "xdg-open is not installed"));
  auto failed = opener.reveal_item(item);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "xdg-open is not installed");
}

TEST_F(Opener, ARelativePathIsRevealedAgainstTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(folder.path());
  ASSERT_TRUE(opener.reveal_item("relative.txt"));
  fs::current_path(previous);
  EXPECT_EQ(launcher.ran, std::vector<Argv>{show_items(file_uri(folder.path() / "relative.txt"))});
}

TEST(HostLauncher, RunsProgramsFromTheSystemPathWithoutAShell) {
  const auto owned = make_host_process_launcher(platform::host::testing::ClockForTests{}.clock());
  auto& launcher = *owned;
  EXPECT_EQ(launcher.run({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(launcher.run({"true", "$(false)"}), 0);
  EXPECT_TRUE(launcher.spawn({"true"}));
  auto missing = launcher.spawn({"quillmere-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().diagnostic, "quillmere-no-such-program is not installed");
  EXPECT_EQ(missing.error().failure_reason, error::PlatformFailureReason::ToolUnavailable);
}

}  // namespace
}  // namespace quillmere::platform::linux::file_manager
