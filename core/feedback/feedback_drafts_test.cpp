#include "core/feedback/feedback_drafts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::feedback {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> png(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x42);
  const std::uint8_t signature[] = {0x89, 0x50, 0x4E, 0x47};
  std::copy(std::begin(signature), std::end(signature), bytes.begin());
  return bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions() & fs::perms::mask);
}

class FeedbackDraftsTest : public ::testing::Test {
 protected:
  test_support::TempFolder temp{"feedback-drafts"};
  FeedbackDraftStore store = create_feedback_store(temp.path());

  std::expected<FeedbackAttachment, FeedbackFailure> stage(std::string_view mime,
                                                           const std::vector<std::uint8_t>& bytes,
                                                           std::string_view name = "shot.png") {
    return stage_feedback_attachment_file(store, name, mime, bytes);
  }
};

TEST_F(FeedbackDraftsTest, TheContentMustBeginAsItsDeclaredTypeRequires) {
  struct Case {
    std::string mime;
    std::vector<std::uint8_t> bytes;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"image/png", {0x89, 0x50, 0x4E, 0x47}, true},
      {"image/png", {0x89, 0x50, 0x4E}, false},
      {"image/jpeg", {0xFF, 0xD8, 0xFF}, true},
      {"image/jpeg", {0xFF, 0xD8, 0xFE, 0x00}, false},
      {"image/webp", bytes_of("RIFF\x01\x02\x03\x04WEBP"), true},
      {"image/webp", bytes_of("RIFF\x01\x02\x03\x04WEB"), false},
      {"text/plain", {0xC3, 0x28, 'a'}, true},  // invalid UTF-8 is still text
      {"text/plain", {'a', 'b', 0x00}, false},
      {"application/pdf", bytes_of("%PDF-1.7"), true},
      {"application/zip", {0x50, 0x4B, 0x03, 0x04, 0x00}, true},
      {"application/zip", {0x50, 0x4B, 0x05, 0x06}, true},
      {"application/zip", {0x50, 0x4B, 0x07, 0x08}, false},
      {"image/gif", bytes_of("GIF89a"), false},
      {"", bytes_of("text"), false},
      {"text/plain", {}, false},
  };
  for (const auto& c : cases) {
    const auto staged = stage(c.mime, c.bytes);
    EXPECT_EQ(staged.has_value(), c.accepted) << c.mime << " with " << c.bytes.size() << " bytes";
    if (!c.accepted && !staged) {
      EXPECT_EQ(staged.error(), FeedbackFailure::InvalidAttachment) << c.mime;
    }
    if (staged) discard_feedback_draft_files(store, std::vector{staged->token});
  }
}

TEST_F(FeedbackDraftsTest, TheSizeIsBoundedAndTheTypeIsCheckedFirst) {
  EXPECT_TRUE(stage("image/png", png(kMaxFeedbackAttachmentBytes)));
  EXPECT_EQ(stage("image/png", png(kMaxFeedbackAttachmentBytes + 1)).error(), FeedbackFailure::AttachmentTooLarge);
  std::vector<std::uint8_t> not_png(20'000'000, 0x47);
  EXPECT_EQ(stage("image/png", not_png).error(), FeedbackFailure::InvalidAttachment);
  EXPECT_EQ(stage("image/gif", not_png).error(), FeedbackFailure::InvalidAttachment);
}

TEST_F(FeedbackDraftsTest, AStagedFileHoldsExactlyTheBytesInAnOwnerOnlyFolderUnderARandomToken) {
  const auto bytes = png(1000);
  const auto staged = stage("image/png", bytes, "C:\\Users\\u\\Desktop\\shot.png");
  ASSERT_TRUE(staged);
  EXPECT_TRUE(std::regex_match(staged->token,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(*staged, (FeedbackAttachment{staged->token, "shot.png", "image/png", 1000}));

  const auto file = store.run_folder() / (staged->token + ".bin");
  EXPECT_EQ(read_file(file), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(store.run_folder()), 0700u);
  EXPECT_EQ(mode_of(store.run_folder().parent_path()), 0700u);
  EXPECT_EQ(store.run_folder().parent_path(), temp.path() / "feedback-drafts");

  const auto second = stage("image/png", bytes);
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, staged->token);
}

TEST_F(FeedbackDraftsTest, ARunFolderPlantedAsALinkIsNeverWrittenThrough) {
  test_support::TempFolder elsewhere{"feedback-elsewhere"};
  fs::create_directories(store.run_folder().parent_path());
  fs::create_directory_symlink(elsewhere.path(), store.run_folder());
  EXPECT_EQ(stage("image/png", png(10)).error(), FeedbackFailure::DraftStorageFailed);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(FeedbackDraftsTest, AtMostFiveAreStagedAndDiscardingOneMakesRoom) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) tokens.push_back(stage("text/plain", bytes_of("note"))->token);
  EXPECT_EQ(stage("text/plain", bytes_of("sixth")).error(), FeedbackFailure::TooManyAttachments);
  EXPECT_EQ(std::distance(fs::directory_iterator(store.run_folder()), fs::directory_iterator()), 5);

  discard_feedback_draft_files(store, std::vector{tokens[2], std::string("not-staged"), tokens[2]});
  EXPECT_FALSE(fs::exists(store.run_folder() / (tokens[2] + ".bin")));
  EXPECT_TRUE(stage("text/plain", bytes_of("sixth")));
}

