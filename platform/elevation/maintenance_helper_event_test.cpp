#include "platform/elevation/maintenance_helper_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::platform::elevation {
namespace {

using ::testing::HasSubstr;

const std::string kStep =
    R"({"index":1,"stage":"Execute","exitCode":-1,"outputBytes":12,"outputDetail":null,"component":"WSearch",)"
    R"("action":"Restart","result":"Failed","before":"Running","after":null,"startup":"Manual",)"
    R"("stateQueryFailed":false,"nativeError":null,"hresult":-2147024891,"rootHresult":null,"errorCategory":7,"elapsedMs":30})";

// A diagnostics record with `steps` and `extra` spliced in before "steps".
std::string diagnostics_with(const std::string& steps, const std::string& extra = "") {
  return R"({"waitStatus":0,"waitErrorCode":null,"exitCodeReadSucceeded":true,"exitCode":4294967295,)"
         R"("progressChannelEnabled":true,"progressChannelAuthenticated":true,"progressChannelFailed":false,)"
         R"("progressChannelErrorCode":null,"progressChannelSetupFailed":false,"progressChannelSetupErrorCode":null,)"
         R"("progressRejectedConnectionCount":0,"progressEventCount":2,"elapsedMs":99,)" +
         extra + R"("steps":)" + steps + "}";
}

std::string completed_with(const std::string& diagnostics) {
  return R"({"type":"completed","protocol":"p","requestId":3,"requiresRestart":true,"diagnostics":)" + diagnostics +
         "}";
}

TEST(MaintenanceHelperEventTest, EventsRoundTripInTheirExactWrittenForm) {
  const std::vector<std::string> lines = {
      R"({"type":"ready","protocol":"p","token":"t"})",
      R"({"type":"pong","protocol":"p","requestId":18446744073709551615})",
      R"({"type":"progress","protocol":"p","requestId":2,"phase":"checkingSystemFiles","currentStep":2,"totalSteps":2,"percent":100})",
      R"({"type":"progress","protocol":"p","requestId":2,"phase":"verifying","currentStep":null,"totalSteps":null,"percent":null})",
      completed_with(diagnostics_with("[" + kStep + "]")),
      R"({"type":"failed","protocol":"p","requestId":4,"errorCode":"unsupported","mutationPossible":false,"diagnostic":"unsupported maintenance recipe","failureStage":"preparation","nativeErrorCode":null,"diagnostics":null})",
      R"({"type":"failed","protocol":"p","requestId":4,"errorCode":"accessDenied","mutationPossible":true,"diagnostic":"","failureStage":"processExit","nativeErrorCode":-5,"diagnostics":)" +
          diagnostics_with("[]") + "}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const auto event = deserialize_system_maintenance_helper_event(line + "\n");
    ASSERT_TRUE(event.has_value()) << event.error().display();
    const auto text = serialize_system_maintenance_helper_event(*event);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, line);
  }
}

