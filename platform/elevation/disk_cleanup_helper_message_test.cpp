#include "platform/elevation/disk_cleanup_helper_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/elevation/token.h"

namespace quillmere::platform::elevation {
namespace {

using error::MutationState;
using error::PlatformErrorCode;

const std::string kCleanupToken(64, 'a');

std::string message_with(const std::string& payload, const std::string& token = kCleanupToken) {
  return R"({"protocol":"quillmere-disk-cleanup-helper-v2","token":")" + token + R"(","payload":)" + payload + "}";
}

TEST(DiskCleanupHelperMessageTest, PayloadsRoundTripInTheirExactWrittenForm) {
  struct Case {
    DiskCleanupHelperPayload payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {DiskCleanupEstimate{DiskCleanupAvailability::elevation_required, 18446744073709551615u, 3, 40},
       R"({"kind":"estimate","availability":"elevationRequired","bytes":18446744073709551615,"item_count":3,"elapsed_ms":40})"},
      {DiskCleanupExecution{DiskCleanupExecutionStatus::verification_failed, 10, 9, 2, 1},
       R"({"kind":"execution","status":"verificationFailed","bytes_expected":10,"released_bytes":9,"affected_item_count":2,"failed_item_count":1})"},
      {DiskCleanupHelperFailure{DiskCleanupHelperErrorCode::invalid_data}, R"({"kind":"error","code":"invalidData"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DiskCleanupHelperResponse response{std::string(kDiskCleanupProtocol), kCleanupToken, c.payload};
    const auto text = serialize_disk_cleanup_helper_response(response);
    ASSERT_TRUE(text.has_value()) << text.error().diagnostic;
    EXPECT_EQ(*text, message_with(c.text));
    const auto back = read_disk_cleanup_helper_response(*text, kCleanupToken);
    ASSERT_TRUE(back.has_value()) << back.error().diagnostic;
    EXPECT_EQ(*back, response);
  }
}

TEST(DiskCleanupHelperMessageTest, SizeLimitHoldsOnBothSides) {
  const std::size_t overhead = message_with(R"({"kind":"error","code":"invalidData"})", "").size();
  for (const std::size_t size : {kDiskCleanupMessageLimit, kDiskCleanupMessageLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string token(size - overhead, 'f');
    const DiskCleanupHelperResponse response{std::string(kDiskCleanupProtocol), token,
                                             DiskCleanupHelperFailure{DiskCleanupHelperErrorCode::invalid_data}};
    const auto written = serialize_disk_cleanup_helper_response(response);
    const auto read =
        read_disk_cleanup_helper_response(message_with(R"({"kind":"error","code":"invalidData"})", token), token);
    if (size == kDiskCleanupMessageLimit) {
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(written->size(), size);
      EXPECT_TRUE(read.has_value());
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().diagnostic, "disk cleanup helper response is too large");
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().diagnostic, "disk cleanup helper response is too large");
    }
  }
}

TEST(DiskCleanupHelperMessageTest, ReadingRules) {
  struct Case {
    std::string message;
    const char* refusal;  // nullptr: accepted
  };
  const char* const kInvalid = "disk cleanup helper response is invalid";
  const char* const kCorrelation = "disk cleanup helper response correlation failed";
  const std::vector<Case> cases = {
      {message_with(R"({"availability":"ready","bytes":1,"item_count":2,"elapsed_ms":3,"kind":"estimate"})"), nullptr},
      {R"({"payload":["error","operationFailed"],"token":")" + kCleanupToken +
           R"(","protocol":"quillmere-disk-cleanup-helper-v2"})",
       nullptr},
      {message_with(
           R"({"kind":"estimate","availability":"ready","bytes":1,"item_count":2,"elapsed_ms":3,"status":"partial"})"),
       kInvalid},
      {message_with(R"({"kind":"error","code":"invalidData","bytes":1})"), kInvalid},
      {message_with(R"({"kind":"error","code":"invalidData","code":"invalidData"})"), kInvalid},
      {message_with(R"({"code":"invalidData"})"), kInvalid},
      {message_with(R"({"kind":"error","code":"InvalidData"})"), kInvalid},
      {message_with(R"({"kind":"error","code":0})"), kInvalid},
      {message_with(R"({"kind":"estimate","availability":"ready","bytes":-1,"item_count":2,"elapsed_ms":3})"),
       kInvalid},
      {message_with(R"({"kind":"estimate","availability":"ready","bytes":1.5,"item_count":2,"elapsed_ms":3})"),
       kInvalid},
      {message_with(R"({"kind":"estimate","availability":"ready","bytes":1e3,"item_count":2,"elapsed_ms":3})"),
       kInvalid},
      {message_with(R"({"kind":"error","code":"invalidData"})") + "\n", nullptr},
      {message_with(R"({"kind":"error","code":"invalidData"})", std::string(63, 'a') + "A"), kCorrelation},
      {message_with(R"({"kind":"error","code":"invalidData"})", std::string(63, 'a')), kCorrelation},
      {R"({"protocol":"quillmere-disk-cleanup-helper-v1","token":")" + kCleanupToken +
           R"(","payload":{"kind":"error","code":"invalidData"}})",
       kCorrelation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto read = read_disk_cleanup_helper_response(c.message, kCleanupToken);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error().diagnostic;
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().diagnostic, c.refusal);
      EXPECT_EQ(read.error().code, PlatformErrorCode::InvalidData);
    }
  }
}

