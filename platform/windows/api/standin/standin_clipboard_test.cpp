#include "platform/windows/api/standin/standin_clipboard.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_store.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::api::standin {
namespace {

using Json = nlohmann::ordered_json;

class StandinClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto status = import_world(*machine_, Json::parse(R"({"clipboard": {
      "formats": 3, "sequenceNumber": 41, "historyStatus": "enabled",
      "history": [{"id": "first", "text": "one"}, {"id": "pinned", "pinned": true}, {"id": "latest", "text": "three"}]}})"));
    ASSERT_TRUE(status) << status.error();
  }

  StandinTestMachine machine_;
};

TEST_F(StandinClipboardTest, ASlowHistoryAnswersWithinTheWaitOrTimesOut) {
  Clipboard& clipboard = *machine_->api().clipboard;
  auto prompt = clipboard.history_items_within(std::chrono::milliseconds(20));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->items.size(), 3u);

  // A history that takes a year: a wait that did not keep its limit would hold the test until the
  // run's limit.
  auto status = import_world(*machine_, Json::parse(R"({"clipboard": {"historyDelayMs": 31536000000}})"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(clipboard.history_items_within(std::chrono::milliseconds(20)).error(), hresult::kTimeout);
  EXPECT_EQ(clipboard.clear_history_within(std::chrono::milliseconds(20)).error(), hresult::kTimeout);
  EXPECT_EQ(machine_->extensions().clipboard().history().size(), 3u);
  EXPECT_EQ(dump_world(*machine_)["clipboard"]["historyDelayMs"], 31536000000);
}

TEST_F(StandinClipboardTest, EmptyingNeedsTheClipboardOpenAndMovesTheSequence) {
  Clipboard& clipboard = *machine_->api().clipboard;
  EXPECT_EQ(clipboard.count_formats(), 3);
  EXPECT_EQ(clipboard.sequence_number(), 41u);
  EXPECT_EQ(clipboard.empty(), clipboard_status::kClipboardNotOpen);

  // Another process holding the clipboard keeps this one out until it closes.
  auto other_db = SqliteDatabase::open(machine_->folder() / "machine.sqlite", false);
  ASSERT_TRUE(other_db);
  StandinClipboard other(std::make_shared<MachineStore>(std::move(*other_db)), machine_->clock());
  ASSERT_EQ(other.open(), 0u);
  EXPECT_EQ(clipboard.open(), win_status::kAccessDenied);
  ASSERT_EQ(other.close(), 0u);

  ASSERT_EQ(clipboard.open(), 0u);
  EXPECT_EQ(clipboard.empty(), 0u);
  EXPECT_EQ(clipboard.close(), 0u);
  EXPECT_EQ(clipboard.count_formats(), 0);
  EXPECT_EQ(clipboard.sequence_number(), 42u);
  EXPECT_EQ(clipboard.close(), clipboard_status::kClipboardNotOpen);

  machine_->extensions().clipboard().set_fault("empty", 5);
  ASSERT_EQ(clipboard.open(), 0u);
  EXPECT_EQ(clipboard.empty(), win_status::kAccessDenied);
  EXPECT_EQ(clipboard.close(), 0u);
}

TEST_F(StandinClipboardTest, HistoryIsReadNewestFirstAndClearedExceptPinnedItems) {
  Clipboard& clipboard = *machine_->api().clipboard;
  auto items = clipboard.history_items();
  ASSERT_TRUE(items);
  EXPECT_EQ(items->status, ClipboardHistoryStatus::Success);
  EXPECT_EQ(items->items, (std::vector<ClipboardHistoryItem>{{"latest", "three"}, {"pinned", ""}, {"first", "one"}}));
  EXPECT_EQ(clipboard.clear_history(), true);
  EXPECT_EQ(clipboard.history_items()->items, (std::vector<ClipboardHistoryItem>{{"pinned", ""}}));

  auto& standin = machine_->extensions().clipboard();
  ASSERT_TRUE(standin.set_history_status(ClipboardHistoryStatus::Disabled));
  EXPECT_EQ(clipboard.history_items()->status, ClipboardHistoryStatus::Disabled);
  EXPECT_TRUE(clipboard.history_items()->items.empty());
  EXPECT_EQ(clipboard.clear_history(), false);
  ASSERT_TRUE(standin.set_fault("historyItems", hresult::kAccessDenied));
  EXPECT_EQ(clipboard.history_items().error(), hresult::kAccessDenied);
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
