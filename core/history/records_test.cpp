#include "core/history/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "core/history/history_test_support.h"

namespace quillmere::core::history {
namespace {

namespace json = base::json;
using namespace testing;
using ::testing::HasSubstr;

template <class T>
std::string compact(const T& value) {
  return json::write_json(value).value();
}

// "read" when the text reads, else the reader's message (without position).
template <class T>
std::string outcome(std::string_view text) {
  auto read = json::read_json<T>(text);
  return read ? "read" : read.error().message;
}

struct Row {
  std::string text;
  std::string expected;  // "read", or a part of the refusal
};

template <class T>
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_THAT(outcome<T>(row.text), HasSubstr(row.expected)) << row.text;
}

OperationRecord deep_cleanup_with_both_halves() {
  OperationRecord record = deep_cleanup_record("deep-both", 2, true);
  auto& details = std::get<0>(record.details);
  details.cleanup->actions[1].reason_code = CleanupReasonCode::runningProcesses;
  details.cleanup->actions[1].running_processes = {"chrome.exe", "msedge.exe"};
  details.application_leftovers =
      ApplicationLeftoverOperationDetails{{"a", "b"},
                                          8192,
                                          {leftover_action("a", ApplicationActionStatus::previewed),
                                           leftover_action("b", ApplicationActionStatus::failed)}};
  return record;
}

TEST(HistoryRecordJson, EveryCategoryRoundTripsInBothLayouts) {
  auto records = one_record_per_category();
  records.push_back(deep_cleanup_with_both_halves());
  // Quotes, backslashes, control characters and non-ASCII text survive.
  std::get<1>(records[1].details).items[0].path = "C:\\Users\\Zoë\\\"clip\"\t\x01.mkv";
  for (const OperationRecord& record : records) {
    for (const auto layout : {json::Layout::compact, json::Layout::indented}) {
      const std::string text = json::write_json(record, layout).value();
      auto back = json::read_json<OperationRecord>(text);
      ASSERT_TRUE(back) << record.operation_id << ": " << back.error().display() << "\n" << text;
      EXPECT_EQ(*back, record) << record.operation_id;
      EXPECT_EQ(json::write_json(*back, layout).value(), text) << record.operation_id;
    }
  }
}

TEST(HistoryRecordJson, WritesEveryKeyInOrderWithNullForAbsentValues) {
  OperationRecord record = startup_record("startup-1");
  EXPECT_EQ(compact(record),
            R"({"schemaVersion":2,"operationId":"startup-1","category":"startupManagement","startedAtMs":0,)"
            R"("finishedAtMs":0,"outcome":"completedWithWarnings","dryRun":false,"selectedItemCount":2,)"
            R"("affectedItemCount":1,"expectedBytes":0,"releasedBytes":null,"releasedBytesIsEstimate":false,)"
            R"("failedItemCount":1,"details":{"type":"startupManagement","payload":{"planId":"startup-plan-abc",)"
            R"("items":[{"itemId":"run.example","displayName":"Example","previousState":"enabled",)"
            R"("desiredState":"disabled","status":"changed","failureReason":null},{"itemId":"task.updater",)"
            R"("displayName":"Updater","previousState":"unknown","desiredState":"removed","status":"failed",)"
            R"("failureReason":"permissionDenied"}]}}})");
  record.released_bytes = 0;
  EXPECT_THAT(compact(record), HasSubstr(R"("releasedBytes":0,)"));
}

// A record whose members are given as JSON texts, so rows can vary one key.
std::string record_text(std::string_view released = R"("releasedBytes":null,)",
                        std::string_view details = R"({"type":"deepCleanup","payload":{}})",
                        std::string_view category = R"("deepCleanup")", std::string_view extra = "") {
  return std::string(R"({"schemaVersion":2,"operationId":"x","category":)") + std::string(category) +
         R"(,"startedAtMs":1,"finishedAtMs":2,"outcome":"completed","dryRun":false,"selectedItemCount":0,)" +
         R"("affectedItemCount":0,"expectedBytes":0,)" + std::string(released) +
         R"("releasedBytesIsEstimate":false,"failedItemCount":0,)" + std::string(extra) + R"("details":)" +
         std::string(details) + "}";
}

TEST(HistoryRecordJson, RecordReadingRules) {
  expect_rows<OperationRecord>({
      {record_text(""), "read"},
      {record_text(R"("releasedBytes":0,)"), "read"},
      {record_text(R"("releasedBytes":0,"releasedBytes":0,)"), "duplicate field `releasedBytes`"},
      {record_text("", R"({"type":"deepCleanup","payload":{}})", R"("deepCleanup")",
                   R"("future":{"nested":[1,{"x":null}]},)"),
       "read"},
      {record_text("", R"({"type":"deepCleanup","payload":{}})", R"({"deepCleanup":null})"), "read"},
      {record_text("", R"({"type":"deepCleanup","payload":{}})", R"("cleanup")"),
       "unknown variant `cleanup`, expected one of `deepCleanup`, `largeFileCleanup`, `duplicateFileCleanup`, "
       "`applicationUninstall`, `startupManagement`, `systemOptimization`, `privacyCleanup`"},
      {record_text("", R"({"type":"deepCleanup","payload":{}})", R"("DeepCleanup")"), "unknown variant `DeepCleanup`"},
      // The reader does not compare category and details; validation does.
      {record_text("", R"({"type":"duplicateFileCleanup","payload":{"items":[],"omittedItemCount":0}})",
                   R"("largeFileCleanup")"),
       "read"},
      {R"({"schemaVersion":2})", "missing field `operationId`"},
      {R"("record")", "invalid type: string \"record\", expected struct OperationRecord"},
      {R"([2,"x","deepCleanup",1,2,"completed",false,0,0,0,null,false,0])",
       "invalid length 13, expected struct OperationRecord with 14 elements"},
      {R"([2,"x","deepCleanup",1,2,"completed",false,0,0,0,null,false,0,{"type":"deepCleanup","payload":[null,null]}])",
       "read"},
  });
  const std::string failed_outcome = record_text();
  std::string text = failed_outcome;
  text.replace(text.find(R"("completed")"), 11, R"("failed")");
  EXPECT_EQ(outcome<OperationRecord>(text),
            "unknown variant `failed`, expected one of `completed`, `completedWithWarnings`, `cancelled`, "
            "`interrupted`");
}

TEST(HistoryRecordJson, NumberRanges) {
  auto with = [](std::string_view key, std::string_view value) {
    std::string text = record_text();
    const std::string from = "\"" + std::string(key) + "\":";
    const auto at = text.find(from) + from.size();
    text.replace(at, text.find(',', at) - at, value);
    return text;
  };
  expect_rows<OperationRecord>({
      {with("schemaVersion", "3"), "read"},
      {with("schemaVersion", "4294967296"), "invalid value: integer `4294967296`"},
      {with("schemaVersion", "-1"), "invalid value: integer `-1`"},
      {with("schemaVersion", "2.0"), "invalid type: floating point `2.0`"},
      {with("startedAtMs", "18446744073709551615"), "read"},
      {with("startedAtMs", "18446744073709551616"), "invalid type: floating point"},
      {with("expectedBytes", "1e3"), "invalid type: floating point"},
      {with("expectedBytes", R"("5")"), "invalid type: string \"5\""},
      {with("dryRun", R"("true")"), "invalid type: string \"true\""},
      {with("operationId", "null"), "invalid type: null"},
  });
  auto max = json::read_json<OperationRecord>(with("startedAtMs", "18446744073709551615")).value();
  EXPECT_EQ(max.started_at_ms, UINT64_MAX);
  EXPECT_THAT(compact(max), HasSubstr(R"("startedAtMs":18446744073709551615,)"));
}

TEST(HistoryRecordJson, DetailsEnvelope) {
  const std::string payload = R"({"cleanup":null,"applicationLeftovers":null})";
  expect_rows<OperationDetails>({
      {R"({"type":"deepCleanup","payload":)" + payload + "}", "read"},
      {R"({"payload":)" + payload + R"(,"type":"deepCleanup"})", "read"},
      {R"({"note":1,"type":"deepCleanup","other":[],"payload":)" + payload + "}", "read"},
      {R"({"type":"deepCleanup"})", "missing field `payload`"},
      {R"({"payload":)" + payload + "}", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"type":"deepCleanup","type":"deepCleanup","payload":{}})", "duplicate field `type`"},
      {R"({"type":"deepCleanup","payload":{},"payload":{}})", "duplicate field `payload`"},
      {R"({"type":"deepCleanup","payload":null})", "invalid type: null, expected struct DeepCleanupOperationDetails"},
      {R"("deepCleanup")", "expected adjacently tagged enum OperationDetails"},
      {R"(["deepCleanup"])", "invalid length 1, expected adjacently tagged enum OperationDetails"},
      {R"(["deepCleanup",)" + payload + "]", "read"},
      {R"(["deepCleanup",)" + payload + ",1]", "trailing characters"},
      {R"({"type":"cleanup","payload":{}})", "unknown variant `cleanup`"},
      // The tag reads like any enumeration value.
      {R"({"type":{"deepCleanup":null},"payload":)" + payload + "}", "read"},
      {R"({"type":0,"payload":)" + payload + "}", "expected value"},
      // The payload is read once the tag is known, before the keys after both are looked at.
      {R"({"type":"deepCleanup","payload":null,"type":"deepCleanup"})",
       "invalid type: null, expected struct DeepCleanupOperationDetails"},
      {R"({"payload":null,"type":"deepCleanup","payload":{}})",
       "invalid type: null, expected struct DeepCleanupOperationDetails"},
      {R"({"payload":{},"payload":null,"type":"deepCleanup"})", "duplicate field `payload`"},
      {R"(["deepCleanup",null,1])", "invalid type: null, expected struct DeepCleanupOperationDetails"},
  });
  // Either order reads to one value, written back with the tag first.
  const auto tag_first =
      json::read_json<OperationDetails>(R"({"type":"largeFileCleanup","payload":{"items":[],"omittedItemCount":3}})")
          .value();
  const auto payload_first =
      json::read_json<OperationDetails>(R"({"payload":{"omittedItemCount":3,"items":[]},"type":"largeFileCleanup"})")
          .value();
  EXPECT_EQ(tag_first, payload_first);
  EXPECT_EQ(payload_first.category(), OperationCategory::largeFileCleanup);
  EXPECT_EQ(compact(payload_first), R"({"type":"largeFileCleanup","payload":{"items":[],"omittedItemCount":3}})");
  // The two file categories share a payload type and stay apart.
  EXPECT_EQ(json::read_json<OperationDetails>(
                R"({"type":"duplicateFileCleanup","payload":{"items":[],"omittedItemCount":0}})")
                .value()
                .category(),
            OperationCategory::duplicateFileCleanup);
}

