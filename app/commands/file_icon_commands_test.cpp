#include "app/commands/file_icon_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/commands/command_test_support.h"
#include "app/commands/duplicate_file_commands.h"
#include "app/resident/application_icons.h"
#include "base/json/codec.h"
#include "core/cleanup/cleanup_records.h"
#include "core/storage/duplicates/duplicate_records.h"
#include "platform/file_icon/file_icon_test_clock.h"
#include "platform/file_icon/png_data_url.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One line of `event` was logged, and it begins as given (the elapsed time that ends it varies).
void expect_single_line(const test_support::LogCapture& log, std::string_view event, std::string_view start) {
  const auto lines = log.events(event);
  ASSERT_EQ(lines.size(), 1u) << event;
  EXPECT_TRUE(lines[0].starts_with(start)) << lines[0];
}

// The program's sources: the installed decoder, whose runs stand on a test's clock.
const platform::host::Clock& icon_clock() {
  static const platform::host::Clock clock = platform::host::testing::ClockForTests{}.clock();
  return clock;
}
platform::file_icon::FileIconSources installed_sources() {
  return platform::file_icon::host_file_icon_sources(platform::file_icon::installed_icon_decoder(icon_clock()));
}

class FileIconCommands : public ::testing::Test {
 protected:
  FileIconCommands() {
    // The cache judges its files' times on the application's clock.
    harness_.app().time().set_wall(platform::file_icon::testing::clock_past_file_times(items_.path()).wall_now());
    register_file_icon_commands(harness_.registry(), installed_sources());
  }
  testing::CommandHarness harness_;
  test_support::TempFolder items_;
};

