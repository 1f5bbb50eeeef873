#include "core/privacy/firefox_logins.h"

#include <algorithm>
#include <array>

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
  // The key of the object member that starts here; the walk ends at its value.
  std::string member_key() {
    const std::size_t begin = pos_;
    skip_string();
    auto key = nlohmann::json::parse(text_.substr(begin, pos_ - begin)).get<std::string>();
    skip_space();
    advance();  // ':'
    skip_space();
    return key;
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

// A value of the document to be replaced by the text of an empty one.
struct EmptiedMember {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view empty;
};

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

namespace {

// Besides the logins, the file keeps what the browser learned of their passwords (those found in
// breaches, as encrypted copies) and the breach alerts dismissed per login: the browser empties both
// when it removes every login, and so does the cleaning.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kLoginCompanionMembers = {{
    {"potentiallyVulnerablePasswords", "[]"},
    {"dismissedBreachAlertsByLoginGUID", "{}"},
}};

// The logins array and the companion members of a top-level object, each with its empty form;
// none unless the document is one the count accepts in its plain (object) form.
std::optional<std::vector<EmptiedMember>> members_to_empty(std::string_view text) {
  const auto logins = locate_firefox_logins(text, false);
  if (!logins) return std::nullopt;
  std::vector<EmptiedMember> members{{logins->begin, logins->end, "[]"}};
  Walker walker(text);
  walker.skip_space();
  walker.advance();  // '{'
  for (;;) {
    walker.skip_space();
    if (walker.at('}')) break;
    const auto key = walker.member_key();
    const std::size_t value_begin = walker.pos();
    walker.skip_value();
    for (const auto& [name, empty] : kLoginCompanionMembers) {
      const bool shaped = empty == "[]" ? text[value_begin] == '[' : text[value_begin] == '{';
      if (key == name && shaped) members.push_back({value_begin, walker.pos(), empty});
    }
    walker.skip_space();
    if (walker.at('}')) break;
    walker.advance();  // ','
  }
  std::ranges::sort(members, {}, &EmptiedMember::begin);
  return members;
}

// The file with the members emptied; every other byte as the browser wrote it.
std::string emptied_text(std::string_view text, const std::vector<EmptiedMember>& members) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& member : members) {
    out.append(text.substr(at, member.begin - at)).append(member.empty);
    at = member.end;
  }
  out.append(text.substr(at));
  return out;
}

// Whether the file still holds anything the cleaning empties.
bool holds_login_traces(std::string_view text, const std::vector<EmptiedMember>& members) {
  return std::ranges::any_of(members, [&](const EmptiedMember& member) {
    return !nlohmann::json::parse(text.substr(member.begin, member.end - member.begin)).empty();
  });
}

// The browser's copy of the logins file, beside it; none for the copy itself.
std::optional<std::filesystem::path> backup_of(const std::filesystem::path& path) {
  if (path.filename() == kFirefoxLoginsBackupName) return std::nullopt;
  return path.parent_path() / kFirefoxLoginsBackupName;
}

// A logins file as read, with what its cleaning empties; none when it is not there.
struct LoginsFileToEmpty {
  std::filesystem::path path;
  host::ThirdPartyFile file;
  std::vector<EmptiedMember> members;
};

std::expected<std::optional<LoginsFileToEmpty>, CoreError> read_to_empty(const std::filesystem::path& path) {
  auto file = host::read_third_party_file(path, kFirefoxLoginsLimit);
  if (!file) {
    if (file.error().kind == IoErrorKind::FileTooLarge) {
      return std::unexpected(privacy_database_error("Firefox saved-password source exceeds the cleanup limit"));
    }
    return std::unexpected(snapshot_io_error(file.error()));
  }
  if (!*file) return std::optional<LoginsFileToEmpty>{};
  auto members = members_to_empty((*file)->content);
  if (!members) return std::unexpected(logins_schema_unsupported());
  return LoginsFileToEmpty{path, std::move(**file), std::move(*members)};
}

