// The example records below show how a record is declared once and then read
// and written through that one declaration.
#include "base/json/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "base/json/codec.h"

namespace quillmere::base::json {
namespace example {

enum class MetricId { cpu, memory, network, disk };
enum class DisplayMode { tray, taskbar };

struct DisplayMetric {
  MetricId id = MetricId::cpu;
  bool enabled = false;
};

struct Preferences {
  std::uint32_t schema_version = 0;
  bool enabled = false;
  DisplayMode mode = DisplayMode::tray;
  std::uint8_t warning_percent = 0;
  std::vector<DisplayMetric> metrics;
  std::optional<std::string> network_interface;
};

// Skips keys it does not know and fills two fields by default.
struct Selection {
  std::string rule_id;
  bool dry_run = false;
  std::vector<std::string> paths;
  std::uint32_t limit = 50;
};

struct Lone {
  std::string only;
};
struct Empty {};

struct Measurements {
  double ratio = 0;
  std::optional<double> secondary;
  std::optional<std::string> note;
  std::int32_t offset = 0;
  std::map<std::string, std::uint64_t> counts;
  nlohmann::json raw;
};

// Internally tagged, with a variant without data.
struct Everything {};
struct OlderThan {
  std::uint64_t days = 0;
};
struct NewerThan {
  std::uint64_t days = 0;
};
struct AgeFilter : std::variant<Everything, OlderThan, NewerThan> {
  using variant::variant;
};

struct Rule {
  std::string id;
  AgeFilter age;
  DisplayMode mode = DisplayMode::tray;
};
struct StandardScope {};
struct CustomScope {
  std::vector<Rule> rules;
  std::optional<std::uint64_t> scan_id;
};
struct Scope : std::variant<StandardScope, CustomScope> {
  using variant::variant;
};

// Adjacently tagged.
struct FileDetails {
  std::uint64_t bytes = 0;
};
struct NoDetails {};
struct Details : std::variant<FileDetails, NoDetails> {
  using variant::variant;
};

// Externally tagged: {"Ok": ...} or {"Err": ...}, or the bare name of a variant without data.
enum class Stage { spawn, channel, geometry };
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};
struct Failure {
  Stage stage = Stage::spawn;
  std::uint32_t code = 0;
};
struct Pending {};
struct Outcome : std::variant<Rect, Failure, Pending> {
  using variant::variant;
};
struct Reply {
  std::uint32_t version = 0;
  Outcome result;
};

// A value with a rule of its own, read and written through a Codec.
struct Percent {
  std::uint8_t value = 0;
};
struct Threshold {
  Percent level;
};

// A listed file: its display text, and its own bytes when they differ.
struct Listed {
  std::string path;
  std::uint64_t bytes = 0;
  std::string native;
};
inline const std::string& native_of(const Listed& listed) {
  return listed.native.empty() ? listed.path : listed.native;
}

}  // namespace example

template <>
struct Record<example::Listed> {
  using T = example::Listed;
  static constexpr std::string_view name = "Listed";
  static constexpr auto path = shown_path(&T::path, &example::native_of);
  static constexpr auto fields = field_list(path.text("path"), field("bytes", &T::bytes), path.key("entryKey"));
};

template <>
struct Codec<example::Percent> {
  static bool decode(const Val& v, example::Percent& out, ReadError& error) {
    std::uint8_t raw = 0;
    if (!::quillmere::base::json::decode(v, raw, error)) return false;
    if (raw > 100) return refuse_invalid_value(v, error, "a percentage");
    out.value = raw;
    return true;
  }
  static void encode(JsonWriter& writer, const example::Percent& value) { writer.unsigned_integer(value.value); }
};
template <>
struct Record<example::Threshold> {
  static constexpr std::string_view name = "Threshold";
  static constexpr auto fields = field_list(field("level", &example::Threshold::level));
};

