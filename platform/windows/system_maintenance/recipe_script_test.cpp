#include "platform/windows/system_maintenance/recipe_script.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/file_icon/png_data_url.h"

namespace quillmere::platform::windows::system_maintenance {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 10> kElevatedTasks{
    "windows.maintenance.system-integrity",
    "windows.maintenance.search-index",
    "windows.maintenance.update-components",
    "windows.maintenance.print-queue",
    "windows.maintenance.performance-counters",
    "windows.maintenance.system-disk",
    "windows.maintenance.audio-service",
    "windows.maintenance.store-cache",
    "windows.maintenance.dns-cache",
    "windows.maintenance.time-sync",
};
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

fs::path golden_folder() {
  const char* source = std::getenv("QUILLMERE_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "platform/windows/system_maintenance/testdata";
}

// Compares with the file, or rewrites it when QUILLMERE_UPDATE_GOLDEN is set.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path file = golden_folder() / name;
  if (std::getenv("QUILLMERE_UPDATE_GOLDEN") != nullptr) std::ofstream(file, std::ios::binary) << actual;
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << name;
}

std::string decode_command(const std::string& encoded) {
  const auto bytes = file_icon::decode_standard_base64(encoded);
  EXPECT_TRUE(bytes);
  std::string text;
  for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
    const auto unit = static_cast<unsigned>(static_cast<unsigned char>((*bytes)[i])) |
                      (static_cast<unsigned>(static_cast<unsigned char>((*bytes)[i + 1])) << 8);
    EXPECT_LT(unit, 0x80U) << "the scripts are ASCII";
    text.push_back(static_cast<char>(unit));
  }
  return text;
}

TEST(MaintenanceRecipeScript, TheFilledTemplateAndEveryBodyAreAsTheGoldenFilesShow) {
  const auto integrity = build_maintenance_recipe_script("windows.maintenance.system-integrity");
  ASSERT_TRUE(integrity);
  const std::string script = fill_maintenance_recipe_template(*integrity, "C:\\Windows", 50123, kToken);
  expect_golden("system-integrity.ps1", script);
  std::string bodies;
  for (const std::string_view task : kElevatedTasks) {
    const auto body = build_maintenance_recipe_script(task);
    ASSERT_TRUE(body) << task;
    bodies += "# " + std::string(task) + "\n" + std::string(*body) + "\n\n";
    const std::string filled = fill_maintenance_recipe_template(*body, "C:\\Windows", 50123, kToken);
    // The body stands where the placeholder stood, and PowerShell decodes the same script back.
    EXPECT_NE(filled.find("try {\n" + std::string(*body) + "\n} catch {"), std::string::npos) << task;
    EXPECT_EQ(decode_command(encode_powershell_command(filled)), filled) << task;
  }
  expect_golden("recipe-bodies.ps1", bodies);
}

TEST(MaintenanceRecipeScript, BodiesCallOnlyTheTemplateFunctionsAndNoPlaceholderSurvives) {
  const std::regex statement(
      R"(^(Invoke-Quill(Native|Service|Step) |try \{|\} finally \{|\}|\$lodctrWow = |if \(Test-Path |    |# ))");
  for (const std::string_view task : kElevatedTasks) {
    const std::string body(*build_maintenance_recipe_script(task));
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_search(line, statement)) << task << ": " << line;
    }
    const std::string script = fill_maintenance_recipe_template(body, "C:\\Windows", 1, kToken);
    for (const std::string_view placeholder : {"__BODY__", "__WINDOWS__", "__PORT__", "__TOKEN__"}) {
      EXPECT_EQ(script.find(placeholder), std::string::npos) << task << " " << placeholder;
    }
  }
  EXPECT_FALSE(build_maintenance_recipe_script(kExplorerCacheTaskId));
  EXPECT_FALSE(build_maintenance_recipe_script("windows.maintenance.DNS-cache"));
  EXPECT_FALSE(maintenance_recipe_initial_phase(kExplorerCacheTaskId));
  EXPECT_EQ(maintenance_recipe_initial_phase("windows.maintenance.time-sync"),
            SystemMaintenancePhase::synchronizing_time);
}

TEST(MaintenanceRecipeScript, TheTemplateHoldsEachPlaceholderOnceAndTheDirectoryQuoteIsDoubled) {
  const std::string_view text = maintenance_recipe_template();
  for (const std::string_view placeholder : {"__BODY__", "__WINDOWS__", "__PORT__", "__TOKEN__"}) {
    const auto first = text.find(placeholder);
    ASSERT_NE(first, std::string_view::npos) << placeholder;
    EXPECT_EQ(text.find(placeholder, first + 1), std::string_view::npos) << placeholder;
  }
  EXPECT_TRUE(text.starts_with("# Only compiled task recipes call these functions"));
  const std::string script = fill_maintenance_recipe_template("", "D:\\O'Brien's Windows", 7, "t");
  EXPECT_NE(script.find("$windowsDirectory = 'D:\\O''Brien''s Windows'\n"), std::string::npos);
  EXPECT_NE(script.find("ConnectAsync([System.Net.IPAddress]::Loopback, 7)"), std::string::npos);
  EXPECT_NE(script.find("$writer.WriteLine('t')"), std::string::npos);
}

TEST(MaintenanceRecipeScript, EncodedCommandsAreBase64OfUtf16LittleEndian) {
  struct Case {
    std::string script;
    std::string encoded;
  } const cases[] = {
      {"", ""},
      {"A", "QQA="},  // 41 00
      {"ab", "YQBiAA=="},
      {"\xF0\x9F\x98\x80", "PdgA3g=="},  // U+1F600: D83D DE00, each unit low byte first
      {"\xC3\xA9", "6QA="},              // U+00E9
  };
  for (const auto& c : cases) EXPECT_EQ(encode_powershell_command(c.script), c.encoded) << c.script;
  EXPECT_EQ(encoded_powershell_arguments("QQA="),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                                      "QQA="}));
}

TEST(MaintenanceRecipeScript, TakingAChannelLineKeepsTheRestInOrder) {
  std::string buffer = "token\r\n{\"index\":1}\nchecking";
  EXPECT_EQ(take_channel_line(buffer, buffer.find('\n')), "token\r\n");
  EXPECT_EQ(buffer, "{\"index\":1}\nchecking");
  std::string whole = "only line\n";
  EXPECT_EQ(take_channel_line(whole, whole.size() - 1), "only line\n");
  EXPECT_TRUE(whole.empty());
}

}  // namespace
}  // namespace quillmere::platform::windows::system_maintenance
