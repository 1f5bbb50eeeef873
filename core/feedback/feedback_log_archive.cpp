#include "core/feedback/feedback_log_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/shared/log/bounded_text.h"
#include "platform/host/file_system.h"

namespace quillmere::core::feedback {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;

// Far above what the logging facility keeps in one file; a larger file is no log of ours.
constexpr std::uint64_t kMaxLogFileBytes = 32ull * 1024 * 1024;
// Every entry shows 1980-01-01 00:00, whatever the file's own time: the archive tells nothing
// about when the user ran the program beyond what the lines say.
constexpr zip_uint16_t kDosTime = 0x0000;
constexpr zip_uint16_t kDosDate = 0x0021;
constexpr zip_uint32_t kRegularFileMode = 0100644;
constexpr zip_uint32_t kDeflateLevel = 6;

struct Candidate {
  fs::path path;
  fs::file_time_type written;
};

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Replaces each occurrence of `needle` that ends where a path component ends; `needs_separator`
// also asks that it begin right after a separator.
void replace_components(std::string& text, std::string_view needle, std::string_view replacement,
                        bool needs_separator) {
  if (needle.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto found = text.find(needle, pos);
    if (found == std::string::npos) break;
    const std::size_t end = found + needle.size();
    const bool ends_component = end == text.size() || !is_name_character(text[end]);
    const bool starts_component = !needs_separator || (found > 0 && is_separator(text[found - 1]));
    out.append(text, pos, found - pos);
    if (ends_component && starts_component) {
      out.append(replacement);
      pos = end;
    } else {
      out.push_back(text[found]);
      pos = found + 1;
    }
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::vector<Candidate> list_candidates(const fs::path& folder, std::error_code& error) {
  std::vector<Candidate> candidates;
  fs::directory_iterator listing(folder, error);
  if (error) return candidates;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) {
      error.clear();
      break;
    }
    std::error_code entry_error;
    // Links are never taken, whatever they point to; nor folders, pipes or devices.
    const auto status = it->symlink_status(entry_error);
    if (entry_error || !fs::is_regular_file(status)) continue;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string extension = name.substr(dot + 1);
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (extension != "log") continue;
    const auto written = it->last_write_time(entry_error);
    if (entry_error) continue;
    candidates.push_back({it->path(), written});
  }
  return candidates;
}

struct ZipSourceDeleter {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct ZipDeleter {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The finished archive's bytes, read back from the buffer it was written into.
std::optional<std::string> read_source(zip_source_t* source) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(source, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
  if (zip_source_open(source) != 0) return std::nullopt;
  std::string bytes(stat.size, '\0');
  const auto read = zip_source_read(source, bytes.data(), stat.size);
  zip_source_close(source);
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) return std::nullopt;
  return bytes;
}

}  // namespace

FeedbackLogRedaction feedback_log_redaction_from_process() {
  FeedbackLogRedaction redaction;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    fs::path given = fs::path(home).lexically_normal();
    if (given.has_relative_path() && given.filename().empty()) given = given.parent_path();
    redaction.home_folders.push_back(given.string());
    std::error_code error;
    const auto resolved = fs::weakly_canonical(given, error);
    if (!error && resolved != given) redaction.home_folders.push_back(resolved.string());
    redaction.user_name = given.filename().string();
  }
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (const char* user = std::getenv(variable); user != nullptr && *user != '\0') {
      redaction.user_name = user;
      break;
    }
  }
  return redaction;
}

std::string redact_log_text(std::string_view text, const FeedbackLogRedaction& redaction) {
  std::string out(text);
  std::vector<std::string> homes;
  for (const auto& home : redaction.home_folders) {
    // The root folder as a home would turn every path into "~".
    if (home.size() > 1) homes.push_back(home);
  }
  // A longer home first, so a resolved path that extends the given one is replaced whole.
  std::ranges::sort(homes, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& home : homes) replace_components(out, home, kHomePlaceholder, false);
  replace_components(out, redaction.user_name, kUserPlaceholder, true);
  return out;
}

std::expected<std::optional<FeedbackLogArchive>, FeedbackFailure> build_feedback_log_archive(
    const fs::path& log_folder, const FeedbackLogRedaction& redaction) {
  std::error_code error;
  auto candidates = list_candidates(log_folder, error);
  if (error) return std::unexpected(FeedbackFailure::LogArchiveFailed);
  if (candidates.empty()) return std::nullopt;
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
    if (a.written != b.written) return a.written > b.written;
    return a.path.filename().string() > b.path.filename().string();
  });
  // The cut comes before any read: an unreadable newest file is not replaced by the fourth.
  if (candidates.size() > kMaxArchivedLogFiles) candidates.resize(kMaxArchivedLogFiles);

  zip_error_t zip_error;
  zip_error_init(&zip_error);
  std::unique_ptr<zip_source_t, ZipSourceDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &zip_error));
  zip_error_fini(&zip_error);
  if (!buffer) return std::unexpected(FeedbackFailure::LogArchiveFailed);
  zip_source_keep(buffer.get());  // the archive takes one reference, the bytes are read from ours
  zip_error_init(&zip_error);
  std::unique_ptr<zip_t, ZipDeleter> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &zip_error));
  zip_error_fini(&zip_error);
  if (!archive) {
    zip_source_free(buffer.get());
    return std::unexpected(FeedbackFailure::LogArchiveFailed);
  }

  // The entries' bytes must live until the archive is closed.
  std::vector<std::string> contents;
  contents.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    const std::string name = candidate.path.filename().string();
    if (name.empty() || !base::text::is_valid_utf8(name)) continue;
    auto read = platform::host::read_file_bounded(candidate.path, kMaxLogFileBytes);
    if (!read || !*read) {
      const std::string reason =
          read ? "the file is larger than " + std::to_string(kMaxLogFileBytes) + " bytes" : read.error().message;
      log::warn(kFeedbackLogTarget, "feedback_log_file_skipped",
                {{"reason", "read_failed"}, {"error", shared::log::bounded_error_text(reason)}});
      continue;
    }
    contents.push_back(redact_log_text(**read, redaction));
    const auto& content = contents.back();
    zip_source_t* source = zip_source_buffer(archive.get(), content.data(), content.size(), 0);
    if (source == nullptr) return std::unexpected(FeedbackFailure::LogArchiveFailed);
    const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(FeedbackFailure::LogArchiveFailed);
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), entry, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(archive.get(), entry, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), entry, 0, ZIP_OPSYS_UNIX, kRegularFileMode << 16) != 0) {
      return std::unexpected(FeedbackFailure::LogArchiveFailed);
    }
  }
  if (contents.empty()) return std::nullopt;
  if (zip_close(archive.get()) != 0) return std::unexpected(FeedbackFailure::LogArchiveFailed);
  (void)archive.release();  // closed: the archive freed itself
  auto bytes = read_source(buffer.get());
  if (!bytes) return std::unexpected(FeedbackFailure::LogArchiveFailed);
  return FeedbackLogArchive{std::move(*bytes), contents.size()};
}

}  // namespace quillmere::core::feedback