template <>
struct Enum<example::Stage> {
  static constexpr std::string_view name = "Stage";
  static constexpr std::array<std::string_view, 3> names{"Spawn", "Channel", "Geometry"};
};
template <>
struct Record<example::Rect> {
  static constexpr std::string_view name = "Rect";
  static constexpr auto fields =
      field_list(field("left", &example::Rect::left), field("top", &example::Rect::top),
                 field("right", &example::Rect::right), field("bottom", &example::Rect::bottom));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
template <>
struct Record<example::Failure> {
  static constexpr std::string_view name = "Failure";
  static constexpr auto fields =
      field_list(field("stage", &example::Failure::stage), field("code", &example::Failure::code));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
template <>
struct Union<example::Outcome> {
  static constexpr std::string_view name = "Outcome";
  static constexpr std::string_view tag = "";
  static constexpr std::array<std::string_view, 3> names{"Ok", "Err", "Pending"};
};
template <>
struct Record<example::Reply> {
  static constexpr std::string_view name = "Reply";
  static constexpr auto fields =
      field_list(field("version", &example::Reply::version), field("result", &example::Reply::result));
};

template <>
struct Enum<example::MetricId> {
  static constexpr std::string_view name = "MetricId";
  static constexpr std::array<std::string_view, 4> names{"cpu", "memory", "network", "disk"};
};
template <>
struct Enum<example::DisplayMode> {
  static constexpr std::string_view name = "DisplayMode";
  static constexpr std::array<std::string_view, 2> names{"tray", "taskbar"};
  static constexpr std::array<std::string_view, 2> log_names{"SystemTray", "Taskbar"};
};
template <>
struct Record<example::DisplayMetric> {
  static constexpr std::string_view name = "DisplayMetric";
  static constexpr auto fields =
      field_list(field("id", &example::DisplayMetric::id), field("enabled", &example::DisplayMetric::enabled));
};
template <>
struct Record<example::Preferences> {
  static constexpr std::string_view name = "Preferences";
  static constexpr auto fields = field_list(
      field("schemaVersion", &example::Preferences::schema_version), field("enabled", &example::Preferences::enabled),
      field("mode", &example::Preferences::mode), field("warningPercent", &example::Preferences::warning_percent),
      field("metrics", &example::Preferences::metrics),
      field("networkInterface", &example::Preferences::network_interface));
};
template <>
struct Record<example::Selection> {
  static constexpr std::string_view name = "Selection";
  static constexpr auto fields = field_list(
      field("ruleId", &example::Selection::rule_id), field("dryRun", &example::Selection::dry_run),
      field("paths", &example::Selection::paths, defaulted), field("limit", &example::Selection::limit, defaulted));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip, .duplicate_keys = DuplicateKeys::last_wins};
};
template <>
struct Record<example::Lone> {
  static constexpr std::string_view name = "Lone";
  static constexpr auto fields = field_list(field("only", &example::Lone::only));
};
template <>
struct Record<example::Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = field_list();
};
template <>
struct Record<example::Measurements> {
  static constexpr std::string_view name = "Measurements";
  static constexpr auto fields = field_list(
      field("ratio", &example::Measurements::ratio), field("secondary", &example::Measurements::secondary),
      field("note", &example::Measurements::note, omit_if_absent), field("offset", &example::Measurements::offset),
      field("counts", &example::Measurements::counts), field("raw", &example::Measurements::raw));
};
template <>
struct Record<example::OlderThan> {
  static constexpr std::string_view name = "OlderThan";
  static constexpr auto fields = field_list(field("days", &example::OlderThan::days));
};
template <>
struct Record<example::NewerThan> {
  static constexpr std::string_view name = "NewerThan";
  static constexpr auto fields = field_list(field("days", &example::NewerThan::days));
};
template <>
struct Union<example::AgeFilter> {
  static constexpr std::string_view name = "AgeFilter";
  static constexpr std::string_view tag = "mode";
  static constexpr std::string_view content = "";
  static constexpr std::array<std::string_view, 3> names{"any", "olderThan", "newerThan"};
};
template <>
struct Record<example::Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = field_list(field("id", &example::Rule::id), field("age", &example::Rule::age),
                                            field("mode", &example::Rule::mode));
};
template <>
struct Record<example::CustomScope> {
  static constexpr std::string_view name = "CustomScope";
  static constexpr auto fields =
      field_list(field("rules", &example::CustomScope::rules), field("scanId", &example::CustomScope::scan_id));
};
template <>
struct Union<example::Scope> {
  static constexpr std::string_view name = "Scope";
  static constexpr std::string_view tag = "mode";
  static constexpr std::string_view content = "";
  static constexpr std::array<std::string_view, 2> names{"standard", "custom"};
};
template <>
struct Record<example::FileDetails> {
  static constexpr std::string_view name = "FileDetails";
  static constexpr auto fields = field_list(field("bytes", &example::FileDetails::bytes));
};
template <>
struct Union<example::Details> {
  static constexpr std::string_view name = "Details";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "payload";
  static constexpr std::array<std::string_view, 2> names{"fileCleanup", "none"};
};

