#include "platform/windows/shortcut_overlay/shortcut_overlay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/shortcut_overlay/shortcut_overlay_assets.h"
#include "test_support/file_size_limit.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::shortcut_overlay {
namespace {

namespace fs = std::filesystem;
using api::RegistryRoot;

std::uint32_t le32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

TEST(ShortcutOverlayAssets, BothIconFilesHaveTheirFixedLayout) {
  const auto v1 = shortcut_overlay_asset_v1();
  ASSERT_EQ(v1.size(), 4286u);
  EXPECT_EQ(le32_at(v1, 14), 4264u);
  EXPECT_EQ(le32_at(v1, 18), 22u);
  EXPECT_EQ(le32_at(v1, 22), 40u);
  EXPECT_EQ(le32_at(v1, 26), 32u);
  EXPECT_EQ(le32_at(v1, 30), 64u);
  EXPECT_TRUE(std::all_of(v1.begin() + 62, v1.begin() + 62 + 4096, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(v1.end() - 128, v1.end(), [](auto b) { return b == 0xFF; }));

  const auto v2 = shortcut_overlay_asset_v2();
  ASSERT_GT(v2.size(), 22u + 33u);
  EXPECT_EQ((std::vector<std::uint8_t>(v2.begin(), v2.begin() + 10)),
            (std::vector<std::uint8_t>{0, 0, 1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(le32_at(v2, 14), v2.size() - 22);
  EXPECT_EQ(le32_at(v2, 18), 22u);
  EXPECT_EQ(v2[22], 0x89);
  EXPECT_EQ(v2[23], 'P');
  // 256 x 256, 8 bits, RGBA.
  EXPECT_EQ((std::vector<std::uint8_t>(v2.begin() + 22 + 16, v2.begin() + 22 + 26)),
            (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 1, 0, 8, 6}));
}

class ShortcutOverlay : public ::testing::Test {
 protected:
  // Writes run in the elevated settings helper.
  void SetUp() override {
    machine_->set_elevated(true);
    fs::create_directories(asset_file(kOverlayAssetV2).parent_path());
  }
  std::string windows_folder() { return *(*machine_).api().system->windows_directory(); }
  fs::path asset_file(std::string_view name) {
    return *(*machine_).api().paths->to_host(windows_folder() + "\\" + std::string(name));
  }
  std::string own_text(std::string_view name) { return windows_folder() + "\\" + std::string(name) + ",0"; }
  void set_value(RegistryRoot root, std::string_view text,
                 api::RegistryValueType type = api::RegistryValueType::String) {
    auto key = (*machine_).api().registry->create_key(root, kShortcutOverlayKey,
                                                      {api::registry_access::kAllAccess, api::RegistryView::Key64});
    ASSERT_TRUE(key);
    ASSERT_EQ((*key)->set_value(kShortcutOverlayValueName, type, api::encode_registry_utf16(text)), 0u);
  }
  std::optional<std::string> machine_value() {
    auto key = (*machine_).api().registry->open_key(RegistryRoot::LocalMachine, kShortcutOverlayKey,
                                                    {api::registry_access::kRead, api::RegistryView::Key64});
    if (!key) return std::nullopt;
    auto value = (*key)->query_value(kShortcutOverlayValueName);
    if (!value) return std::nullopt;
    auto text = api::decode_registry_utf16(value->data);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  static PlatformSystemSettingValue snapshot(std::string text) {
    return elevation::SettingSnapshot{
        elevation::PlatformSystemSettingSnapshot{elevation::SnapshotText{std::move(text)}}};
  }
  api::standin::StandinTestMachine machine_;
};

TEST_F(ShortcutOverlay, ReadingTellsOwnValuesFromForeignOnes) {
  ASSERT_TRUE(read_shortcut_overlay_state(machine_->api()));
  EXPECT_TRUE(std::holds_alternative<elevation::SettingMissing>(*read_shortcut_overlay_state(machine_->api())));

  // Hiding writes the asset and the value; the state reads back as our own value.
  test_support::LogCapture log;
  auto hidden = write_shortcut_overlay_state(machine_->api(), elevation::SettingBoolean{true});
  ASSERT_TRUE(hidden) << hidden.error().diagnostic << "\n" << log.text();
  EXPECT_EQ(log.events("windows_shortcut_overlay_asset_ready"),
            std::vector<std::string>{"windows_shortcut_overlay_asset_ready resource_version=2 bytes=" +
                                     std::to_string(shortcut_overlay_asset_v2().size())});
  EXPECT_EQ(machine_value(), own_text(kOverlayAssetV2));
  EXPECT_EQ(*read_shortcut_overlay_state(machine_->api()), snapshot(own_text(kOverlayAssetV2)));
  EXPECT_TRUE(log.events("windows_shortcut_overlay_failed").empty());
  // A second hide finds the asset in place and writes only the value.
  ASSERT_TRUE(write_shortcut_overlay_state(machine_->api(), elevation::SettingBoolean{true}));
  EXPECT_EQ(log.events("windows_shortcut_overlay_asset_ready").size(), 1u);

  // The asset gone: the same state, and a warning.
  fs::remove(asset_file(kOverlayAssetV2));
  EXPECT_EQ(*read_shortcut_overlay_state(machine_->api()), snapshot(own_text(kOverlayAssetV2)));
  EXPECT_EQ(log.events("windows_shortcut_overlay_failed").size(), 1u);

  struct ReadCase {
    const char* name;
    std::string text;
    api::RegistryValueType type;
    const char* diagnostic;
  };
  std::string other_case = own_text(kOverlayAssetV2);
  other_case[0] = static_cast<char>(std::tolower(other_case[0]) == other_case[0] ? std::toupper(other_case[0])
                                                                                 : std::tolower(other_case[0]));
  const ReadCase cases[] = {
      {"other letter case", other_case, api::RegistryValueType::String,
       "a third-party shortcut overlay is already configured"},
      {"other icon index", windows_folder() + "\\" + std::string(kOverlayAssetV2) + ",1",
       api::RegistryValueType::String, "a third-party shortcut overlay is already configured"},
      {"expandable text", own_text(kOverlayAssetV2), api::RegistryValueType::ExpandString,
       "shortcut overlay value has an unsupported registry type"},
  };
  for (const auto& c : cases) {
    set_value(RegistryRoot::LocalMachine, c.text, c.type);
    auto state = read_shortcut_overlay_state(machine_->api());
    ASSERT_FALSE(state) << c.name;
    EXPECT_EQ(state.error().diagnostic, c.diagnostic) << c.name;
  }
  // A per-user value wins over everything, even our own text.
  set_value(RegistryRoot::LocalMachine, own_text(kOverlayAssetV2));
  set_value(RegistryRoot::CurrentUser, own_text(kOverlayAssetV2));
  auto user = read_shortcut_overlay_state(machine_->api());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().diagnostic, "a user shortcut overlay is already configured");
}

TEST_F(ShortcutOverlay, WritingShowsRestoresAndRefuses) {
  test_support::LogCapture log;
  ASSERT_TRUE(write_shortcut_overlay_state(machine_->api(), elevation::SettingBoolean{false}));
  ASSERT_TRUE(write_shortcut_overlay_state(machine_->api(), elevation::SettingMissing{}));
  EXPECT_EQ(log.events("windows_shortcut_overlay_written").at(0),
            "windows_shortcut_overlay_written action=show_default restart_required=true");
  EXPECT_FALSE(machine_value());

  // Restoring the legacy value puts its icon file back, so the value never names a missing file.
  ASSERT_FALSE(fs::exists(asset_file(kOverlayAssetV1)));
  ASSERT_TRUE(write_shortcut_overlay_state(machine_->api(), snapshot(own_text(kOverlayAssetV1))));
  EXPECT_EQ(machine_value(), own_text(kOverlayAssetV1));
  ASSERT_TRUE(fs::exists(asset_file(kOverlayAssetV1)));
  EXPECT_EQ(fs::file_size(asset_file(kOverlayAssetV1)), 4286u);
  const auto legacy_read = read_shortcut_overlay_state(machine_->api());
  ASSERT_TRUE(legacy_read);
  EXPECT_EQ(log.events("windows_shortcut_overlay_legacy_detected").size(), 1u);
  EXPECT_TRUE(log.events("windows_shortcut_overlay_failed").empty());

  const std::pair<const char*, PlatformSystemSettingValue> invalid[] = {
      {"integer", elevation::SettingInteger{1}},
      {"text", elevation::SettingText{own_text(kOverlayAssetV2)}},
      {"foreign snapshot", snapshot("C:\\Other\\arrow.ico,0")},
      {"integer map",
       elevation::SettingSnapshot{elevation::PlatformSystemSettingSnapshot{elevation::SnapshotIntegerMap{}}}},
  };
  for (const auto& [name, value] : invalid) {
    auto written = write_shortcut_overlay_state(machine_->api(), value);
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().diagnostic, "shortcut overlay request is invalid") << name;
    EXPECT_EQ(machine_value(), own_text(kOverlayAssetV1)) << name;
  }

  // A file of other content at the asset's name is never overwritten: hiding fails.
  std::ofstream(asset_file(kOverlayAssetV2)) << "not ours";
  auto hidden = write_shortcut_overlay_state(machine_->api(), elevation::SettingBoolean{true});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().diagnostic, "shortcut overlay operation failed");
  EXPECT_EQ(log.events("windows_shortcut_overlay_failed").size(), 1u);
  EXPECT_TRUE(log.events("windows_shortcut_overlay_failed")
                  .at(0)
                  .starts_with("windows_shortcut_overlay_failed stage=create_asset"));
}

TEST_F(ShortcutOverlay, AnAssetThatCannotBeWrittenWholeFailsAtItsWriteAndLeavesTheNameFree) {
  test_support::LogCapture log;
  {
    // The file is made, but its bytes do not all fit.
    test_support::FileSizeLimit limit(100);
    auto hidden = write_shortcut_overlay_state(machine_->api(), elevation::SettingBoolean{true});
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().diagnostic, "shortcut overlay operation failed");
  }
  const auto failed = log.events("windows_shortcut_overlay_failed");
  ASSERT_EQ(failed.size(), 1u) << log.text();
  EXPECT_TRUE(failed.at(0).starts_with("windows_shortcut_overlay_failed stage=write_asset native_code=Some("))
      << failed.at(0);
  EXPECT_FALSE(machine_value());
  // No cut-short file is left to block the next try, which writes the asset whole.
  EXPECT_FALSE(fs::exists(asset_file(kOverlayAssetV2)));
  ASSERT_TRUE(write_shortcut_overlay_state(machine_->api(), elevation::SettingBoolean{true}));
  EXPECT_EQ(fs::file_size(asset_file(kOverlayAssetV2)), shortcut_overlay_asset_v2().size());
  EXPECT_EQ(machine_value(), own_text(kOverlayAssetV2));
}

}  // namespace
}  // namespace quillmere::platform::windows::shortcut_overlay