TEST(DiskCleanupHelperMessageTest, EachRunAcceptsOnlyItsOwnPayload) {
  const DiskCleanupHelperPayload estimate = DiskCleanupEstimate{DiskCleanupAvailability::limited, 5, 1, 2};
  const DiskCleanupHelperPayload execution = DiskCleanupExecution{DiskCleanupExecutionStatus::partial, 5, 4, 1, 1};
  EXPECT_EQ(accept_disk_cleanup_estimate(estimate).value().bytes, 5u);
  EXPECT_EQ(accept_disk_cleanup_execution(execution).value().released_bytes, 4u);

  const auto wrong_for_estimate = accept_disk_cleanup_estimate(execution);
  ASSERT_FALSE(wrong_for_estimate.has_value());
  EXPECT_EQ(wrong_for_estimate.error().diagnostic, "disk cleanup helper returned an unexpected estimate response");
  EXPECT_EQ(wrong_for_estimate.error().mutation_state, MutationState::NotAttempted);
  const auto wrong_for_execution = accept_disk_cleanup_execution(estimate);
  ASSERT_FALSE(wrong_for_execution.has_value());
  EXPECT_EQ(wrong_for_execution.error().code, PlatformErrorCode::InvalidData);
  EXPECT_EQ(wrong_for_execution.error().mutation_state, MutationState::MayHaveChanged);

  struct Case {
    DiskCleanupHelperErrorCode sent;
    PlatformErrorCode reported;
  };
  for (const Case c : {Case{DiskCleanupHelperErrorCode::invalid_data, PlatformErrorCode::InvalidData},
                       Case{DiskCleanupHelperErrorCode::operation_failed, PlatformErrorCode::OperationFailed}}) {
    const DiskCleanupHelperPayload failure = DiskCleanupHelperFailure{c.sent};
    for (const auto& result :
         {accept_disk_cleanup_estimate(failure).error(), accept_disk_cleanup_execution(failure).error()}) {
      EXPECT_EQ(result.diagnostic, "disk cleanup helper failed");
      EXPECT_EQ(result.code, c.reported);
      EXPECT_EQ(result.mutation_state, MutationState::NotAttempted);
    }
  }
}

TEST(DiskCleanupHelperMessageTest, HelperErrorCodeFollowsThePlatformCode) {
  for (const auto code : {PlatformErrorCode::InvalidData, PlatformErrorCode::InvalidPath}) {
    EXPECT_EQ(disk_cleanup_error_code_for(code), DiskCleanupHelperErrorCode::invalid_data);
  }
  for (const auto code : {PlatformErrorCode::AccessDenied, PlatformErrorCode::Io, PlatformErrorCode::ItemChanged}) {
    EXPECT_EQ(disk_cleanup_error_code_for(code), DiskCleanupHelperErrorCode::operation_failed);
  }
}

TEST(ElevationTokenTest, EqualOnlyWhenEveryByteMatches) {
  EXPECT_TRUE(tokens_equal("", ""));
  EXPECT_TRUE(tokens_equal(kCleanupToken, kCleanupToken));
  EXPECT_FALSE(tokens_equal(kCleanupToken, std::string(63, 'a') + "b"));
  EXPECT_FALSE(tokens_equal(kCleanupToken, "b" + std::string(63, 'a')));
  EXPECT_FALSE(tokens_equal(kCleanupToken, std::string(63, 'a')));
  EXPECT_FALSE(tokens_equal("abc", "ABC"));
}

}  // namespace
}  // namespace quillmere::platform::elevation
