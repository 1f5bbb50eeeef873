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

// The records inside a subject and the value sets they carry: each kind keeps its own names, no
// key accepts null unless it is optional, and the buffered records count their elements.
TEST(AiContextReadingTest, SubjectRecordsAndValueSetsRefuseByTheirOwnRules) {
  const std::string sm = R"({"module":"systemMaintenance","taskId":"t","status":"available","riskLevel":"standard",)"
                         R"("requiresRestart":false,"requiresElevation":false)";
  const std::string cleanup_head =
      R"({"module":"cleanup","impact":"","bytes":1,"itemCount":1,"requiresAppClose":false,)";
  const std::string identity_fields = R"("A","","a","/a","/c","","1")";
  auto startup_with = [](const std::string& entry) {
    return with_subject(R"({"module":"startup","omittedCount":0,"entries":[)" + entry + "]}");
  };
  auto entry_with_identity = [](const std::string& identity) {
    return R"({"name":"A","identity":)" + identity +
           R"(,"sourceKind":"service","triggers":[],"configuredState":"enabled","runtimeState":"running",)"
           R"("controlCapability":"viewOnly","diagnostics":[],"removalSupported":false})";
  };
  struct Row {
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {with_subject(sm + R"(,"estimatedDurationSeconds":5,"diagnostic":null})"), "read"},
      {with_subject(sm + "}"), "missing field `estimatedDurationSeconds`"},
      {with_subject(sm + R"(,"status":"optimized"})"),
       "unknown variant `optimized`, expected one of `healthy`, `recommended`, `available`, `unavailable`"},
      {with_subject(R"({"module":"systemOptimization","status":"available"})"),
       "unknown variant `available`, expected one of `recommended`, `optimized`, `unavailable`"},
      {with_subject(R"({"module":"systemOptimization","taskId":"t"})"),
       "unknown field `taskId`, expected one of `status`, `selectionKind`, `diagnostic`, `riskLevel`, "
       "`hasRecordedOriginalValue`, `requiresRestart`, `requiresElevation`, `pendingTarget`"},
      {with_subject(R"({"module":"systemOptimization","status":0})"),
       "invalid type: integer `0`, expected string or map"},
      {with_subject(R"({"module":"systemOptimization","status":"0"})"),
       "unknown variant `0`, expected one of `recommended`, `optimized`, `unavailable`"},
      {with_subject(R"({"module":"systemMaintenance","taskId":7})"), "invalid type: integer `7`, expected a string"},
      {with_subject(R"({"module":"privacy","kind":null})"), "invalid type: null, expected string or map"},
      {with_subject(R"({"module":"startup","omittedCount":"5"})"), R"(invalid type: string "5", expected u64)"},
      {with_subject(R"({"module":"cleanup"})"), "missing field `impact`"},
      {with_subject(R"({"module":"cleanup","requiresAppClose":"true"})"),
       R"(invalid type: string "true", expected a boolean)"},
      {with_subject(R"({"module":"cleanup","impact":"dataLoss","bytes":1,"itemCount":1,"requiresAppClose":false,)"
                    R"("zzz":1})"),
       "unknown field `zzz`, expected one of `impact`, `bytes`, `itemCount`, `requiresAppClose`, `scan`"},
      {with_subject(R"(["startup",[],0])"), "read"},
      {with_subject(R"(["systemOptimization","recommended","custom",null,"high",false,false,false,null])"), "read"},
      {with_subject(R"(["systemOptimization","recommended","custom",null,"high",false,false,false])"),
       "invalid length 7, expected struct variant AiSubject::SystemOptimization with 8 elements"},
      {startup_with(entry_with_identity("[" + identity_fields + R"(,"verified"])")), "read"},
      {startup_with(entry_with_identity("[" + identity_fields + "]")),
       "invalid length 7, expected struct AiStartupIdentity with 8 elements"},
      {startup_with(entry_with_identity("[" + identity_fields + R"(,"verified",1,2])")),
       "invalid length 10, expected 8 elements in sequence"},
      {startup_with(entry_with_identity(R"({"applicationName":"A","publisher":"","executableName":"a",)"
                                        R"("executablePath":"/a","configurationPath":"/c","description":"",)"
                                        R"("version":"1"})")),
       "missing field `trust`"},
      {startup_with(entry_with_identity(R"({"publisher":null})")), "invalid type: null, expected a string"},
      {startup_with(entry_with_identity("null")), "invalid type: null, expected struct AiStartupIdentity"},
      {startup_with(R"({"configuredState":null})"), "invalid type: null, expected string or map"},
      {startup_with(R"({"triggers":[null]})"), "invalid type: null, expected string or map"},
      {startup_with(R"({"triggers":[" boot"]})"),
       "unknown variant ` boot`, expected one of `boot`, `userLogon`, `scheduled`, `event`, `keepAlive`, "
       "`shellLoad`, `applicationLaunch`, `unknown`"},
      {startup_with(R"({"triggers":[["boot"]]})"), "invalid type: sequence, expected string or map"},
      {startup_with(R"({"runtimeState":{}})"), "invalid value: map, expected map with a single key"},
      {startup_with(R"({"runtimeState":{"running":null,"stopped":null}})"),
       "invalid value: map, expected map with a single key"},
      {startup_with(R"({"runtimeState":{"running":[1]}})"), "invalid type: sequence, expected unit"},
      {startup_with(R"({"runtimeState":{"running":"yes"}})"), R"(invalid type: string "yes", expected unit)"},
      {startup_with(R"({"runtimeState":{"Running":1}})"),
       "unknown variant `Running`, expected one of `running`, `stopped`, `loaded`, `unloaded`, `unknown`"},
      {startup_with(R"({"trust":"unsigned"})"),
       "unknown field `trust`, expected one of `name`, `identity`, `sourceKind`, `triggers`, `configuredState`, "
       "`runtimeState`, `controlCapability`, `diagnostics`, `removalSupported`"},
      {with_subject(cleanup_head + R"("scan":{"sourceCount":-1}})"), "invalid value: integer `-1`, expected u64"},
      {with_subject(cleanup_head + R"("scan":{"sourceCount":2.0}})"),
       "invalid type: floating point `2.0`, expected u64"},
      {with_subject(cleanup_head + R"("scan":{"available":"true"}})"),
       R"(invalid type: string "true", expected a boolean)"},
      {with_subject(cleanup_head + R"("scan":{"status":"recoverable"}})"),
       "unknown variant `recoverable`, expected one of `found`, `clean`, `notApplicable`, `requiresClose`, "
       "`reviewOnly`, `limited`, `requiresElevation`"},
      {with_subject(cleanup_head + R"("scan":{"aaa":1,"risk":"high"}})"),
       "unknown field `aaa`, expected one of `ruleId`, `risk`, `status`, `available`, `selectable`, "
       "`runningProcesses`, `sources`, `sourceCount`, `sourcesTruncated`"},
      {with_subject(cleanup_head + R"("scan":{"zzz":1,"risk":"high"}})"),
       "unknown variant `high`, expected `safe` or `recoverable`"},
      {with_subject(cleanup_head + R"("scan":{"ruleId":"r","status":"found","available":true,"selectable":true,)"
                                   R"("runningProcesses":[],"sourceCount":0,"sourcesTruncated":false}})"),
       "missing field `risk`"},
      {with_subject(cleanup_head + R"("scan":[1]})"), "invalid type: integer `1`, expected a string"},
      {with_subject(cleanup_head + R"("scan":["r","safe","found",true,true,[],[],0]})"),
       "invalid length 8, expected struct AiCleanupScan with 9 elements"},
      {R"({"language":"en","context":{"platform":{"windows":null},"schemaVersion":2,"title":"T","description":"",)"
       R"("subject":["startup",[],0]}})",
       "read"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.text), row.expected) << row.text;
}

TEST(AiContextReadingTest, ASubjectKeyGivenTwiceKeepsItsLaterValue) {
  const auto request = read_request(
      with_subject(R"({"module":"systemMaintenance","taskId":"t","status":"available","riskLevel":"standard",)"
                   R"("requiresRestart":false,"requiresElevation":false,"estimatedDurationSeconds":5,)"
                   R"("estimatedDurationSeconds":9})"));
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(std::get<AiSystemMaintenanceSubject>(request->context->subject).estimated_duration_seconds, 9U);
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