TEST(HistoryRecordJson, CleanupDetailsRules) {
  expect_rows<CleanupOperationDetails>({
      {R"({"expectedBytes":0,"actions":[],"selectedRuleIds":[]})", "read"},
      {R"({"selectedRuleIds":[],"expectedBytes":0})", "missing field `actions`"},
      {R"({"expectedBytes":0})", "missing field `selectedRuleIds`"},
      {R"({"SelectedRuleIds":[],"expectedBytes":0,"actions":[]})", "missing field `selectedRuleIds`"},
      {R"({"selectedRuleIds":[],"expectedBytes":0,"expectedBytes":0,"actions":[]})", "duplicate field `expectedBytes`"},
      {R"({"selectedRuleIds":null,"expectedBytes":0,"actions":[]})", "invalid type: null"},
      {R"([["a"],5,[]])", "read"},
      {R"([["a"],5])", "invalid length 2, expected struct CleanupOperationDetails with 3 elements"},
      {R"([["a"],5,[],1])", "trailing characters"},
      {R"("rules")", "expected struct CleanupOperationDetails"},
  });
  expect_rows<CleanupActionResult>({
      {R"(["r","delete","completed",null,1,1,1,0])", "read"},
      {R"(["r","delete","completed",null,1,1,1])",
       "invalid length 7, expected struct CleanupActionResult with 10 elements"},
      {R"({"ruleId":"r","actionKind":"sweep","status":"completed","bytesExpected":1,"releasedBytes":1,)"
       R"("affectedItemCount":1,"failedItemCount":0})",
       "unknown variant `sweep`, expected one of `delete`, `command`, `optimize`"},
      {R"({"ruleId":"r","actionKind":"delete","status":"completed","bytesExpected":1,"releasedBytes":1,)"
       R"("affectedItemCount":1})",
       "missing field `failedItemCount`"},
  });
  const auto action = json::read_json<CleanupActionResult>(
                          R"({"ruleId":"r","actionKind":"delete","status":"completed","bytesExpected":1,)"
                          R"("releasedBytes":1,"affectedItemCount":1,"failedItemCount":0})")
                          .value();
  EXPECT_EQ(compact(action),
            R"({"ruleId":"r","actionKind":"delete","status":"completed","reasonCode":null,"bytesExpected":1,)"
            R"("releasedBytes":1,"affectedItemCount":1,"failedItemCount":0,"runningProcesses":[],"leftOutRoots":[]})");
}

