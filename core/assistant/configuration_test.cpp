#include "core/assistant/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/codec.h"
#include "core/assistant/assistant_test_support.h"
#include "test_support/log_capture.h"

namespace quillmere::core::assistant {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string outcome(std::expected<std::string, AiErrorCode> result) {
  return result ? *result : std::string("refused: ") + std::string(ai_error_wire_name(result.error()));
}

TEST(AiEndpointTest, NormalisesOrRefusesTheTypedAddress) {
  struct Row {
    std::string typed;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"  HTTPS://API.Example.COM/v1/  ", "https://api.example.com/v1"},
      {"https://api.example.com:443/", "https://api.example.com"},
      {"http://localhost:11434/v1/", "http://localhost:11434/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/v1", "http://[::1]:8080/v1"},
      {"https://host:8443", "https://host:8443"},
      // The key would travel in the clear: plain HTTP only on this machine.
      {"http://api.example.com/v1", "refused: invalidConfiguration"},
      {"http://192.168.1.4:11434", "refused: invalidConfiguration"},
      {"https://api.example.com/v1/chat/completions", "refused: invalidConfiguration"},
      {"ftp://api.example.com", "refused: invalidConfiguration"},
      {"https://user@api.example.com", "refused: invalidConfiguration"},
      {"https://api.example.com/v1?x=1", "refused: invalidConfiguration"},
      {"https://api.example.com/v1#top", "refused: invalidConfiguration"},
      {"https://api.example.com:99999", "refused: invalidConfiguration"},
      {"https://api example.com", "refused: invalidConfiguration"},
      {"not a url", "refused: invalidConfiguration"},
      {"https://a.example/" + std::string(500, 'p'), "refused: invalidConfiguration"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(normalize_ai_endpoint(row.typed)), row.expected) << row.typed;
}

TEST(AiConfigurationTest, ValidatesEachFieldAtItsBoundary) {
  const AiConfiguration base{
      .mode = AiServiceMode::custom, .endpoint = "https://api.example.com/v1", .model = "m", .api_key = "sk-1"};
  struct Row {
    const char* what;
    std::function<void(AiConfiguration&)> change;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"as is", [](AiConfiguration&) {}, true},
      {"schema 3", [](AiConfiguration& c) { c.schema_version = 3; }, false},
      {"schema 1", [](AiConfiguration& c) { c.schema_version = 1; }, true},
      {"temperature 2.0", [](AiConfiguration& c) { c.temperature = 2.0; }, true},
      {"temperature 0.0", [](AiConfiguration& c) { c.temperature = 0.0; }, true},
      {"temperature 2.0000001", [](AiConfiguration& c) { c.temperature = 2.0000001; }, false},
      {"temperature -0.1", [](AiConfiguration& c) { c.temperature = -0.1; }, false},
      {"max tokens 0", [](AiConfiguration& c) { c.max_tokens = 0; }, false},
      {"max tokens 1", [](AiConfiguration& c) { c.max_tokens = 1; }, true},
      {"model 128 bytes", [](AiConfiguration& c) { c.model.assign(128, 'm'); }, true},
      {"model 43 three-byte characters",
       [](AiConfiguration& c) {
         c.model.clear();
         for (int i = 0; i < 43; ++i) c.model += "\u4e2d";
       },
       false},
      {"model with a line break", [](AiConfiguration& c) { c.model = "a\nb"; }, false},
      {"key with a tab", [](AiConfiguration& c) { c.api_key = "sk\t1"; }, false},
      {"key with a non-ASCII letter", [](AiConfiguration& c) { c.api_key = "sk-\u00e9"; }, false},
      {"key of 513 bytes", [](AiConfiguration& c) { c.api_key.assign(513, 'k'); }, false},
      {"endpoint not in normal form", [](AiConfiguration& c) { c.endpoint = "https://API.example.com/v1/"; }, false},
      {"custom without key off this machine", [](AiConfiguration& c) { c.api_key.clear(); }, false},
      {"custom without key on loopback",
       [](AiConfiguration& c) {
         c.api_key.clear();
         c.endpoint = "http://127.0.0.1:11434/v1";
       },
       true},
      {"custom without model", [](AiConfiguration& c) { c.model.clear(); }, false},
      {"free with nothing else", [](AiConfiguration& c) { c = default_ai_configuration(); }, true},
  };
  for (const Row& row : rows) {
    AiConfiguration c = base;
    row.change(c);
    EXPECT_EQ(validate_ai_configuration(c).has_value(), row.passes) << row.what;
  }
}

