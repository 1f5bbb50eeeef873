#include "platform/windows/api/standin/standin_tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::api::standin {
namespace {

using Json = nlohmann::ordered_json;

class StandinTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json world = Json::parse(R"({
      "taskFolders": [{"path": "\\Locked", "faults": {"getTasks": -2147024891}}],
      "tasks": [
        {"path": "\\Updater", "triggers": [2, 8], "author": "Vendor",
         "actions": [{"type": 0, "path": "%ProgramFiles%\\Vendor\\up.exe", "arguments": "/silent"}, {"type": 5}]},
        {"path": "\\Secret", "hidden": true, "enabled": false, "state": 1, "triggers": [9]},
        {"path": "\\Vendor\\Sub\\Sync", "triggers": [9], "description": "Syncs",
         "principal": {"userId": "alice", "runLevel": 1}},
        {"path": "\\Locked\\Inner\\Job", "triggers": [8]},
        {"path": "\\Microsoft\\Windows\\Defrag\\ScheduledDefrag", "triggers": [2],
         "faults": {"definition": -2147024891}}
      ]
    })");
    // A task the user registered: the user may change it.
    world["tasks"].push_back({{"path", "\\Mine"},
                              {"triggers", {9}},
                              {"securityDescriptor", "O:" + machine_->user_sid() + "G:" + machine_->user_sid() +
                                                         "D:(A;;FA;;;" + machine_->user_sid() + ")(A;;FA;;;BA)"}});
    auto status = import_world(*machine_, world);
    ASSERT_TRUE(status) << status.error();
    auto service = machine_->api().tasks->connect();
    ASSERT_TRUE(service);
    service_ = std::move(*service);
  }

  TaskFolderPtr folder(std::string_view path) {
    auto opened = service_->folder(path);
    EXPECT_TRUE(opened) << path;
    return opened ? std::move(*opened) : nullptr;
  }

  std::vector<std::string> task_paths(TaskFolder& folder, std::int32_t flags) {
    std::vector<std::string> out;
    auto tasks = folder.tasks(flags);
    EXPECT_TRUE(tasks);
    for (auto& task : *tasks) out.push_back(task ? *(*task)->path() : "<failed>");
    return out;
  }

  StandinTestMachine machine_;
  std::unique_ptr<TaskService> service_;
};

TEST_F(StandinTasksTest, WalksFoldersWithHiddenTasksAndRefusedFolders) {
  auto root = folder("\\");
  EXPECT_EQ(task_paths(*root, 0), (std::vector<std::string>{"\\Updater", "\\Mine"}));
  EXPECT_EQ(task_paths(*root, task_enum::kHidden), (std::vector<std::string>{"\\Updater", "\\Secret", "\\Mine"}));
  std::vector<std::string> subfolders;
  auto children = root->folders();
  ASSERT_TRUE(children);
  for (auto& child : *children) subfolders.push_back(*(*child)->path());
  EXPECT_EQ(subfolders, (std::vector<std::string>{"\\Locked", "\\Vendor", "\\Microsoft"}));

  auto locked = folder("\\locked");
  EXPECT_EQ(locked->tasks(task_enum::kHidden).error(), hresult::kAccessDenied);
  auto locked_children = locked->folders();
  ASSERT_TRUE(locked_children && (*locked_children)[0]);
  EXPECT_EQ(task_paths(*(*locked_children)[0].value(), 0), std::vector<std::string>{"\\Locked\\Inner\\Job"});
  EXPECT_EQ(service_->folder("\\Nowhere").error(), hresult::kFileNotFound);
}

