#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/error/bounded_text.h"
#include "platform/error/io_error.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::error {
namespace {

TEST(PlatformErrorFromIo, ClassifiesErrnoAndWritesDiagnostic) {
  struct Case {
    int errno_value;
    std::string_view kind;
    PlatformErrorCode code;
  };
  const Case cases[] = {
      {EACCES, "PermissionDenied", PlatformErrorCode::AccessDenied},
      {EPERM, "PermissionDenied", PlatformErrorCode::AccessDenied},
      {EINVAL, "InvalidInput", PlatformErrorCode::InvalidData},
      {ENOENT, "NotFound", PlatformErrorCode::Io},
      {ENOSPC, "StorageFull", PlatformErrorCode::Io},
      {EXDEV, "CrossesDevices", PlatformErrorCode::Io},
      {ELOOP, "FilesystemLoop", PlatformErrorCode::Io},
      {ENOTEMPTY, "DirectoryNotEmpty", PlatformErrorCode::Io},
      {9999, "Uncategorized", PlatformErrorCode::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errno_value);
    const PlatformError error = platform_error_from_errno("open document", c.errno_value);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.mutation_state, MutationState::NotAttempted);
    EXPECT_FALSE(error.failure_reason.has_value());
    EXPECT_EQ(error.io_kind, io_error_kind_from_errno(c.errno_value));
    EXPECT_EQ(error.os_code, c.errno_value);
    const std::string prefix =
        "open document: kind=" + std::string(c.kind) + " os_code=Some(" + std::to_string(c.errno_value) + ") error=";
    EXPECT_EQ(error.diagnostic.substr(0, prefix.size()), prefix);
    EXPECT_GT(error.diagnostic.size(), prefix.size());
  }
}

TEST(PlatformErrorFromIo, CustomFailureHasNoOsCodeAndInvalidDataMapsToInvalidData) {
  const PlatformError error =
      platform_error_from_io("read header", IoError::custom(IoErrorKind::InvalidData, "bad magic"));
  EXPECT_EQ(error.diagnostic, "read header: kind=InvalidData os_code=None error=bad magic");
  EXPECT_EQ(error.code, PlatformErrorCode::InvalidData);
  EXPECT_EQ(error.io_kind, IoErrorKind::InvalidData);
  EXPECT_FALSE(error.os_code.has_value());

  const PlatformError from_code = platform_error_from_io("stat", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(from_code.code, PlatformErrorCode::AccessDenied);
}

TEST(IoErrorKind, WindowsCodesFollowTheClassification) {
  const std::pair<std::uint32_t, IoErrorKind> cases[] = {
      {2, IoErrorKind::NotFound},      {3, IoErrorKind::NotFound},
      {15, IoErrorKind::NotFound},     {53, IoErrorKind::NotFound},
      {67, IoErrorKind::NotFound},     {5, IoErrorKind::PermissionDenied},
      {87, IoErrorKind::InvalidInput}, {39, IoErrorKind::StorageFull},
      {112, IoErrorKind::StorageFull}, {1234567, IoErrorKind::Uncategorized},
  };
  for (const auto& [code, kind] : cases) {
    EXPECT_EQ(io_error_kind_from_windows_code(code), kind) << code;
  }
}

TEST(PlatformErrorNames, LogAndWireNamesRoundTrip) {
  EXPECT_EQ(platform_error_code_name(PlatformErrorCode::InvalidPath), "InvalidPath");
  for (int i = 0; i <= static_cast<int>(PlatformErrorCode::Unsupported); ++i) {
    const auto code = static_cast<PlatformErrorCode>(i);
    EXPECT_EQ(parse_platform_error_code_wire_name(platform_error_code_wire_name(code)), code);
  }
  EXPECT_EQ(platform_error_code_wire_name(PlatformErrorCode::Io), "io");
  EXPECT_FALSE(parse_platform_error_code_wire_name("Io").has_value());
  for (int i = 0; i <= static_cast<int>(PlatformFailureReason::VerificationPermissionDenied); ++i) {
    const auto reason = static_cast<PlatformFailureReason>(i);
    EXPECT_EQ(parse_platform_failure_reason_wire_name(platform_failure_reason_wire_name(reason)), reason);
  }
}

TEST(TruncateDiagnosticText, CutsAtCharacterBoundariesAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string marker(kTruncationMarker);
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + marker},
      {"", 0, ""},
      {"x", 0, marker},
      // Two-byte and four-byte characters count as one each.
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9" + marker},
      {"\xF0\x9F\x98\x80z", 1, "\xF0\x9F\x98\x80" + marker},
      // A stray byte becomes one replacement character and is never merged with its neighbour.
      {"\xFF\xC3\xA9", 1, "\xEF\xBF\xBD" + marker},
      {"a\xFF", 5, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_diagnostic_text(c.text, c.limit), c.expected);
  }
  EXPECT_EQ(marker.size(), 14u);
  const std::string long_text(kLogTextLimit + 1, 'a');
  EXPECT_EQ(bounded_message_text(long_text), std::string(kLogTextLimit, 'a') + marker);
  EXPECT_EQ(bounded_message_text(std::string(kLogTextLimit, 'a')).size(), kLogTextLimit);
}

}  // namespace
}  // namespace quillmere::platform::error