// The desktop's real icons, through the dispatcher as the page calls it.
TEST_F(FileIconCommands, ThemeIconsForTheKindsOfItemAndNoneForAMissingPath) {
  const auto text = items_.write("notes.txt", "words\n").native();
  const auto image = items_.write("photo.jpg", "\xFF\xD8\xFF").native();
  const auto program = items_.write("run.sh", "#!/bin/sh\n").native();
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directory(items_.path() / "Folder");
  const auto folder = (items_.path() / "Folder").native();
  const auto missing = (items_.path() / "gone.bin").native();

  test_support::LogCapture log;
  const json requests = json::array({
      {{"path", folder}, {"kind", "directory"}, {"mode", "automatic"}},
      {{"path", text}, {"kind", "file"}, {"mode", "automatic"}},
      {{"path", image}, {"kind", "file"}, {"mode", "automatic"}},
      {{"path", program}, {"kind", "file"}, {"mode", "path"}},
      {{"path", missing}, {"kind", "file"}, {"mode", "path"}},
      {{"path", "relative.txt"}, {"kind", "file"}, {"mode", "automatic"}},
  });
  const auto answer = harness_.call("get_file_icons", {{"requests", requests}});
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto& assignments = answer.value.at("assignments");
  ASSERT_EQ(assignments.size(), 4u) << answer.text;
  EXPECT_EQ(assignments[0],
            json({{"path", folder}, {"kind", "directory"}, {"mode", "automatic"}, {"iconKey", "kind:folder"}}));
  EXPECT_EQ(assignments[1].at("iconKey"), "ext:txt");
  EXPECT_EQ(assignments[2].at("iconKey"), "ext:jpg");
  EXPECT_TRUE(assignments[3].at("iconKey").get<std::string>().starts_with("path:"));
  const auto& assets = answer.value.at("assets");
  ASSERT_EQ(assets.size(), 4u);
  for (const auto& asset : assets) {
    ASSERT_EQ(asset.size(), 2u);
    const auto url = asset.at("dataUrl").get<std::string>();
    ASSERT_TRUE(url.starts_with(platform::file_icon::kPngDataUrlPrefix));
    const auto png =
        platform::file_icon::decode_standard_base64(url.substr(platform::file_icon::kPngDataUrlPrefix.size()));
    ASSERT_TRUE(png && platform::file_icon::is_well_formed_png(*png)) << asset.at("iconKey");
  }
  // Key order as the page reads it.
  EXPECT_TRUE(answer.text.find(R"({"assignments":[{"path":)") == 0) << answer.text.substr(0, 40);
  expect_single_line(log, "file_icons_loaded",
                     "file_icons_loaded requested=6 identities=5 assignments=4 assets=4 cache_hits=0 "
                     "system_lookups=5 elapsed_ms=");

  // The same call again is answered from the cache.
  const auto again = harness_.call("get_file_icons", {{"requests", requests}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, answer.value);
  EXPECT_TRUE(log.events("file_icons_loaded").at(1).find("cache_hits=4 system_lookups=1 ") != std::string::npos)
      << log.events("file_icons_loaded").at(1);
}

// The resident monitor's warm-up stores what the page asks for next: an application's icon
// file, and a bundle folder by its own path; an entry without an icon asks nothing.
TEST_F(FileIconCommands, TheResidentWarmUpFillsTheCacheThePageThenReads) {
  const auto icon = items_.write("editor.png", "\x89PNG").native();
  fs::create_directory(items_.path() / "Player.app");
  const auto bundle = (items_.path() / "Player.app").native();

  test_support::LogCapture log;
  resident::warm_resident_application_icons(harness_.app().handle(),
                                            {{icon, false}, {std::nullopt, false}, {bundle, true}},
                                            installed_sources(), harness_.app().time().clock());
  expect_single_line(log, "resident_icons_warmed",
                     "resident_icons_warmed requested=2 assets=2 cache_hits=0 system_lookups=2 elapsed_ms=");

  const json requests = json::array({
      {{"path", icon}, {"kind", "file"}, {"mode", "automatic"}},
      {{"path", bundle}, {"kind", "directory"}, {"mode", "path"}},
  });
  const auto answer = harness_.call("get_file_icons", {{"requests", requests}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value.at("assignments").size(), 2u);
  EXPECT_TRUE(log.events("file_icons_loaded").at(0).find("cache_hits=2 system_lookups=0 ") != std::string::npos)
      << log.events("file_icons_loaded").at(0);
}

TEST_F(FileIconCommands, RequestsAreReadStrictly) {
  struct Refused {
    const char* name;
    json requests;
    const char* named;  // what the refusal names
  };
  const Refused refused[] = {
      {"mode in other case", json::array({{{"path", "/x"}, {"kind", "file"}, {"mode", "Path"}}}), "Path"},
      {"kind unknown", json::array({{{"path", "/x"}, {"kind", "folder"}, {"mode", "path"}}}), "folder"},
      {"missing key", json::array({{{"path", "/x"}, {"kind", "file"}}}), "mode"},
      {"not an object", json::array({"x"}), "struct FileIconRequest"},
  };
  for (const auto& c : refused) {
    const auto answer = harness_.call("get_file_icons", {{"requests", c.requests}});
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_NE(answer.text.find(c.named), std::string::npos) << c.name << ": " << answer.text;
  }
  // The array form of a request is read like the object.
  const auto array_form =
      harness_.call("get_file_icons", {{"requests", json::array({json::array({"/x/a.txt", "file", "generic"})})}});
  ASSERT_TRUE(array_form.ok) << array_form.text;
  EXPECT_EQ(array_form.value.at("assignments").at(0).at("iconKey"), "ext:txt");
  const auto empty = harness_.call("get_file_icons", {{"requests", json::array()}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.text, R"({"assignments":[],"assets":[]})");
}

// The page's request records skip keys they do not name (a newer page may send more); what they
// do name is still read strictly.
TEST(RequestRecords, KeysThatNameNoFieldAreSkipped) {
  const auto extra = [](json record) {
    record["addedByANewerPage"] = json::object({{"x", 1}});
    return record;
  };
  const struct {
    const char* name;
    std::function<bool(const json&)> reads;
    json record;
  } cases[] = {
      {"FileIconRequest",
       [](const json& v) { return base::json::read_value<platform::file_icon::FileIconRequest>(v).has_value(); },
       {{"path", "/x/a.txt"}, {"kind", "file"}, {"mode", "generic"}}},
      {"PermanentDeleteCandidate",
       [](const json& v) {
         return base::json::read_value<core::filesystem::permanent_delete::PermanentDeleteCandidate>(v).has_value();
       },
       {{"path", "/x/a.txt"}, {"expectedBytes", 3}}},
      {"DuplicateScanLocation",
       [](const json& v) {
         return base::json::read_value<core::storage::duplicates::DuplicateScanLocation>(v).has_value();
       },
       {{"path", "/x"}, {"mode", "cleanable"}}},
      {"CleanupRequest",
       [](const json& v) { return base::json::read_value<core::cleanup::CleanupRequest>(v).has_value(); },
       {{"ruleIds", json::array({"app.pip-cache"})}, {"dryRun", true}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.reads(c.record)) << c.name;
    EXPECT_TRUE(c.reads(extra(c.record))) << c.name;
    json missing = c.record;
    missing.erase(missing.begin());
    EXPECT_FALSE(c.reads(extra(missing))) << c.name;
  }
  // Through the command as the page calls it.
  testing::CommandHarness harness;
  register_file_icon_commands(harness.registry(), installed_sources());
  const auto answer = harness.call(
      "get_file_icons",
      {{"requests", json::array({{{"path", "/x/a.txt"}, {"kind", "file"}, {"mode", "generic"}, {"size", 64}}})}});
  EXPECT_TRUE(answer.ok) << answer.text;
}

}  // namespace
}  // namespace quillmere::app::commands
