#include "platform/windows/file_layout/machine_volumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/api/standin/world.h"
#include "platform/windows/file_layout/layout_candidates.h"
#include "platform/windows/file_layout/layout_reader.h"
#include "platform/windows/file_layout/volume_analysis.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::file_layout {
namespace {

using Json = nlohmann::ordered_json;

// A machine whose drive D: is a small folder tree, with a share beside it.
class MachineVolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("top.txt", "12345");
    tree_.write("docs/a.txt", std::string(3000, 'a'));
    tree_.write("docs/deep/b.txt", "b");
    ASSERT_TRUE((*machine_).map_drive("D:", tree_.path()));
    ASSERT_TRUE((*machine_).map_drive("\\\\server\\share", share_.path()));
    drive_d_ = std::filesystem::canonical(tree_.path()).string();
  }

  api::VolumeDevices& devices() { return *(*machine_).api().volumes; }

  VolumeAnalysisOutcome analyse(std::string root) {
    const auto volumes = machine_layout_volumes(devices());
    PlatformAnalysisRequest request;
    request.root = std::move(root);
    return analyze_volume_with_file_layout(*volumes, host::testing::ClockForTests{}.steady(), {}, request,
                                           [](PlatformAnalysisRecord) { return std::expected<void, std::string>{}; });
  }

  LayoutCandidateOutcome scan_candidates(std::string root) {
    const auto volumes = machine_layout_volumes(devices());
    host::LargeFileCandidateRequest request;
    request.root = std::move(root);
    request.minimum_bytes = 1;
    return scan_file_layout_large_file_candidates(*volumes, host::testing::ClockForTests{}.steady(), {}, request,
                                                  [](std::string) { return std::expected<void, std::string>{}; });
  }

  void import(const Json& world) {
    const auto imported = api::standin::import_world(*machine_, world);
    ASSERT_TRUE(imported) << imported.error();
  }

  api::standin::StandinTestMachine machine_;
  test_support::TempFolder tree_{"quillmere-volume-d"};
  test_support::TempFolder share_{"quillmere-volume-share"};
  std::string drive_d_;
};

TEST_F(MachineVolumesTest, TheDriveLettersAreVolumesThatAnswerOnlyTheLayoutQuery) {
  const auto drive_c = std::filesystem::canonical((*machine_).folder() / (*machine_).drives().at("C:")).string();
  EXPECT_TRUE(devices().is_volume_root(drive_c));
  EXPECT_TRUE(devices().is_volume_root(drive_d_ + "/"));
  EXPECT_FALSE(devices().is_volume_root(drive_d_ + "/docs"));
  EXPECT_FALSE(devices().is_volume_root(share_.path().string()));
  EXPECT_EQ(devices().open_volume(drive_d_ + "/docs").error(), api::win_status::kFileNotFound);

  auto volume = devices().open_volume(drive_d_);
  ASSERT_TRUE(volume);
  std::array<std::uint8_t, kQueryFileLayoutInputBytes> input{};
  input[4] = kQueryLayoutFirstFlags;
  std::vector<std::uint8_t> output(4096);
  // FSCTL_GET_REPARSE_POINT: not a request this stand-in serves.
  EXPECT_EQ((*volume)->control(0x900a8, input, output).error(), api::win_status::kInvalidFunction);
  EXPECT_EQ((*volume)->control(kQueryFileLayoutControlCode, std::span(input).first(16), output).error(),
            api::win_status::kInvalidParameter);

  const auto volumes = machine_layout_volumes(devices());
  auto device = volumes->open_volume_device(drive_d_);
  ASSERT_TRUE(device);
  EXPECT_EQ(volumes->root_file_reference(drive_d_).value(), kHostTreeRootReference);
  const auto read =
      read_file_layout_records(**device, 1, FileLayoutReadMode::Analysis, CandidateSizeMetric::Logical, {});
  ASSERT_TRUE(read);
  std::vector<std::string> names;
  for (const auto& candidate : read->candidates) names.push_back(candidate.at(0).name);
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "top.txt"}));
  EXPECT_EQ(read->direct_totals.at(kHostTreeRootReference).logical_bytes, 5u);
}

TEST_F(MachineVolumesTest, TheAnalysisOfADriveRootMeasuresItsWholeTree) {
  test_support::LogCapture log;
  const auto outcome = analyse(drive_d_);
  const auto* summary = std::get_if<PlatformAnalysisSummary>(&outcome);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->root_totals.file_count, 3u);
  EXPECT_EQ(summary->root_totals.logical_bytes, 3006u);
  EXPECT_EQ(summary->directories, 3u);
  EXPECT_EQ(log.events("windows_file_layout_analysis_finished").size(), 1u);
  // A folder below the root is walked instead, without a word.
  EXPECT_TRUE(std::holds_alternative<LayoutNotApplicable>(analyse(drive_d_ + "/docs")));
}

TEST_F(MachineVolumesTest, AVolumeMadeToRefuseFallsBackWithItsReason) {
  struct Case {
    const char* operation;
    api::WinStatus code;
    std::string text;
  };
  const std::vector<Case> cases{
      {"queryFileLayout", api::win_status::kInvalidFunction, "query_file_layout:1"},
      {"open", api::win_status::kAccessDenied, "open_volume:Access is denied. (os error 5)"},
      {"rootId", api::win_status::kFileNotFound,
       "volume_root_id:The system cannot find the file specified. (os error 2)"},
  };
  for (const auto& c : cases) {
    // The drive is named as a world names it, in either case.
    import({{ "volumeFaults", Json::array({{ {"drive", "d:"}, {"operation", c.operation}, { "code", c.code } }}) }});
    EXPECT_EQ(api::standin::dump_world(*machine_).at("volumeFaults"),
              Json::array({{{"drive", "D:"}, {"operation", c.operation}, {"code", c.code}}}));
    test_support::LogCapture log;
    const auto outcome = analyse(drive_d_);
    const auto* fallback = std::get_if<LayoutAnalysisFallback>(&outcome);
    ASSERT_NE(fallback, nullptr) << c.operation;
    EXPECT_EQ(fallback->text, c.text);
    const auto logged = log.events("windows_file_layout_analysis_fallback");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], ::testing::StartsWith("windows_file_layout_analysis_fallback reason=" +
                                                 c.text.substr(0, c.text.find(':')) + " error=" + c.text));

    // The large-file scan gives up on the volume as well, and its caller lists the folders.
    EXPECT_TRUE(std::holds_alternative<LayoutCandidatesNotUsed>(scan_candidates(drive_d_)));
    EXPECT_EQ(log.events("windows_file_layout_scan_fallback").size(), 1u);

    import({{ "volumeFaults", Json::array({{ {"drive", "D:"}, {"operation", c.operation}, { "code", nullptr } }}) }});
    EXPECT_FALSE(api::standin::dump_world(*machine_).contains("volumeFaults"));
    EXPECT_TRUE(std::holds_alternative<PlatformAnalysisSummary>(analyse(drive_d_))) << c.operation;
    EXPECT_TRUE(std::holds_alternative<host::LargeFileCandidateSummary>(scan_candidates(drive_d_))) << c.operation;
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::file_layout
