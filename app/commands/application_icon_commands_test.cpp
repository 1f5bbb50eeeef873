#include "app/commands/application_icon_commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands/command_test_support.h"

namespace quillmere::app::commands {
namespace {

using nlohmann::json;
namespace application_icon = platform::application_icon;

// The command over a fake decoder that answers a one-byte PNG for every source it is given.
class ApplicationIconCommands : public ::testing::Test {
 protected:
  ApplicationIconCommands() {
    register_application_icon_commands(
        harness_.registry(),
        {.sources = *sources_,
         .decode = [this](const std::vector<std::string>& given, const std::optional<std::filesystem::path>&) {
           std::lock_guard lock(mutex_);
           decoded_.push_back(given);
           application_icon::ApplicationIconBatch batch;
           for (const auto& source : given)
             batch.icons.push_back(application_icon::application_icon_data_url(source, "P"));
           batch.decoded = given.size();
           return batch;
         }});
  }

  std::vector<std::vector<std::string>> decoded() {
    std::lock_guard lock(mutex_);
    return decoded_;
  }

  std::shared_ptr<ApplicationIconSources> sources_ = std::make_shared<ApplicationIconSources>();
  std::mutex mutex_;
  std::vector<std::vector<std::string>> decoded_;
  testing::CommandHarness harness_;
};

TEST_F(ApplicationIconCommands, OnlySourcesTheProgramHandedOutReachTheDecoder) {
  sources_->admit("/opt/editor/editor.png");
  const auto answer =
      harness_.call_text("get_application_icons", R"({"paths":["/etc/shadow","/opt/editor/editor.png","../x"]})");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"([{"path":"/opt/editor/editor.png","dataUrl":"data:image/png;base64,UA=="}])");
  EXPECT_EQ(decoded(), (std::vector<std::vector<std::string>>{{"/opt/editor/editor.png"}}));

  // Nothing admitted: the decoder is not started at all.
  const auto refused = harness_.call_text("get_application_icons", R"({"paths":["/etc/shadow"]})");
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.text, "[]");
  const auto empty = harness_.call_text("get_application_icons", R"({"paths":[]})");
  EXPECT_EQ(empty.text, "[]");
  EXPECT_EQ(decoded().size(), 1U);
}

TEST_F(ApplicationIconCommands, ALongListDecodesOnlyItsFirst32Paths) {
  json paths = json::array();
  for (int i = 0; i < 40; ++i) {
    const auto path = "/opt/app" + std::to_string(i) + "/icon.png";
    sources_->admit(path);
    paths.push_back(path);
  }
  const auto answer = harness_.call("get_application_icons", {{"paths", paths}});
  ASSERT_TRUE(answer.ok) << answer.text;
  ASSERT_EQ(answer.value.size(), kApplicationIconRequestLimit);
  EXPECT_EQ(answer.value.back()["path"], "/opt/app31/icon.png");
  ASSERT_EQ(decoded().size(), 1U);
  EXPECT_EQ(decoded()[0].size(), kApplicationIconRequestLimit);
}

TEST_F(ApplicationIconCommands, AMissingOrMistypedPathListIsRefusedBeforeAnyWork) {
  for (const auto* args : {R"({})", R"({"paths":"/opt/a.png"})", R"({"paths":[1]})"}) {
    EXPECT_FALSE(harness_.call_text("get_application_icons", args).ok) << args;
  }
  EXPECT_TRUE(decoded().empty());
}

TEST(ApplicationIconSourcesBound, TheOldestSourcesAreForgottenBeyondTheCapacity) {
  ApplicationIconSources sources;
  for (std::size_t i = 0; i <= ApplicationIconSources::kCapacity; ++i) sources.admit("/opt/" + std::to_string(i));
  sources.admit("/opt/1");  // already known: does not move or duplicate
  EXPECT_FALSE(sources.admits("/opt/0"));
  EXPECT_TRUE(sources.admits("/opt/1"));
  EXPECT_TRUE(sources.admits("/opt/" + std::to_string(ApplicationIconSources::kCapacity)));
  sources.admit("");
  EXPECT_FALSE(sources.admits(""));
}

}  // namespace
}  // namespace quillmere::app::commands
