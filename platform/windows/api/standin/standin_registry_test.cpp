#include "platform/windows/api/standin/standin_registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/sqlite_database.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::api::standin {
namespace {

namespace fs = std::filesystem;
using namespace win_status;

constexpr std::uint32_t kReadWrite = registry_access::kRead | registry_access::kWrite | registry_access::kDelete;

class StandinRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { registry_ = open_registry(); }

  std::unique_ptr<StandinRegistry> open_registry() {
    StandinRegistryContext context{
        .database = folder_.path() / "registry.sqlite",
        .is_elevated = [this] { return elevated_.load(); },
        .clock = clock_.clock(),
        .map_windows_path = [this](std::string_view windows) -> std::optional<fs::path> {
          if (windows == "C:\\hive.dat") return folder_.path() / "hive.dat";
          if (windows == "C:\\history.db") return other_database_;
          return std::nullopt;
        }};
    auto registry = StandinRegistry::open(context);
    EXPECT_TRUE(registry);
    return registry;
  }

  RegistryKeyPtr create(RegistryRoot root, std::string_view path, RegistryView view = RegistryView::Default) {
    auto key = registry_->create_key(root, path, {.access = kReadWrite, .view = view});
    EXPECT_TRUE(key) << path << " status " << key.error();
    return key ? std::move(*key) : nullptr;
  }

  std::vector<std::string> subkeys(RegistryKey& key) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
      auto name = key.enum_key(i);
      if (!name) {
        EXPECT_EQ(name.error(), kNoMoreItems);
        break;
      }
      names.push_back(*name);
    }
    return names;
  }

  std::vector<std::string> value_names(RegistryKey& key) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0;; ++i) {
      auto value = key.enum_value(i);
      if (!value) break;
      names.push_back(value->name);
    }
    return names;
  }

  test_support::TempFolder folder_;
  std::atomic<bool> elevated_{true};
  platform::host::testing::ClockForTests clock_{platform::host::WallTime{std::chrono::milliseconds{1'700'000'000'000}}};
  std::unique_ptr<StandinRegistry> registry_;
  fs::path other_database_;
};

