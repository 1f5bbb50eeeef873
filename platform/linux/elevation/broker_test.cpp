#include "platform/elevation/broker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/elevation/exchange_folder.h"
#include "platform/elevation/session_client.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::elevation {
namespace {

namespace fs = std::filesystem;

const std::string kBrokerTestToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BrokerArguments, ReadsTheCommandLineAndTheTokenLineByTheirRules) {
  struct Case {
    std::vector<std::string> arguments;
    std::string token;
    bool accepted;
  };
  const std::string upper(64, 'F');
  const std::vector<Case> cases = {
      {{"q", "--quillmere-elevation-helper-v1", "8080", "42", "7"}, kBrokerTestToken, true},
      {{"q", "--quillmere-elevation-helper-v1", "+8080", "42", "7"}, kBrokerTestToken, true},
      {{"q", "--quillmere-elevation-helper-v1", "65535", "4294967295", "18446744073709551615"}, upper, true},
      {{"q", "--quillmere-elevation-helper-v2", "8080", "42", "7"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "8080", "42"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "8080", "42", "7", "x"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "0", "42", "7"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "65536", "42", "7"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "-1", "42", "7"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "+", "42", "7"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "", "42", "7"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "8080", "0", "7"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "8080", "42", "0"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "8080", "4294967296", "7"}, kBrokerTestToken, false},
      {{"q", "--quillmere-elevation-helper-v1", "8080", "42", "7"}, kBrokerTestToken.substr(1), false},
      {{"q", "--quillmere-elevation-helper-v1", "8080", "42", "7"}, kBrokerTestToken + "0", false},
      {{"q", "--quillmere-elevation-helper-v1", "8080", "42", "7"}, std::string(63, '0') + "g", false},
      {{"q", "--quillmere-elevation-helper-v1", "8080", "42", "7"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[2] + " " + c.arguments[1] + " token " + c.token);
    const auto parsed = parse_elevation_broker_arguments(c.arguments, c.token);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (parsed) {
      EXPECT_EQ(parsed->token, c.token);  // kept in its case, for "hello"
    }
  }
}

TEST(BrokerArguments, SecretLineIsReadUpToItsLineFeedAndBounded) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const std::string sent = kBrokerTestToken + "\nrest";
  ASSERT_EQ(::write(pipe_ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(pipe_ends[1]);
  EXPECT_EQ(read_secret_line(pipe_ends[0]), kBrokerTestToken);
  // What follows the line stays unread; a line cut by the end is no line.
  EXPECT_EQ(read_secret_line(pipe_ends[0]), std::nullopt);
  ::close(pipe_ends[0]);

  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const std::string long_line = std::string(200, 'a') + "\n";
  ASSERT_EQ(::write(pipe_ends[1], long_line.data(), long_line.size()), static_cast<ssize_t>(long_line.size()));
  EXPECT_EQ(read_secret_line(pipe_ends[0], 128), std::nullopt);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(HelperCommandLine, BuildsEachCapabilityAndRefusesBadParametersWithCode87) {
  const std::string digest(64, 'a');
  const HelperPath request{"/run/user/1000/x/quillmere-settings-1.request.json"};
  const HelperPath response{"/run/user/1000/x/quillmere-settings-1.response.json"};
  struct Case {
    const char* name;
    LaunchRequest request;
    std::optional<HelperCommand> expected;
  };
  const std::vector<Case> cases = {
      {"maintenance: the token goes to standard input", MaintenanceLaunch{9000, kBrokerTestToken},
       HelperCommand{{"--quillmere-system-maintenance-helper-v4", "9000"}, kBrokerTestToken, std::nullopt}},
      {"maintenance port 0", MaintenanceLaunch{0, kBrokerTestToken}, std::nullopt},
      {"maintenance short token", MaintenanceLaunch{1, kBrokerTestToken.substr(1)}, std::nullopt},
      {"disk cleanup estimate", DiskCleanupLaunch{false, 9001, kBrokerTestToken, 77},
       HelperCommand{{"--quillmere-disk-cleanup-helper-v2", "estimate", "9001", "77"}, kBrokerTestToken, std::nullopt}},
      {"disk cleanup parent 0", DiskCleanupLaunch{true, 9001, kBrokerTestToken, 0}, std::nullopt},
      {"settings", SettingsLaunch{request, response, digest},
       HelperCommand{{"--quillmere-system-settings-helper-v2", request.value.string(), response.value.string(), digest},
                     std::nullopt,
                     fs::path("/run/user/1000/x")}},
      {"settings digest of 63", SettingsLaunch{request, response, digest.substr(1)}, std::nullopt},
      {"settings same file", SettingsLaunch{request, request, digest}, std::nullopt},
      {"settings other folders", SettingsLaunch{request, HelperPath{"/tmp/r.json"}, digest}, std::nullopt},
      {"settings relative", SettingsLaunch{HelperPath{"a.json"}, HelperPath{"b.json"}, digest}, std::nullopt},
      {"startup carries its digest", StartupLaunch{request, response, digest},
       HelperCommand{{"--quillmere-startup-helper-v4", request.value.string(), response.value.string(), digest},
                     std::nullopt,
                     fs::path("/run/user/1000/x")}},
      {"startup without digest", StartupLaunch{request, response, ""}, std::nullopt},
      {"registration removal", RegistrationRemovalLaunch{"application-0123456789ABCDEFabcdef01", digest},
       HelperCommand{{"--quillmere-application-record-helper-v1", "application-0123456789ABCDEFabcdef01", digest},
                     std::nullopt,
                     std::nullopt}},
      {"registration removal answering into the request's folder",
       RegistrationRemovalLaunch{"application-0123456789ABCDEFabcdef01", digest, request, response, kBrokerTestToken},
       HelperCommand{{"--quillmere-application-record-helper-v1", "application-0123456789ABCDEFabcdef01", digest},
                     kBrokerTestToken,
                     fs::path("/run/user/1000/x")}},
      {"registration removal answer without its key",
       RegistrationRemovalLaunch{"application-0123456789ABCDEFabcdef01", digest, request, response}, std::nullopt},
      {"registration removal answer in another folder",
       RegistrationRemovalLaunch{"application-0123456789ABCDEFabcdef01", digest, request, HelperPath{"/tmp/r.json"},
                                 kBrokerTestToken},
       std::nullopt},
      {"registration removal capital A", RegistrationRemovalLaunch{"Application-0123456789abcdef01234567", digest},
       std::nullopt},
      {"registration removal 23 digits", RegistrationRemovalLaunch{"application-0123456789abcdef0123456", digest},
       std::nullopt},
      {"uninstall", UninstallRequest{MsiUninstall{"{X}"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto command = helper_command_line_for_launch_request(c.request);
    if (c.expected) {
      ASSERT_TRUE(command.has_value());
      EXPECT_EQ(*command, *c.expected);
    } else {
      EXPECT_EQ(command, std::unexpected(kInvalidParameterCode));
    }
  }
}

TEST(HelperCommandLine, UninstallFailuresKeepTheirOwnCodeOnlyForSystemFailures) {
  using error::PlatformErrorCode;
  EXPECT_EQ(rejected_uninstall(PlatformErrorCode::Io, 32), (RejectedLaunch{32, LaunchRejectionReason::native}));
  EXPECT_EQ(rejected_uninstall(PlatformErrorCode::Unsupported, 50),
            (RejectedLaunch{50, LaunchRejectionReason::native}));
  EXPECT_EQ(rejected_uninstall(PlatformErrorCode::AccessDenied, 5),
            (RejectedLaunch{13, LaunchRejectionReason::native}));
  EXPECT_EQ(rejected_uninstall(PlatformErrorCode::InvalidData, 1),
            (RejectedLaunch{13, LaunchRejectionReason::item_changed}));
}

TEST(ExchangeFolder, IsCreatedPrivateAndCheckedByOwnerModeAndLinks) {
  test_support::TempFolder runtime;
  auto created = create_private_exchange_folder(runtime.path());
  ASSERT_TRUE(created.has_value()) << created.error().message;
  struct stat status {};
  ASSERT_EQ(::lstat(created->path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700U);
  EXPECT_EQ(created->path.parent_path(), runtime.path());
  EXPECT_NE(fcntl(created->folder.get(), F_GETFD) & FD_CLOEXEC, 0);

  const auto uid = static_cast<std::uint32_t>(::geteuid());
  EXPECT_TRUE(check_private_exchange_folder(created->path, uid));
  EXPECT_FALSE(check_private_exchange_folder(created->path, uid + 1));
  const fs::path link = runtime.path() / "link";
  fs::create_directory_symlink(created->path, link);
  EXPECT_FALSE(check_private_exchange_folder(link, uid));
  ASSERT_EQ(::chmod(created->path.c_str(), 0750), 0);
  EXPECT_FALSE(check_private_exchange_folder(created->path, uid));

  // A runtime folder that is a link is not followed.
  EXPECT_FALSE(create_private_exchange_folder(link).has_value());
}

TEST(ExchangeFolder, BrokerStartsSettingsHelpersOnlyOverPrivateFilesOfTheCaller) {
  test_support::TempFolder runtime;
  auto folder = create_private_exchange_folder(runtime.path());
  ASSERT_TRUE(folder.has_value());
  const fs::path request = folder->path / "r.request.json";
  const fs::path response = folder->path / "r.response.json";
  std::ofstream(request) << "{}";
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  BrokerServices services(host::testing::ClockForTests().steady());
  // Reaching the start of the program means the files passed.
  services.own_executable = [] { return std::expected<fs::path, std::uint32_t>(std::unexpected(2U)); };
  const auto launch = [&](const fs::path& req, const fs::path& resp, std::uint32_t owner) {
    return launch_requested_helper_process(SettingsLaunch{{req}, {resp}, std::string(64, 'a')}, services, owner);
  };
  const auto rejected = [](std::uint32_t code) {
    return HelperLaunchOutcome(RejectedLaunch{code, LaunchRejectionReason::native});
  };
  EXPECT_EQ(launch(request, response, uid), rejected(2));
  EXPECT_EQ(launch(request, response, uid + 1), rejected(kAccessDeniedCode));
  std::ofstream(response) << "{}";  // a response planted before the helper runs
  EXPECT_EQ(launch(request, response, uid), rejected(kAccessDeniedCode));
  fs::remove(response);
  const fs::path linked = folder->path / "l.request.json";
  fs::create_symlink(request, linked);
  EXPECT_EQ(launch(linked, response, uid), rejected(kAccessDeniedCode));
  const fs::path open_folder = runtime.path() / "open";
  fs::create_directory(open_folder);
  std::ofstream(open_folder / "r.request.json") << "{}";
  EXPECT_EQ(launch(open_folder / "r.request.json", open_folder / "r.response.json", uid), rejected(kAccessDeniedCode));
}

TEST(SessionIdentity, TokenIsRandomHexAndTheSessionIdIsItsDigestPrefix) {
  const auto first = make_session_token();
  const auto second = make_session_token();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64U);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
  // The digest of the empty text is known: af1349b9f5f9a1a6...
  EXPECT_EQ(session_id_for_token(""), "af1349b9f5f9");
  EXPECT_NE(session_id_for_token(*first), session_id_for_token(*second));
}

}  // namespace
}  // namespace quillmere::platform::elevation