// The logins of the backup beside `path`: 0 when there is none.
std::expected<std::uint64_t, CoreError> backup_login_count(const std::filesystem::path& path) {
  const auto backup = backup_of(path);
  if (!backup) return 0;
  auto present = host::symlink_status(*backup);
  if (!present) {
    if (present.error().kind == IoErrorKind::NotFound) return 0;
    return std::unexpected(snapshot_io_error(present.error()));
  }
  auto text = read_logins_file(*backup);
  if (!text) return std::unexpected(text.error());
  const auto logins = locate_firefox_logins(*text, true);
  if (!logins) return std::unexpected(logins_schema_unsupported());
  return logins->element_count;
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
    const auto key = walker.member_key();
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

namespace {

std::expected<std::uint64_t, CoreError> count_one_logins_file(const std::filesystem::path& path) {
  auto text = read_logins_file(path);
  if (!text) return std::unexpected(text.error());
  auto logins = locate_firefox_logins(*text, true);
  if (!logins) return std::unexpected(logins_schema_unsupported());
  return logins->element_count;
}

}  // namespace

std::expected<std::uint64_t, CoreError> count_firefox_saved_logins(const std::filesystem::path& path,
                                                                   PrivacyTimeRange range) {
  if (range != PrivacyTimeRange::allTime) {
    return std::unexpected(privacy_database_error("Firefox saved-password time range is unsupported"));
  }
  auto main = count_one_logins_file(path);
  if (!main) return main;
  // The backup holds the same logins as the file, or ones the file no longer lists: what it holds
  // beyond the file's count is on the disk all the same.
  auto backup = backup_login_count(path);
  if (!backup) return std::unexpected(backup.error());
  return std::max(*main, *backup);
}

bool firefox_saved_logins_cleanable(const std::filesystem::path& path) {
  for (const auto& file : {std::optional<std::filesystem::path>(path), backup_of(path)}) {
    if (!file) continue;
    auto read = host::read_third_party_file(*file, kFirefoxLoginsLimit);
    if (!read) return false;
    if (*read && !members_to_empty((*read)->content)) return false;
  }
  return true;
}

std::expected<std::uint64_t, CoreError> clean_firefox_saved_logins(const std::filesystem::path& path,
                                                                   PrivacyTimeRange range) {
  auto before = count_firefox_saved_logins(path, range);
  if (!before) return before;
  // Both files are read and judged before either is written: a form the cleaning does not know
  // in one of them leaves both as they were.
  std::vector<LoginsFileToEmpty> planned;
  for (const auto& file : {std::optional<std::filesystem::path>(path), backup_of(path)}) {
    if (!file) continue;
    auto read = read_to_empty(*file);
    if (!read) return std::unexpected(read.error());
    if (*read && holds_login_traces((*read)->file.content, (*read)->members)) planned.push_back(std::move(**read));
  }
  bool changed = false;
  for (const auto& file : planned) {
    auto replaced = host::replace_third_party_file(
        file.path, file.file.snapshot, emptied_text(file.file.content, file.members), privacy_temporary_file_name());
    if (!replaced) {
      auto error = privacy_database_error("privacy source replacement failed kind=" +
                                          std::string(platform::error::io_error_kind_name(replaced.error().error.kind)));
      return std::unexpected(changed ? logins_changed(std::move(error)) : std::move(error));
    }
    changed = true;
  }
  if (!changed) return before;
  auto after = count_firefox_saved_logins(path, range);
  if (!after) return std::unexpected(logins_changed(after.error()));
  if (*after != 0)
    return std::unexpected(logins_changed(privacy_database_error("Firefox saved-password verification failed")));
  return before;
}

std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_firefox_saved_login_details(
    const std::filesystem::path& path, std::uint64_t offset, std::uint32_t limit) {
  // The backup's logins are listed when the file itself holds fewer (the count is the larger).
  const auto main = count_one_logins_file(path);
  const auto backup = backup_login_count(path);
  if (!main) return std::unexpected(main.error());
  if (!backup) return std::unexpected(backup.error());
  const std::filesystem::path listed = *backup > *main ? *backup_of(path) : path;
  auto text = read_logins_file(listed);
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