TEST(AiConfigurationFileTest, ReadsStrictlyAndRefusesHostileDocuments) {
  AssistantDataFolder folder;
  const std::string good =
      R"({"schemaVersion":1,"mode":"custom","freeConsent":false,"endpoint":"https://api.example.com/v1",)"
      R"("model":"m","apiKey":"sk-1","reasoning":"default","temperature":null})";
  struct Row {
    std::string text;
    std::string expected;  // "loaded" or the error's wire name
  };
  const std::vector<Row> rows = {
      {good, "loaded"},
      {"  \n" + good + "\n\t ", "loaded"},
      {"\xEF\xBB\xBF" + good, "invalidConfiguration"},
      {good + "x", "invalidConfiguration"},
      {R"({"schemaVersion":2,"endpoint":"https://a.example","model":"m","apiKey":"k","reasoning":"default"})",
       "loaded"},
      {R"({"schemaVersion":2,"mode":"free","endpoint":"","model":"","reasoning":"default"})", "invalidConfiguration"},
      {R"({"schemaVersion":2,"mode":"Free","endpoint":"","model":"","apiKey":"","reasoning":"default"})",
       "invalidConfiguration"},
      {R"({"schemaVersion":2,"schemaVersion":2,"mode":"free","endpoint":"","model":"","apiKey":"","reasoning":"default"})",
       "invalidConfiguration"},
      {R"({"schemaVersion":2,"mode":"free","endpoint":"","model":"","apiKey":"","reasoning":"default","x":1})",
       "invalidConfiguration"},
      {R"({"schemaVersion":256,"mode":"free","endpoint":"","model":"","apiKey":"","reasoning":"default"})",
       "invalidConfiguration"},
      {R"({"schemaVersion":2,"mode":"free","endpoint":"","model":"","apiKey":"\u0000","reasoning":"default"})",
       "invalidConfiguration"},
      {R"({"schemaVersion":2,"mode":"custom","endpoint":"http://evil.example","model":"m","apiKey":"k","reasoning":"default"})",
       "invalidConfiguration"},
      {"{\"schemaVersion\":2,\"mode\":\"free\",\"endpoint\":\"\",\"model\":\"\xff\",\"apiKey\":\"\",\"reasoning\":"
       "\"default\"}",
       "invalidConfiguration"},
      {"[1,2,3]", "invalidConfiguration"},
      {std::string(8'193, ' '), "invalidConfiguration"},
      {std::string(8'192 - good.size(), ' ') + good, "loaded"},
  };
  for (const Row& row : rows) {
    folder.write("ai.json", row.text);
    auto loaded = load_ai_configuration(folder.storage());
    const std::string got = loaded ? (*loaded ? "loaded" : "absent") : std::string(ai_error_wire_name(loaded.error()));
    EXPECT_EQ(got, row.expected) << row.text.substr(0, 200);
    if (loaded && *loaded) {
      EXPECT_EQ((*loaded)->schema_version, 2);
    }
  }
}

TEST(AiConfigurationFileTest, SavesOwnerOnlyAndKeepsTheKeyOnlyForItsOwnEndpoint) {
  AssistantDataFolder folder;
  test_support::LogCapture log;
  AiConfigurationUpdate update{.mode = AiServiceMode::custom,
                               .endpoint = " https://api.example.com/v1/ ",
                               .model = " gpt ",
                               .api_key = "  sk-secret-123  ",
                               .temperature = 2.0};
  // Without any stored configuration a save that keeps the key has nothing to keep.
  AiConfigurationUpdate keep = update;
  keep.api_key.reset();
  EXPECT_EQ(save_ai_settings(folder.storage(), keep).error(), AiErrorCode::notConfigured);

  auto view = save_ai_settings(folder.storage(), update);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->has_key);
  EXPECT_EQ(base::json::write_json(*view).value(),
            R"({"schemaVersion":2,"mode":"custom","freeConsent":false,"freeAvailable":false,)"
            R"("endpoint":"https://api.example.com/v1","model":"gpt","hasKey":true,"reasoning":"default",)"
            R"("temperature":2.0,"maxTokens":null})");
  EXPECT_EQ(std::filesystem::status(folder.data() / "ai.json").permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(folder.data() / "ai.json");
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored,
            "{\n  \"schemaVersion\": 2,\n  \"mode\": \"custom\",\n  \"freeConsent\": false,\n"
            "  \"endpoint\": \"https://api.example.com/v1\",\n  \"model\": \"gpt\",\n  \"apiKey\": \"sk-secret-123\",\n"
            "  \"reasoning\": \"default\",\n  \"temperature\": 2.0\n}");

  // Same endpoint, no key sent: kept. Another endpoint: refused, so the key never follows a new host.
  EXPECT_TRUE(save_ai_settings(folder.storage(), keep).value().has_key);
  keep.endpoint = "https://other.example.com/v1";
  EXPECT_EQ(save_ai_settings(folder.storage(), keep).error(), AiErrorCode::invalidConfiguration);
  EXPECT_EQ(load_ai_configuration(folder.storage()).value()->endpoint, "https://api.example.com/v1");
  // An empty key removes it.
  update.api_key = "   ";
  update.endpoint = "http://localhost:11434/v1";
  EXPECT_FALSE(save_ai_settings(folder.storage(), update).value().has_key);
  EXPECT_THAT(log.text(), Not(HasSubstr("sk-secret")));

  ASSERT_TRUE(delete_ai_configuration_file(folder.storage()).has_value());
  EXPECT_TRUE(delete_ai_configuration_file(folder.storage()).has_value());
  EXPECT_FALSE(load_ai_configuration(folder.storage()).value().has_value());
}

TEST(AiConfigurationFileTest, WithoutStoragePathsNothingIsTouched) {
  test_support::LogCapture log;
  EXPECT_EQ(load_ai_configuration({}).error(), AiErrorCode::configurationUnavailable);
  EXPECT_THAT(log.messages(), testing::Contains("ai_configuration_path_unavailable"));
}

}  // namespace
}  // namespace quillmere::core::assistant
