#include "platform/windows/api/standin/standin_machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "platform/command/controlled_command.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/sqlite_database.h"
#include "platform/windows/api/standin/standin_installer.h"
#include "platform/windows/windows_programs.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::api::standin {
namespace {

namespace fs = std::filesystem;

class StandinMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = StandinMachine::open(folder_.path() / "machine", standin_test_clock(), {.user_name = "alice"});
    ASSERT_TRUE(opened) << opened.error();
    machine_ = std::move(*opened);
  }

  test_support::TempFolder folder_;
  std::unique_ptr<StandinMachine> machine_;
};

TEST_F(StandinMachineTest, NewMachineHasTheUserFoldersAndEnvironment) {
  EXPECT_EQ(machine_->known_folder_path(KnownFolder::Profile), "C:\\Users\\alice");
  EXPECT_EQ(machine_->known_folder_path(KnownFolder::Startup),
            "C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
  EXPECT_EQ(machine_->known_folder_path(KnownFolder::CommonStartup),
            "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup");
  EXPECT_EQ(machine_->windows_directory(), "C:\\Windows");
  EXPECT_EQ(machine_->system_directory(), "C:\\Windows\\System32");
  EXPECT_EQ(machine_->temp_path(), "C:\\Users\\alice\\AppData\\Local\\Temp\\");
  EXPECT_EQ(machine_->environment_variable("localappdata"), "C:\\Users\\alice\\AppData\\Local");
  EXPECT_EQ(machine_->environment_variable("ProgramFiles(x86)"), "C:\\Program Files (x86)");
  ASSERT_TRUE(machine_->set_environment_variable("Aardvark", "first"));
  ASSERT_TRUE(machine_->set_environment_variable("zz", "last"));
  auto environment = machine_->environment();
  EXPECT_EQ(environment.front().first, "Aardvark");
  EXPECT_EQ(environment[1].first, "ALLUSERSPROFILE");
  EXPECT_EQ(environment.back().first, "zz");

  // Every known folder exists on drive C:.
  for (const auto& [folder, windows_path] : machine_->known_folders()) {
    ASSERT_TRUE(windows_path);
    auto host = machine_->to_host(*windows_path);
    ASSERT_TRUE(host) << *windows_path;
    EXPECT_TRUE(fs::is_directory(*host)) << *windows_path;
  }

  // A missing known folder fails with its HRESULT; TEMP and TMP fall back in Windows' order.
  ASSERT_TRUE(machine_->set_known_folder(KnownFolder::Recent, std::nullopt));
  EXPECT_EQ(machine_->known_folder_path(KnownFolder::Recent).error(), kHResultFileNotFound);
  ASSERT_TRUE(machine_->remove_environment_variable("TMP"));
  ASSERT_TRUE(machine_->set_environment_variable("temp", "D:\\T\\"));
  EXPECT_EQ(machine_->temp_path(), "D:\\T\\");
  ASSERT_TRUE(machine_->remove_environment_variable("TEMP"));
  EXPECT_EQ(machine_->temp_path(), "C:\\Users\\alice\\");

  // The state belongs to the folder: a second opener sees it.
  auto again = StandinMachine::open(machine_->folder(), standin_test_clock());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->user_name(), "alice");
  EXPECT_EQ((*again)->temp_path(), "C:\\Users\\alice\\");
}