TEST_F(StandinTasksTest, ReadsDefinitionsAsRegistered) {
  auto updater = folder("\\")->task("updater");
  ASSERT_TRUE(updater);
  EXPECT_EQ((*updater)->name(), "Updater");
  EXPECT_EQ((*updater)->enabled(), true);
  EXPECT_EQ((*updater)->state(), task_state::kReady);
  auto definition = (*updater)->definition();
  ASSERT_TRUE(definition);
  ASSERT_TRUE(definition->trigger_types);
  ASSERT_EQ(definition->trigger_types->size(), 2u);
  EXPECT_EQ((*definition->trigger_types)[1], task_trigger_type::kBoot);
  ASSERT_EQ(definition->actions->size(), 2u);
  const auto& exec = (*definition->actions)[0];
  ASSERT_TRUE(exec->exec);
  EXPECT_EQ(exec->exec->path, "%ProgramFiles%\\Vendor\\up.exe");
  EXPECT_EQ(exec->exec->arguments, "/silent");
  EXPECT_EQ((*definition->actions)[1]->type, task_action_type::kComHandler);
  EXPECT_FALSE((*definition->actions)[1]->exec.has_value());
  EXPECT_EQ(definition->registration_info->author, "Vendor");
  EXPECT_EQ(definition->registration_info->description, "");

  auto secret = folder("\\")->task("Secret");
  EXPECT_EQ((*secret)->state(), task_state::kDisabled);
  auto sync = folder("\\Vendor\\Sub")->task("Sync");
  EXPECT_EQ((*sync)->definition()->principal->run_level, 1);
  auto defrag = folder("\\Microsoft\\Windows\\Defrag")->task("ScheduledDefrag");
  EXPECT_EQ((*defrag)->definition().error(), hresult::kAccessDenied);
  EXPECT_TRUE((*defrag)->path()) << "other properties still read";
  EXPECT_EQ(folder("\\")->task("Missing").error(), hresult::kFileNotFound);
}

TEST_F(StandinTasksTest, ChangesNeedWriteAccessAndAreSeenByLaterReads) {
  auto root = folder("\\");
  auto updater = root->task("Updater");
  EXPECT_EQ((*updater)->put_enabled(false), hresult::kAccessDenied);
  EXPECT_EQ(root->delete_task("Updater"), hresult::kAccessDenied);

  auto mine = root->task("Mine");
  EXPECT_EQ((*mine)->put_enabled(false), hresult::kOk);
  EXPECT_EQ((*mine)->enabled(), false);
  EXPECT_EQ((*mine)->state(), task_state::kDisabled);
  EXPECT_EQ((*mine)->put_enabled(true), hresult::kOk);
  EXPECT_EQ((*mine)->state(), task_state::kReady);
  EXPECT_EQ(root->delete_task("mine"), hresult::kOk);
  EXPECT_EQ((*mine)->path().error(), hresult::kFileNotFound) << "a handle to a deleted task";
  EXPECT_EQ(task_paths(*root, task_enum::kHidden), (std::vector<std::string>{"\\Updater", "\\Secret"}));

  machine_->set_elevated(true);
  EXPECT_EQ((*updater)->put_enabled(false), hresult::kOk);
  EXPECT_FALSE(machine_->extensions().tasks().task("\\Updater")->enabled);
}

TEST_F(StandinTasksTest, ConnectionAndItemFailures) {
  auto& tasks = machine_->extensions().tasks();
  ASSERT_TRUE(tasks.add_folder({"\\Vendor", {{"taskItem", hresult::kAccessDenied}, {"getFolders", hresult::kFail}}}));
  auto vendor = folder("\\Vendor");
  StandinTask direct;
  direct.path = "\\Vendor\\Direct";
  direct.triggers = {task_trigger_type::kBoot};
  ASSERT_TRUE(tasks.register_task(direct));
  auto items = vendor->tasks(0);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].error(), hresult::kAccessDenied);
  EXPECT_EQ(vendor->folders().error(), hresult::kFail);
  ASSERT_TRUE(tasks.add_folder({"\\", {{"connect", hresult::kAccessDenied}}}));
  EXPECT_EQ(machine_->api().tasks->connect().error(), hresult::kAccessDenied);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
