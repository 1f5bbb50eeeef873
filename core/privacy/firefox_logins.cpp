#include "core/privacy/firefox_logins.h"

#include <nlohmann/json.hpp>

#include "platform/host/file_system.h"
#include "platform/host/third_party_file.h"

namespace quillmere::core::privacy {

namespace host = platform::host;
using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::error::MutationState;

namespace {

constexpr std::string_view kSchemaUnsupported = "Firefox saved-password schema is unsupported";
constexpr std::string_view kScanLimit = "Firefox saved-password source exceeds the scan limit";

CoreError logins_schema_unsupported() { return privacy_database_error(std::string(kSchemaUnsupported)); }

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A structural walk over text already known to be valid JSON.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  [[nodiscard]] bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  void advance() { ++pos_; }

  void skip_string() {
    ++pos_;  // the opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }
  void skip_value() {
    if (at('"')) return skip_string();
    if (at('{') || at('[')) {
      std::size_t depth = 0;
      do {
        if (at('"')) {
          skip_string();
          continue;
        }
        if (at('{') || at('[')) ++depth;
        if (at('}') || at(']')) --depth;
        ++pos_;
      } while (depth > 0);
      return;
    }
    while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
           text_[pos_] != ']') {
      ++pos_;
    }
  }
  // The elements of the array that starts here; the walk ends after it.
  std::uint64_t count_elements() {
    std::uint64_t count = 0;
    advance();
    skip_space();
    if (at(']')) {
      advance();
      return 0;
    }
    for (;;) {
      skip_space();
      skip_value();
      ++count;
      skip_space();
      const bool last = at(']');
      advance();
      if (last) return count;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

std::optional<FirefoxLoginsArray> array_here(Walker& walker) {
  if (!walker.at('[')) return std::nullopt;
  FirefoxLoginsArray found;
  found.begin = walker.pos();
  found.element_count = walker.count_elements();
  found.end = walker.pos();
  return found;
}

// The file's bytes, bounded by the scan limit.
std::expected<std::string, CoreError> read_logins_file(const std::filesystem::path& path) {
  auto status = host::status(path);
  if (!status) return std::unexpected(snapshot_io_error(status.error()));
  if (status->size > kFirefoxLoginsLimit) return std::unexpected(privacy_database_error(std::string(kScanLimit)));
  auto file = host::read_third_party_file(path, kFirefoxLoginsLimit);
  if (!file) {
    if (file.error().kind == IoErrorKind::FileTooLarge) {
      return std::unexpected(privacy_database_error(std::string(kScanLimit)));
    }
    return std::unexpected(snapshot_io_error(file.error()));
  }
  if (!*file) return std::unexpected(snapshot_io_error(IoError::custom(IoErrorKind::NotFound, "the file is gone")));
  return std::move((*file)->content);
}

CoreError logins_changed(CoreError error) {
  error.mutation_state = MutationState::MayHaveChanged;
  return error;
}

}  // namespace

std::optional<FirefoxLoginsArray> locate_firefox_logins(std::string_view text, bool allow_sequence_form) {
  if (!nlohmann::json::accept(text) || nesting_depth(text) > kFirefoxLoginsDepthLimit) return std::nullopt;
  Walker walker(text);
  walker.skip_space();
  if (walker.at('[')) {
    if (!allow_sequence_form) return std::nullopt;
    walker.advance();
    walker.skip_space();
    auto found = array_here(walker);
    walker.skip_space();
    if (!found || !walker.at(']')) return std::nullopt;
    return found;
  }
  if (!walker.at('{')) return std::nullopt;
  walker.advance();
  std::optional<FirefoxLoginsArray> found;
  for (;;) {
    walker.skip_space();
    if (walker.at('}')) break;
    const std::size_t key_begin = walker.pos();
    walker.skip_string();
    const auto key = nlohmann::json::parse(text.substr(key_begin, walker.pos() - key_begin)).get<std::string>();
    walker.skip_space();
    walker.advance();  // ':'
    walker.skip_space();
    if (key == "logins") {
      // A repeated member would leave it open which list the browser reads.
      if (found) return std::nullopt;
      found = array_here(walker);
      if (!found) return std::nullopt;
    } else {
      walker.skip_value();
    }
    walker.skip_space();
    if (walker.at('}')) break;
    walker.advance();  // ','
  }
  return found;
}

std::expected<std::uint64_t, CoreError> count_firefox_saved_logins(const std::filesystem::path& path,
                                                                   PrivacyTimeRange range) {
  if (range != PrivacyTimeRange::allTime) {
    return std::unexpected(privacy_database_error("Firefox saved-password time range is unsupported"));
  }
  auto text = read_logins_file(path);
  if (!text) return std::unexpected(text.error());
  auto logins = locate_firefox_logins(*text, true);
  if (!logins) return std::unexpected(logins_schema_unsupported());
  return logins->element_count;
}

std::expected<std::uint64_t, CoreError> clean_firefox_saved_logins(const std::filesystem::path& path,
                                                                   PrivacyTimeRange range) {
  auto before = count_firefox_saved_logins(path, range);
  if (!before || *before == 0) return before;
  auto file = host::read_third_party_file(path, kFirefoxLoginsLimit);
  if (!file) {
    if (file.error().kind == IoErrorKind::FileTooLarge) {
      return std::unexpected(privacy_database_error("Firefox saved-password source exceeds the cleanup limit"));
    }
    return std::unexpected(snapshot_io_error(file.error()));
  }
  if (!*file) return std::unexpected(snapshot_io_error(IoError::custom(IoErrorKind::NotFound, "the file is gone")));
  const std::string& text = (*file)->content;
  const auto logins = locate_firefox_logins(text, false);
  if (!logins) return std::unexpected(logins_schema_unsupported());
  // Only the array's elements go; every other byte stays as the browser wrote it.
  std::string emptied;
  emptied.reserve(text.size() - (logins->end - logins->begin) + 2);
  emptied.append(text, 0, logins->begin).append("[]").append(text, logins->end);
  if (auto replaced = host::replace_third_party_file(path, (*file)->snapshot, emptied); !replaced) {
    return std::unexpected(
        privacy_database_error("privacy source replacement failed kind=" +
                               std::string(platform::error::io_error_kind_name(replaced.error().error.kind))));
  }
  auto after = count_firefox_saved_logins(path, range);
  if (!after) return std::unexpected(logins_changed(after.error()));
  if (*after != 0)
    return std::unexpected(logins_changed(privacy_database_error("Firefox saved-password verification failed")));
  return before;
}

std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_firefox_saved_login_details(
    const std::filesystem::path& path, std::uint64_t offset, std::uint32_t limit) {
  auto text = read_logins_file(path);
  if (!text) return std::unexpected(text.error());
  const auto logins = locate_firefox_logins(*text, true);
  if (!logins) return std::unexpected(logins_schema_unsupported());
  const auto list = nlohmann::json::parse(std::string_view(*text).substr(logins->begin, logins->end - logins->begin));
  std::vector<PrivacyDetailEntry> entries;
  std::uint64_t index = 0;
  for (const auto& login : list) {
    const auto host_name = login.is_object() ? login.find("hostname") : login.end();
    if (!login.is_object() || host_name == login.end() || !host_name->is_string()) {
      return std::unexpected(logins_schema_unsupported());
    }
    if (index++ < offset || entries.size() >= limit) continue;
    entries.push_back({clean_detail_label(host_name->get_ref<const std::string&>()), 1});
  }
  return entries;
}

}  // namespace quillmere::core::privacy
