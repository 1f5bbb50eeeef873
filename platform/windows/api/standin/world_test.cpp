#include "platform/windows/api/standin/world.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/sqlite_database.h"
#include "platform/windows/api/standin/standin_installer.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/scoped_umask.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::api::standin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string read_text(RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value) return "<missing>";
  std::string text = decode_registry_utf16(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::vector<std::string> subkeys(RegistryKey& key) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0;; ++i) {
    auto name = key.enum_key(i);
    if (!name) break;
    names.push_back(*name);
  }
  return names;
}

class WorldTest : public ::testing::Test {
 protected:
  std::unique_ptr<StandinMachine> open_fixture(const fs::path& folder) {
    auto machine = open_machine_with_world(folder, standin_fixture_world("small_machine.json"), standin_test_clock());
    EXPECT_TRUE(machine) << (machine ? "" : machine.error());
    return machine ? std::move(*machine) : nullptr;
  }

  test_support::TempFolder folder_;
};

TEST_F(WorldTest, FixtureWorldImportsIntoAWorkingMachine) {
  StandinTestMachine machine("small_machine.json");
  EXPECT_EQ(machine->api().registry, &machine->registry());
  EXPECT_EQ(machine->user_name(), "alice");
  EXPECT_EQ(machine->known_folder_path(KnownFolder::Profile), "C:\\Users\\alice");

  // Uninstall registrations in both views of the machine and in the user's hive.
  auto& registry = machine->registry();
  auto view64 = registry.open_key(RegistryRoot::LocalMachine, kUninstall, {.view = RegistryView::Key64});
  auto view32 = registry.open_key(RegistryRoot::LocalMachine, kUninstall, {.view = RegistryView::Key32});
  auto user = registry.open_key(RegistryRoot::CurrentUser, kUninstall, {});
  ASSERT_TRUE(view64 && view32 && user);
  EXPECT_EQ(subkeys(**view64), (std::vector<std::string>{"ContosoRuntime", "{6D2F9B1E-3C4A-4E5B-9A7C-1F2E3D4C5B6A}"}));
  EXPECT_EQ(subkeys(**view32), std::vector<std::string>{"Fabrikam Tool_is1"});
  EXPECT_EQ(subkeys(**user), std::vector<std::string>{"NorthwindNotes"});
  auto fabrikam = (*view32)->open_subkey("Fabrikam Tool_is1", {});
  ASSERT_TRUE(fabrikam);
  EXPECT_EQ((*fabrikam)->query_value("DisplayIcon")->type, RegistryValueType::ExpandString);
  EXPECT_EQ(read_text(**fabrikam, "DisplayVersion"), "2.3.1");
  EXPECT_EQ((*fabrikam)->query_info()->last_write_time, filetime_from_unix_ms(1709251200000));

  // The files its values name exist under the drive map.
  auto location = machine->to_host(read_text(**fabrikam, "InstallLocation"));
  ASSERT_TRUE(location);
  EXPECT_TRUE(fs::is_regular_file(*location / "uninst.exe"));

  // The installer product and the two tools.
  EXPECT_EQ(machine->installer().product_info("{6d2f9b1e-3c4a-4e5b-9a7c-1f2e3d4c5b6a}", "ProductName"),
            "Contoso Editor");
  EXPECT_TRUE(machine->resolve_tool("C:\\Windows\\System32\\tasklist.exe"));
  EXPECT_TRUE(machine->resolve_tool("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
  EXPECT_EQ(machine->environment_variable("ChocolateyInstall"), "C:\\ProgramData\\chocolatey");
  EXPECT_EQ(std::getenv("QUILLMERE_STANDIN_MACHINE"), machine->folder().string());
}

TEST_F(WorldTest, DumpImportsIntoAnEqualMachine) {
  auto original = open_fixture(folder_.path() / "original");
  ASSERT_TRUE(original);
  // Some state the fixture does not have: a fault, an application hive, odd value data.
  ASSERT_TRUE(original->system_registry().inject_fault(
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Locked", std::nullopt, "open", win_status::kAccessDenied}));
  ASSERT_TRUE(import_world(*original, Json::parse(R"({
    "appHives": [{"file": "C:\\Users\\alice\\AppData\\Local\\Packages\\P\\Settings\\settings.dat",
                  "registry": [{"key": "LocalState", "values": [{"name": "v", "type": "REG_QWORD", "data": 5}]}]}],
    "registry": [{"key": "HKCU\\Software\\Odd", "values": [
      {"name": "unterminated", "type": "REG_SZ", "hex": "4100"},
      {"name": "list", "type": "REG_MULTI_SZ", "data": ["a", "", "b"]},
      {"name": "none", "type": "REG_NONE", "data": ""}]}]
  })")));

  const Json first = dump_world(*original);
  const fs::path dumped = folder_.path() / "dump.json";
  std::ofstream(dumped) << first.dump(2);
  auto copy = open_machine_with_world(folder_.path() / "copy", dumped, standin_test_clock());
  ASSERT_TRUE(copy) << copy.error();
  const Json second = dump_world(**copy);
  EXPECT_EQ(first, second) << first.dump(1) << "\n----\n" << second.dump(1);

  // The odd value kept its raw bytes.
  auto odd = (*copy)->registry().open_key(RegistryRoot::CurrentUser, "Software\\Odd", {});
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)->query_value("unterminated")->data, (std::vector<std::uint8_t>{0x41, 0x00}));
}

// A database is written from its statements, as one file a program can open.
TEST_F(WorldTest, ADatabaseIsMadeFromItsStatements) {
  auto machine = StandinMachine::open(folder_.path() / "db", standin_test_clock());
  ASSERT_TRUE(machine);
  auto status = import_world(**machine, Json::parse(R"({"files": [{"path": "C:\\Data\\History",
      "sql": "CREATE TABLE visits(id INTEGER PRIMARY KEY, url TEXT); INSERT INTO visits(url) VALUES ('a'), ('b');"}]})"));
  ASSERT_TRUE(status) << status.error();
  const auto host = (*machine)->to_host("C:\\Data\\History");
  ASSERT_TRUE(host);
  auto database = SqliteDatabase::open(*host, false);
  ASSERT_TRUE(database);
  auto count = database->prepare("SELECT COUNT(*) FROM visits");
  ASSERT_EQ(count.step(), SQLITE_ROW);
  EXPECT_EQ(count.column_int(0), 2);
  EXPECT_FALSE(fs::exists(host->string() + "-wal"));
}

// The stand-in machine holds what the user keeps: under umask 000 every folder it makes is still
// owner-only and every file owner-only (a tool script owner-only and runnable).
TEST_F(WorldTest, EverythingTheMachineCreatesIsOwnerOnlyWhateverTheUmask) {
  test_support::ScopedUmask open_to_all(0);
  const fs::path folder = folder_.path() / "umask" / "machine";
  auto machine = StandinMachine::open(folder, standin_test_clock());
  ASSERT_TRUE(machine) << machine.error();
  auto status = import_world(**machine, Json::parse(R"({
      "drives": {"D:": "drives/d"},
      "files": [{"path": "D:\\Games\\Saves", "directory": true},
                {"path": "C:\\Users\\Public\\Notes\\todo.txt", "content": "buy milk"},
                {"path": "C:\\Data\\History", "sql": "CREATE TABLE visits(url TEXT);"}],
      "tools": [{"path": "C:\\Tools\\run.cmd", "script": "#!/bin/sh\nexit 0\n"}],
      "appHives": [{"file": "C:\\Packages\\App\\Settings\\settings.dat"}]})"));
  ASSERT_TRUE(status) << status.error();

  const auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
  const auto tool = (*machine)->to_host("C:\\Tools\\run.cmd");
  ASSERT_TRUE(tool);
  EXPECT_EQ(mode(folder_.path() / "umask"), fs::perms::owner_all);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode(entry.path()), fs::perms::owner_all) << entry.path();
    } else if (entry.path() == *tool) {
      EXPECT_EQ(mode(entry.path()), fs::perms::owner_all) << entry.path();
    } else {
      EXPECT_EQ(mode(entry.path()), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
      ++files;
    }
  }
  EXPECT_GE(files, 4U);  // the machine's database, the note, the history and the hive
  EXPECT_TRUE(fs::is_directory(*(*machine)->to_host("D:\\Games\\Saves")));
}