mode_t machine_file_mode(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The machine database records what the program did to the user's files.
TEST(StandinMachineFiles, AreOwnerOnlyAndStaySoAcrossOpens) {
  test_support::TempFolder temp;
  const fs::path folder = temp.path() / "data" / "machine";
  const fs::path database = folder / "machine.sqlite";
  const mode_t old_mask = ::umask(022);
  {
    auto machine = StandinMachine::open(folder, standin_test_clock(), {.user_name = "alice"});
    ASSERT_TRUE(machine) << machine.error();
    ASSERT_TRUE((*machine)->set_environment_variable("Written", "while open"));
    EXPECT_EQ(machine_file_mode(temp.path() / "data"), 0700u);
    EXPECT_EQ(machine_file_mode(folder), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(machine_file_mode(database.string() + suffix), 0600u) << suffix;
    }
  }
  // Left open by an earlier version: closed again at the next open.
  fs::permissions(folder, fs::perms(0755));
  fs::permissions(database, fs::perms(0644));
  {
    auto machine = StandinMachine::open(folder, standin_test_clock(), {.user_name = "alice"});
    ASSERT_TRUE(machine) << machine.error();
    EXPECT_EQ((*machine)->environment_variable("Written"), "while open");
    EXPECT_EQ(machine_file_mode(folder), 0700u);
    EXPECT_EQ(machine_file_mode(database), 0600u);
  }
  ::umask(old_mask);
}

// Statements are kept prepared between uses; one given back part-way must end
// its read of the database and forget its bindings.
TEST(StandinMachineFiles, AStatementUsedAgainStartsAfreshAndHoldsNoRead) {
  test_support::TempFolder temp;
  const fs::path file = temp.path() / "kept.sqlite";
  auto db = SqliteDatabase::open(file, true);
  ASSERT_TRUE(db);
  ASSERT_EQ(db->exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2);"), SQLITE_OK);
  constexpr std::string_view kQuery = "SELECT ?1, v FROM t ORDER BY v";
  {
    auto first = db->prepare(kQuery);
    first.bind(1, std::int64_t{7});
    ASSERT_EQ(first.step(), SQLITE_ROW);
    EXPECT_EQ(first.column_int(0), 7);
  }
  // A truncating checkpoint waits for every reader: the abandoned statement must not be one.
  auto other = SqliteDatabase::open(file, false);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->exec("INSERT INTO t VALUES (3)"), SQLITE_OK);
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(other->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK);

  auto again = db->prepare(kQuery);
  ASSERT_EQ(again.step(), SQLITE_ROW);
  EXPECT_TRUE(again.column_is_null(0));
  EXPECT_EQ(again.column_int(1), 1);
  ASSERT_EQ(again.step(), SQLITE_ROW);
  ASSERT_EQ(again.step(), SQLITE_ROW);
  EXPECT_EQ(again.column_int(1), 3);
  EXPECT_EQ(again.step(), SQLITE_DONE);
}

// Every open of the machine database by this process must leave the locks of
// the connections already open in place: a process that finds the shared-memory
// file unlocked resets it, and the connections still mapping it then crash.
TEST(StandinMachineFiles, LaterOpensKeepTheLocksOfOpenConnections) {
  test_support::TempFolder temp;
  auto machine = StandinMachine::open(temp.path() / "machine", standin_test_clock(), {.user_name = "alice"});
  ASSERT_TRUE(machine) << machine.error();
  const fs::path database = (*machine)->folder() / "machine.sqlite";
  auto later = SqliteDatabase::open(database, true);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->exec("SELECT 1"), SQLITE_OK);

  // An open-file-description lock query conflicts with this process's own record locks.
  const std::string shared_memory = database.string() + "-shm";
  const int fd = ::open(shared_memory.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &probe), 0);
  EXPECT_NE(probe.l_type, F_UNLCK) << "the shared-memory file lost its locks";
  ::close(fd);
}

