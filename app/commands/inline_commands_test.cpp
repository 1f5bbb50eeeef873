#include "app/commands/inline_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/testdata/test_app.h"
#include "platform/system_resources/temp_folder_for_tests.h"

namespace quillmere::app::commands {
namespace {

using core::shared::operations::OperationCoordinator;
using core::shared::operations::OperationKind;
using nlohmann::json;

class InlineCommandsTest : public ::testing::Test {
 protected:
  InlineCommandsTest() : coordinator_(runtime_.path()), app_(dispatch::make_invoke_handler(registry_)) {}

  void install(FolderOpener opener = {}) { register_inline_commands(*registry_, {&coordinator_, std::move(opener)}); }

  platform::system_resources::TempFolderForTests runtime_;
  OperationCoordinator coordinator_;
  std::shared_ptr<dispatch::CommandRegistry> registry_ = std::make_shared<dispatch::CommandRegistry>();
  desktop::testing::TestApp app_;
};

TEST_F(InlineCommandsTest, EachCancelCommandCancelsOnlyItsKind) {
  install();
  EXPECT_EQ(kind_cancellations().size(), 14u);
  for (const KindCancellation& cancellation : kind_cancellations()) {
    // Nothing runs: the answer is null all the same.
    auto idle = app_.call(std::string(cancellation.command));
    ASSERT_TRUE(idle && idle->ok) << cancellation.command;
    EXPECT_EQ(idle->value, json(nullptr));

    auto target = coordinator_.begin_operation(cancellation.kind);
    ASSERT_TRUE(target) << cancellation.command;
    // A running operation of another kind that claims nothing in common.
    const OperationKind other = cancellation.kind == OperationKind::system_maintenance_scan
                                    ? OperationKind::privacy_scan
                                    : OperationKind::system_maintenance_scan;
    auto bystander = coordinator_.begin_operation(other);
    auto answer = app_.call(std::string(cancellation.command));
    ASSERT_TRUE(answer && answer->ok) << cancellation.command;
    EXPECT_TRUE(target->is_cancelled()) << cancellation.command;
    if (bystander) {
      EXPECT_FALSE(bystander->is_cancelled()) << cancellation.command;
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
  std::vector<std::filesystem::path> opened;
  bool fail = false;
  install([&](const std::filesystem::path& folder) -> std::expected<void, std::string> {
    if (fail) return std::unexpected(std::string("no handler"));
    opened.push_back(folder);
    return {};
  });
  auto answer = app_.call("open_application_log_directory");
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value, json(nullptr));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.front(), app_.handle().paths().log);
  EXPECT_TRUE(std::filesystem::is_directory(opened.front()));

  fail = true;
  answer = app_.call("open_application_log_directory");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(
      answer->value,
      json::parse(
          R"({"code":"operationFailed","details":{"operation":"open_application_log_directory"},"retryable":true})"));
}

}  // namespace
}  // namespace quillmere::app::commands
