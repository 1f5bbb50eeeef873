#include "core/assistant/ai_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"

namespace quillmere::core::assistant {
namespace {

namespace json = base::json;

// What the command layer does with the `request` argument: a parsed value read as the record.
std::expected<AiRequest, std::string> read_request(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::unexpected("parse: " + value.error().message);
  auto request = json::read_value<AiRequest>(*value);
  if (!request) return std::unexpected(request.error().message);
  return std::move(*request);
}

std::string refusal(std::string_view text) {
  auto read = read_request(text);
  return read ? "read" : read.error();
}

std::string with_subject(std::string_view subject) {
  return R"({"language":"en-US","context":{"schemaVersion":2,"platform":"linux","title":"T","description":"",)"
         R"("subject":)" +
         std::string(subject) + "}}";
}

constexpr std::string_view kScan =
    R"({"ruleId":"dev.npm-cache","risk":"safe","status":"found","available":true,"selectable":true,)"
    R"("runningProcesses":[],"sources":[{"path":"/home/u/.npm/_cacache","bytes":10,"fileCount":2,"extra":1}],)"
    R"("sourceCount":1,"sourcesTruncated":false})";

std::string cleanup_subject(std::string_view scan = kScan) {
  return R"({"module":"cleanup","impact":"Re-downloaded on next install","bytes":10,"itemCount":2,)"
         R"("requiresAppClose":false,"scan":)" +
         std::string(scan) + "}";
}

constexpr std::string_view kIdentity =
    R"({"applicationName":"Sync","publisher":"","executableName":"sync","executablePath":"/usr/bin/sync",)"
    R"("configurationPath":"/etc/xdg/autostart/sync.desktop","description":"","version":"1","trust":"unknown"})";

std::string startup_entry(std::string_view name = "Sync", std::string_view triggers = R"(["userLogon"])") {
  return R"({"name":")" + std::string(name) + R"(","identity":)" + std::string(kIdentity) +
         R"(,"sourceKind":"startupFolder","triggers":)" + std::string(triggers) +
         R"(,"configuredState":"enabled","runtimeState":"running","controlCapability":"toggleable",)"
         R"("diagnostics":[],"removalSupported":true})";
}

TEST(AiContextReadingTest, RefusesWithTheFixedTextOfTheFirstFault) {
  const std::string so = R"({"module":"systemOptimization","status":"recommended","selectionKind":"custom",)"
                         R"("riskLevel":"standard","hasRecordedOriginalValue":false,"requiresRestart":false,)"
                         R"("requiresElevation":false)";
  struct Row {
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {with_subject(cleanup_subject()), "read"},
      {R"({"language":"en-US"})", "read"},
      {R"({"language":"en-US","context":null})", "read"},
      {R"({"context":null})", "missing field `language`"},
      {R"({"language":"en","extra":1})", "unknown field `extra`, expected `context` or `language`"},
      {R"({"language":"en","context":5})", "invalid type: integer `5`, expected struct AiContext"},
      {R"([null])", "invalid length 1, expected struct AiRequest with 2 elements"},
      {R"([null,"en",1])", "invalid length 3, expected fewer elements in array"},
      {R"({"language":"en","context":{"schemaVersion":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"language":"en","context":{"platform":{"windows":{}}}})", "invalid type: map, expected unit"},
      {R"({"language":"en","context":{"platform":true}})", "invalid type: boolean `true`, expected string or map"},
      {R"({"language":"en","context":{"title":null}})", "invalid type: null, expected a string"},
      {R"({"language":"en","context":{"schemaVersion":2,"platform":"linux","title":"T","description":""}})",
       "missing field `subject`"},
      {R"({"language":"en","context":{"schemaVersion":2,"zzz":1}})",
       "unknown field `zzz`, expected one of `schemaVersion`, `platform`, `title`, `description`, `subject`"},
      {with_subject("3"), "invalid type: integer `3`, expected internally tagged enum AiSubject"},
      {with_subject(R"({"bytes":1})"), "missing field `module`"},
      {with_subject(R"({"module":"Cleanup"})"),
       "unknown variant `Cleanup`, expected one of `cleanup`, `privacy`, `startup`, `systemOptimization`, "
       "`systemMaintenance`"},
      {with_subject(R"({"module":"startup"})"), "missing field `entries`"},
      {with_subject(R"({"module":"startup","entries":[]})"), "missing field `omittedCount`"},
      {with_subject(R"({"module":"startup","entries":[],"omittedCount":0})"), "read"},
      {with_subject(R"(["startup",[]])"),
       "invalid length 1, expected struct variant AiSubject::Startup with 2 elements"},
      {with_subject(R"(["startup",[],0,1])"), "invalid length 3, expected 2 elements in sequence"},
      {with_subject(R"({"module":"startup","entries":{},"omittedCount":0})"), "invalid type: map, expected a sequence"},
      {with_subject(R"({"module":"cleanup","aaa":1,"bytes":"x"})"),
       "unknown field `aaa`, expected one of `impact`, `bytes`, `itemCount`, `requiresAppClose`, `scan`"},
      {with_subject(R"({"module":"cleanup","zzz":1,"bytes":"x"})"), R"(invalid type: string "x", expected u64)"},
      {with_subject(R"({"module":"cleanup","scan":null,"impact":"","bytes":1,"itemCount":1,"requiresAppClose":true})"),
       "invalid type: null, expected struct AiCleanupScan"},
      {with_subject(R"({"module":"privacy","estimatedBytes":-1})"), "invalid value: integer `-1`, expected u64"},
      {with_subject(R"({"module":"privacy","itemCount":2.0})"), "invalid type: floating point `2.0`, expected u64"},
      {with_subject(R"({"module":"privacy","impact":"free text"})"),
       "unknown variant `free text`, expected one of `low`, `workflow`, `signOut`, `crossDevice`, `dataLoss`, "
       "`unknown`"},
      {with_subject(so + "}"), "read"},
      {with_subject(so + R"(,"diagnostic":null,"pendingTarget":null})"), "read"},
      {with_subject(so + R"(,"selectionKind":""})"), "unknown variant ``, expected `oneClick` or `custom`"},
      {with_subject(so + R"(,"Status":1})"),
       "unknown field `Status`, expected one of `status`, `selectionKind`, `diagnostic`, `riskLevel`, "
       "`hasRecordedOriginalValue`, `requiresRestart`, `requiresElevation`, `pendingTarget`"},
      {with_subject(so + R"(,"riskLevel":[]})"), "invalid type: sequence, expected string or map"},
      {with_subject(so + R"(,"riskLevel":{}})"), "invalid value: map, expected map with a single key"},
      {with_subject(so + R"(,"riskLevel":{"high":1}})"), "invalid type: integer `1`, expected unit"},
      {with_subject(so + R"(,"riskLevel":{"high":{}}})"), "read"},
      {with_subject(R"({"module":"startup","omittedCount":0,"entries":[)" + startup_entry("A", R"(["Boot"])") + "]}"),
       "unknown variant `Boot`, expected one of `boot`, `userLogon`, `scheduled`, `event`, `keepAlive`, "
       "`shellLoad`, `applicationLaunch`, `unknown`"},
      {with_subject(R"({"module":"startup","omittedCount":0,"entries":[)" +
                    startup_entry("A", R"(["boot",{"boot":null},{"boot":{}}])") + "]}"),
       "read"},
      {with_subject(R"({"module":"cleanup","impact":"","bytes":1,"itemCount":1,"requiresAppClose":false,)"
                    R"("scan":{"RuleId":"x"}})"),
       "unknown field `RuleId`, expected one of `ruleId`, `risk`, `status`, `available`, `selectable`, "
       "`runningProcesses`, `sources`, `sourceCount`, `sourcesTruncated`"},
      {with_subject(R"({"module":"cleanup","impact":"","bytes":1,"itemCount":1,"requiresAppClose":false,)"
                    R"("scan":{"runningProcesses":["a",5]}})"),
       "invalid type: integer `5`, expected a string"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.text), row.expected) << row.text;
}

TEST(AiContextReadingTest, TheArrayFormAndTheObjectFormReadTheSameSubject) {
  const auto object = read_request(with_subject(
      R"({"module":"systemMaintenance","taskId":"windows.maintenance.dns-cache","status":"available",)"
      R"("riskLevel":"standard","requiresRestart":false,"requiresElevation":true,"estimatedDurationSeconds":5})"));
  const auto array = read_request(with_subject(
      R"(["systemMaintenance","windows.maintenance.dns-cache","available","standard",false,true,5,null])"));
  ASSERT_TRUE(object.has_value()) << object.error();
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(serialize_ai_context(*object->context).value(), serialize_ai_context(*array->context).value());
}

TEST(AiContextWritingTest, TextFormKeepsDeclarationOrderAndValueFormSortsKeys) {
  const auto request = read_request(with_subject(cleanup_subject()));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(serialize_ai_context(*request->context).value(),
            R"({"schemaVersion":2,"platform":"linux","title":"T","description":"","subject":{"module":"cleanup",)"
            R"("impact":"Re-downloaded on next install","bytes":10,"itemCount":2,"requiresAppClose":false,"scan":)"
            R"({"ruleId":"dev.npm-cache","risk":"safe","status":"found","available":true,"selectable":true,)"
            R"("runningProcesses":[],"sources":[{"path":"/home/u/.npm/_cacache","bytes":10,"fileCount":2,)"
            R"("modifiedAtMs":null,"blockReason":null}],"sourceCount":1,"sourcesTruncated":false}}})");
  const auto value = ai_context_to_json_value(*request->context).value();
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_THAT(keys, testing::ElementsAre("description", "platform", "schemaVersion", "subject", "title"));
  EXPECT_EQ(value["subject"].begin().key(), "bytes");
}

TEST(AiContextLimitsTest, RefusesEachLimitOnlyPastItsBoundary) {
  const auto base_request = read_request(with_subject(cleanup_subject()));
  ASSERT_TRUE(base_request.has_value());
  const AiContext base = *base_request->context;
  struct Row {
    const char* what;
    std::function<void(AiContext&)> change;
    bool passes;
  };
  auto cleanup = [](AiContext& c) -> AiCleanupSubject& { return std::get<AiCleanupSubject>(c.subject); };
  const std::vector<Row> rows = {
      {"schema 1", [](AiContext& c) { c.schema_version = 1; }, false},
      {"blank title", [](AiContext& c) { c.title = " \t\u3000"; }, false},
      {"padded title", [](AiContext& c) { c.title = "  word  "; }, true},
      {"title 32768", [](AiContext& c) { c.title.assign(32'768, 'a'); }, true},
      {"title 32769 in three-byte characters",
       [](AiContext& c) {
         c.title.clear();
         for (int i = 0; i < 10'923; ++i) c.title += "\u4e2d";
       },
       false},
      {"description 2048", [](AiContext& c) { c.description.assign(2'048, 'a'); }, true},
      {"description 2049", [](AiContext& c) { c.description.assign(2'049, 'a'); }, false},
      {"256 sources", [&](AiContext& c) { cleanup(c).scan.sources.resize(256); }, true},
      {"257 sources", [&](AiContext& c) { cleanup(c).scan.sources.resize(257); }, false},
      {"rule id 1025", [&](AiContext& c) { cleanup(c).scan.rule_id.assign(1'025, 'r'); }, false},
      {"process 32769", [&](AiContext& c) { cleanup(c).scan.running_processes = {std::string(32'769, 'p')}; }, false},
      {"no startup entries", [](AiContext& c) { c.subject = AiStartupSubject{}; }, false},
      {"257 startup entries",
       [](AiContext& c) {
         AiStartupSubject s;
         s.entries.resize(257, AiStartupEntry{.name = "x"});
         c.subject = s;
       },
       false},
      {"nine triggers",
       [](AiContext& c) {
         AiStartupSubject s;
         s.entries.push_back(AiStartupEntry{.name = "x", .triggers = std::vector(9, StartupTrigger::boot)});
         c.subject = s;
       },
       false},
      {"blank entry name",
       [](AiContext& c) {
         AiStartupSubject s;
         s.entries.push_back(AiStartupEntry{.name = "  "});
         c.subject = s;
       },
       false},
      {"task id of spaces", [](AiContext& c) { c.subject = AiSystemMaintenanceSubject{.task_id = "   "}; }, true},
      {"empty task id", [](AiContext& c) { c.subject = AiSystemMaintenanceSubject{}; }, false},
      {"task id 257", [](AiContext& c) { c.subject = AiSystemMaintenanceSubject{.task_id = std::string(257, 't')}; },
       false},
  };
  for (const Row& row : rows) {
    AiContext context = base;
    row.change(context);
    EXPECT_EQ(validate_ai_subject_limits(context).has_value(), row.passes) << row.what;
  }
}

}  // namespace
}  // namespace quillmere::core::assistant
