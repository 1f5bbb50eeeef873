#include "core/shared/toml/record_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/cleanup/rules/declarative_schema.h"
#include "core/cleanup/rules/rule_fixtures.h"
#include "core/shared/toml/toml_documents.h"

namespace quillmere::core::shared::toml {
namespace {

namespace fx = cleanup::rules::fixtures;
using cleanup::rules::parse_declarative_rule_source_toml;

std::string message_of(std::string_view text) {
  auto result = parse_declarative_rule_source_toml(text);
  return result ? std::string("ok") : result.error().message;
}

TEST(TomlRecordReaderTest, RefusalTextsNameTheFaultAsTheRecordsDeclareIt) {
  const std::string base = fx::rule_text();
  struct Case {
    std::string_view from, to, message;
  };
  const Case cases[] = {
      {"risk = \"safe\"", "risk = { safe = {} }", "ok"},
      {"risk = \"safe\"", "risk = { safe = [] }", "ok"},
      {"risk = \"safe\"", "risk = { safe = 1 }", "expected table, found integer"},
      {"risk = \"safe\"", "risk = { safe = { a = 1 } }", "expected empty table"},
      {"risk = \"safe\"", "risk = {}", "wanted exactly 1 element, found 0 elements"},
      {"risk = \"safe\"", "risk = { safe = {}, recoverable = {} }", "wanted exactly 1 element, more than 1 element"},
      {"risk = \"safe\"", "risk = 1", "wanted string or table"},
      {"risk = \"safe\"", "risk = \"Safe\"",
       "unknown variant `Safe`, expected one of `safe`, `recoverable`, `highImpact`"},
      {"evidence = \"The fixture application rebuilds this cache whenever it is missing.\"", "evidence = 5",
       "invalid type: integer `5`, expected a string"},
      {"verified_at = \"2026-09-17\"", "verified_at = 2026-09-17", "invalid type: map, expected a string"},
      {"rule_version = 1", "rule_version = 4294967295", "ok"},
      {"rule_version = 1", "rule_version = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"rule_version = 1", "rule_version = -1", "invalid value: integer `-1`, expected u32"},
      {"rule_version = 1", "rule_version = 1.5", "invalid type: floating point `1.5`, expected u32"},
      {"default_selected = false", "default_selected = \"no\"", "invalid type: string \"no\", expected a boolean"},
      {"references = [\"https://example.org/fixture\"]", "references = [\"https://example.org/fixture\"]\nextra = 1",
       "unknown field `extra`, expected one of `lifecycle`, `evidence`, `verified_at`, `verified_platform`, "
       "`references`"},
      {"rule_version = 1", "rule_version = 1\nextra = true",
       "unknown field `extra`, expected one of `id`, `schema_version`, `rule_version`, `platform`, `category`, "
       "`risk`, `default_selected`, `recommended_selected`, `required_stopped_processes`, `applicability`, `roots`, "
       "`matcher`, `execution`, `verification`"},
      {"id = \"app.fixture-cache\"\n", "", "missing field `id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(fx::edit(base, c.from, c.to)), c.message) << c.to;
  }

  // A record or union given as a plain value.
  const std::string without_tables = base.substr(0, base.find("\n[[applicability]]"));
  EXPECT_EQ(message_of(without_tables + "\nverification = \"x\"\n"),
            "invalid type: string \"x\", expected struct DeclarativeVerificationSource");
  EXPECT_EQ(message_of(without_tables + "\napplicability = []\nroots = []\nmatcher = \"all\"\n"),
            "invalid type: string \"all\", expected internally tagged enum DeclarativeMatcherSource");
}

TEST(TomlRecordReaderTest, SequenceFormsFillFieldsByPositionAndKeepDefaults) {
  const std::string base = fx::rule_text();
  const std::string verification_section = base.substr(base.find("[verification]"));
  auto with_verification = [&](std::string_view value) {
    std::string text = base.substr(0, base.find("[verification]"));
    return fx::edit(text, "required_stopped_processes = []",
                    "required_stopped_processes = []\nverification = " + std::string(value));
  };
  auto four = parse_declarative_rule_source_toml(
      with_verification("[\"verified\", \"Evidence of a rebuild.\", \"2026-09-17\", \"linux\"]"));
  ASSERT_TRUE(four) << four.error().report();
  EXPECT_TRUE(four->verification.references.empty());
  EXPECT_EQ(message_of(with_verification("[\"verified\", \"Evidence\", \"2026-09-17\"]")),
            "invalid length 3, expected struct DeclarativeVerificationSource with 5 elements");
  EXPECT_EQ(message_of(with_verification("[\"verified\", \"E\", \"2026-09-17\", \"linux\", [], \"sixth\"]")), "ok");

  const std::string roots = "[[roots]]\ntemplate = \"${home}/.cache/fixture\"\n";
  auto array_root = parse_declarative_rule_source_toml(
      fx::edit(fx::edit(base, roots, ""), "required_stopped_processes = []",
               "required_stopped_processes = []\nroots = [[\"${home}/.cache/blender\"]]"));
  ASSERT_TRUE(array_root) << array_root.error().report();
  EXPECT_EQ(array_root->roots.front().template_text, "${home}/.cache/blender");
  EXPECT_FALSE(array_root->roots.front().verified_rebuildable);
  EXPECT_EQ(message_of(fx::edit(fx::edit(base, roots, ""), "required_stopped_processes = []",
                                "required_stopped_processes = []\nroots = [[]]")),
            "invalid length 0, expected struct DeclarativeRootSource with 7 elements");
}

TEST(TomlRecordReaderTest, TaggedUnionsReadTheirTagFirstAndTheirBodyByVariant) {
  const std::string base = fx::rule_text();
  auto with_matcher = [&](std::string_view value) {
    return fx::edit(base, "[matcher]\nkind = \"all\"", "[matcher]\n" + std::string(value));
  };
  struct Case {
    std::string_view matcher, message;
  };
  const Case cases[] = {
      {"kind = \"all\"\nvalues = [\"x\"]", "ok"},
      {"kind = \"All\"",
       "unknown variant `All`, expected one of `all`, `nameEquals`, `nameGlob`, `extensionIn`, `pathSegmentIn`, "
       "`olderThan`, `largerThan`, `smallerThan`, `maxDepth`, `allOf`, `anyOf`, `not`"},
      {"kind = 3", "invalid type: integer `3`, expected variant identifier"},
      {"values = [\"db\"]", "missing field `kind`"},
      {"kind = \"olderThan\"\ndays = -1", "invalid value: integer `-1`, expected u64"},
      {"kind = \"maxDepth\"\ndepth = -2", "invalid value: integer `-2`, expected usize"},
      {"kind = \"olderThan\"\ndays = 0", "ok"},
      {"kind = \"olderThan\"\nhours = 3", "unknown field `hours`, expected `days`"},
      {"kind = \"not\"", "missing field `item`"},
      {"kind = \"not\"\nitem = { kind = \"not\", item = { kind = \"all\" } }", "ok"},
      {"values = [\"db\"]\nkind = \"extensionIn\"", "ok"},
      {"kind = \"allOf\"\nitems = []", "ok"},
      {"kind = \"not\"\nitem = 2026-09-17", "missing field `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(with_matcher(c.matcher)), c.message) << c.matcher;

  auto inline_matcher = [&](std::string_view value) {
    std::string text = fx::edit(base, "[matcher]\nkind = \"all\"\n", "");
    return fx::edit(text, "required_stopped_processes = []",
                    "required_stopped_processes = []\nmatcher = " + std::string(value));
  };
  auto depth = parse_declarative_rule_source_toml(inline_matcher("[\"maxDepth\", 2]"));
  ASSERT_TRUE(depth) << depth.error().report();
  EXPECT_EQ(depth->matcher.number, 2u);
  EXPECT_EQ(message_of(inline_matcher("[\"maxDepth\"]")),
            "invalid length 0, expected struct variant DeclarativeMatcherSource::MaxDepth with 1 element");
  EXPECT_EQ(message_of(inline_matcher("[\"all\", 1]")), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(message_of(inline_matcher("[]")), "missing field `kind`");

  auto with_execution = [&](std::string_view value) {
    return fx::edit(base, "kind = \"deleteMatchingContents\"\nrequires_app_close = false", value);
  };
  EXPECT_EQ(message_of(with_execution("kind = \"deleteWholeRoot\"")), "missing field `requires_app_close`");
  EXPECT_EQ(message_of(with_execution("kind = \"deleteWholeRoot\"\nrequires_app_close = 1")),
            "invalid type: integer `1`, expected a boolean");
}

TEST(TomlRecordReaderTest, ApplicabilityBodiesTakeTheirVariantsKeysWithOptionalBoundsOnlyInTables) {
  const std::string base = fx::rule_text();
  const std::string probe = "\n[[applicability]]\nkind = \"anyRootExists\"\n";
  auto with_probe = [&](std::string_view body) {
    return fx::edit(base, probe, "\n[[applicability]]\n" + std::string(body) + "\n");
  };
  auto with_inline = [&](std::string_view value) {
    return fx::edit(fx::edit(base, probe, ""), "required_stopped_processes = []",
                    "required_stopped_processes = []\napplicability = [" + std::string(value) + "]");
  };
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {
      {with_probe("kind = \"anyRootExists\"\nnames = [\"x\"]"), "ok"},
      {with_probe("kind = \"AnyRootExists\""),
       "unknown variant `AnyRootExists`, expected one of `anyRootExists`, `pathExists`, `applicationInstalled`, "
       "`executableAvailable`, `applicationVersion`, `systemVersion`, `fileSystemIn`, `capabilityAvailable`, "
       "`processRunning`, `anyOf`, `allOf`, `not`"},
      {with_probe("kind = \"pathExists\""), "missing field `template`"},
      {with_probe("kind = \"applicationVersion\"\nminimum = \"1\""), "missing field `identifier`"},
      {with_probe("kind = \"applicationVersion\"\nidentifier = \"x\"\nmax = \"2\""),
       "unknown field `max`, expected one of `identifier`, `minimum`, `maximum_exclusive`"},
      {with_probe("kind = \"systemVersion\"\nmaximum = \"2\""),
       "unknown field `maximum`, expected `minimum` or `maximum_exclusive`"},
      {with_probe("kind = \"systemVersion\"\nminimum = 10"), "invalid type: integer `10`, expected a string"},
      {with_probe("kind = \"anyOf\"\nitems = [\"x\"]"),
       "invalid type: string \"x\", expected internally tagged enum DeclarativeApplicabilitySource"},
      {with_inline("[\"executableAvailable\"]"),
       "invalid length 0, expected struct variant DeclarativeApplicabilitySource::ExecutableAvailable with 1 "
       "element"},
      // In the array form the bounds are needed like any other field.
      {with_inline("[\"applicationVersion\", \"x\"]"),
       "invalid length 1, expected struct variant DeclarativeApplicabilitySource::ApplicationVersion with 3 "
       "elements"},
      {with_inline("[\"systemVersion\", \"1\", \"2\", \"3\"]"), "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;

  const auto only_identifier =
      parse_declarative_rule_source_toml(with_probe("kind = \"applicationVersion\"\nidentifier = \"x\""));
  ASSERT_TRUE(only_identifier) << only_identifier.error().report();
  EXPECT_EQ(only_identifier->applicability.front().identifier, "x");
  EXPECT_FALSE(only_identifier->applicability.front().minimum);
  EXPECT_FALSE(only_identifier->applicability.front().maximum_exclusive);
  const auto unbounded = parse_declarative_rule_source_toml(with_probe("kind = \"systemVersion\""));
  ASSERT_TRUE(unbounded) << unbounded.error().report();
  EXPECT_FALSE(unbounded->applicability.front().minimum);
  const auto positional =
      parse_declarative_rule_source_toml(with_inline("[\"applicationVersion\", \"x\", \"1\", \"2\"]"));
  ASSERT_TRUE(positional) << positional.error().report();
  EXPECT_EQ(positional->applicability.front().minimum, "1");
  EXPECT_EQ(positional->applicability.front().maximum_exclusive, "2");
}

TEST(TomlRecordReaderTest, KeyOrderSectionsAndCommentsDoNotChangeTheRecord) {
  const std::string sections = fx::rule_text();
  const std::string inline_form =
      "verification = { references = [\"https://example.org/fixture\"], verified_platform = \"linux\", "
      "verified_at = \"2026-09-17\", evidence = \"The fixture application rebuilds this cache whenever it is "
      "missing.\", lifecycle = \"verified\" }\n"
      "execution = { requires_app_close = false, kind = \"deleteMatchingContents\" }\n"
      "matcher = { kind = \"all\" }\n"
      "roots = [ { template = \"${home}/.cache/fixture\" } ]\n"
      "applicability = [ { kind = \"anyRootExists\" } ]\n"
      "required_stopped_processes = [] # none\n"
      "default_selected = false\nrisk = \"safe\"\ncategory = \"application\"\nplatform = \"linux\"\n"
      "rule_version = 1\nschema_version = 3\nid = \"app.fixture-cache\"\n";
  auto a = parse_declarative_rule_source_toml(sections);
  auto b = parse_declarative_rule_source_toml(inline_form);
  ASSERT_TRUE(a) << a.error().report();
  ASSERT_TRUE(b) << b.error().report();
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->recommended_selected.has_value());
}

TEST(TomlRecordReaderTest, NestingLimitsAreEightyLevels) {
  auto nested = [](std::size_t levels) {
    return "value = " + std::string(levels, '[') + std::string(levels, ']') + "\n";
  };
  auto message = [](const std::string& text) {
    auto result = parse_declarative_rule_source_toml(text);
    return result ? std::string() : result.error().message;
  };
  // 80 levels parse; the rule reader then refuses the unknown key, not the nesting.
  EXPECT_EQ(message(nested(80)).rfind("unknown field `value`", 0), 0u);
  EXPECT_EQ(message(nested(81)), "cannot recurse further; max recursion depth met");

  std::string dotted = "a";
  for (int i = 1; i < 80; ++i) dotted += ".a";
  EXPECT_EQ(message(dotted + " = 1\n"), "recursion limit");
  EXPECT_EQ(message("a = 1\na = 2\n").empty(), false);  // the parser's own duplicate-key message
}

TEST(TomlRecordReaderTest, ParserFailuresWithFixedTexts) {
  struct Case {
    std::string_view name, text, message;
    std::size_t line;
  };
  const Case cases[] = {
      {"key twice", "a = 1\na = 2\n", "duplicate key", 2},
      {"dotted key twice", "a.b = 1\na.b = 2\n", "duplicate key", 2},
      {"table header twice", "[t]\nx = 1\n[t]\ny = 2\n", "duplicate key", 3},
      {"inline table key twice", "a = { x = 1, x = 2 }\n", "duplicate key", 1},
      {"integer beyond 128 bits", "a = 999999999999999999999999999999999999999999\n", "integer number overflowed", 1},
      {"float beyond range", "a = 1e400\n", "floating-point number overflowed", 1},
      {"negative float beyond range", "a = -1e400\n", "floating-point number overflowed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An ignoring record still fails: the failure comes before any field is read.
    auto ignoring = parse_rust_toolchain_file_toml(c.text);
    auto refusing = parse_declarative_rule_source_toml(c.text);
    ASSERT_FALSE(ignoring);
    ASSERT_FALSE(refusing);
    for (const TomlReadError& result : {ignoring.error(), refusing.error()}) {
      EXPECT_EQ(result.message, c.message);
      EXPECT_EQ(result.report().rfind("TOML parse error at line " + std::to_string(c.line) + ",", 0), 0u)
          << result.report();
    }
  }
  // An infinity written as such is a value, not an overflow; the ignoring record skips it.
  EXPECT_TRUE(parse_rust_toolchain_file_toml("a = inf\n"));
}

TEST(TomlRecordReaderTest, ReportQuotesTheLineWithCaretsUnderTheSpan) {
  std::string text = fx::rule_text();
  text = fx::edit(text, "references = [\"https://example.org/fixture\"]",
                  "references = [\"https://example.org/fixture\"]\nbogus = 1");
  auto result = parse_declarative_rule_source_toml(text);
  ASSERT_FALSE(result);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + text.find("bogus"), '\n'));
  ASSERT_GE(line, 10u);  // a two-digit line number widens the gutter
  const std::string expected = "TOML parse error at line " + std::to_string(line) + ", column 1\n   |\n" +
                               std::to_string(line) + " | bogus = 1\n   | ^^^^^\n" + result.error().message + "\n";
  EXPECT_EQ(result.error().report(), expected);

  TomlReadError bare{"missing field `kind`", std::nullopt, "", {"matcher", "items"}};
  EXPECT_EQ(bare.report(), "missing field `kind`\nin `matcher.items`");
}

}  // namespace
}  // namespace quillmere::core::shared::toml
