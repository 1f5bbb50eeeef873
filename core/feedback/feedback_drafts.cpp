#include "core/feedback/feedback_drafts.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/shared/log/bounded_text.h"
#include "platform/host/file_system.h"

namespace quillmere::core::feedback {
namespace {

namespace log = base::log;
namespace host = platform::host;

// Runs `work` under the table's lock; an operation that ends abnormally while holding it leaves
// the table damaged for the rest of the run, since it may have been left half changed.
template <class Work>
auto locked(FeedbackDraftStore::Table& table, Work&& work) {
  std::lock_guard lock(table.mutex);
  try {
    return work();
  } catch (...) {
    table.damaged = true;
    throw;
  }
}

bool begins_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

bool content_matches_type(std::string_view mime_type, std::span<const std::uint8_t> bytes) {
  if (mime_type == "image/png") return begins_with(bytes, {0x89, 0x50, 0x4E, 0x47});
  if (mime_type == "image/jpeg") return begins_with(bytes, {0xFF, 0xD8, 0xFF});
  if (mime_type == "image/webp") {
    return bytes.size() >= 12 && begins_with(bytes, {'R', 'I', 'F', 'F'}) &&
           begins_with(bytes, {'W', 'E', 'B', 'P'}, 8);
  }
  if (mime_type == "text/plain") return std::find(bytes.begin(), bytes.end(), 0) == bytes.end();
  if (mime_type == "application/pdf") return begins_with(bytes, {'%', 'P', 'D', 'F'});
  if (mime_type == "application/zip") {
    return begins_with(bytes, {0x50, 0x4B, 0x03, 0x04}) || begins_with(bytes, {0x50, 0x4B, 0x05, 0x06});
  }
  return false;
}

bool is_control(std::uint32_t code) { return code <= 0x1F || (code >= 0x7F && code <= 0x9F); }

bool is_white_space(std::uint32_t code) {
  return code == 0x20 || code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
         code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

bool is_header_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::optional<std::string> decode_base64url_unpadded(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // The last character's unused bits must be zero: otherwise two texts would decode alike.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string error_text(const std::error_code& error) { return shared::log::bounded_error_text(error.message()); }

}  // namespace

std::string_view feedback_failure_code(FeedbackFailure failure) noexcept {
  static constexpr std::array<std::string_view, 9> kCodes{
      "invalid_feedback_attachment",     "too_many_feedback_attachments", "feedback_attachment_too_large",
      "feedback_attachment_unavailable", "invalid_feedback_submission",   "feedback_draft_storage_failed",
      "feedback_log_archive_failed",     "feedback_network_failed",       "feedback_server_rejected",
  };
  return kCodes[static_cast<std::size_t>(failure)];
}

FeedbackDraftStore::FeedbackDraftStore(std::filesystem::path run_folder)
    : run_folder_(std::move(run_folder)), table_(std::make_shared<Table>()) {}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a random source a token could be guessed; nothing is staged under one.
    throw std::runtime_error("the system's random source failed");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  text.reserve(36);
  static constexpr std::string_view kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

FeedbackDraftStore create_feedback_store(const std::filesystem::path& local_data_folder) {
  return FeedbackDraftStore(local_data_folder / kFeedbackDraftsFolderName / random_uuid_v4());
}

void remove_stale_feedback_drafts(const FeedbackDraftStore& store,
                                  const filesystem::permanent_delete::Deleter& deleter) {
  const auto root = store.run_folder().parent_path();
  std::error_code error;
  std::filesystem::directory_iterator listing(root, error);
  if (error) {
    if (error != std::errc::no_such_file_or_directory) {
      log::warn(kFeedbackLogTarget, "feedback_stale_draft_cleanup_skipped",
                {{"reason", "directory_unavailable"}, {"error", error_text(error)}});
    }
    return;
  }
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (path == store.run_folder()) continue;
    // A link or a file goes as an entry; a folder through the deletion engine, which never
    // follows a link inside it out of the drafts folder.
    const auto status = host::status_at(host::kNoDescriptor, path.c_str());
    if (status && !status->is_directory()) {
      if (auto removed = host::remove_at(host::kNoDescriptor, path.c_str(), false); !removed) {
        log::warn(kFeedbackLogTarget, "feedback_stale_draft_cleanup_failed",
                  {{"error", shared::log::bounded_error_text(removed.error().message)}});
      }
      continue;
    }
    namespace pd = filesystem::permanent_delete;
    auto target = pd::inspect_permanent_delete_target(path, deleter);
    auto removed = target ? pd::permanently_delete_item(std::move(*target), 0, 0, deleter)
                          : std::expected<pd::PermanentDeleteOutcome, pd::PermanentDeleteError>(
                                std::unexpected(std::move(target.error())));
    if (!removed) {
      log::warn(kFeedbackLogTarget, "feedback_stale_draft_cleanup_failed",
                {{"error", shared::log::bounded_error_text(removed.error().message)}});
    }
  }
}

std::expected<FeedbackAttachment, FeedbackFailure> stage_feedback_attachment_file(const FeedbackDraftStore& store,
                                                                                  std::string_view file_name,
                                                                                  std::string_view mime_type,
                                                                                  std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !content_matches_type(mime_type, bytes)) {
    return std::unexpected(FeedbackFailure::InvalidAttachment);
  }
  if (bytes.size() > kMaxFeedbackAttachmentBytes) return std::unexpected(FeedbackFailure::AttachmentTooLarge);

