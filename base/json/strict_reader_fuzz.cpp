// Fuzz target for the strict JSON reader and the record readers on top of it.
// Any input must either parse or fail with a positioned message; whatever
// parses must survive the round trip value -> text -> value unchanged, and
// reading records from it (as text, as a value and through tagged unions)
// must end in a record or one error, never in a crash.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/document.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace fuzz {

enum class Level { low, middle, high };

struct Pair {
  Level level = Level::low;
  bool flag = false;
};

struct Limits {
  std::uint8_t small = 0;
  std::int32_t offset = 0;
  double ratio = 0;
  std::optional<std::string> label;
  std::vector<Pair> pairs;
  std::map<std::string, std::uint64_t> counts;
  nlohmann::json raw;
  std::uint16_t tail = 7;
};

struct Nothing {};
struct Some {
  std::vector<Limits> items;
  std::optional<std::uint64_t> id;
};
struct Tagged : std::variant<Nothing, Some> {
  using variant::variant;
};
struct Adjacent : std::variant<Some, Nothing> {
  using variant::variant;
};

struct External : std::variant<Pair, Nothing> {
  using variant::variant;
};

struct Top {
  Tagged tagged;
  std::optional<Adjacent> adjacent;
  std::vector<Tagged> many;
  std::optional<External> external;
};

}  // namespace fuzz

namespace quillmere::base::json {

template <>
struct Enum<fuzz::Level> {
  static constexpr std::string_view name = "Level";
  static constexpr std::array<std::string_view, 3> names{"low", "middle", "high"};
};
template <>
struct Record<fuzz::Pair> {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = field_list(field("level", &fuzz::Pair::level), field("flag", &fuzz::Pair::flag));
};
template <>
struct Record<fuzz::Limits> {
  static constexpr std::string_view name = "Limits";
  static constexpr auto fields = field_list(
      field("small", &fuzz::Limits::small), field("offset", &fuzz::Limits::offset),
      field("ratio", &fuzz::Limits::ratio), field("label", &fuzz::Limits::label, omit_if_absent),
      field("pairs", &fuzz::Limits::pairs), field("counts", &fuzz::Limits::counts),
      field("raw", &fuzz::Limits::raw),     field("tail", &fuzz::Limits::tail, defaulted));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip, .duplicate_keys = DuplicateKeys::last_wins};
};
template <>
struct Record<fuzz::Some> {
  static constexpr std::string_view name = "Some";
  static constexpr auto fields = field_list(field("items", &fuzz::Some::items), field("id", &fuzz::Some::id));
};
template <>
struct Union<fuzz::Tagged> {
  static constexpr std::string_view name = "Tagged";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "";
  static constexpr std::array<std::string_view, 2> names{"nothing", "some"};
};
template <>
struct Union<fuzz::Adjacent> {
  static constexpr std::string_view name = "Adjacent";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "payload";
  static constexpr std::array<std::string_view, 2> names{"some", "nothing"};
};
template <>
struct Union<fuzz::External> {
  static constexpr std::string_view name = "External";
  static constexpr std::string_view tag = "";
  static constexpr std::array<std::string_view, 2> names{"Pair", "Nothing"};
};
template <>
struct Record<fuzz::Top> {
  static constexpr std::string_view name = "Top";
  static constexpr auto fields = field_list(
      field("tagged", &fuzz::Top::tagged),
      field("adjacent", &fuzz::Top::adjacent),
      field("many", &fuzz::Top::many),
      field("external", &fuzz::Top::external));
};

}  // namespace quillmere::base::json

namespace {

namespace json = quillmere::base::json;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string written(const nlohmann::json& value) {
  std::string out;
  json::JsonWriter writer(out);
  writer.value(value);
  check(!writer.failed());
  return out;
}

template <class T>
void read_as(std::string_view text, const nlohmann::json* value) {
  T record{};
  json::ReadError error;
  if (json::read_text_into(text, record, error)) {
    // A record that was read writes and reads back to the same text.
    std::string first;
    std::string failure;
    check(json::write_into(first, record, json::Layout::compact, failure));
    T again{};
    check(json::read_text_into(first, again, error));
    std::string second;
    check(json::write_into(second, again, json::Layout::indented, failure));
    T third{};
    check(json::read_text_into(second, third, error));
    std::string last;
    check(json::write_into(last, third, json::Layout::compact, failure));
    check(last == first);
  } else {
    check(!error.message.empty());
  }
  if (value != nullptr) {
    T from_value{};
    json::ReadError value_error;
    if (!json::read_value_into(*value, from_value, value_error)) {
      check(!value_error.message.empty());
      check(value_error.line == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Document document;
  json::ReadError error;
  std::optional<nlohmann::json> value;
  if (json::parse_document(text, document, error)) {
    check(!document.nodes.empty());
    nlohmann::json parsed;
    check(json::value_from_document(document, 0, parsed, error, json::DuplicateKeys::last_wins));
    // value -> text -> value is the identity, and writing is stable.
    const std::string once = written(parsed);
    json::Document reparsed;
    check(json::parse_document(once, reparsed, error));
    nlohmann::json again;
    check(json::value_from_document(reparsed, 0, again, error, json::DuplicateKeys::last_wins));
    check(written(again) == once);
    value = std::move(parsed);
  } else {
    check(!error.message.empty());
    check(error.line >= 1);
  }
  read_as<fuzz::Top>(text, value ? &*value : nullptr);
  read_as<fuzz::Limits>(text, value ? &*value : nullptr);
  return 0;
}