namespace {

using namespace example;

template <class T>
std::string value_error(std::string_view json_text) {
  auto result = read_value<T>(nlohmann::json::parse(json_text));
  EXPECT_FALSE(result) << json_text;
  return result ? std::string() : result.error().display();
}

template <class T>
std::string text_error(std::string_view json_text) {
  auto result = read_json<T>(json_text);
  EXPECT_FALSE(result) << json_text;
  return result ? std::string() : result.error().display();
}

constexpr std::string_view kPreferences =
    R"({"schemaVersion":8,"enabled":true,"mode":"taskbar","warningPercent":70,)"
    R"("metrics":[{"id":"cpu","enabled":true},["disk",false]],"networkInterface":null})";

TEST(RecordReading, ReadsTheObjectAndArrayFormsFromTextAndFromValues) {
  auto from_text = read_json<Preferences>(kPreferences);
  ASSERT_TRUE(from_text) << from_text.error().display();
  auto from_value = read_value<Preferences>(nlohmann::json::parse(kPreferences));
  ASSERT_TRUE(from_value) << from_value.error().display();
  for (const Preferences* p : {&*from_text, &*from_value}) {
    EXPECT_EQ(p->schema_version, 8u);
    EXPECT_TRUE(p->enabled);
    EXPECT_EQ(p->mode, DisplayMode::taskbar);
    EXPECT_EQ(p->warning_percent, 70);
    ASSERT_EQ(p->metrics.size(), 2u);
    EXPECT_EQ(p->metrics[1].id, MetricId::disk);
    EXPECT_FALSE(p->metrics[1].enabled);
    EXPECT_FALSE(p->network_interface.has_value());
  }

  auto array_form = read_json<Preferences>(R"([8, false, {"tray": null}, 90, [], "eth0"])");
  ASSERT_TRUE(array_form) << array_form.error().display();
  EXPECT_EQ(array_form->mode, DisplayMode::tray);
  EXPECT_EQ(array_form->network_interface, "eth0");

  // An optional key may be left out of the object form; the written form always carries it.
  auto without_optional =
      read_json<Preferences>(R"({"schemaVersion":1,"enabled":true,"mode":"tray","warningPercent":1,"metrics":[]})");
  ASSERT_TRUE(without_optional);
  EXPECT_EQ(
      *write_json(*without_optional),
      R"({"schemaVersion":1,"enabled":true,"mode":"tray","warningPercent":1,"metrics":[],"networkInterface":null})");
}

TEST(RecordReading, RefusalTemplatesFromParsedValues) {
  const struct {
    std::string_view input;
    const char* message;
  } cases[] = {
      // The first missing field in declaration order, not alphabetically.
      {R"({"enabled":true})", "missing field `schemaVersion`"},
      {R"({"schemaVersion":8,"mode":"tray","warningPercent":1,"networkInterface":null})", "missing field `enabled`"},
      // Unknown keys: keys are visited in byte order, so "Zeta" comes before "alpha".
      {R"({"alpha":1,"Zeta":2})",
       "unknown field `Zeta`, expected one of `schemaVersion`, `enabled`, `mode`, `warningPercent`, `metrics`, "
       "`networkInterface`"},
      {R"({"Enabled":true})",
       "unknown field `Enabled`, expected one of `schemaVersion`, `enabled`, `mode`, `warningPercent`, `metrics`, "
       "`networkInterface`"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"enabled":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"enabled":"a\"b\\\n\u0001é"})", "invalid type: string \"a\\\"b\\\\\\n\\u0001é\", expected a boolean"},
      {R"({"warningPercent":256})", "invalid value: integer `256`, expected u8"},
      {R"({"warningPercent":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"warningPercent":70.0})", "invalid type: floating point `70.0`, expected u8"},
      {R"({"warningPercent":"70"})", "invalid type: string \"70\", expected u8"},
      {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schemaVersion":15.0})", "invalid type: floating point `15.0`, expected u32"},
      {R"({"schemaVersion":1e20})", "invalid type: floating point `1e+20`, expected u32"},
      {R"({"metrics":{}})", "invalid type: map, expected a sequence"},
      {R"({"metrics":[1]})", "invalid type: integer `1`, expected struct DisplayMetric"},
      {R"({"metrics":[[]]})", "invalid length 0, expected struct DisplayMetric with 2 elements"},
      {R"({"metrics":[["cpu",true,1]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"metrics":[["cpu",7,1]]})", "invalid type: integer `7`, expected a boolean"},
      {R"({"networkInterface":["x"]})", "invalid type: sequence, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Preferences"},
      {R"(true)", "invalid type: boolean `true`, expected struct Preferences"},
      {R"(-2.5)", "invalid type: floating point `-2.5`, expected struct Preferences"},
      {R"(null)", "invalid type: null, expected struct Preferences"},
      {R"([8, true, "tray", 1, []])", "invalid length 5, expected struct Preferences with 6 elements"},
      {R"({"mode":"Tray"})", "unknown variant `Tray`, expected `tray` or `taskbar`"},
      {R"({"mode":{"tray":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"mode":{"tray":{}}})", "invalid type: map, expected unit"},
      {R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":{"tray":null,"taskbar":null}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":true})", "invalid type: boolean `true`, expected string or map"},
      {R"({"mode":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"mode":{"gpu":null}})", "unknown variant `gpu`, expected `tray` or `taskbar`"},
      {R"({"metrics":[{"id":"gpu","enabled":true}]})",
       "unknown variant `gpu`, expected one of `cpu`, `memory`, `network`, `disk`"},
      {R"({"metrics":[{"id":"cpu","enabled":true,"icon":1}]})", "unknown field `icon`, expected `id` or `enabled`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<Preferences>(c.input), c.message) << c.input;
  }
  EXPECT_EQ(value_error<Lone>(R"({"other":1})"), "unknown field `other`, expected `only`");
  EXPECT_EQ(value_error<Lone>(R"([])"), "invalid length 0, expected struct Lone with 1 element");
  EXPECT_EQ(value_error<Empty>(R"({"any":1})"), "unknown field `any`, there are no fields");
}