TEST_F(StandinMachineTest, DriveMapResolvesWindowsPathsWithoutRegardToCase) {
  ASSERT_TRUE(machine_->write_file("C:\\Program Files\\Vendor App\\App.exe", "x"));
  const fs::path file = machine_->folder() / "drives/C/Program Files/Vendor App/App.exe";
  ASSERT_TRUE(fs::is_regular_file(file));

  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"c:\\program files\\VENDOR APP\\app.EXE", file},
      {"C:/Program Files/Vendor App/App.exe", file},
      {"\\\\?\\C:\\Program Files\\Vendor App\\App.exe", file},
      {"C:\\Program Files\\Vendor App.\\App.exe ", file},
      {"C:\\Windows\\..\\Program Files\\.\\Vendor App\\App.exe", file},
      {"C:\\..\\..\\Program Files\\Vendor App\\App.exe", file},
      {"\\\\?\\C:\\Windows\\..\\Program Files\\Vendor App\\App.exe", std::nullopt},
      {"C:\\Program Files\\Vendor App\\New.txt", file.parent_path() / "New.txt"},
      {"D:\\unmapped", std::nullopt},
      {"relative\\path", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
  };
  for (const auto& [windows, host] : cases) {
    SCOPED_TRACE(windows);
    EXPECT_EQ(machine_->to_host(windows), host);
  }

  // The existing-only mapping answers what the mapping and a look at its result together would,
  // whichever way the names were matched; a link to nothing is nothing.
  fs::create_symlink(file.parent_path() / "Missing.exe", file.parent_path() / "Dangling.lnk");
  fs::create_directories(machine_->folder() / "drives/C/Mixed/Inner");
  const std::vector<std::string> existing_cases = {
      "C:\\Program Files\\Vendor App\\App.exe",
      "c:\\program files\\VENDOR APP\\app.EXE",
      "C:\\Program Files\\Vendor App\\New.txt",
      "c:\\program files\\vendor app\\new.txt",
      "C:\\Program Files\\Missing\\App.exe",
      "c:\\PROGRAM FILES\\missing\\app.exe",
      "C:\\Program Files\\Vendor App\\Dangling.lnk",
      "c:\\program files\\vendor app\\DANGLING.LNK",
      "C:\\",
      "c:\\mixed\\INNER",
      "C:\\Mixed\\Inner\\..\\Inner",
      "D:\\unmapped",
      "relative\\path",
  };
  for (const auto& windows : existing_cases) {
    SCOPED_TRACE(windows);
    auto host = machine_->to_host(windows);
    if (host && !fs::exists(*host)) host.reset();
    EXPECT_EQ(machine_->to_host_existing(windows), host);
  }
  EXPECT_TRUE(machine_->to_host_existing("c:\\program files\\VENDOR APP\\app.EXE"));
  EXPECT_FALSE(machine_->to_host_existing("c:\\program files\\vendor app\\DANGLING.LNK"));
  EXPECT_EQ(machine_->to_windows(file), "C:\\Program Files\\Vendor App\\App.exe");
  EXPECT_FALSE(machine_->to_windows("/somewhere/else"));

  // Names beyond ASCII fold by Unicode case too.
  ASSERT_TRUE(machine_->write_file("C:\\Daten\\\u00dcBERSICHT.txt", "x"));
  EXPECT_EQ(machine_->to_host("c:\\DATEN\\\u00fcbersicht.TXT"),
            machine_->folder() / "drives/C/Daten/\u00dcBERSICHT.txt");

  // Short names of the stand-in's folders expand in comparison forms.
  EXPECT_EQ(path::normalize_windows_path("C:\\PROGRA~1\\VENDOR~1\\App.exe", short_name_expander(*machine_)),
            "c:\\program files\\vendor app\\app.exe");
  EXPECT_TRUE(path::windows_paths_equal("c:\\progra~2", "C:\\Program Files (x86)", short_name_expander(*machine_)));

  ASSERT_TRUE(machine_->map_drive("\\\\Server\\Share", folder_.path() / "share"));
  EXPECT_EQ(machine_->to_host("\\\\server\\SHARE\\dir"), folder_.path() / "share" / "dir");
  EXPECT_EQ(machine_->to_host("\\\\?\\UNC\\server\\share\\dir"), folder_.path() / "share" / "dir");
}

// Path mapping keeps the drive table in memory; a drive mapped later, here or
// through another handle on the same machine, must still be found, and a remap
// made here must take effect at once.
TEST_F(StandinMachineTest, DrivesMappedAfterTheFirstLookupAreFound) {
  EXPECT_TRUE(machine_->to_host("C:\\Users"));
  EXPECT_EQ(machine_->to_host("D:\\data"), std::nullopt);

  auto elsewhere = StandinMachine::open(machine_->folder(), standin_test_clock());
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  ASSERT_TRUE((*elsewhere)->map_drive("D:", folder_.path() / "d"));
  EXPECT_EQ(machine_->to_host("D:\\data"), folder_.path() / "d" / "data");

  ASSERT_TRUE(machine_->map_drive("d:", folder_.path() / "other"));
  EXPECT_EQ(machine_->to_host("D:\\data"), folder_.path() / "other" / "data");
}