TEST(HistoryRecordJson, DeepAndFileDetailsRules) {
  expect_rows<DeepCleanupOperationDetails>({
      {R"({})", "read"},
      {R"({"cleanup":null,"cleanup":null})", "duplicate field `cleanup`"},
      {R"([null,null])", "read"},
      {R"([null])", "invalid length 1, expected struct DeepCleanupOperationDetails with 2 elements"},
      {R"({"cleanup":nul})", ""},  // malformed JSON is refused in the tokenizer's words
  });
  EXPECT_NE(outcome<DeepCleanupOperationDetails>(R"({"cleanup":nul})"), "read");
  EXPECT_EQ(compact(json::read_json<DeepCleanupOperationDetails>(R"({"extra":1})").value()),
            R"({"cleanup":null,"applicationLeftovers":null})");

  expect_rows<FileCleanupOperationDetails>({
      {R"({"items":[{"path":"/a","status":"Deleted"}],"omittedItemCount":0})",
       "unknown variant `Deleted`, expected one of `deleted`, `failed`, `notReached`"},
      {R"({"items":[{"path":"","status":{"failed":null},"size":5}],"omittedItemCount":18446744073709551615})", "read"},
      {R"({"items":[]})", "missing field `omittedItemCount`"},
      {R"({"items":[],"omittedItemCount":-1})", "invalid value: integer `-1`"},
      {R"({"items":[{"path":"/a","status":{"failed":1}}],"omittedItemCount":0})",
       "invalid type: integer `1`, expected unit"},
  });
}

