#include "platform/elevation/settings_helper_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/elevation/helper_item_test_support.h"

namespace quillmere::platform::elevation {
namespace {

using error::MutationState;
using error::PlatformErrorCode;

const std::string kSettingsNonce = "0123456789abcdef0123456789ABCDEF";

std::string settings_response_with(const std::string& items, const std::string& nonce = kSettingsNonce) {
  return R"({"protocol":"quillmere-system-settings-helper-v2","nonce":")" + nonce + R"(","items":)" + items + "}";
}

SystemSettingsHelperRequest settings_request_of(std::size_t count) {
  SystemSettingsHelperRequest request{std::string(kSettingsProtocol), kSettingsNonce, {}};
  for (std::size_t i = 0; i < count; ++i) {
    request.items.push_back({"windows.explorer.hide-shortcut-arrows", SettingMissing{}, SettingBoolean{true}});
  }
  return request;
}

TEST(SettingsHelperMessageTest, ValuesAreWrittenInTheirTaggedForm) {
  struct Case {
    PlatformSystemSettingValue value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SettingMissing{}, R"({"type":"missing"})"},
      {SettingBoolean{false}, R"({"type":"boolean","value":false})"},
      {SettingInteger{-9223372036854775807 - 1}, R"({"type":"integer","value":-9223372036854775808})"},
      {SettingText{"é\n"}, R"({"type":"text","value":"é\n"})"},
      {SettingSnapshot{SnapshotText{"x"}}, R"({"type":"snapshot","value":{"type":"text","value":"x"}})"},
      {SettingSnapshot{SnapshotIntegerMap{{{"b", 2}, {"a", std::nullopt}, {"B", -1}}}},
       R"({"type":"snapshot","value":{"type":"integerMap","value":{"B":-1,"a":null,"b":2}}})"},
      {SettingSnapshot{SnapshotIntegerMap{}}, R"({"type":"snapshot","value":{"type":"integerMap","value":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SystemSettingsHelperRequest request{
        std::string(kSettingsProtocol), kSettingsNonce, {{"s", c.value, c.value}}};
    const auto text = serialize_system_settings_helper_request(request);
    ASSERT_TRUE(text.has_value()) << text.error().diagnostic;
    EXPECT_EQ(*text, R"({"protocol":"quillmere-system-settings-helper-v2","nonce":")" + kSettingsNonce +
                         R"(","items":[{"settingId":"s","expectedValue":)" + c.text + R"(,"desiredValue":)" + c.text +
                         "}]}");
    const auto back = deserialize_system_settings_helper_request(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, request);
  }
}

TEST(SettingsHelperMessageTest, ValueReadingRules) {
  struct Case {
    std::string value;
    std::optional<PlatformSystemSettingValue> expected;  // none: the document is invalid
  };
  const std::vector<Case> cases = {
      {R"({"value":null,"type":"missing"})", SettingMissing{}},
      {R"({"type":"missing","value":null})", SettingMissing{}},
      {R"({"type":"missing","value":0})", std::nullopt},
      {R"({"value":{},"type":"missing"})", std::nullopt},
      {R"({"type":"integer","value":9223372036854775808})", std::nullopt},
      {R"({"type":"integer","value":1.0})", std::nullopt},
      {R"({"type":"integer"})", std::nullopt},
      {R"({"type":"boolean","value":"true"})", std::nullopt},
      {R"({"type":"Boolean","value":true})", std::nullopt},
      {R"({"type":"text","value":"a","type":"text"})", std::nullopt},
      {R"({"type":"text","value":"a","note":[1]})", SettingText{"a"}},
      {R"(["integer",5])", SettingInteger{5}},
      {R"({"type":"snapshot","value":{"type":{"integerMap":null},"value":{}}})", SettingSnapshot{SnapshotIntegerMap{}}},
      // By position the tag is a name alone.
      {R"({"type":"snapshot","value":[{"integerMap":null},{}]})", std::nullopt},
      {R"([{"integer":null},5])", std::nullopt},
      {R"({"type":"snapshot","value":{"type":"integerMap","value":{"b":2,"a":null,"b":3}}})",
       SettingSnapshot{SnapshotIntegerMap{{{"a", std::nullopt}, {"b", 3}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = R"({"protocol":"p","nonce":"n","items":[{"settingId":"s","expectedValue":)" + c.value +
                             R"(,"desiredValue":{"type":"missing"}}]})";
    const auto read = deserialize_system_settings_helper_request(text);
    ASSERT_EQ(read.has_value(), c.expected.has_value());
    if (read) {
      EXPECT_EQ(read->items.at(0).expected_value, *c.expected);
    }
  }
}

TEST(SettingsHelperMessageTest, RequestBatchAndSizeLimits) {
  EXPECT_TRUE(serialize_system_settings_helper_request(settings_request_of(256)).has_value());
  for (const std::size_t count : {std::size_t{0}, std::size_t{257}}) {
    const auto refused = serialize_system_settings_helper_request(settings_request_of(count));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().diagnostic, "system settings helper batch size is invalid");
    EXPECT_EQ(refused.error().mutation_state, MutationState::NotAttempted);
  }
  SystemSettingsHelperRequest large = settings_request_of(1);
  large.items[0].setting_id = std::string(kSettingsDocumentLimit, 'x');
  EXPECT_EQ(serialize_system_settings_helper_request(large).error().diagnostic,
            "system settings helper message is too large");
}

TEST(SettingsHelperMessageTest, ResponseIsBoundedParsedAndCorrelated) {
  const std::string ok_item = R"({"outcome":{"value":{"type":"boolean","value":true},"changed":true,"verified":true},)"
                              R"("errorCode":null,"mutationPossible":false})";
  struct Case {
    std::string bytes;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {settings_response_with("[" + ok_item + "]"), nullptr},
      {settings_response_with(R"([{"mutationPossible":true}])"), nullptr},  // an invalid item, not an invalid document
      {settings_response_with(R"([{"outcome":null,"errorCode":null}])"), "system settings helper message is invalid"},
      {settings_response_with(R"([{"outcome":null,"errorCode":"io","mutationPossible":false,"x":1}])"),
       "system settings helper message is invalid"},
      {settings_response_with("[" + ok_item + "]") + "x", "system settings helper message is invalid"},
      {settings_response_with("[" + ok_item + "]", "0123456789abcdef0123456789abcdef"),
       "system settings helper response correlation failed"},
      {settings_response_with("[" + ok_item + "," + ok_item + "]"),
       "system settings helper response item count is invalid"},
      {settings_response_with("[]"), "system settings helper response item count is invalid"},
  };
  const SystemSettingsHelperRequest request = settings_request_of(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto accepted = accept_system_settings_helper_response(c.bytes, request);
    item_fixtures::expect_response_accepted_or_refused(accepted, c.refusal);
  }

  // Exactly the limit is read; one byte more is refused unread.
  const std::string base = settings_response_with(R"([{"outcome":null,"errorCode":"io","mutationPossible":false}])");
  const std::string padded =
      base.substr(0, base.size() - 1) + std::string(kSettingsDocumentLimit - base.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), kSettingsDocumentLimit);
  EXPECT_TRUE(accept_system_settings_helper_response(padded, request).has_value());
  EXPECT_EQ(accept_system_settings_helper_response(padded + " ", request).error().diagnostic,
            "system settings helper message is too large");
}

TEST(SettingsHelperMessageTest, EachItemIsInterpretedByItsShape) {
  const PlatformSystemSettingChangeResult result{SettingInteger{1}, true, true};
  using Case = item_fixtures::ItemCase<SystemSettingsHelperResponseItem>;
  const std::string rejected = "system settings helper rejected the requested change";
  const std::string invalid = "system settings helper returned an invalid item";
  const std::vector<Case> cases = {
      {{result, std::nullopt, false}, true, {}, {}, ""},
      {{std::nullopt, WireErrorCode{PlatformErrorCode::ItemChanged}, false},
       false,
       PlatformErrorCode::ItemChanged,
       MutationState::NotAttempted,
       rejected},
      {{std::nullopt, WireErrorCode{PlatformErrorCode::AccessDenied}, true},
       false,
       PlatformErrorCode::AccessDenied,
       MutationState::MayHaveChanged,
       rejected},
      {{result, WireErrorCode{PlatformErrorCode::Io}, false},
       false,
       PlatformErrorCode::InvalidData,
       MutationState::MayHaveChanged,
       invalid},
      {{std::nullopt, std::nullopt, false},
       false,
       PlatformErrorCode::InvalidData,
       MutationState::MayHaveChanged,
       invalid},
      {{result, std::nullopt, true}, false, PlatformErrorCode::InvalidData, MutationState::MayHaveChanged, invalid},
  };
  item_fixtures::expect_items_interpreted(
      cases, [](const auto& item) { return interpret_settings_response_item(item); }, result);
}

}  // namespace
}  // namespace quillmere::platform::elevation