TEST_F(FeedbackDraftsTest, TheLookupChecksCountRepeatsAndStagingInThatOrder) {
  const auto a = stage("text/plain", bytes_of("a"))->token;
  const auto b = stage("text/plain", bytes_of("b"))->token;

  const auto both = collect_staged_feedback_attachments(store, std::vector{b, a});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].attachment.token, b);
  EXPECT_EQ(read_file((*both)[1].path), "a");
  EXPECT_TRUE(collect_staged_feedback_attachments(store, std::vector<std::string>{})->empty());

  const std::vector<std::string> six{a, "1", "2", "3", "4", "5"};
  EXPECT_EQ(collect_staged_feedback_attachments(store, six).error(), FeedbackFailure::TooManyAttachments);
  EXPECT_EQ(collect_staged_feedback_attachments(store, std::vector<std::string>{"x", "x"}).error(),
            FeedbackFailure::InvalidSubmission);
  discard_feedback_draft_files(store, std::vector{a});
  EXPECT_EQ(collect_staged_feedback_attachments(store, std::vector{b, a}).error(),
            FeedbackFailure::AttachmentUnavailable);
}

TEST_F(FeedbackDraftsTest, ADamagedTableRefusesStagingAndLookupAndDiscardsNothing) {
  const auto a = stage("text/plain", bytes_of("a"))->token;
  store.table().damaged = true;
  test_support::LogCapture capture;
  EXPECT_EQ(stage("text/plain", bytes_of("b")).error(), FeedbackFailure::DraftStorageFailed);
  EXPECT_EQ(collect_staged_feedback_attachments(store, std::vector{a}).error(), FeedbackFailure::DraftStorageFailed);
  discard_feedback_draft_files(store, std::vector{a});
  EXPECT_TRUE(fs::exists(store.run_folder() / (a + ".bin")));
  EXPECT_EQ(capture.events("feedback_draft_cleanup_failed"),
            std::vector<std::string>{"feedback_draft_cleanup_failed reason=state_lock_poisoned"});
}

TEST_F(FeedbackDraftsTest, AStartRemovesEveryEarlierDraftButThisRunsAndNeverFollowsALink) {
  test_support::LogCapture capture;
  remove_stale_feedback_drafts(
      store,
      filesystem::permanent_delete::testing::shared_deleter_for_tests());  // no drafts folder yet: nothing to say
  EXPECT_TRUE(capture.messages().empty());

  const auto current = stage("text/plain", bytes_of("keep"))->token;
  const auto root = store.run_folder().parent_path();
  test_support::TempFolder outside{"feedback-outside"};
  const auto precious = outside.write("precious.txt", "keep me");
  temp.write("feedback-drafts/0b7c2a4e-old-run/x.bin", "old");
  temp.write("feedback-drafts/stray.txt", "old");
  fs::create_directory_symlink(outside.path(), root / "linked-folder");
  fs::create_directory_symlink(outside.path(), root / "0b7c2a4e-old-run" / "inner-link");

  remove_stale_feedback_drafts(store, filesystem::permanent_delete::testing::shared_deleter_for_tests());
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector{store.run_folder()});
  EXPECT_TRUE(fs::exists(store.run_folder() / (current + ".bin")));
  EXPECT_EQ(read_file(precious), "keep me");
  EXPECT_TRUE(capture.messages().empty());
}

TEST(FeedbackDisplayNameTest, TheLastComponentWithoutControlCharactersAndAtMost180Characters) {
  const std::string long_name(200, 'n');
  const std::string accented = std::string(179, 'a') + "\xC3\xA9\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"C:\\Users\\u\\Desktop\\shot.png", "shot.png"},
      {"a/b\\shot.png", "shot.png"},
      {"folder/", "attachment"},
      {"   ", "attachment"},
      {"", "attachment"},
      {"  two  ", "  two  "},
      {"a\tb\nc.txt", "abc.txt"},
      {"x\xC2\x85y", "xy"},  // U+0085 is a control character
      {long_name, std::string(180, 'n')},
      {accented, std::string(179, 'a') + "\xC3\xA9"},  // counted in characters, not bytes
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(feedback_display_name(given), shown) << given;
}

TEST(FeedbackHeaderTest, TheFileNameIsUnpaddedUrlSafeBase64OfUtf8) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases{
      {"c2hvdC5wbmc", "shot.png"},
      {"w6k", "\xC3\xA9"},
      {"Pz8-", "?\?>"},
      {"Pz8_", "???"},
      {"c2hvdC5wbmc=", "attachment"},  // padded
      {"c2hv dC5wbmc", "attachment"},  // outside the alphabet
      {"w6l", "attachment"},           // leftover bits set
      {"_w", "attachment"},            // decodes to a lone continuation byte: not UTF-8
      {"c", "attachment"},             // a length no encoding has
      {std::nullopt, "attachment"},
  };
  for (const auto& [header, name] : cases)
    EXPECT_EQ(decode_feedback_file_name_header(header), name) << header.value_or("(none)");
}

TEST(FeedbackHeaderTest, TheMimeTypeIsLoweredButNotTrimmed) {
  EXPECT_EQ(read_feedback_mime_type_header("IMAGE/PNG"), "image/png");
  EXPECT_EQ(read_feedback_mime_type_header(" image/png"), " image/png");
  EXPECT_EQ(read_feedback_mime_type_header("image/png; charset=binary"), "image/png; charset=binary");
  EXPECT_EQ(read_feedback_mime_type_header("image/p\xC3\xA9ng"), "");
  EXPECT_EQ(read_feedback_mime_type_header(std::nullopt), "");
}

}  // namespace
}  // namespace quillmere::core::feedback