TEST(HistoryRecordJson, ApplicationDetailsRules) {
  const std::string action = R"({"componentId":"c","kind":"cache","status":"failed","reason":"moveToTrashFailed",)"
                             R"("expectedBytes":5,"releasedBytes":0})";
  auto read = json::read_json<ApplicationUninstallActionResult>(action).value();
  EXPECT_EQ(read.reason, ApplicationUninstallFailureReason::permanentDeleteFailed);
  EXPECT_THAT(compact(read), HasSubstr(R"("reason":"permanentDeleteFailed")"));
  // Every other name keeps its value around the older alias.
  for (std::size_t i = 0; i < json::Enum<ApplicationUninstallFailureReason>::names.size(); ++i) {
    const auto reason = static_cast<ApplicationUninstallFailureReason>(i);
    EXPECT_EQ(json::read_json<ApplicationUninstallFailureReason>(compact(reason)).value(), reason) << compact(reason);
  }
  for (std::size_t i = 0; i < json::Enum<ApplicationLeftoverFailureReason>::names.size(); ++i) {
    const auto reason = static_cast<ApplicationLeftoverFailureReason>(i);
    EXPECT_EQ(json::read_json<ApplicationLeftoverFailureReason>(compact(reason)).value(), reason) << compact(reason);
  }
  EXPECT_EQ(json::read_json<ApplicationLeftoverFailureReason>(R"("moveToTrashFailed")").value(),
            ApplicationLeftoverFailureReason::permanentDeleteFailed);

  expect_rows<ApplicationUninstallActionResult>({
      {R"({"componentId":"c","kind":"cache","status":"failed","reason":"cancelled","expectedBytes":5,"releasedBytes":0})",
       "unknown variant `cancelled`, expected one of `applicationUnavailable`, `applicationRunning`, "
       "`processStateUnavailable`, `catalogChanged`, `componentUnavailable`, `componentChanged`, "
       "`unsupportedExecutor`, `executionAborted`, `externalUninstallerContinuing`, `moveToTrashFailed`, "
       "`permanentDeleteFailed`, `recoveryRequired`, `nativeInstallerFailed`, `removalUnconfirmed`, "
       "`nativeInstallerFailedAfterRemoval`, `verificationFailed`"},
      {R"({"componentId":"c","kind":"cache","status":"failed","expectedBytes":5})", "missing field `releasedBytes`"},
      // Read straight from the text, the value of a one-key enumeration object must be null.
      {R"({"componentId":"c","kind":{"cache":{}},"status":"failed","expectedBytes":5,"releasedBytes":0})",
       "expected unit"},
  });
  expect_rows<ApplicationUninstallApplicationDetails>({
      {R"({"restartRequired":false,"applicationId":"a","applicationName":"n","applicationIdentifier":"i",)"
       R"("applicationPlatform":"windowsRegistry","installerKind":null,"componentIds":[]})",
       "missing field `planId`"},
      {R"(["false","p","a","n","i",null,null,"windowsRegistry",null,[]])",
       "invalid type: string \"false\", expected a boolean"},
      {R"([false,"p","a","n","i",null,null,"windowsRegistry",null,[]])",
       "invalid length 10, expected struct ApplicationUninstallApplicationDetails with 11 elements"},
      {R"([false,"p","a","n","i",null,null,"windowsRegistry",{"windowsMsi":null},[],[]])", "read"},
      {R"([false,"p","a","n","i",null,null,"windowsRegistry","WindowsMsi",[],[]])",
       "unknown variant `WindowsMsi`, expected one of `windowsMsi`, `windowsAppx`, `windowsScoop`, "
       "`windowsChocolatey`, `windowsRegistered`"},
  });
  expect_rows<ApplicationUninstallOperationDetails>({
      {R"({"restartRequired":false,"applications":[],"batchId":"b"})", "read"},
      {R"(["b",[],false])", "read"},
      {R"(["b",[]])", "invalid length 2, expected struct ApplicationUninstallOperationDetails with 3 elements"},
      {R"({"batchId":"b","batchId":"b","applications":[],"restartRequired":false})", "duplicate field `batchId`"},
  });
  expect_rows<ApplicationLeftoverActionResult>({
      {R"({"candidateId":"c","applicationIdentifier":"","applicationName":"","status":"failed","reason":"moveToTrash",)"
       R"("expectedBytes":1,"releasedBytes":0})",
       "unknown variant `moveToTrash`, expected one of `candidateChanged`, `ownerReappeared`, `applicationRunning`, "
       "`moveToTrashFailed`, `permanentDeleteFailed`"},
      {R"({"candidateId":"c","applicationIdentifier":"","applicationName":"","status":"Previewed",)"
       R"("expectedBytes":1,"releasedBytes":0})",
       "unknown variant `Previewed`"},
      {R"({"applicationIdentifier":"","applicationName":"","expectedBytes":1,"releasedBytes":0})",
       "missing field `candidateId`"},
      // A record written before folders were kept.
      {R"({"candidateId":"c","applicationIdentifier":"","applicationName":"","status":"failed","reason":null,)"
       R"("expectedBytes":1,"releasedBytes":0})",
       "read"},
      {R"({"candidateId":"c","applicationIdentifier":"","applicationName":"","status":{"failed":null},)"
       R"("reason":"moveToTrashFailed","expectedBytes":18446744073709551615,"releasedBytes":0,"path":"/x"})",
       "read"},
  });
}

