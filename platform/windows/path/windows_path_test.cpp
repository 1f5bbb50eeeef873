#include "platform/windows/path/windows_path.h"

#include <gtest/gtest.h>

namespace quillmere::platform::windows::path {
namespace {

struct PrefixCase {
  std::string text;
  WindowsPathPrefixKind kind;
  bool absolute;
  std::string root;
  std::vector<std::string> components;
};

TEST(WindowsPathTest, ParsesPrefixRootAndComponents) {
  const std::vector<PrefixCase> cases = {
      {"C:\\Program Files\\App", WindowsPathPrefixKind::Drive, true, "C:\\", {"Program Files", "App"}},
      {"c:/Users//me/", WindowsPathPrefixKind::Drive, true, "c:/", {"Users", "me"}},
      {"C:relative\\x", WindowsPathPrefixKind::Drive, false, "C:", {"relative", "x"}},
      {"\\rooted\\x", WindowsPathPrefixKind::None, false, "\\", {"rooted", "x"}},
      {"plain\\x", WindowsPathPrefixKind::None, false, "", {"plain", "x"}},
      {"\\\\server\\share\\dir\\f.txt", WindowsPathPrefixKind::Unc, true, "\\\\server\\share\\", {"dir", "f.txt"}},
      {"//server/share", WindowsPathPrefixKind::Unc, true, "//server/share", {}},
      {"\\\\?\\C:\\x\\y", WindowsPathPrefixKind::VerbatimDrive, true, "\\\\?\\C:\\", {"x", "y"}},
      // A verbatim path takes "/" as part of a name.
      {"\\\\?\\C:\\a/b", WindowsPathPrefixKind::VerbatimDrive, true, "\\\\?\\C:\\", {"a/b"}},
      {"\\\\?\\unc\\srv\\sh\\d", WindowsPathPrefixKind::VerbatimUnc, true, "\\\\?\\unc\\srv\\sh\\", {"d"}},
      {"\\\\?\\Volume{1234}\\d", WindowsPathPrefixKind::Verbatim, true, "\\\\?\\Volume{1234}\\", {"d"}},
      {"\\\\.\\PhysicalDrive0", WindowsPathPrefixKind::Device, true, "\\\\.\\PhysicalDrive0", {}},
      {"", WindowsPathPrefixKind::None, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WindowsPath p(c.text);
    EXPECT_EQ(p.prefix_kind(), c.kind);
    EXPECT_EQ(p.is_absolute(), c.absolute);
    EXPECT_EQ(p.root(), c.root);
    std::vector<std::string> parts;
    for (auto part : p.components()) parts.emplace_back(part);
    EXPECT_EQ(parts, c.components);
  }
}

TEST(WindowsPathTest, DriveServerShareParentJoin) {
  EXPECT_EQ(WindowsPath("c:\\x").drive_letter(), 'C');
  EXPECT_EQ(WindowsPath("\\\\?\\d:\\x").drive_letter(), 'D');
  EXPECT_FALSE(WindowsPath("\\\\s\\h").drive_letter());
  WindowsPath unc("\\\\server\\share\\dir");
  EXPECT_EQ(unc.server(), "server");
  EXPECT_EQ(unc.share(), "share");

  EXPECT_EQ(WindowsPath("C:\\a\\b").parent()->text(), "C:\\a");
  EXPECT_EQ(WindowsPath("C:\\a").parent()->text(), "C:\\");
  EXPECT_FALSE(WindowsPath("C:\\").parent());
  EXPECT_FALSE(WindowsPath("name").parent());
  EXPECT_EQ(WindowsPath("C:\\a\\b.exe").file_name(), "b.exe");

  EXPECT_EQ(WindowsPath("C:\\a").join("b\\c").text(), "C:\\a\\b\\c");
  EXPECT_EQ(WindowsPath("C:\\").join("b").text(), "C:\\b");
  EXPECT_EQ(WindowsPath("C:").join("b").text(), "C:b");
  EXPECT_EQ(WindowsPath("C:\\a").join("D:\\z").text(), "D:\\z");
  EXPECT_EQ(WindowsPath("C:\\a\\b").join("\\top").text(), "C:\\top");
  EXPECT_EQ(WindowsPath("\\\\s\\h\\a").join("\\top").text(), "\\\\s\\h\\top");
}

TEST(WindowsPathTest, NormalizesToComparisonForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Program Files\\App\\", "c:\\program files\\app"},
      {"c:/program files/app", "c:\\program files\\app"},
      {"C:", "c:\\"},
      {"C:\\", "c:\\"},
      {"C:\\\\\\", "c:\\"},
      {"\\\\?\\C:\\X", "c:\\x"},
      {"\\\\?\\UNC\\Server\\Share\\X", "\\\\server\\share\\x"},
      {"\\\\?\\unc\\Server\\Share", "\\\\server\\share"},
      // Full Unicode mapping, not ASCII only.
      // Full Unicode mapping, context included: a final capital sigma becomes "ς".
      {"C:\\ÄÖÜ\\ΣΑΣ", "c:\\äöü\\σας"},
      {"C:\\\xC4\xB0", "c:\\i\xCC\x87"},
      // Invalid UTF-8 is replaced, not dropped.
      {"C:\\a\xFF", "c:\\a\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalize_windows_path(in), out);
  }
}

TEST(WindowsPathTest, ExpandsShortNamesThroughTheExpander) {
  std::vector<std::string> asked;
  ShortNameExpander expander = [&](std::string_view folder, std::string_view component) -> std::optional<std::string> {
    asked.emplace_back(std::string(folder) + "|" + std::string(component));
    if (unicode_lower(component) == "progra~1") return "Program Files";
    return std::nullopt;
  };
  EXPECT_EQ(normalize_windows_path("C:\\PROGRA~1\\App", expander), "c:\\program files\\app");
  EXPECT_EQ(asked, std::vector<std::string>{"C:\\|PROGRA~1"});
  // A component that cannot be expanded stays as written.
  EXPECT_EQ(normalize_windows_path("C:\\NOPE~2\\x", expander), "c:\\nope~2\\x");
  EXPECT_TRUE(windows_paths_equal("c:\\progra~1\\app", "C:/Program Files/App/", expander));
}

TEST(WindowsPathTest, ComparesContainmentAndStripsRoots) {
  EXPECT_TRUE(windows_paths_equal("C:\\Program Files\\App\\", "c:/program files/app"));
  EXPECT_TRUE(WindowsPath("\\\\?\\C:\\A") == WindowsPath("c:\\a"));
  EXPECT_FALSE(windows_paths_equal("C:\\a", "C:\\b"));

  struct Case {
    std::string path, root;
    bool within;
    std::optional<std::string> below;
  };
  const std::vector<Case> cases = {
      {"C:\\Windows\\System32", "c:\\windows", true, "system32"},
      {"C:\\Windows", "C:\\WINDOWS\\", true, std::nullopt},
      {"C:\\WindowsApps\\x", "C:\\Windows", false, std::nullopt},
      {"C:\\x\\y", "C:\\", true, "x\\y"},
      {"C:\\x", "C:", true, "x"},
      {"D:\\x", "C:\\", false, std::nullopt},
      {"\\\\?\\C:\\Users\\Me\\AppData", "c:/users/me", true, "appdata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.root);
    EXPECT_EQ(windows_path_is_within(c.path, c.root), c.within);
    EXPECT_EQ(windows_path_strip_root(c.path, c.root), c.below);
  }
}

TEST(WindowsPathTest, StripsVerbatimPrefixForDisplay) {
  EXPECT_EQ(strip_verbatim_path_prefix("\\\\?\\C:\\X"), "C:\\X");
  EXPECT_EQ(strip_verbatim_path_prefix("\\\\?\\UNC\\s\\h\\X"), "\\\\s\\h\\X");
  EXPECT_EQ(strip_verbatim_path_prefix("\\\\?\\unc\\s\\h"), "\\\\s\\h");
  EXPECT_EQ(strip_verbatim_path_prefix("C:\\Keep\\Case"), "C:\\Keep\\Case");
  EXPECT_EQ(strip_verbatim_path_prefix("\\\\.\\pipe\\x"), "\\\\.\\pipe\\x");
}

TEST(WindowsPathTest, ExpandsEnvironmentReferences) {
  const EnvironmentVariables env = {
      {"ProgramFiles", "C:\\Program Files"},
      {"TEMP", "C:\\Users\\me\\AppData\\Local\\Temp"},
      {"LOOP", "%TEMP%"},
      {"B", "bee"},
      {"EMPTY", ""},
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%ProgramFiles%\\App", "C:\\Program Files\\App"},
      {"%PROGRAMFILES%\\App", "C:\\Program Files\\App"},
      {"%TEMP%;%temp%", "C:\\Users\\me\\AppData\\Local\\Temp;C:\\Users\\me\\AppData\\Local\\Temp"},
      {"%Missing%\\x", "%Missing%\\x"},
      {"50%", "50%"},
      {"100%% sure", "100%% sure"},
      {"%%B%", "%bee"},
      {"%Missing%B%", "%Missingbee"},
      // A value is inserted as it stands, never expanded again.
      {"%LOOP%", "%TEMP%"},
      {"[%EMPTY%]", "[]"},
      {"no references", "no references"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(expand_environment_references(in, env), out);
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::path
