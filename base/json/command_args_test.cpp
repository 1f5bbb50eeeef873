#include "base/json/command_args.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmere::base::json {
namespace {

enum class ScanMode { quick, complete };

}  // namespace

template <>
struct Enum<ScanMode> {
  static constexpr std::string_view name = "LargeFileScanMode";
  static constexpr std::array<std::string_view, 2> names{"quick", "complete"};
};

namespace {

TEST(CommandArgs, ReadsByExactKeyAndWrapsEveryRefusal) {
  const auto payload = nlohmann::json::parse(
      R"({"scanMode":{"complete":null},"limit":5,"scan_id":"x","wrong":3,"maybe":null,"fraction":1.5})");
  EXPECT_EQ(read_argument<ScanMode>("find_large_files", "scanMode", payload), ScanMode::complete);
  EXPECT_EQ(read_argument<std::uint64_t>("get_duplicate_file_groups", "limit", payload), 5u);

  const struct {
    std::expected<std::uint64_t, ReadError> result;
    const char* text;
  } refusals[] = {
      {read_argument<std::uint64_t>("get_duplicate_file_groups", "scanId", payload),
       "invalid args `scanId` for command `get_duplicate_file_groups`: "
       "command get_duplicate_file_groups missing required key scanId"},
      {read_argument<std::uint64_t>("get_duplicate_file_groups", "fraction", payload),
       "invalid args `fraction` for command `get_duplicate_file_groups`: "
       "invalid type: floating point `1.5`, expected u64"},
      {read_argument<std::uint64_t>("cmd", "maybe", payload),
       "invalid args `maybe` for command `cmd`: invalid type: null, expected u64"},
      {read_argument<std::uint64_t>("cmd", "limit", nlohmann::json::array({1})),
       "invalid args for command `cmd`: invalid type: sequence, expected a map"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, r.text);
  }

  // An enumeration is never chosen by its position.
  auto by_index = read_argument<ScanMode>("find_large_files", "wrong", payload);
  ASSERT_FALSE(by_index);
  EXPECT_EQ(by_index.error().message,
            "invalid args `wrong` for command `find_large_files`: invalid type: integer `3`, expected string or map");
  EXPECT_EQ(bytes_payload_text("stage", "request"),
            "invalid args `request` for command `stage`: "
            "command stage expected a value for key request but the IPC call used a bytes payload");
}

TEST(CommandArgs, OptionalArgumentsAbsentOrNullAreNone) {
  const auto payload = nlohmann::json::parse(R"({"maybe":null,"given":"quick"})");
  auto absent = read_argument<std::optional<ScanMode>>("scan", "scanScope", payload);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto null = read_argument<std::optional<ScanMode>>("scan", "maybe", payload);
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->has_value());
  auto given = read_argument<std::optional<ScanMode>>("scan", "given", payload);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, std::optional(ScanMode::quick));
}

// The arguments of a call are an object: an array body is refused, never read as a call that
// left every argument out (which gives the optional ones their defaults).
TEST(CommandArgs, ArgumentsThatAreNotAnObjectAreRefused) {
  for (const auto& payload : {nlohmann::json::array(), nlohmann::json::array({"quick"}), nlohmann::json(7)}) {
    auto read = read_argument<std::optional<ScanMode>>("scan", "scanMode", payload);
    ASSERT_FALSE(read) << payload.dump();
    EXPECT_TRUE(read.error().message.starts_with("invalid args for command `scan`: invalid type: "))
        << read.error().message;
  }
  EXPECT_EQ(arguments_payload_refusal("scan", nlohmann::json::array()),
            "invalid args for command `scan`: invalid type: sequence, expected a map");
  EXPECT_FALSE(arguments_payload_refusal("scan", nlohmann::json::object()));
  EXPECT_FALSE(arguments_payload_refusal("scan", nlohmann::json()));
}

}  // namespace
}  // namespace quillmere::base::json