int run_and_wait(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StandinMachineTest, ToolsResolveToProgramsOfTheMachine) {
  const std::string tasklist = "C:\\Windows\\System32\\tasklist.exe";
  ASSERT_TRUE(machine_->install_tool_script(tasklist, "#!/bin/sh\necho '\"a.exe\",\"1\"'\nexit 3\n"));
  auto program = machine_->resolve_tool("c:\\windows\\system32\\TASKLIST.EXE");
  ASSERT_TRUE(program);
  EXPECT_EQ(run_and_wait(*program, {"/fo", "csv"}), 3);
  // The program is a regular file at the path the Windows logic names.
  EXPECT_EQ(machine_->to_host(tasklist), program);

  ASSERT_TRUE(machine_->map_tool("C:\\Tools\\true.exe", "/bin/true"));
  EXPECT_EQ(machine_->resolve_tool("c:/tools/TRUE.exe"), fs::path("/bin/true"));

  // A plain file without an execute bit, or nothing at all, is no tool.
  ASSERT_TRUE(machine_->write_file("C:\\Tools\\data.exe", "MZ"));
  EXPECT_FALSE(machine_->resolve_tool("C:\\Tools\\data.exe"));
  EXPECT_FALSE(machine_->resolve_tool("C:\\Tools\\missing.exe"));
}

// The Windows logic runs a tool through the controlled runner by its Windows path.
std::expected<command::ControlledCommandOutput, command::ControlledCommandErrorKind> run_tool(
    const WindowsApi& windows, std::string_view windows_path, std::chrono::milliseconds timeout,
    const platform::host::Clock& clock) {
  auto executable = identify_windows_program(windows, windows_path);
  if (!executable) return std::unexpected(executable.error());
  command::ControlledCommandRequest request{
      .options = {.stdout_limit = 4096, .stderr_limit = 4096, .timeout = timeout, .clock = clock}};
  request.command_id = "standin-tool";
  request.executable = *executable;
  request.arguments = {"/fo", "csv", "/nh"};
  return command::run_controlled_command(request);
}

TEST_F(StandinMachineTest, FakeToolsRunThroughTheControlledRunner) {
  ASSERT_TRUE(machine_->install_tool_script("C:\\Windows\\System32\\tasklist.exe",
                                            "#!/bin/sh\necho \"$1 $2 $3\"\necho oops >&2\nexit 7\n"));
  ASSERT_TRUE(machine_->install_tool_script("C:\\Windows\\System32\\sc.exe", "#!/bin/sh\nexec sleep 100000\n"));

  const auto windows = machine_->api();
  platform::host::testing::ClockForTests time;
  auto finished = run_tool(windows, "C:\\WINDOWS\\system32\\tasklist.exe", test_support::patience(), time.clock());
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exit_code, 7);
  EXPECT_EQ(finished->stdout_bytes, "/fo csv /nh\n");
  EXPECT_EQ(finished->stderr_bytes, "oops\n");

  // The endless tool's time runs out once the test moves the clock past it.
  std::jthread mover([&time](std::stop_token stop) {
    const auto reads = time.steady_reads();
    if (test_support::wait_until([&] { return stop.stop_requested() || time.steady_reads() > reads + 2; }))
      time.advance(std::chrono::hours(1));
  });
  auto hung = run_tool(windows, "C:\\Windows\\System32\\sc.exe", std::chrono::milliseconds(200), time.clock());
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), command::ControlledCommandErrorKind::TimedOut);
  EXPECT_EQ(run_tool(windows, "C:\\Windows\\System32\\missing.exe", test_support::patience(), time.clock()).error(),
            command::ControlledCommandErrorKind::InvalidExecutable);
}