TEST(RecordReading, TextReadingAddsPositionsAndSeesRepeatedKeys) {
  const struct {
    std::string_view input;
    const char* display;
  } cases[] = {
      {R"({"id":"cpu","enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {"{\"id\":\"cpu\",\n \"enabled\":true,\n \"enabled\":false}", "duplicate field `enabled` at line 3 column 11"},
      {R"({"id":"cpu"})", "missing field `enabled` at line 1 column 12"},
      {R"({"id":"cpu","x":1})", "unknown field `x`, expected `id` or `enabled` at line 1 column 16"},
      // In text, document order decides which unknown key is named.
      {R"({"z":1,"a":1})", "unknown field `z`, expected `id` or `enabled` at line 1 column 5"},
      {R"(["cpu",true,false])", "trailing characters at line 1 column 13"},
      {R"(["cpu"])", "invalid length 1, expected struct DisplayMetric with 2 elements at line 1 column 7"},
      {R"({"id":1,"enabled":true})", "expected value at line 1 column 7"},
      {R"({"id":{},"enabled":true})", "expected value at line 1 column 7"},
      {R"({"id":"gpu","enabled":true})",
       "unknown variant `gpu`, expected one of `cpu`, `memory`, `network`, `disk` at line 1 column 11"},
      {R"(5)", "invalid type: integer `5`, expected struct DisplayMetric at line 1 column 1"},
      {R"({"id":"cpu","enabled":true} x)", "trailing characters at line 1 column 29"},
      {R"({"id":"cpu","enabled":tru})", "expected ident at line 1 column 26"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<DisplayMetric>(c.input), c.display) << c.input;
  }
}

TEST(RecordReading, SkippingRecordsIgnoreUnknownKeysTakeDefaultsAndCanKeepTheLaterRepeat) {
  auto read = read_json<Selection>(R"({"ruleId":"a","future":{"x":[1,2]},"dryRun":false,"dryRun":true})");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->rule_id, "a");
  EXPECT_TRUE(read->dry_run);
  EXPECT_TRUE(read->paths.empty());
  EXPECT_EQ(read->limit, 50u);

  // A defaulted tail may be left out of the array form; a required field may not.
  auto short_array = read_json<Selection>(R"(["b", true, ["p"]])");
  ASSERT_TRUE(short_array) << short_array.error().display();
  EXPECT_EQ(short_array->paths, std::vector<std::string>{"p"});
  EXPECT_EQ(short_array->limit, 50u);
  EXPECT_EQ(text_error<Selection>(R"(["b"])"),
            "invalid length 1, expected struct Selection with 4 elements at line 1 column 5");
  EXPECT_EQ(value_error<Selection>(R"({"ruleId":"b","paths":null})"), "invalid type: null, expected a sequence");
}