TEST(MaintenanceHelperEventTest, AbsentOptionalsAndOtherAcceptedForms) {
  struct Case {
    std::string line;
    std::string same_as;
  };
  const std::string failed_head =
      R"({"type":"failed","protocol":"p","requestId":4,"errorCode":"io","mutationPossible":false,"diagnostic":"d","failureStage":"launch")";
  const std::vector<Case> cases = {
      {R"({"type":"progress","protocol":"p","requestId":2,"phase":"preparing"})",
       R"({"type":"progress","protocol":"p","requestId":2,"phase":"preparing","currentStep":null,"totalSteps":null,"percent":null})"},
      {failed_head + "}", failed_head + R"(,"nativeErrorCode":null,"diagnostics":null})"},
      {R"({"requestId":7,"protocol":"p","type":"pong"})", R"({"type":"pong","protocol":"p","requestId":7})"},
      {R"(["pong","p",7])", R"({"type":"pong","protocol":"p","requestId":7})"},
      {R"({"type":"progress","protocol":"p","requestId":2,"phase":{"verifying":null}})",
       R"({"type":"progress","protocol":"p","requestId":2,"phase":"verifying"})"},
      // The process record tolerates members it does not know; steps may be empty.
      {completed_with(diagnostics_with("[]", R"("note":{"any":[1]},)")), completed_with(diagnostics_with("[]"))},
      {completed_with(diagnostics_with(
           R"([[255,{"Verify":{}},null,0,null,"Sfc","Run","Started",null,null,null,true,null,null,null,null,1]])")),
       completed_with(diagnostics_with(
           R"([{"index":255,"stage":"Verify","outputBytes":0,"component":"Sfc","action":"Run","result":"Started","stateQueryFailed":true,"elapsedMs":1}])"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = deserialize_system_maintenance_helper_event(c.line);
    const auto expected = deserialize_system_maintenance_helper_event(c.same_as);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    ASSERT_TRUE(expected.has_value()) << expected.error().display();
    EXPECT_TRUE(*read == *expected);
  }
}

TEST(MaintenanceHelperEventTest, RefusedEventsNameTheirFault) {
  struct Case {
    std::string line;
    std::string fault;
  };
  const auto step_with = [](const std::string& from, const std::string& to) {
    std::string step = kStep;
    step.replace(step.find(from), from.size(), to);
    return completed_with(diagnostics_with("[" + step + "]"));
  };
  const std::string failed =
      R"({"type":"failed","protocol":"p","requestId":4,"errorCode":"io","mutationPossible":false,)";
  const std::vector<Case> cases = {
      // Enumeration members are read by name only, never by position.
      {R"({"type":"progress","protocol":"p","requestId":2,"phase":3})", "integer `3`"},
      {R"({"type":"progress","protocol":"p","requestId":2,"phase":19})", "integer `19`"},
      {failed + R"("diagnostic":"d","failureStage":4})", "integer `4`"},
      {failed + R"("diagnostic":"d","failureStage":-1})", "integer `-1`"},
      {R"({"type":"failed","protocol":"p","requestId":4,"errorCode":5,"mutationPossible":false,"diagnostic":"d","failureStage":"wait"})",
       "integer `5`"},
      {failed + R"("diagnostic":"d","failureStage":"ProcessExit"})", "unknown variant `ProcessExit`"},
      {R"({"type":"failed","protocol":"p","requestId":4,"errorCode":"AccessDenied","mutationPossible":false,"diagnostic":"d","failureStage":"wait"})",
       "unknown variant `AccessDenied`"},
      {failed + R"("failureStage":"wait"})", "missing field `diagnostic`"},
      {failed + R"("diagnostic":"d"})", "missing field `failureStage`"},
      {R"({"type":"pong","protocol":"p","requestId":1,"note":1})", "unknown field `note`"},
      {R"({"type":"pong","type":"pong","protocol":"p","requestId":1})", "`type`"},
      {R"({"type":"Pong","protocol":"p","requestId":1})", "unknown variant `Pong`"},
      {R"(["pong","p",7,8])", "invalid length"},
      {R"({"type":"pong","protocol":"p","requestId":-1})", "integer `-1`"},
      {R"({"type":"progress","protocol":"p","requestId":2,"phase":"preparing","percent":256})", "integer `256`"},
      {step_with(R"("index":1)", R"("index":256)"), "integer `256`"},
      {step_with(R"("exitCode":-1)", R"("exitCode":4294967295)"), "integer `4294967295`"},
      {step_with(R"("exitCode":-1)", R"("exitCode":null,"exitCode":null)"), "duplicate field `exitCode`"},
      {step_with(R"("errorCategory":7)", R"("errorCategory":-1)"), "integer `-1`"},
      {step_with(R"("stage":"Execute")", R"("stage":"verify")"), "expected `Execute` or `Verify`"},
      {step_with(R"("stage":"Execute")", R"("stage":1)"), "integer `1`"},
      {step_with(R"("elapsedMs":30)", R"("elapsedMs":30,"note":1)"), "unknown field `note`"},
      {step_with(R"("outputBytes":12,)", ""), "missing field `outputBytes`"},
      {completed_with(diagnostics_with("null")), "null"},
      {R"({"type":"completed","protocol":"p","requestId":3,"requiresRestart":true,"diagnostics":null})", "null"},
      {R"({"type":"completed"})", "missing field `protocol`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = deserialize_system_maintenance_helper_event(c.line);
    ASSERT_FALSE(read.has_value());
    EXPECT_THAT(read.error().message, HasSubstr(c.fault));
  }

  std::string without_steps = diagnostics_with("[]");
  without_steps.replace(without_steps.find(R"(,"steps":[])"), 11, "");
  const auto missing_steps = deserialize_system_maintenance_helper_event(completed_with(without_steps));
  ASSERT_FALSE(missing_steps.has_value());
  EXPECT_THAT(missing_steps.error().message, HasSubstr("missing field `steps`"));
  std::string negative_exit = diagnostics_with("[]");
  negative_exit.replace(negative_exit.find("4294967295"), 10, "-1");
  EXPECT_FALSE(deserialize_system_maintenance_helper_event(completed_with(negative_exit)).has_value());
}

TEST(MaintenanceHelperEventTest, WriterRefusesTextThatWouldNotFitOneLine) {
  const std::size_t overhead = serialize_system_maintenance_helper_event(MaintenanceReadyEvent{"p", ""})->size();
  for (const std::size_t size : {kMaintenanceMessageTextLimit, kMaintenanceMessageTextLimit + 1}) {
    SCOPED_TRACE(size);
    const auto text =
        serialize_system_maintenance_helper_event(MaintenanceReadyEvent{"p", std::string(size - overhead, 'a')});
    if (size == kMaintenanceMessageTextLimit) {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->size(), size);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().diagnostic, "system maintenance helper message is too large");
    }
  }
}

TEST(MaintenanceHelperEventTest, FailedEventDiagnosticIsBoundedToItsCharacters) {
  const std::string marker = "\xE2\x80\xA6[truncated]";
  const std::string whole(1024, 'x');
  EXPECT_EQ(failed_event_diagnostic(whole), whole);
  // Three-byte characters: the cut falls on a character boundary.
  std::string wide;
  for (int i = 0; i < 1025; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(failed_event_diagnostic(wide), wide.substr(0, 1024 * 3) + marker);
}

}  // namespace
}  // namespace quillmere::platform::elevation