TEST_F(StandinMachineTest, InstallerProductsEnumerateByContextAndRemoveTheirRegistration) {
  const std::string code = "{11111111-2222-3333-4444-555555555555}";
  const std::string both = "{AAAAAAAA-2222-3333-4444-555555555555}";
  ASSERT_TRUE(machine_->add_installer_product(
      {.product_code = code, .properties = {{"ProductName", "Tool"}, {"ProductIcon", "C:\\icon.ico"}}}));
  ASSERT_TRUE(machine_->add_installer_product({.product_code = both, .context = install_context::kUserUnmanaged}));
  ASSERT_TRUE(machine_->add_installer_product({.product_code = both, .context = install_context::kMachine}));
  auto uninstall = machine_->system_registry().create_key(
      RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + code,
      {.access = registry_access::kAllAccess, .view = RegistryView::Key32});
  ASSERT_TRUE(uninstall);

  auto& installer = machine_->installer();
  auto contexts_of = [&](std::string_view product) {
    std::vector<std::uint32_t> contexts;
    for (std::uint32_t i = 0;; ++i) {
      auto entry = installer.enum_products(product, install_context::kAll, i);
      if (!entry) {
        EXPECT_EQ(entry.error(), win_status::kNoMoreItems);
        break;
      }
      contexts.push_back(entry->context);
    }
    return contexts;
  };
  EXPECT_EQ(contexts_of(code), std::vector<std::uint32_t>{install_context::kMachine});
  EXPECT_EQ(contexts_of("{aaaaaaaa-2222-3333-4444-555555555555}"),
            (std::vector<std::uint32_t>{install_context::kUserUnmanaged, install_context::kMachine}));
  EXPECT_EQ(installer.enum_products("no-braces", install_context::kAll, 0).error(), win_status::kInvalidParameter);
  // A context outside the three is reported as it stands, so callers can meet one.
  const std::string odd = "{33333333-2222-3333-4444-555555555555}";
  ASSERT_TRUE(machine_->add_installer_product({.product_code = odd, .context = 8}));
  EXPECT_EQ(contexts_of(odd), std::vector<std::uint32_t>{8});
  EXPECT_EQ(installer.product_info(code, "ProductIcon"), "C:\\icon.ico");
  EXPECT_EQ(installer.product_info(code, "Missing").error(), kUnknownProperty);
  EXPECT_EQ(installer.query_product_state(code), install_state::kDefault);

  EXPECT_EQ(installer.configure_product(code, 0, install_state::kAbsent, "REBOOT=ReallySuppress"), 0u);
  EXPECT_EQ(installer.query_product_state(code), install_state::kUnknown);
  EXPECT_TRUE(contexts_of(code).empty());
  EXPECT_EQ(installer.configure_product(code, 0, install_state::kAbsent, ""), win_status::kUnknownProduct);
  EXPECT_EQ((*uninstall)->query_info().error(), win_status::kKeyDeleted);

  // A removal can be made to fail and leave the product in place.
  const std::string stubborn = "{22222222-2222-3333-4444-555555555555}";
  ASSERT_TRUE(machine_->add_installer_product(
      {.product_code = stubborn, .configure_exit_code = 1603, .configure_removes = false}));
  EXPECT_EQ(installer.configure_product(stubborn, 0, install_state::kAbsent, ""), 1603u);
  EXPECT_EQ(installer.query_product_state(stubborn), install_state::kDefault);
}

TEST_F(StandinMachineTest, ElevationIsAPropertyAndLaunchesNeedConsent) {
  machine_->set_elevated(false);
  EXPECT_FALSE(machine_->is_elevated());
  EXPECT_EQ(machine_->registry()
                .create_key(RegistryRoot::LocalMachine, "SOFTWARE\\X", {.access = registry_access::kAllAccess})
                .error(),
            win_status::kAccessDenied);
  machine_->set_elevated(true);
  EXPECT_TRUE(machine_->registry().create_key(RegistryRoot::LocalMachine, "SOFTWARE\\X",
                                              {.access = registry_access::kAllAccess}));

  // The elevated child learns its elevation and its machine from the environment.
  const std::string check = "test \"$QUILLMERE_STANDIN_ELEVATED\" = 1 && test \"$QUILLMERE_STANDIN_MACHINE\" = '" +
                            machine_->folder().string() + "'";
  auto child = machine_->launch_elevated({"/bin/sh", {"-c", check}});
  ASSERT_TRUE(child);
  EXPECT_EQ((*child)->wait(), 0u);

  EXPECT_EQ(machine_->token_elevation(), true);
  const TokenElevationFailure failure{TokenElevationFailure::Stage::ReadElevation, win_status::kGenFailure};
  machine_->set_token_failure(failure);
  EXPECT_EQ(machine_->token_elevation().error(), failure);
  machine_->set_token_failure(std::nullopt);
  EXPECT_EQ(machine_->token_elevation(), true);

  machine_->set_elevation_consent(false);
  EXPECT_EQ(machine_->launch_elevated({"/bin/true", {}}).error(), win_status::kCancelled);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