  // The drafts folder and this run's folder are the owner's alone, and never a link planted
  // by someone else.
  const auto& run_folder = store.run_folder();
  if (!host::open_private_cache_folder(run_folder.parent_path()) || !host::open_private_cache_folder(run_folder)) {
    return std::unexpected(FeedbackFailure::DraftStorageFailed);
  }
  const std::string token = random_uuid_v4();
  const auto path = run_folder / (token + ".bin");
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!host::write_private_new_file(path, content)) return std::unexpected(FeedbackFailure::DraftStorageFailed);

  FeedbackAttachment attachment{token, feedback_display_name(file_name), std::string(mime_type), bytes.size()};
  return locked(store.table(), [&]() -> std::expected<FeedbackAttachment, FeedbackFailure> {
    auto& table = store.table();
    if (table.damaged) return std::unexpected(FeedbackFailure::DraftStorageFailed);
    if (table.entries.size() >= kMaxFeedbackAttachments) {
      (void)platform::host::remove_at(platform::host::kNoDescriptor, path.c_str(), false);
      return std::unexpected(FeedbackFailure::TooManyAttachments);
    }
    table.entries.emplace(token, StagedFeedbackAttachment{attachment, path});
    return attachment;
  });
}

std::expected<std::vector<StagedFeedbackAttachment>, FeedbackFailure> collect_staged_feedback_attachments(
    const FeedbackDraftStore& store, std::span<const std::string> tokens) {
  if (tokens.size() > kMaxFeedbackAttachments) return std::unexpected(FeedbackFailure::TooManyAttachments);
  if (std::set<std::string_view>(tokens.begin(), tokens.end()).size() != tokens.size()) {
    return std::unexpected(FeedbackFailure::InvalidSubmission);
  }
  return locked(store.table(), [&]() -> std::expected<std::vector<StagedFeedbackAttachment>, FeedbackFailure> {
    auto& table = store.table();
    if (table.damaged) return std::unexpected(FeedbackFailure::DraftStorageFailed);
    std::vector<StagedFeedbackAttachment> staged;
    staged.reserve(tokens.size());
    for (const auto& token : tokens) {
      const auto found = table.entries.find(token);
      if (found == table.entries.end()) return std::unexpected(FeedbackFailure::AttachmentUnavailable);
      staged.push_back(found->second);
    }
    return staged;
  });
}

void discard_feedback_draft_files(const FeedbackDraftStore& store, std::span<const std::string> tokens) {
  locked(store.table(), [&] {
    auto& table = store.table();
    if (table.damaged) {
      log::warn(kFeedbackLogTarget, "feedback_draft_cleanup_failed", {{"reason", "state_lock_poisoned"}});
      return;
    }
    for (const auto& token : tokens) {
      const auto found = table.entries.find(token);
      if (found == table.entries.end()) continue;
      const auto path = std::move(found->second.path);
      table.entries.erase(found);
      if (auto removed = platform::host::remove_at(platform::host::kNoDescriptor, path.c_str(), false); !removed) {
        log::warn(
            kFeedbackLogTarget, "feedback_draft_cleanup_failed",
            {{"reason", "file_remove_failed"}, {"error", shared::log::bounded_error_text(removed.error().message)}});
      }
    }
  });
}

std::string feedback_display_name(std::string_view file_name) {
  const auto cut = file_name.find_last_of("/\\");
  const std::string last =
      base::text::lossy_utf8(cut == std::string_view::npos ? file_name : file_name.substr(cut + 1));
  std::string name;
  std::size_t characters = 0;
  bool only_white_space = true;
  for (std::size_t pos = 0; pos < last.size() && characters < kMaxFeedbackDisplayNameCharacters;) {
    std::uint32_t code = 0;
    const std::size_t length = std::max<std::size_t>(base::text::decode_utf8_at(last, pos, code), 1);
    if (!is_control(code)) {
      name.append(last, pos, length);
      ++characters;
      only_white_space = only_white_space && is_white_space(code);
    }
    pos += length;
  }
  if (only_white_space) return std::string(kDefaultAttachmentName);
  return name;
}

std::string decode_feedback_file_name_header(std::optional<std::string_view> header) {
  if (!header || !is_header_text(*header)) return std::string(kDefaultAttachmentName);
  auto decoded = decode_base64url_unpadded(*header);
  if (!decoded || !base::text::is_valid_utf8(*decoded)) return std::string(kDefaultAttachmentName);
  return std::move(*decoded);
}

std::string read_feedback_mime_type_header(std::optional<std::string_view> header) {
  if (!header || !is_header_text(*header)) return {};
  std::string type(*header);
  std::ranges::transform(type, type.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return type;
}

}  // namespace quillmere::core::feedback