TEST_F(WorldTest, BadDescriptionsAreRefusedWithTheirPlace) {
  auto machine = StandinMachine::open(folder_.path() / "bad", standin_test_clock());
  ASSERT_TRUE(machine);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "a world description is a JSON object"},
      {R"({"registry": [{"key": "HKXX\\Software"}]})", "registry[0]: cannot create the key"},
      {R"({"registry": [{"key": "HKCU\\A", "values": [{"name": "x", "type": "REG_WHAT"}]}]})",
       "registry[0]: unknown value type"},
      {R"({"registry": [{"key": "HKCU\\A", "values": [{"name": "x", "type": "REG_BINARY", "data": "0g"}]}]})",
       "registry[0]: value x: data is not hexadecimal"},
      {R"({"knownFolders": {"Nowhere": "C:\\x"}})", "knownFolders: unknown folder Nowhere"},
      {R"({"files": [{"path": "C:\\History", "sql": "CREATE TABLE urls(id); INSERT INTO nowhere VALUES (1);"}]})",
       "files: C:\\History: no such table: nowhere"},
      {R"({"registry": [{"key": "HKCU\\A", "values": [{"name": "x", "type": "REG_DWORD", "data": "text"}]}]})",
       "world description: "},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto status = import_world(**machine, Json::parse(text));
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with(message)) << status.error();
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
