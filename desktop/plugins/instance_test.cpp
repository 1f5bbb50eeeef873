#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "desktop/plugins/autostart.h"
#include "desktop/plugins/single_instance.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/scoped_umask.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::desktop::plugins {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, EntryRunsTheProgramWithItsArguments) {
  test_support::TempFolder dir;
  Autostart autostart(dir.path() / "autostart", "app.quillmere.desktop", "Quillmere", "/opt/Quill mere/quillmere",
                      {"--background"});
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  EXPECT_EQ(autostart.entry(), dir.path() / "autostart" / "app.quillmere.desktop.desktop");
  std::ifstream in(autostart.entry());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=\"/opt/Quill mere/quillmere\" --background\n"), std::string::npos) << text.str();
  EXPECT_TRUE(text.str().starts_with("[Desktop Entry]\nType=Application\n"));
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable()) << "disabling twice is fine";
}

TEST(Autostart, ExecQuoting) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : {Case{"/usr/bin/quillmere", "/usr/bin/quillmere"}, Case{"--background", "--background"},
                        Case{"a b", "\"a b\""}, Case{"a$b", "\"a\\\\$b\""},
                        Case{"say \"hi\"", "\"say \\\\\"hi\\\\\"\""}, Case{"100%", "\"100%%\""}, Case{"", "\"\""}}) {
    EXPECT_EQ(quote_exec_argument(c.in), c.out) << c.in;
  }
}

TEST(SingleInstance, SecondStartHandsOverItsArgumentsAndWorkingFolder) {
  test_support::TempFolder dir;
  platform::host::testing::ClockForTests clock;
  auto socket = dir.path() / "run" / "single-instance.sock";
  std::promise<std::pair<std::vector<std::string>, std::string>> received;
  auto first = SingleInstance::acquire(
      socket, {"quillmere"}, "/",
      [&](std::vector<std::string> argv, std::string cwd) { received.set_value({std::move(argv), std::move(cwd)}); },
      clock.steady());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->role(), SingleInstance::Role::First);
  EXPECT_EQ(fs::status(socket.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = SingleInstance::acquire(socket, {"quillmere", "--background"}, "/home/u", {}, clock.steady());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->role(), SingleInstance::Role::Second);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(test_support::patience()), std::future_status::ready);
  auto [argv, cwd] = future.get();
  EXPECT_EQ(argv, (std::vector<std::string>{"quillmere", "--background"}));
  EXPECT_EQ(cwd, "/home/u");

  first->reset();
  EXPECT_FALSE(fs::exists(socket));
}

// A start that connects and sends nothing holds the listener only until the program's clock passes
// the limit; the next start is then heard. The clock stands still until the test moves it, so the
// silent one is still being waited for when the next one connects.
TEST(SingleInstance, AStartThatStallsIsGivenUpOnByTheProgramsClock) {
  test_support::TempFolder dir;
  platform::host::testing::ClockForTests clock;
  auto socket = dir.path() / "single-instance.sock";
  std::promise<std::vector<std::string>> received;
  auto first = SingleInstance::acquire(
      socket, {"quillmere"}, "/",
      [&](std::vector<std::string> argv, std::string) { received.set_value(std::move(argv)); }, clock.steady());
  ASSERT_TRUE(first) << first.error().diagnostic;

  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The listener has taken its deadline for the silent start once it reads the clock.
  const auto reads = clock.steady_reads();
  ASSERT_TRUE(test_support::wait_until([&] { return clock.steady_reads() > reads; }));

  auto second = SingleInstance::acquire(socket, {"quillmere", "--hidden"}, "/", {}, clock.steady());
  ASSERT_TRUE(second) << second.error().diagnostic;
  auto future = received.get_future();
  test_support::leave_time_for_what_must_not_happen();
  EXPECT_NE(future.wait_for(std::chrono::seconds::zero()), std::future_status::ready)
      << "the silent start was given up on before its limit";
  clock.advance(SingleInstance::kSecondStartLimit + std::chrono::milliseconds(1));
  ASSERT_EQ(future.wait_for(test_support::patience()), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<std::string>{"quillmere", "--hidden"}));
  ::close(silent);
}

// Whoever can connect can hand the program arguments: the socket is owner-only from the moment it
// appears, in an owner-only folder, even under umask 000.
TEST(SingleInstance, TheSocketAndItsFolderAreOwnerOnlyWhateverTheUmask) {
  test_support::TempFolder dir;
  test_support::ScopedUmask open_to_all(0);
  const auto socket = dir.path() / "runtime" / "app" / "single-instance.sock";
  auto first = SingleInstance::acquire(socket, {"quillmere"}, "/", [](std::vector<std::string>, std::string) {},
                                      platform::host::testing::ClockForTests{}.steady());
  ASSERT_TRUE(first) << first.error().diagnostic;
  const auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(socket), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(socket.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode(socket.parent_path().parent_path()), fs::perms::owner_all);
}

TEST(SingleInstance, AStaleSocketIsTakenOverAndALongPathRefused) {
  test_support::TempFolder dir;
  auto socket = dir.path() / "single-instance.sock";
  // A socket file whose owner is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  platform::host::testing::ClockForTests clock;
  auto first = SingleInstance::acquire(socket, {}, "/", {}, clock.steady());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->role(), SingleInstance::Role::First);

  const auto too_long = SingleInstance::acquire(dir.path() / std::string(200, 'x'), {}, "/", {}, clock.steady());
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, platform::error::PlatformErrorCode::InvalidPath);
}

}  // namespace
}  // namespace quillmere::desktop::plugins