// A payload read before its tag follows the buffered rules: a one-key
// enumeration object may hold an empty object, and other objects are refused
// in their own words.
TEST(HistoryRecordJson, BufferedPayloadRules) {
  auto details = [](std::string_view kind) {
    return std::string(R"({"payload":{"batchId":"b","restartRequired":false,"applications":[{"restartRequired":false,)"
                       R"("planId":"p","applicationId":"a","applicationName":"n","applicationIdentifier":"i",)"
                       R"("applicationPlatform":"linuxPackage","componentIds":[],"actions":[{"componentId":"c",)"
                       R"("kind":)") +
           std::string(kind) +
           R"(,"status":"failed","expectedBytes":1,"releasedBytes":0}]}]},)"
           R"("type":"applicationUninstall"})";
  };
  expect_rows<OperationDetails>({
      {details(R"({"cache":{}})"), "read"},
      {details(R"({"cache":null,"logs":null})"), "invalid value: map, expected map with a single key"},
      {details("5"), "expected string or map"},
  });
}

TEST(HistoryRecordJson, StartupOptimizationAndPrivacyRules) {
  expect_rows<StartupManagementOperationDetails>({
      {R"({"items":[]})", "read"},
      {R"({"planId":null,"items":[]})", "read"},
      {R"({"items":[["i","n","enabled","disabled","changed",null]]})", "read"},
      {R"({"items":[["i","n","enabled","disabled","changed"]]})",
       "invalid length 5, expected struct StartupHistoryItem with 6 elements"},
      {R"({"items":[{"itemId":"i","displayName":"n","previousState":"removed","desiredState":"removed","status":"Changed"}]})",
       "unknown variant `Changed`, expected one of `changed`, `unchanged`, `failed`, `notReached`, `cutShort`"},
      {R"({"items":[{"itemId":"i","displayName":"n","previousState":"removed","desiredState":"removed","status":"changed","status":"changed"}]})",
       "duplicate field `status`"},
  });
  EXPECT_EQ(compact(json::read_json<StartupManagementOperationDetails>(R"({"items":[]})").value()),
            R"({"planId":null,"items":[]})");

  expect_rows<SystemOptimizationOperationDetails>({
      {R"({"planId":"p","items":[]})", "missing field `restoration`"},
      {R"({"restoration":true,"items":[]})", "missing field `planId`"},
      {R"({"planId":null,"restoration":true,"items":[]})", "invalid type: null"},
      {R"({"planId":"p","restoration":true,"items":[{"settingId":"s","status":"failed","failureReason":"SettingChanged"}]})",
       "unknown variant `SettingChanged`, expected one of `settingChanged`, `permissionDenied`, `unsupported`, "
       "`verificationFailed`, `platformFailure`, `userCancelled`"},
      {R"({"planId":"p","restoration":true,"items":[{"settingId":"s","status":"failed","desiredOptimized":"yes"}]})",
       "invalid type: string \"yes\""},
      {R"({"planId":"p","restoration":true,"items":[["s","failed",null]]})",
       "invalid length 3, expected struct SystemOptimizationHistoryItem with 4 elements"},
  });
  EXPECT_EQ(compact(json::read_json<SystemOptimizationHistoryItem>(R"({"settingId":"s","status":"changed"})").value()),
            R"({"settingId":"s","status":"changed","failureReason":null,"desiredOptimized":null})");

  expect_rows<PrivacyCleanupOperationDetails>({
      {R"({"items":[],"timeRange":"today","planId":"p"})", "read"},
      {R"({"planId":"p","timeRange":"yesterday","items":[]})",
       "unknown variant `yesterday`, expected one of `lastHour`, `today`, `lastSevenDays`, `allTime`"},
      {R"({"planId":"p","timeRange":"today","items":[{"sourceId":"s","kind":"cookies","affectedItemCount":1.5,"status":"cleared"}]})",
       "invalid type: floating point"},
      {R"({"planId":"p","timeRange":"today","items":[{"sourceId":"s","kind":"cookies","affectedItemCount":0,"status":"Failed"}]})",
       "unknown variant `Failed`, expected one of `cleared`, `unchanged`, `failed`, `cancelled`"},
      {R"({"planId":"p","timeRange":"today","items":[{"sourceId":"s","kind":"pets","affectedItemCount":0,"status":"failed"}]})",
       "unknown variant `pets`, expected one of `browsingHistory`"},
      {R"({"planId":"p","timeRange":"today","items":[["s","cookies",0,"failed"]]})",
       "invalid length 4, expected struct PrivacyCleanupHistoryItem with 9 elements"},
      {R"({"planId":"p","timeRange":"today","items":[["s","cookies",0,"failed","browserRunning"]]})", "read"},
      {R"({"planId":"p","timeRange":"today","items":[["s","cookies",0,"failed",null,"Cookies",null]]})", "read"},
  });
  const auto item = json::read_json<PrivacyCleanupHistoryItem>(
                        R"({"sourceId":"s","kind":"recentSearches","affectedItemCount":0,"status":{"failed":null},)"
                        R"("failureReason":"","verified":true})")
                        .value();
  EXPECT_EQ(item.failure_reason, std::optional<std::string>(""));
  EXPECT_EQ(item.status, PrivacyClearStatus::failed);
}

