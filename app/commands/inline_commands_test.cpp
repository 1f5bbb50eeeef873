#include "app/commands/inline_commands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "desktop/testdata/test_app.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/process_launcher_test_support.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::commands {
namespace {

using core::shared::operations::OperationCoordinator;
using core::shared::operations::OperationKind;
using nlohmann::json;
namespace storage = core::shared::storage_paths;

class InlineCommandsTest : public ::testing::Test {
 protected:
  InlineCommandsTest()
      : coordinator_(runtime_.path(), platform::host::testing::ClockForTests{}.steady()),
        app_(dispatch::make_invoke_handler(registry_)) {}

  void install(storage::StoragePaths folders = {}) {
    register_inline_commands(*registry_, coordinator_, {launcher_, std::move(folders)});
  }

  test_support::TempFolder runtime_;
  platform::host::testing::RecordingLauncher launcher_;
  OperationCoordinator coordinator_;
  std::shared_ptr<dispatch::CommandRegistry> registry_ = std::make_shared<dispatch::CommandRegistry>();
  desktop::testing::TestApp app_;
};

TEST_F(InlineCommandsTest, EachCancelCommandCancelsOnlyItsKind) {
  install();
  EXPECT_EQ(kind_cancellations().size(), 14u);
  for (const KindCancellation& cancellation : kind_cancellations()) {
    // Nothing runs: the answer is null all the same.
    auto idle = app_.call(std::string(cancellation.command->row.name));
    ASSERT_TRUE(idle && idle->ok) << cancellation.command->row.name;
    EXPECT_EQ(idle->value, json(nullptr));

    auto target = coordinator_.begin_operation(cancellation.kind);
    ASSERT_TRUE(target) << cancellation.command->row.name;
    // A running operation of another kind that claims nothing in common.
    const OperationKind other = cancellation.kind == OperationKind::system_maintenance_scan
                                    ? OperationKind::privacy_scan
                                    : OperationKind::system_maintenance_scan;
    auto bystander = coordinator_.begin_operation(other);
    auto answer = app_.call(std::string(cancellation.command->row.name));
    ASSERT_TRUE(answer && answer->ok) << cancellation.command->row.name;
    EXPECT_TRUE(target->is_cancelled()) << cancellation.command->row.name;
    if (bystander) {
      EXPECT_FALSE(bystander->is_cancelled()) << cancellation.command->row.name;
    }
  }
}

TEST_F(InlineCommandsTest, DistributionIsPortableWhateverThePayload) {
  install();
  for (const json& payload : {json::object(), json{{"anything", 1}}, json(nullptr)}) {
    auto answer = app_.call("get_app_distribution", payload);
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, "portable");
  }
}

TEST_F(InlineCommandsTest, LogFolderOpening) {
  const auto folders = storage::storage_paths_below(runtime_.path());
  install(folders);
  auto answer = app_.call("open_application_log_directory");
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value, json(nullptr));
  EXPECT_EQ(launcher_.spawned,
            (std::vector<std::vector<std::string>>{{"xdg-open", folders.log_directory().value().string()}}));

  // A failure says why: the opener failed (worth another try), the desktop has no opener, or
  // the folder is gone.
  std::filesystem::create_directories(folders.log_directory().value());
  launcher_.spawn_answer = std::unexpected(
      platform::error::make_platform_error(platform::error::PlatformErrorCode::OperationFailed, "no handler"));
  const auto refusal = [&](std::string_view reason, bool retryable) {
    return json{{"code", "operationFailed"},
                {"details", {{"operation", "open_application_log_directory"}, {"reason", reason}}},
                {"retryable", retryable}};
  };
  answer = app_.call("open_application_log_directory");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, refusal("openerFailed", true));
  launcher_.programs_installed = false;
  answer = app_.call("open_application_log_directory");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, refusal("openerUnavailable", false));
  launcher_.programs_installed = true;
  std::filesystem::remove_all(folders.log_directory().value());
  answer = app_.call("open_application_log_directory");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, refusal("itemNotFound", false));
  const json failure = json::parse(
      R"({"code":"operationFailed","details":{"operation":"open_application_log_directory"},"retryable":true})");

  // A program handed no folders has no log folder to open.
  launcher_.spawned.clear();
  launcher_.spawn_answer = {};
  auto without_folders = std::make_shared<dispatch::CommandRegistry>();
  register_inline_commands(*without_folders, coordinator_, {.launcher = launcher_});
  desktop::testing::TestApp unconfigured(dispatch::make_invoke_handler(without_folders));
  answer = unconfigured.call("open_application_log_directory");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, failure);
  EXPECT_TRUE(launcher_.spawned.empty());
}

TEST_F(InlineCommandsTest, EveryRegisteredCommandIsInlineAndAnswersOnceWhateverThePayload) {
  install(storage::storage_paths_below(runtime_.path()));
  for (const std::string_view name : registry_->registered_names()) {
    EXPECT_EQ(registry_->find(name)->row->mode, dispatch::CommandMode::Inline) << name;
    // Its exit request waits for a running loop, which the start tests have.
    if (name == "resident_quit") continue;
    // None of these reads a payload member, so raw bytes are as good as an object.
    for (const bool bytes : {false, true}) {
      auto box = std::make_shared<desktop::testing::AnswerBox>();
      auto call = bytes ? desktop::bridge::InvokeCall(std::string(name), std::vector<std::uint8_t>{0xff}, {},
                                                      app_.webview("main"), desktop::bridge::Origin::Local,
                                                      [box](desktop::bridge::InvokeResponse r) {
                                                        ++box->count;
                                                        box->answer = {r.ok, json::parse(r.json)};
                                                      })
                        : app_.make_call(std::string(name), json::object(), "main", box);
      app_.handle().route(std::move(call));
      EXPECT_EQ(box->count, 1) << name;
      EXPECT_TRUE(box->answer && box->answer->ok) << name;
    }
  }
  EXPECT_EQ(registry_->registered_names().size(), 17u);
}

}  // namespace
}  // namespace quillmere::app::commands