TEST_F(StandinRegistryTest, ViewsRedirectMachineSoftwareButShareTheUserHive) {
  create(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor32", RegistryView::Key32);
  create(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor64", RegistryView::Key64);
  create(RegistryRoot::CurrentUser, "Software\\Shared", RegistryView::Key32);
  create(RegistryRoot::ClassesRoot, "CLSID\\{1}", RegistryView::Key32);

  auto open = [&](RegistryRoot root, std::string_view path, RegistryView view) {
    return registry_->open_key(root, path, {.view = view}).has_value();
  };
  EXPECT_TRUE(open(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor32", RegistryView::Key32));
  EXPECT_FALSE(open(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor32", RegistryView::Key64));
  EXPECT_TRUE(open(RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Vendor32", RegistryView::Key64));
  EXPECT_FALSE(open(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor64", RegistryView::Key32));
  EXPECT_TRUE(open(RegistryRoot::LocalMachine, "SOFTWARE\\Vendor64", RegistryView::Default));
  EXPECT_TRUE(open(RegistryRoot::CurrentUser, "Software\\Shared", RegistryView::Key64));
  EXPECT_TRUE(open(RegistryRoot::CurrentUser, "Software\\Shared", RegistryView::Key32));
  EXPECT_TRUE(open(RegistryRoot::LocalMachine, "SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{1}", RegistryView::Key64));
  EXPECT_TRUE(open(RegistryRoot::Users, "S-1-5-21-1000-1000-1000-1001\\Software\\Shared", RegistryView::Default));

  // A key opened in one view keeps relative opens inside it.
  auto software32 = registry_->open_key(RegistryRoot::LocalMachine, "SOFTWARE", {.view = RegistryView::Key32});
  ASSERT_TRUE(software32);
  EXPECT_TRUE((*software32)->open_subkey("Vendor32", {.view = RegistryView::Key32}));
  EXPECT_FALSE((*software32)->open_subkey("Vendor32", {.view = RegistryView::Key64}));
}

TEST_F(StandinRegistryTest, TypedValuesKeepRawDataAndEnumerationOrder) {
  auto key = create(RegistryRoot::CurrentUser, "Software\\Typed");
  const std::vector<RegistryValue> values = {
      {"Name", RegistryValueType::String, registry_string_data("Äpp")},
      {"Path", RegistryValueType::ExpandString, registry_string_data("%TEMP%\\x")},
      {"List", RegistryValueType::MultiString, registry_multi_string_data({"a", "b"})},
      {"Small", RegistryValueType::Dword, registry_dword_data(0x01020304)},
      {"Big", RegistryValueType::DwordBigEndian, registry_dword_big_endian_data(1)},
      {"Wide", RegistryValueType::Qword, registry_qword_data(0x1122334455667788ULL)},
      {"Blob", RegistryValueType::Binary, {0x00, 0xFF}},
      {"", RegistryValueType::String, registry_string_data("default")},
      {"Odd", RegistryValueType::String, {0x41, 0x00, 0x42}},  // odd length kept as stored
      {"Empty", RegistryValueType::Binary, {}},
  };
  for (const auto& v : values) ASSERT_EQ(key->set_value(v.name, v.type, v.data), kSuccess) << v.name;

  for (const auto& v : values) {
    auto read = key->query_value(v.name);
    ASSERT_TRUE(read) << v.name;
    EXPECT_EQ(*read, v);
  }
  EXPECT_EQ(registry_string_data("Äpp"), (std::vector<std::uint8_t>{0xC4, 0, 'p', 0, 'p', 0, 0, 0}));
  EXPECT_EQ(decode_registry_utf16(values[2].data), std::string("a\0b\0\0", 5));

  // Names match without case; replacing keeps the place, re-adding goes last.
  ASSERT_EQ(key->set_value("SMALL", RegistryValueType::Dword, registry_dword_data(7)), kSuccess);
  EXPECT_EQ(key->query_value("small")->data, registry_dword_data(7));
  EXPECT_EQ(key->query_value("small")->name, "Small");
  ASSERT_EQ(key->delete_value("Name"), kSuccess);
  ASSERT_EQ(key->set_value("Name", RegistryValueType::String, registry_string_data("again")), kSuccess);
  EXPECT_EQ(value_names(*key),
            (std::vector<std::string>{"Path", "List", "Small", "Big", "Wide", "Blob", "", "Odd", "Empty", "Name"}));
  EXPECT_EQ(key->query_value("missing").error(), kFileNotFound);
  EXPECT_EQ(key->delete_value("missing"), kFileNotFound);
}

TEST_F(StandinRegistryTest, SubkeysEnumerateByUpperCasedName) {
  auto key = create(RegistryRoot::CurrentUser, "Software\\Order");
  for (const char* name : {"_z", "b", "A", "a2", "Zeta", "{GUID}"}) {
    ASSERT_TRUE(key->create_subkey(name, {.access = kReadWrite}));
  }
  // "_" sorts after the letters once they are upper-cased, and "{" after "_".
  EXPECT_EQ(subkeys(*key), (std::vector<std::string>{"A", "a2", "b", "Zeta", "_z", "{GUID}"}));
  bool created = true;
  ASSERT_TRUE(key->create_subkey("ZETA", {.access = kReadWrite}, &created));
  EXPECT_FALSE(created);
  EXPECT_TRUE(key->create_subkey(std::string(255, 'k'), {.access = kReadWrite}));
  EXPECT_EQ(key->create_subkey(std::string(256, 'k'), {.access = kReadWrite}).error(), kInvalidParameter);
  EXPECT_EQ(subkeys(*key).size(), 7u);
}

// An open key lists its entries once per enumeration; a change made meanwhile by
// another process (another connection to the same machine) must still show.
TEST_F(StandinRegistryTest, EnumerationSeesChangesFromAnotherProcess) {
  auto key = create(RegistryRoot::CurrentUser, "Software\\Shared");
  ASSERT_TRUE(key->create_subkey("one", {.access = kReadWrite}));
  ASSERT_EQ(key->set_value("first", RegistryValueType::Dword, registry_dword_data(1)), kSuccess);
  EXPECT_EQ(subkeys(*key), (std::vector<std::string>{"one"}));
  EXPECT_EQ(value_names(*key), (std::vector<std::string>{"first"}));

  auto other = open_registry();
  auto same = other->open_key(RegistryRoot::CurrentUser, "Software\\Shared", {.access = kReadWrite});
  ASSERT_TRUE(same);
  ASSERT_TRUE((*same)->create_subkey("two", {.access = kReadWrite}));
  ASSERT_EQ((*same)->set_value("second", RegistryValueType::Dword, registry_dword_data(2)), kSuccess);
  ASSERT_EQ((*same)->delete_subkey("one", RegistryView::Default), kSuccess);

  EXPECT_EQ(subkeys(*key), (std::vector<std::string>{"two"}));
  EXPECT_EQ(value_names(*key), (std::vector<std::string>{"first", "second"}));
}

// The change token lets readers keep what they digested: every kind of write,
// from this registry or another on the same database, must change it, and reads
// and rolled-back transactions must not.
TEST_F(StandinRegistryTest, ChangeTokenMovesWithEveryWriteAndOnlyThen) {
  auto key = create(RegistryRoot::LocalMachine, "SOFTWARE\\Uninstall\\App");
  auto token = registry_->change_token();
  ASSERT_TRUE(token);
  auto other = open_registry();
  EXPECT_EQ(other->change_token(), token);

  auto expect_moved = [&](std::string_view what) {
    const auto now = registry_->change_token();
    EXPECT_NE(now, token) << what;
    EXPECT_EQ(other->change_token(), now) << what;
    token = now;
  };
  const std::pair<std::string_view, std::function<void()>> writes[] = {
      {"set a value",
       [&] { ASSERT_EQ(key->set_value("V", RegistryValueType::Dword, registry_dword_data(1)), kSuccess); }},
      {"replace it",
       [&] { ASSERT_EQ(key->set_value("V", RegistryValueType::Dword, registry_dword_data(2)), kSuccess); }},
      {"delete it", [&] { ASSERT_EQ(key->delete_value("V"), kSuccess); }},
      {"create a key from another registry",
       [&] {
         ASSERT_TRUE(other->create_key(RegistryRoot::LocalMachine, "SOFTWARE\\Uninstall\\B", {.access = kReadWrite}));
       }},
      {"delete that key",
       [&] { ASSERT_EQ(create(RegistryRoot::LocalMachine, "SOFTWARE\\Uninstall")->delete_subkey("B"), kSuccess); }},
      {"set a key time",
       [&] {
         ASSERT_TRUE(registry_->set_last_write_time(RegistryRoot::LocalMachine, "SOFTWARE\\Uninstall\\App",
                                                    RegistryView::Default, 1));
       }},
      {"inject a fault", [&] { ASSERT_TRUE(registry_->inject_fault({.key_path = "HKEY_LOCAL_MACHINE\\SOFTWARE"})); }},
      {"clear it", [&] { ASSERT_TRUE(registry_->clear_faults()); }},
  };
  for (const auto& [what, write] : writes) {
    write();
    expect_moved(what);
  }

  // Reads, enumerations and a transaction that is rolled back leave it as it was.
  EXPECT_TRUE(registry_->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Uninstall\\App", {}));
  (void)subkeys(*key);
  (void)key->query_info();
  {
    auto transaction = registry_->create_transaction();
    ASSERT_TRUE(transaction);
    auto inside = registry_->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Uninstall\\App",
                                      {.access = kReadWrite, .transaction = transaction->get()});
    ASSERT_TRUE(inside);
    ASSERT_EQ((*inside)->set_value("T", RegistryValueType::Dword, registry_dword_data(1)), kSuccess);
  }
  EXPECT_EQ(registry_->change_token(), token);

  // Another database never shares a token, even after the same writes.
  StandinRegistryContext context{
      .database = folder_.path() / "other.sqlite", .clock = clock_.clock(), .map_windows_path = {}};
  auto separate = StandinRegistry::open(context);
  ASSERT_TRUE(separate);
  EXPECT_NE(separate->change_token(), token);
}

TEST_F(StandinRegistryTest, KeyTimesAndCountsFollowChanges) {
  auto key = create(RegistryRoot::CurrentUser, "Software\\Times");
  const std::uint64_t t0 = filetime_from_unix_ms(1'700'000'000'000);
  auto info = key->query_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->last_write_time, t0);
  EXPECT_EQ(info->subkey_count, 0u);
  EXPECT_EQ(info->value_count, 0u);

  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(key->set_value("v", RegistryValueType::Dword, registry_dword_data(1)), kSuccess);
  EXPECT_EQ(key->query_info()->last_write_time, t0 + 10'000'000);

  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(key->create_subkey("child", {.access = kReadWrite}));
  info = key->query_info();
  EXPECT_EQ(info->last_write_time, t0 + 20'000'000);
  EXPECT_EQ(info->subkey_count, 1u);
  EXPECT_EQ(info->value_count, 1u);

  // Reading changes nothing.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(key->query_value("v"));
  EXPECT_EQ(key->query_info()->last_write_time, t0 + 20'000'000);

  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(key->delete_subkey("child"), kSuccess);
  info = key->query_info();
  EXPECT_EQ(info->last_write_time, t0 + 40'000'000);
  EXPECT_EQ(info->subkey_count, 0u);
}

TEST_F(StandinRegistryTest, DeleteKeyIsRefusedWithSubkeysAndDeleteTreeRemovesAll) {
  auto root = create(RegistryRoot::CurrentUser, "Software\\Tree");
  create(RegistryRoot::CurrentUser, "Software\\Tree\\App\\Deep\\Deeper");
  ASSERT_EQ(root->set_value("keep", RegistryValueType::Dword, registry_dword_data(1)), kSuccess);

  EXPECT_EQ(root->delete_subkey("App"), kAccessDenied);
  EXPECT_TRUE(registry_->open_key(RegistryRoot::CurrentUser, "Software\\Tree\\App\\Deep\\Deeper", {}));
  EXPECT_EQ(root->delete_subkey("App\\Deep\\Deeper"), kSuccess);
  EXPECT_EQ(root->delete_subkey("Missing"), kFileNotFound);

  ASSERT_EQ(root->delete_tree("App"), kSuccess);
  EXPECT_FALSE(registry_->open_key(RegistryRoot::CurrentUser, "Software\\Tree\\App", {}));
  EXPECT_TRUE(root->query_value("keep"));

  // An empty path empties the key and keeps it.
  create(RegistryRoot::CurrentUser, "Software\\Tree\\Other\\X");
  ASSERT_EQ(root->delete_tree(""), kSuccess);
  EXPECT_EQ(root->query_info()->subkey_count, 0u);
  EXPECT_EQ(root->query_info()->value_count, 0u);
}

TEST_F(StandinRegistryTest, OperationsOnADeletedKeyReportItDeleted) {
  auto parent = create(RegistryRoot::CurrentUser, "Software\\Gone");
  auto child = create(RegistryRoot::CurrentUser, "Software\\Gone\\Child");
  ASSERT_EQ(parent->delete_subkey("Child"), kSuccess);
  EXPECT_EQ(child->query_info().error(), kKeyDeleted);
  EXPECT_EQ(child->set_value("x", RegistryValueType::Dword, registry_dword_data(1)), kKeyDeleted);
  EXPECT_EQ(child->enum_key(0).error(), kKeyDeleted);
}

TEST_F(StandinRegistryTest, TransactionsHideChangesUntilCommitAndRollBackOtherwise) {
  create(RegistryRoot::CurrentUser, "Software\\Uninstall\\App\\Sub");
  auto delete_in_transaction = [&](bool commit) {
    auto transaction = registry_->create_transaction();
    ASSERT_TRUE(transaction);
    auto key = registry_->open_key(RegistryRoot::CurrentUser, "Software\\Uninstall",
                                   {.access = kReadWrite, .open_link = true, .transaction = transaction->get()});
    ASSERT_TRUE(key);
    ASSERT_EQ((*key)->delete_subkey("App\\Sub"), kSuccess);
    ASSERT_EQ((*key)->delete_subkey("App"), kSuccess);
    EXPECT_FALSE((*key)->open_subkey("App", {}));  // the transaction sees its own change
    // Outside the transaction nothing has changed yet.
    EXPECT_TRUE(registry_->open_key(RegistryRoot::CurrentUser, "Software\\Uninstall\\App\\Sub", {}));
    if (commit) {
      EXPECT_EQ((*transaction)->commit(), kSuccess);
      EXPECT_EQ((*key)->enum_key(0).error(), kInvalidHandle);
    }
  };
  delete_in_transaction(false);
  EXPECT_TRUE(registry_->open_key(RegistryRoot::CurrentUser, "Software\\Uninstall\\App\\Sub", {}));
  delete_in_transaction(true);
  EXPECT_FALSE(registry_->open_key(RegistryRoot::CurrentUser, "Software\\Uninstall\\App", {}));
}

TEST_F(StandinRegistryTest, InjectedFaultsFailTheNamedOperation) {
  auto key = create(RegistryRoot::LocalMachine, "SOFTWARE\\Faulty");
  ASSERT_EQ(key->set_value("Locked", RegistryValueType::String, registry_string_data("x")), kSuccess);
  ASSERT_EQ(key->set_value("Fine", RegistryValueType::String, registry_string_data("y")), kSuccess);
  create(RegistryRoot::LocalMachine, "SOFTWARE\\Faulty\\Denied");
  create(RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\Faulty");

  ASSERT_TRUE(
      registry_->inject_fault({"hkey_local_machine\\software\\faulty\\denied", std::nullopt, "open", kAccessDenied}));
  ASSERT_TRUE(registry_->inject_fault({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Faulty", "locked", "query", kSharingViolation}));
  ASSERT_TRUE(registry_->inject_fault(
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Faulty", std::nullopt, "any", kFileNotFound}));

  EXPECT_EQ(registry_->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Faulty\\Denied", {}).error(), kAccessDenied);
  EXPECT_EQ(key->query_value("Locked").error(), kSharingViolation);
  EXPECT_TRUE(key->query_value("Fine"));
  EXPECT_EQ(registry_->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Faulty", {.view = RegistryView::Key32}).error(),
            kFileNotFound);
  EXPECT_TRUE(registry_->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Faulty", {.view = RegistryView::Key64}));

  // The faults are stored with the machine, so a second opener sees them too.
  auto other = open_registry();
  EXPECT_EQ(other->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Faulty\\Denied", {}).error(), kAccessDenied);
  ASSERT_TRUE(registry_->clear_faults());
  EXPECT_TRUE(other->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Faulty\\Denied", {}));
}

TEST_F(StandinRegistryTest, UnelevatedProcessMayChangeOnlyItsOwnHive) {
  create(RegistryRoot::LocalMachine, "SOFTWARE\\Machine\\Child");
  elevated_ = false;
  EXPECT_EQ(registry_->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Machine", {.access = kReadWrite}).error(),
            kAccessDenied);
  EXPECT_EQ(registry_->create_key(RegistryRoot::LocalMachine, "SOFTWARE\\New", {.access = kReadWrite}).error(),
            kAccessDenied);
  auto machine = registry_->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Machine", {});
  ASSERT_TRUE(machine);
  EXPECT_EQ((*machine)->set_value("x", RegistryValueType::Dword, registry_dword_data(1)), kAccessDenied);
  EXPECT_EQ((*machine)->delete_subkey("Child"), kAccessDenied);
  EXPECT_TRUE(registry_->create_key(RegistryRoot::CurrentUser, "Software\\Mine", {.access = kReadWrite}));
  elevated_ = true;
  EXPECT_TRUE(registry_->open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Machine", {.access = kReadWrite}));
}

TEST_F(StandinRegistryTest, LinksAreFollowedUnlessOpenedThemselves) {
  auto target = create(RegistryRoot::LocalMachine, "SOFTWARE\\Target");
  ASSERT_EQ(target->set_value("here", RegistryValueType::Dword, registry_dword_data(1)), kSuccess);
  auto link = create(RegistryRoot::CurrentUser, "Software\\Link");
  ASSERT_EQ(link->set_value("SymbolicLinkValue", RegistryValueType::Link,
                            registry_link_data("\\REGISTRY\\MACHINE\\SOFTWARE\\Target")),
            kSuccess);

  auto followed = registry_->open_key(RegistryRoot::CurrentUser, "Software\\Link", {});
  ASSERT_TRUE(followed);
  EXPECT_TRUE((*followed)->query_value("here"));
  auto itself = registry_->open_key(RegistryRoot::CurrentUser, "Software\\Link", {.open_link = true});
  ASSERT_TRUE(itself);
  EXPECT_EQ((*itself)->query_value("SymbolicLinkValue")->type, RegistryValueType::Link);
}

TEST_F(StandinRegistryTest, LoadsPrivateApplicationHives) {
  ASSERT_TRUE(StandinRegistry::create_app_hive(folder_.path() / "hive.dat", clock_.clock()));
  {
    auto hive = registry_->load_app_key("C:\\hive.dat", kReadWrite);
    ASSERT_TRUE(hive);
    auto sub = (*hive)->create_subkey("LocalState", {.access = kReadWrite});
    ASSERT_TRUE(sub);
    ASSERT_EQ((*sub)->set_value("x", RegistryValueType::String, registry_string_data("y")), kSuccess);
  }
  auto again = registry_->load_app_key("C:\\hive.dat", registry_access::kRead);
  ASSERT_TRUE(again);
  EXPECT_EQ(subkeys(**again), std::vector<std::string>{"LocalState"});
  EXPECT_EQ(registry_->load_app_key("C:\\missing.dat", registry_access::kRead).error(), kFileNotFound);
  // Another SQLite file is no hive, and looking at it leaves it as it was.
  {
    auto other = SqliteDatabase::open(folder_.path() / "history.db", true);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->exec("PRAGMA journal_mode=DELETE; CREATE TABLE urls(url TEXT)"), SQLITE_OK);
  }
  other_database_ = folder_.path() / "history.db";
  const auto before = std::filesystem::file_size(folder_.path() / "history.db");
  EXPECT_EQ(registry_->load_app_key("C:\\history.db", registry_access::kRead).error(), kInvalidData);
  EXPECT_EQ(std::filesystem::file_size(folder_.path() / "history.db"), before);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "history.db-wal"));
  // The hive of a running packaged application is in use.
  ASSERT_TRUE(registry_->inject_fault({"c:\\HIVE.dat", std::nullopt, "load", kSharingViolation}));
  EXPECT_EQ(registry_->load_app_key("C:\\hive.dat", registry_access::kRead).error(), kSharingViolation);
  // The machine's registry is not reachable from the hive.
  EXPECT_FALSE(registry_->open_key(RegistryRoot::CurrentUser, "LocalState", {}));
}

TEST_F(StandinRegistryTest, TwoProcessesWritingOneKeyLoseNothing) {
  create(RegistryRoot::CurrentUser, "Software\\Shared");
  constexpr int kWrites = 100;
  auto write_values = [&](const std::string& prefix) {
    auto registry = open_registry();
    auto key = registry->open_key(RegistryRoot::CurrentUser, "Software\\Shared", {.access = kReadWrite});
    if (!key) return false;
    for (int i = 0; i < kWrites; ++i) {
      if ((*key)->set_value(prefix + std::to_string(i), RegistryValueType::Dword, registry_dword_data(i)) != kSuccess)
        return false;
    }
    return true;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(write_values("child") ? 0 : 1);
  EXPECT_TRUE(write_values("parent"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto key = registry_->open_key(RegistryRoot::CurrentUser, "Software\\Shared", {});
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->query_info()->value_count, 2u * kWrites);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