TEST(RecordReading, InternallyTaggedUnions) {
  auto custom = read_value<Scope>(nlohmann::json::parse(
      R"({"mode":"custom","scanId":null,"rules":[{"id":"r","age":{"mode":1,"days":3},"mode":{"taskbar":{}}}]})"));
  ASSERT_TRUE(custom) << custom.error().display();
  const auto& rules = std::get<CustomScope>(*custom).rules;
  ASSERT_EQ(rules.size(), 1u);
  // Inside content buffered whole, a tag may be given by position and a unit variant by {}.
  EXPECT_EQ(std::get<OlderThan>(rules[0].age).days, 3u);
  EXPECT_EQ(rules[0].mode, DisplayMode::taskbar);

  auto standard = read_value<Scope>(nlohmann::json::parse(R"({"mode":"standard","anything":[1]})"));
  ASSERT_TRUE(standard);
  EXPECT_TRUE(std::holds_alternative<StandardScope>(*standard));
  auto as_array = read_value<Scope>(nlohmann::json::parse(R"(["custom", [], 7])"));
  ASSERT_TRUE(as_array) << as_array.error().display();
  EXPECT_EQ(std::get<CustomScope>(*as_array).scan_id, 7u);

  const struct {
    std::string_view input;
    const char* message;
  } cases[] = {
      {R"({"rules":[]})", "missing field `mode`"},
      {R"([])", "missing field `mode`"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum Scope"},
      {R"({"mode":"global"})", "unknown variant `global`, expected `standard` or `custom`"},
      // Straight from an argument the tag must be a name.
      {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"(["standard", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"mode":"custom","scanId":1})", "missing field `rules`"},
      {R"({"mode":"custom","rules":[],"scanId":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"mode":"custom","rules":[],"other":1})", "unknown field `other`, expected `rules` or `scanId`"},
      {R"(["custom"])", "invalid length 0, expected struct variant Scope::Custom with 2 elements"},
      {R"(["custom",[],null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"mode":"custom","rules":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"mode":"custom","rules":[{"id":"r","age":{"mode":3},"mode":"tray"}]})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"mode":"custom","rules":[{"id":"r","age":{"mode":true},"mode":"tray"}]})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"mode":"custom","rules":[{"id":"r","age":"any","mode":"tray"}]})",
       "invalid type: string \"any\", expected internally tagged enum AgeFilter"},
      {R"({"mode":"custom","rules":[{"id":"r","age":["olderThan"],"mode":"tray"}]})",
       "invalid length 0, expected struct variant AgeFilter::OlderThan with 1 element"},
      {R"({"mode":"custom","rules":[{"id":"r","age":{"mode":"any"},"mode":2}]})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"mode":"custom","rules":[["r",{"mode":"any"},"tray",4]]})",
       "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<Scope>(c.input), c.message) << c.input;
  }
  // The tag is read where it stands in the text; the rest was set aside, so its errors carry no position.
  EXPECT_EQ(text_error<Scope>(R"({"mode":7})"),
            "invalid type: integer `7`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(text_error<Scope>(R"({"rules":5,"mode":"custom"})"), "invalid type: integer `5`, expected a sequence");
  // A second tag is refused whatever it holds, after the first tag's own refusal.
  EXPECT_EQ(text_error<Scope>(R"({"mode":"standard","mode":"standard"})"),
            "duplicate field `mode` at line 1 column 26");
  EXPECT_EQ(text_error<Scope>(R"({"mode":"global","mode":"standard"})"),
            "unknown variant `global`, expected `standard` or `custom` at line 1 column 16");
}

TEST(RecordWriting, DeclarationOrderNullsForAbsentValuesAndTaggedForms) {
  Measurements m;
  m.ratio = 50.0;
  m.secondary = std::nan("");
  m.offset = -7;
  m.counts = {{"b", 2}, {"a", std::numeric_limits<std::uint64_t>::max()}};
  m.raw = nlohmann::json::parse(R"({"z":[1.0,2],"a":"x"})");
  EXPECT_EQ(*write_json(m), R"({"ratio":50.0,"secondary":null,"offset":-7,"counts":{"a":18446744073709551615,"b":2},)"
                            R"("raw":{"a":"x","z":[1.0,2]}})");
  m.note = "n";
  m.secondary.reset();
  m.ratio = 1e-6;
  EXPECT_EQ(*write_json(m),
            R"({"ratio":1e-6,"secondary":null,"note":"n","offset":-7,"counts":{"a":18446744073709551615,"b":2},)"
            R"("raw":{"a":"x","z":[1.0,2]}})");

  Scope scope = CustomScope{{Rule{"r", OlderThan{5}, DisplayMode::taskbar}, Rule{"s", Everything{}, {}}}, 9};
  const std::string scope_text = *write_json(scope);
  EXPECT_EQ(scope_text, R"({"mode":"custom","rules":[{"id":"r","age":{"mode":"olderThan","days":5},"mode":"taskbar"},)"
                        R"({"id":"s","age":{"mode":"any"},"mode":"tray"}],"scanId":9})");
  auto back = read_json<Scope>(scope_text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*write_json(*back), scope_text);

  EXPECT_EQ(*write_json(Details{FileDetails{12}}), R"({"type":"fileCleanup","payload":{"bytes":12}})");
  EXPECT_EQ(*write_json(Details{NoDetails{}}), R"({"type":"none"})");
}

TEST(RecordReading, AdjacentlyTaggedUnions) {
  auto file = read_json<Details>(R"({"payload":{"bytes":3},"type":"fileCleanup"})");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(std::get<FileDetails>(*file).bytes, 3u);
  auto none = read_json<Details>(R"({"type":"none","payload":null})");
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(std::holds_alternative<NoDetails>(*none));
  auto pair = read_json<Details>(R"(["fileCleanup",[4]])");
  ASSERT_TRUE(pair) << pair.error().display();
  EXPECT_EQ(std::get<FileDetails>(*pair).bytes, 4u);

  EXPECT_EQ(value_error<Details>(R"({"type":"fileCleanup"})"), "missing field `payload`");
  EXPECT_EQ(value_error<Details>(R"({"payload":{}})"), "missing field `type`");
  // Other keys are skipped; content that came before the tag is read as buffered content.
  auto skipped = read_json<Details>(R"({"note":[1],"payload":{"bytes":{"x":1}},"type":"fileCleanup"})");
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().display(), "invalid type: map, expected u64");
  auto tag_first = read_json<Details>(R"({"type":"fileCleanup","payload":{"bytes":{"x":1}}})");
  ASSERT_FALSE(tag_first);
  EXPECT_EQ(tag_first.error().display(), "invalid type: map, expected u64 at line 1 column 48");
  EXPECT_EQ(value_error<Details>(R"(["fileCleanup"])"), "invalid length 1, expected adjacently tagged enum Details");
  EXPECT_EQ(value_error<Details>(R"([])"), "invalid length 0, expected adjacently tagged enum Details");
  EXPECT_EQ(value_error<Details>(R"({"type":"fileCleanup","payload":null})"),
            "invalid type: null, expected struct FileDetails");
  EXPECT_EQ(text_error<Details>(R"({"type":"bogus","type":"none"})"),
            "unknown variant `bogus`, expected `fileCleanup` or `none` at line 1 column 15");
  EXPECT_EQ(text_error<Details>(R"({"type":"none","type":"none"})"), "duplicate field `type` at line 1 column 22");
  EXPECT_EQ(value_error<Details>(R"({"type":"none","payload":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_error<Details>(R"({"type":"fileCleanup","payload":"x"})"),
            "invalid type: string \"x\", expected struct FileDetails");
  EXPECT_EQ(value_error<Details>(R"("none")"),
            "invalid type: string \"none\", expected adjacently tagged enum Details");
}

// The tag reads like an enumeration value, never by index; the content is read
// as soon as both are known, so its refusal wins over a later repeated key, and
// over extra elements of the array form.
TEST(RecordReading, AdjacentlyTaggedUnionReadingOrder) {
  auto unit_object = read_json<Details>(R"({"type":{"none":null}})");
  ASSERT_TRUE(unit_object) << unit_object.error().display();
  EXPECT_TRUE(std::holds_alternative<NoDetails>(*unit_object));
  EXPECT_EQ(value_error<Details>(R"({"type":1,"payload":{"bytes":1}})"),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(text_error<Details>(R"({"type":1,"payload":{"bytes":1}})"), "expected value at line 1 column 9");
  EXPECT_EQ(text_error<Details>(R"({"type":"fileCleanup","payload":null,"payload":{}})"),
            "invalid type: null, expected struct FileDetails at line 1 column 36");
  EXPECT_EQ(text_error<Details>(R"({"payload":null,"type":"fileCleanup","type":"none"})"),
            "invalid type: null, expected struct FileDetails");
  EXPECT_EQ(text_error<Details>(R"({"payload":{},"payload":null,"type":"fileCleanup"})"),
            "duplicate field `payload` at line 1 column 24");
  EXPECT_EQ(text_error<Details>(R"(["fileCleanup",null,1])"),
            "invalid type: null, expected struct FileDetails at line 1 column 19");
  EXPECT_EQ(value_error<Details>(R"(["fileCleanup",{"bytes":1},1])"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(value_error<Details>(R"([{"none":null}])"), "invalid type: map, expected variant identifier");
}

TEST(RecordReading, CodecsAddRulesOfTheirOwnInTheSharedWords) {
  auto read = read_json<Threshold>(R"({"level":70})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->level.value, 70);
  EXPECT_EQ(*write_json(*read), R"({"level":70})");
  EXPECT_EQ(text_error<Threshold>(R"({"level":101})"),
            "invalid value: integer `101`, expected a percentage at line 1 column 12");
  EXPECT_EQ(value_error<Threshold>(R"({"level":300})"), "invalid value: integer `300`, expected u8");
}

TEST(RecordReading, ExternallyTaggedUnions) {
  auto ok = read_json<Reply>(
      "{\"version\":1,\"result\":{\"Ok\":{\"left\":0,\"top\":1040,\"right\":1920,"
      "\"bottom\":1080,\"dpi\":96}}}\r\n");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(std::get<Rect>(ok->result).top, 1040);
  auto err = read_json<Reply>(R"([1,{"Err":["Geometry",5]}])");
  ASSERT_TRUE(err) << err.error().display();
  EXPECT_EQ(std::get<Failure>(err->result).stage, Stage::geometry);
  EXPECT_EQ(*write_json(*err), R"({"version":1,"result":{"Err":{"stage":"Geometry","code":5}}})");
  auto pending = read_json<Reply>(R"({"version":1,"result":{"Pending":null}})");
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_EQ(*write_json(*pending), R"({"version":1,"result":"Pending"})");

  const struct {
    std::string_view input;
    const char* message;
  } cases[] = {
      {R"({"version":1,"result":"Ok"})", "invalid type: string \"Ok\", expected struct Rect"},
      {R"({"version":1,"result":{"Maybe":{}}})", "unknown variant `Maybe`, expected one of `Ok`, `Err`, `Pending`"},
      {R"({"version":1,"result":{"Ok":[0,0,0,0],"Err":[]}})", "invalid value: map, expected map with a single key"},
      {R"({"version":1,"result":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"version":1,"result":{"Pending":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"version":1,"result":{"Err":{"stage":"geometry","code":1}}})",
       "unknown variant `geometry`, expected one of `Spawn`, `Channel`, `Geometry`"},
      {R"({"version":1,"result":{"Ok":[0,0,0]}})", "invalid length 3, expected struct Rect with 4 elements"},
      {R"({"version":1,"result":{"Ok":[0,0,0,0]},"extra":1})", "unknown field `extra`, expected `version` or `result`"},
      {R"({"version":-1,"result":"Pending"})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_error<Reply>(c.input), c.message) << c.input;
  }
  EXPECT_EQ(text_error<Reply>(R"({"version":1,"result":{"Ok":[0,0,0,0],"Err":[]}})"),
            "expected value at line 1 column 23");
}

TEST(RecordWriting, ValuesAndIndentedDocuments) {
  Preferences p;
  p.schema_version = 8;
  p.metrics = {{MetricId::memory, true}};
  auto value = to_value(p);
  ASSERT_TRUE(value);
  // A record turned into a value lists its keys in ascending byte order.
  std::string sorted;
  JsonWriter writer(sorted);
  writer.value(*value);
  EXPECT_EQ(sorted,
            R"({"enabled":false,"metrics":[{"enabled":true,"id":"memory"}],"mode":"tray","networkInterface":null,)"
            R"("schemaVersion":8,"warningPercent":0})");

  EXPECT_EQ(*write_sorted_json(p), sorted);

  EXPECT_EQ(*write_json(p, Layout::indented),
            "{\n  \"schemaVersion\": 8,\n  \"enabled\": false,\n  \"mode\": \"tray\",\n  \"warningPercent\": 0,\n"
            "  \"metrics\": [\n    {\n      \"id\": \"memory\",\n      \"enabled\": true\n    }\n  ],\n"
            "  \"networkInterface\": null\n}");
}

TEST(RecordWriting, APathThatIsNotUnicodeFailsTheWholeWrite) {
  auto good = write_json(std::filesystem::path("/tmp/\xC3\xA9"));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "\"/tmp/\xC3\xA9\"");
  auto bad = write_json(std::vector<std::filesystem::path>{"/ok", "/tmp/\xFF"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(command_result_failure_text(bad.error()), "JSON error: path contains invalid UTF-8 characters");
  auto event = encode_event_payload("large-files-progress", DisplayMetric{MetricId::network, true});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "large-files-progress");
  EXPECT_EQ(event->payload, R"({"id":"network","enabled":true})");
}

// The text is what the page shows, the key what it sends back: written from
// the bytes, each at its own place, and read back to exactly those bytes.
TEST(RecordWriting, AShownPathWritesItsTextAndTheKeyOfItsOwnBytes) {
  const struct {
    Listed listed;
    std::string text;
  } cases[] = {
      {{"/d/f\xc3\xbc", 1, ""}, "{\"path\":\"/d/f\xc3\xbc\",\"bytes\":1,\"entryKey\":\"/d/f\xc3\xbc\"}"},
      {{"/d/100%", 2, ""}, R"({"path":"/d/100%","bytes":2,"entryKey":"/d/100%25"})"},
      // Two paths shown alike keep keys of their own.
      {{"/d/a\xef\xbf\xbd", 3, "/d/a\xff"}, "{\"path\":\"/d/a\xef\xbf\xbd\",\"bytes\":3,\"entryKey\":\"/d/a%FF\"}"},
      {{"/d/a\xef\xbf\xbd", 4, ""}, "{\"path\":\"/d/a\xef\xbf\xbd\",\"bytes\":4,\"entryKey\":\"/d/a\xef\xbf\xbd\"}"},
      {{"/d/a\nb", 5, "/d/a\nb\xc3"}, R"({"path":"/d/a\nb","bytes":5,"entryKey":"/d/a%0Ab%C3"})"},
  };
  for (const auto& c : cases) {
    auto written = write_json(c.listed);
    ASSERT_TRUE(written) << c.text;
    EXPECT_EQ(*written, c.text);
    const auto key = nlohmann::json::parse(*written)["entryKey"].get<std::string>();
    EXPECT_EQ(text::decode_entry_key(key), native_of(c.listed)) << c.text;
  }
  // A key naming no path's bytes is refused rather than read as some other path.
  for (const std::string_view bad : {"/d/a%ff", "/d/a%F", "/d/a%", "/d/a\xff", "/d/%41"}) {
    EXPECT_EQ(text::decode_entry_key(bad), std::nullopt) << bad;
  }
}

TEST(EnumTexts, LogTextsAreNeverTheJsonSpelling) {
  EXPECT_EQ(enum_log_text(MetricId::memory), "Memory");
  EXPECT_EQ(enum_log_text(DisplayMode::tray), "SystemTray");
  std::string line;
  const std::vector<MetricId> two{MetricId::memory, MetricId::disk};
  append_enum_log_list(line, std::span<const MetricId>(two));
  EXPECT_EQ(line, "[Memory, Disk]");
  line.clear();
  append_enum_log_list(line, std::span<const MetricId>());
  EXPECT_EQ(line, "[]");
  EXPECT_EQ(enum_name(MetricId::network), "network");
  EXPECT_EQ(enum_from_name<MetricId>("disk"), MetricId::disk);
  EXPECT_EQ(enum_from_name<MetricId>("Disk"), std::nullopt);
}

}  // namespace
}  // namespace quillmere::base::json
