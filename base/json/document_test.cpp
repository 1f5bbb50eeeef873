#include "base/json/document.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"

namespace quillmere::base::json {
namespace {

ReadError parse_error(std::string_view text) {
  Document document;
  ReadError error;
  EXPECT_FALSE(parse_document(text, document, error)) << text;
  return error;
}

TEST(StrictReader, SyntaxErrorsCarryTheirTextAndWhereReadingStopped) {
  const struct {
    std::string_view text;
    const char* display;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[+1]", "expected value at line 1 column 2"},
      {"{'a':1}", "key must be a string at line 1 column 2"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,\n}", "trailing comma at line 2 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "invalid unicode code point at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"// no comments\n1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    const auto error = parse_error(c.text);
    EXPECT_EQ(error.display(), c.display) << c.text;
    // Only a text that stops inside a value is unfinished; a wrong one is not.
    EXPECT_EQ(error.unexpected_end, std::string_view(c.display).starts_with("EOF while parsing")) << c.text;
  }
}

TEST(StrictReader, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  Document document;
  ReadError error;
  EXPECT_TRUE(parse_document(deep_ok, document, error)) << error.display();

  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(too_deep).display(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(parse_error(objects).message, "recursion limit exceeded");

  // A far deeper text fails the same way instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(100000, '[')).message, "recursion limit exceeded");
}

TEST(StrictReader, NumbersKeepTheirFormAndStringsTheirText) {
  Document document;
  ReadError error;
  const std::string text =
      R"([0, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808, 1.0, -0.0, 1e-400,)"
      R"( "plain", "a\"b\\c\/d\u00e9\ud83d\ude00\n", true, null])";
  ASSERT_TRUE(parse_document(text, document, error)) << error.display();
  const auto& n = document.nodes;
  ASSERT_EQ(n[0].count, 12u);
  EXPECT_EQ(n[1].kind, Kind::unsigned_integer);
  EXPECT_EQ(n[2].kind, Kind::unsigned_integer);
  EXPECT_EQ(n[2].number.u, 18446744073709551615ull);
  EXPECT_EQ(n[3].kind, Kind::floating);  // beyond 64 bits: kept as a float
  EXPECT_EQ(n[4].kind, Kind::signed_integer);
  EXPECT_EQ(n[5].number.i, INT64_MIN);
  EXPECT_EQ(n[6].kind, Kind::floating);
  EXPECT_EQ(n[6].number.f, 1.0);
  EXPECT_TRUE(std::signbit(n[7].number.f));
  EXPECT_EQ(n[8].number.f, 0.0);  // underflow is zero, not an error
  EXPECT_EQ(n[9].text, "plain");
  EXPECT_EQ(n[10].text, "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_TRUE(n[11].boolean);
  EXPECT_EQ(n[12].kind, Kind::null);
}

TEST(ParseValue, RepeatedKeysKeepTheLaterValueOrAreRefused) {
  const std::string text = R"({"b":1,"a":{"x":1,"x":2},"b":3})";
  auto later = parse_value(text);
  ASSERT_TRUE(later) << later.error().display();
  EXPECT_EQ(later->dump(), R"({"a":{"x":2},"b":3})");

  auto refused = parse_value(text, {.duplicate_keys = DuplicateKeys::refuse});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "duplicate field `x` at line 1 column 22");
}

TEST(ParseValue, ValueMirrorRefusesValuesNestedTooDeep) {
  nlohmann::json value = 1;
  for (int i = 0; i < 128; ++i) value = nlohmann::json::array({value});
  Document document;
  ReadError error;
  EXPECT_FALSE(document_from_value(value, document, error));
  EXPECT_EQ(error.display(), "recursion limit exceeded");
}

}  // namespace
}  // namespace quillmere::base::json