TEST(HistoryDocumentJson, IndentedLayoutWithoutFinalLineBreak) {
  HistoryDocument document;
  EXPECT_EQ(serialize_history_document(document).value(), "{\n  \"schemaVersion\": 3,\n  \"records\": []\n}");
  document.records.push_back(file_cleanup_record("f", OperationCategory::largeFileCleanup, 0));
  const std::string text = serialize_history_document(document).value();
  EXPECT_THAT(text, HasSubstr("\n  \"records\": [\n    {\n      \"schemaVersion\": 2,\n"));
  EXPECT_THAT(text, HasSubstr("\"items\": [],\n"));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(deserialize_history_document(text).value(), document);
}

TEST(HistoryDocumentJson, StrictReading) {
  const std::vector<Row> rows = {
      {"{}", "missing field `schemaVersion`"},
      {R"({"schemaVersion":3})", "missing field `records`"},
      {R"({"schemaVersion":3,"records":[],"extra":1})", "unknown field `extra`, expected `schemaVersion` or `records`"},
      {R"({"schemaVersion":3,"schemaVersion":3,"records":[]})", "duplicate field `schemaVersion`"},
      {R"([3,[]])", "read"},
      {R"([3])", "invalid length 1, expected struct HistoryDocument with 2 elements"},
      {R"(null)", "invalid type: null, expected struct HistoryDocument"},
      {" \n{\"schemaVersion\":3,\"records\":[]}\n ", "read"},
      {R"({"schemaVersion":3,"records":[]} x)", "trailing characters"},
  };
  for (const Row& row : rows) {
    auto read = deserialize_history_document(row.text);
    EXPECT_THAT(read ? std::string("read") : read.error().diagnostic, HasSubstr(row.expected)) << row.text;
  }
  // The reader's text says where reading stopped.
  EXPECT_THAT(deserialize_history_document("{\n  \"schemaVersion\": 3\n}").error().diagnostic,
              HasSubstr("missing field `records` at line 3 column 1"));
}

TEST(HistoryDocumentJson, RefusesToWriteTextThatWouldNotReadBack) {
  HistoryDocument document;
  document.records.push_back(file_cleanup_record("f"));
  std::get<1>(document.records[0].details).items[0].path = "/data/\xff\xfe.bin";
  EXPECT_FALSE(serialize_history_document(document));
  EXPECT_FALSE(encode_operation_history_list(document.records));
  EXPECT_FALSE(encode_operation_record(document.records[0]));
}

TEST(HistoryListJson, CompactArray) {
  EXPECT_EQ(encode_operation_history_list({}).value(), "[]");
  const std::vector<OperationRecord> records = {file_cleanup_record("a"), privacy_record("b")};
  const std::string text = encode_operation_history_list(records).value();
  EXPECT_EQ(text, "[" + compact(records[0]) + "," + compact(records[1]) + "]");
  EXPECT_EQ(text.find_first_of("\n "), std::string::npos);
}

}  // namespace
}  // namespace quillmere::core::history
