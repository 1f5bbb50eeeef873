#include "core/applications/catalog/inventory_capture.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"

namespace quillmere::core::applications::catalog {
namespace {

using platform::error::PlatformError;
using platform::error::PlatformErrorCode;

PlatformApplicationInventory facts_with(std::string name) {
  PlatformApplicationInventory facts;
  platform::inventory::InstalledApplicationRecord record;
  record.name = std::move(name);
  facts.applications.push_back(std::move(record));
  facts.applications_complete = true;
  facts.tools_complete = true;
  return facts;
}

class InventoryCaptureTest : public ::testing::Test {
 protected:
  // Each capture of the sources takes this long on the cache's clock.
  static constexpr std::chrono::milliseconds kCaptureTakes{25};
  platform::host::testing::ClockForTests clock_;
  ApplicationInventoryCache cache_{
      ApplicationInventorySources{
          .revision = [this](const InventoryCancellation&) -> std::expected<std::string, PlatformError> {
            if (!revision_)
              return std::unexpected(
                  platform::error::make_platform_error(PlatformErrorCode::OperationFailed, "no revision"));
            return *revision_;
          },
          .capture = [this](const InventoryCancellation& cancel)
              -> std::expected<PlatformApplicationInventory, PlatformError> {
            ++captures_;
            clock_.advance(kCaptureTakes);
            if (cancel_during_capture_) cancelled_ = true;
            if (fail_ || (cancel && cancel())) {
              return std::unexpected(
                  platform::error::make_platform_error(PlatformErrorCode::OperationFailed, "capture broke"));
            }
            return facts_with(name_);
          },
      },
      clock_.steady()};
  InventoryCancellation cancel_ = [this] { return cancelled_.load(); };
  std::optional<std::string> revision_ = "r1";
  std::string name_ = "First";
  bool fail_ = false;
  bool cancel_during_capture_ = false;
  std::atomic<bool> cancelled_ = false;
  int captures_ = 0;
};

TEST_F(InventoryCaptureTest, UnchangedRevisionIsServedFromTheCache) {
  const auto first = cache_.capture(cancel_);
  name_ = "Second";
  const auto second = cache_.capture(cancel_);
  EXPECT_EQ(captures_, 1);
  EXPECT_EQ(second.revision, "r1");
  EXPECT_EQ(cache_.current_revision(cancel_), "r1");
  EXPECT_TRUE(second.inventory->system_complete);
  EXPECT_TRUE(second.inventory->application_names.contains("first"));
  EXPECT_EQ(second.inventory, first.inventory);  // the same facts handed out again, not a copy

  revision_ = "r2";
  const auto third = cache_.capture(cancel_);
  EXPECT_EQ(captures_, 2);
  EXPECT_EQ(third.revision, "r2");
  EXPECT_TRUE(third.inventory->application_names.contains("second"));
}

TEST_F(InventoryCaptureTest, WithoutARevisionEveryCallCapturesAndNothingIsStored) {
  revision_.reset();
  EXPECT_EQ(cache_.capture(cancel_).revision, std::nullopt);
  EXPECT_EQ(cache_.current_revision(cancel_), std::nullopt);
  const auto again = cache_.capture(cancel_);
  EXPECT_EQ(captures_, 2);
  EXPECT_TRUE(again.inventory->system_complete);
  revision_ = "r1";
  fail_ = true;
  // Nothing was stored, so the failure serves an empty inventory.
  EXPECT_EQ(cache_.capture(cancel_).inventory->application_count, 0u);
}

TEST_F(InventoryCaptureTest, AFailedCaptureServesTheLastFactsWithoutFinalNegatives) {
  test_support::LogCapture log;
  (void)cache_.capture(cancel_);
  revision_ = "r2";
  fail_ = true;
  const auto stale = cache_.capture(cancel_);
  EXPECT_TRUE(stale.inventory->application_names.contains("first"));
  EXPECT_FALSE(stale.inventory->system_complete);
  EXPECT_FALSE(stale.inventory->applications_complete);
  EXPECT_FALSE(stale.inventory->tools_complete);
  EXPECT_EQ(stale.revision, std::nullopt);
  EXPECT_EQ(log.events("application_inventory_capture_failed"),
            std::vector<std::string>{"application_inventory_capture_failed error=capture broke"});
  // Marking the stale copy left the kept facts of r1 whole.
  revision_ = "r1";
  const auto kept = cache_.capture(cancel_);
  EXPECT_EQ(kept.revision, "r1");
  EXPECT_TRUE(kept.inventory->system_complete);
  EXPECT_TRUE(kept.inventory->applications_complete);
}

TEST_F(InventoryCaptureTest, CancellationGivesNothingPartialAndNoWarning) {
  test_support::LogCapture log;
  (void)cache_.capture(cancel_);
  revision_ = "r2";
  cancel_during_capture_ = true;
  const auto during = cache_.capture(cancel_);
  EXPECT_EQ(during.inventory->application_count, 0u);
  EXPECT_FALSE(during.inventory->system_complete);
  EXPECT_EQ(during.revision, std::nullopt);
  EXPECT_TRUE(log.events("application_inventory_capture_failed").empty());
  // The time is the cache's clock's: the capture it called took its 25 ms.
  EXPECT_EQ(log.events("application_inventory_ready").back(),
            "application_inventory_ready application_count=0 tool_count=0 filesystem_count=0 capability_count=0 "
            "system_complete=false elapsed_ms=25");

  const int before = captures_;
  const auto before_start = cache_.capture(cancel_);
  EXPECT_EQ(captures_, before);
  EXPECT_EQ(before_start.inventory->application_count, 0u);
  EXPECT_EQ(log.events("application_inventory_ready").back(),
            "application_inventory_ready application_count=0 tool_count=0 filesystem_count=0 capability_count=0 "
            "system_complete=false elapsed_ms=0");
}

TEST_F(InventoryCaptureTest, ABrokenCacheIsNeitherReadNorWritten) {
  (void)cache_.capture(cancel_);
  cache_.mark_broken();
  (void)cache_.capture(cancel_);
  EXPECT_EQ(captures_, 2);
  fail_ = true;
  EXPECT_EQ(cache_.capture(cancel_).inventory->application_count, 0u);
}

}  // namespace
}  // namespace quillmere::core::applications::catalog
