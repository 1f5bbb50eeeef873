#include "base/json/writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace quillmere::base::json {
namespace {

TEST(JsonWriter, EscapesExactlyQuotesBackslashesAndControlCharacters) {
  std::string out;
  append_quoted(out, std::string("q\" b\\ t\t n\n r\r f\f b\b \x01 \x1b \x1f \x7f / \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_EQ(out, "\"q\\\" b\\\\ t\\t n\\n r\\r f\\f b\\b \\u0001 \\u001b \\u001f \x7f / \xC3\xA9 \xF0\x9F\x98\x80\"");
  out.clear();
  append_quoted(out, std::string_view("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonWriter, CompactNumbersAndNonFiniteFloats) {
  std::string out;
  JsonWriter writer(out);
  writer.begin_array();
  writer.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  writer.signed_integer(std::numeric_limits<std::int64_t>::min());
  writer.floating(1.0);
  writer.floating(1e16);
  writer.floating(std::nan(""));
  writer.floating(std::numeric_limits<double>::infinity());
  writer.floating(-std::numeric_limits<double>::infinity());
  writer.begin_array();
  writer.end_array();
  writer.begin_object();
  writer.end_object();
  writer.end_array();
  EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808,1.0,1e+16,null,null,null,[],{}]");
}

TEST(JsonWriter, IndentedLayoutPutsEveryMemberOnItsOwnLine) {
  std::string out;
  JsonWriter writer(out, Layout::indented);
  writer.begin_object();
  writer.key("version");
  writer.unsigned_integer(1);
  writer.key("empty");
  writer.begin_array();
  writer.end_array();
  writer.key("nothing");
  writer.begin_object();
  writer.end_object();
  writer.key("items");
  writer.begin_array();
  writer.begin_object();
  writer.key("a");
  writer.string("x");
  writer.end_object();
  writer.boolean(true);
  writer.end_array();
  writer.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"version\": 1,\n"
            "  \"empty\": [],\n"
            "  \"nothing\": {},\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"a\": \"x\"\n"
            "    },\n"
            "    true\n"
            "  ]\n"
            "}");
}

TEST(JsonWriter, AnyValueHasItsKeysInAscendingByteOrderAtEveryDepth) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["b"] = 1;
  value["a"] = nlohmann::ordered_json::object();
  value["a"]["z"] = 2.0;
  value["a"]["Z"] = -3;
  value["a"]["\xC3\xA9"] = nullptr;
  value["c"] = nlohmann::ordered_json::array({1.5, "s", false});
  std::string out;
  JsonWriter writer(out);
  writer.value(value);
  EXPECT_EQ(out, "{\"a\":{\"Z\":-3,\"z\":2.0,\"\xC3\xA9\":null},\"b\":1,\"c\":[1.5,\"s\",false]}");

  out.clear();
  JsonWriter plain(out);
  plain.value(nlohmann::json::parse(R"({"b":2,"a":1})"));
  EXPECT_EQ(out, R"({"a":1,"b":2})");
}

TEST(JsonWriter, KeepsTheFirstFailure) {
  std::string out;
  JsonWriter writer(out);
  EXPECT_FALSE(writer.fail("first"));
  writer.fail("second");
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(writer.error(), "first");
}

}  // namespace
}  // namespace quillmere::base::json
