#include "platform/windows/inventory/directory_size.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::inventory {
namespace {

namespace fs = std::filesystem;

class DirectorySizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine_->write_file("C:\\Tree\\a.bin", std::string(100, 'a')));
    ASSERT_TRUE(machine_->write_file("C:\\Tree\\sub\\b.bin", std::string(20, 'b')));
    ASSERT_TRUE(machine_->write_file("C:\\Outside\\o.bin", std::string(7, 'o')));
    tree_ = *machine_->to_host("C:\\Tree");
  }
  api::standin::StandinTestMachine machine_;
  fs::path tree_;
};

TEST_F(DirectorySizeTest, HardLinksCountOnceAndOnlyWhenAllLinksAreInside) {
  EXPECT_EQ(measure_directory_size(machine_->api(), "C:\\Tree"), 120u);
  fs::create_hard_link(tree_ / "a.bin", tree_ / "sub" / "a-again.bin");
  EXPECT_EQ(measure_directory_size(machine_->api(), "c:/tree/"), 120u);
  fs::create_hard_link(*machine_->to_host("C:\\Outside\\o.bin"), tree_ / "o-link.bin");
  EXPECT_EQ(measure_directory_size(machine_->api(), "C:\\Tree"), 120u);
}

TEST_F(DirectorySizeTest, LinksAreNotFollowedAndOnlyRealFoldersAreMeasured) {
  fs::create_directory_symlink(*machine_->to_host("C:\\Outside"), tree_ / "junction");
  fs::create_symlink(*machine_->to_host("C:\\Outside\\o.bin"), tree_ / "file-link");
  EXPECT_EQ(measure_directory_size(machine_->api(), "C:\\Tree"), 120u);
  EXPECT_EQ(measure_directory_size(machine_->api(), "C:\\Tree\\junction"), std::nullopt);
  EXPECT_EQ(measure_directory_size(machine_->api(), "C:\\Tree\\a.bin"), std::nullopt);
  EXPECT_EQ(measure_directory_size(machine_->api(), "C:\\Missing"), std::nullopt);
  ASSERT_TRUE(machine_->write_file("C:\\Empty\\x", ""));
  fs::remove(*machine_->to_host("C:\\Empty\\x"));
  EXPECT_EQ(measure_directory_size(machine_->api(), "C:\\Empty"), 0u);
}

TEST_F(DirectorySizeTest, TheEntryLimitGivesUpInsteadOfAPartialSize) {
  // Three entries: a.bin, sub, sub\b.bin.
  EXPECT_EQ(measure_directory_size(machine_->api(), "C:\\Tree", 3), 120u);
  EXPECT_EQ(measure_directory_size(machine_->api(), "C:\\Tree", 2), std::nullopt);
}

}  // namespace
}  // namespace quillmere::platform::windows::inventory
