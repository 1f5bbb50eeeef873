#include "platform/elevation/diagnostic_rendering.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::platform::elevation {
namespace {

TEST(DiagnosticRendering, RecordsRenderWithTheirFieldsInOrder) {
  const PlatformFileId id{7, 42};
  EXPECT_EQ(render(id), "PlatformFileId { volume_serial_number: 7, file_index: 42 }");
  const PlatformExecutableIdentity identity{1024, 5, std::nullopt, id};
  EXPECT_EQ(render(identity),
            "ExecutableIdentity { length: 1024, modified_ns: Some(5), created_ns: None, platform_file_id: "
            "PlatformFileId { volume_serial_number: 7, file_index: 42 } }");
  // Beyond 64 bits, nanoseconds still render in decimal.
  PlatformExecutableIdentity large = identity;
  large.created_ns = static_cast<unsigned __int128>(1) << 64;
  EXPECT_NE(render(large).find("created_ns: Some(18446744073709551616)"), std::string::npos);

  const PlatformStartupTarget target{StartupTargetKind::executable, "k'1", std::nullopt, "n", {"a", "b\\c"}};
  EXPECT_EQ(render(target),
            "PlatformStartupTarget { kind: Executable, identity_key: \"k'1\", path: None, executable_name: "
            "Some(\"n\"), arguments: [\"a\", \"b\\\\c\"] }");
}

TEST(DiagnosticRendering, TextsAndPathsEscapeTheirCharacters) {
  struct Case {
    std::string text;
    std::string as_text;
    std::string as_path;
  };
  const std::vector<Case> cases = {
      {"C:\\a", "\"C:\\\\a\"", "\"C:\\\\a\""},
      {"it's", "\"it's\"", "\"it\\'s\""},
      {"q\"t\tr\rn\n", "\"q\\\"t\\tr\\rn\\n\"", "\"q\\\"t\\tr\\rn\\n\""},
      {std::string("z\0z", 3), "\"z\\0z\"", "\"z\\0z\""},
      {"\x1b", "\"\\u{1b}\"", "\"\\u{1b}\""},
      {"e\xcc\x81", "\"e\\u{301}\"", "\"e\\u{301}\""},  // a combining accent
      {"\xc3\xa9 \xe2\x80\x8b", "\"\xc3\xa9 \\u{200b}\"", "\"\xc3\xa9 \\u{200b}\""},
      {"\xff", "\"\\xFF\"", "\"\\xFF\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as_text);
    EXPECT_EQ(render_text(c.text), c.as_text);
    EXPECT_EQ(render_path(std::filesystem::path(c.text)), c.as_path);
  }
  PlatformControlledExecutable executable{"/opt/o'k/tool", {}};
  EXPECT_TRUE(render(executable).starts_with("ControlledExecutable { canonical_path: \"/opt/o\\'k/tool\", "))
      << render(executable);
}

TEST(DiagnosticRendering, EnumerationsLogFieldsAndDigests) {
  EXPECT_EQ(render(StartupSourceKind::advanced_auto_run), "AdvancedAutoRun");
  EXPECT_EQ(render(StartupScope::all_users), "AllUsers");
  EXPECT_EQ(render(StartupConfiguredState::not_applicable), "NotApplicable");
  EXPECT_EQ(render(StartupControlCapability::elevation_required), "ElevationRequired");
  EXPECT_EQ(render(StartupTrigger::application_launch), "ApplicationLaunch");
  EXPECT_EQ(render(StartupDiagnosticCode::unsupported_format), "UnsupportedFormat");
  EXPECT_EQ(render(CpuCounterSource::processor_utility), "ProcessorUtility");
  EXPECT_EQ(render_registry_view(0), "Registry32");
  EXPECT_EQ(render_registry_view(1), "Registry64");
  EXPECT_EQ(render_registry_view(0x200), "Registry64");

  // Lists render in order, so two orders of the same triggers hash apart.
  const std::vector<std::string> one{std::string(render(StartupTrigger::boot)),
                                     std::string(render(StartupTrigger::user_logon))};
  const std::vector<std::string> other{one[1], one[0]};
  EXPECT_EQ(render_sequence(one, '[', ']'), "[Boot, UserLogon]");
  EXPECT_NE(rendering_digest(render_sequence(one, '(', ')')), rendering_digest(render_sequence(other, '(', ')')));
  EXPECT_EQ(rendering_digest(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace quillmere::platform::elevation
