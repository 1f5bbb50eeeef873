#pragma once

// Feedback attachments staged before a submission: each file the user attaches is checked
// against its declared type, bounded in size, and written into an owner-only folder of this run
// under an unguessable token. The submission names its attachments by token only; the page never
// learns where they lie. Nothing an earlier run staged survives the next start.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/permanent_delete/deleter.h"

namespace quillmere::core::feedback {

inline constexpr std::string_view kFeedbackLogTarget = "quillmere_lib::services::feedback";
inline constexpr std::size_t kMaxFeedbackAttachments = 5;
inline constexpr std::uint64_t kMaxFeedbackAttachmentBytes = 10'485'760;
inline constexpr std::size_t kMaxFeedbackDisplayNameCharacters = 180;
inline constexpr std::string_view kFeedbackDraftsFolderName = "feedback-drafts";
inline constexpr std::string_view kDefaultAttachmentName = "attachment";

// The failures of feedback work, in this order; the log shows their text codes.
enum class FeedbackFailure : std::uint8_t {
  InvalidAttachment,
  TooManyAttachments,
  AttachmentTooLarge,
  AttachmentUnavailable,
  InvalidSubmission,
  DraftStorageFailed,
  LogArchiveFailed,
  NetworkFailed,
  ServerRejected,
};

// "invalid_feedback_attachment", ..., "feedback_server_rejected".
[[nodiscard]] std::string_view feedback_failure_code(FeedbackFailure failure) noexcept;

// What the page receives for a staged file.
struct FeedbackAttachment {
  std::string token;
  std::string display_name;
  std::string mime_type;
  std::uint64_t size = 0;

  friend bool operator==(const FeedbackAttachment&, const FeedbackAttachment&) = default;
};

// A staged file as the submission sees it; the path never reaches the page.
struct StagedFeedbackAttachment {
  FeedbackAttachment attachment;
  std::filesystem::path path;
};

// Copies are cheap and share one table; each copy knows this run's folder.
class FeedbackDraftStore {
 public:
  FeedbackDraftStore(std::filesystem::path run_folder);

  [[nodiscard]] const std::filesystem::path& run_folder() const { return run_folder_; }

  struct Table {
    std::mutex mutex;
    std::map<std::string, StagedFeedbackAttachment> entries;
    // Set when an operation ended abnormally while holding the lock; never cleared.
    bool damaged = false;
  };
  [[nodiscard]] Table& table() const { return *table_; }

 private:
  std::filesystem::path run_folder_;
  std::shared_ptr<Table> table_;
};

// A random version-4 UUID in lower-case hyphenated form, from the system's cryptographic source.
[[nodiscard]] std::string random_uuid_v4();

// "<local data>/feedback-drafts/<run id>"; touches no file.
[[nodiscard]] FeedbackDraftStore create_feedback_store(const std::filesystem::path& local_data_folder);

// Removes everything in the drafts folder but this run's own folder; links are removed, never
// followed. Failures only reach the log.
void remove_stale_feedback_drafts(const FeedbackDraftStore& store,
                                  const filesystem::permanent_delete::Deleter& deleter);

[[nodiscard]] std::expected<FeedbackAttachment, FeedbackFailure> stage_feedback_attachment_file(
    const FeedbackDraftStore& store, std::string_view file_name, std::string_view mime_type,
    std::span<const std::uint8_t> bytes);

// The entries named by the tokens, in their order; the table is left as it is.
[[nodiscard]] std::expected<std::vector<StagedFeedbackAttachment>, FeedbackFailure> collect_staged_feedback_attachments(
    const FeedbackDraftStore& store, std::span<const std::string> tokens);

// Forgets the tokens and removes their files; unknown tokens are ignored.
void discard_feedback_draft_files(const FeedbackDraftStore& store, std::span<const std::string> tokens);

// The name shown for an attachment: the last path component without control characters, at
// most 180 characters, "attachment" when nothing usable is left.
[[nodiscard]] std::string feedback_display_name(std::string_view file_name);

// The file name sent in a header: printable ASCII, unpadded URL-safe base64 of UTF-8 text.
// "attachment" for anything else, a missing header included.
[[nodiscard]] std::string decode_feedback_file_name_header(std::optional<std::string_view> header);
// The declared type sent in a header, letters lowered, not trimmed; empty when missing or not
// printable ASCII.
[[nodiscard]] std::string read_feedback_mime_type_header(std::optional<std::string_view> header);

}  // namespace quillmere::core::feedback
