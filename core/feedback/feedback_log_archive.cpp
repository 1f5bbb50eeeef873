#include "core/feedback/feedback_log_archive.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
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
// Replaces each occurrence of `needle` that ends where a path component ends.
void replace_components(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto found = text.find(needle, pos);
    if (found == std::string::npos) break;
    const std::size_t end = found + needle.size();
    const bool ends_component = end == text.size() || !is_name_character(text[end]);
    out.append(text, pos, found - pos);
    if (ends_component) {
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

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}
// Letters, digits, '_' and any non-ASCII byte make up one word: "alice" is a word of "alice.txt"
// and of "alice@example.org", not of "malice" or "alice_2".
bool is_word_character(char c) { return is_ascii_alnum(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool is_key_name_character(char c) { return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// A secret may hold any punctuation (",", ";", "&"...): an unquoted one ends only at white space.
bool ends_unquoted_value(char c) { return is_blank(c); }
// Where an address's authority ends.
bool ends_authority(char c) {
  return is_blank(c) || c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == ',' || c == ';' || c == ')' ||
         c == ']' || c == '}' || c == '<' || c == '>';
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), ascii_lower);
  return lower;
}

// A key name's parts in lower case: "client_secret", "x-api-key", "apiKey", "db.password" are
// split at '_', '-', '.' and where a lower-case letter meets an upper-case one.
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-' || c == '.') {
      if (!part.empty()) parts.push_back(std::exchange(part, {}));
      continue;
    }
    if (i > 0 && c >= 'A' && c <= 'Z' && name[i - 1] >= 'a' && name[i - 1] <= 'z' && !part.empty()) {
      parts.push_back(std::exchange(part, {}));
    }
    part.push_back(ascii_lower(c));
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// Headers whose whole value is a secret, however many parts it has ("a=1; sessionid=…").
bool names_a_secret_header(std::string_view name) {
  const auto lower = lower_case(name);
  return lower.ends_with("cookie") || lower.ends_with("authorization");
}

// What a key says of its value: nothing secret; the secret itself ("password", "api_key",
// "PGPASSWORD"); or something about secrets ("SECRET_KEY_BASE", "api_keys", "token_count",
// "max_tokens"), whose value is hidden too unless it is a plain number or truth value, as a count,
// a length or a flag is.
enum class SecretName { None, Itself, About, UnlessPath };

// A secret's name may stand anywhere in a longer key: "PGPASSWORD", "SSHPASS", "X-Amz-Signature",
// "csrftoken", "sessionid", "JSESSIONID". Words that only contain one ("passage", "tokenizer",
// "monkey", "compass") name none. "auth" and "session" name the secret only as the whole last part;
// "key" only after a word that says it opens something ("x-api-key", "private_key", not the
// program's own "key" of a setting or "registry_key"); a key led by "session" speaks about one
// ("session_count"). "pwd" is a password unless its value is a folder (a shell's working folder).
SecretName classify_key_name(std::string_view name) {
  static constexpr std::string_view kSecretEndings[] = {
      "password",   "passwd",      "pass",   "passphrase", "secret", "token",  "signature",
      "credential", "credentials", "apikey", "sessionid",  "sessid", "cookie", "authorization"};
  // Ordinary words that end like a secret's name.
  static constexpr std::string_view kOrdinaryWords[] = {"compass",  "bypass",    "encompass",
                                                        "overpass", "underpass", "trespass"};
  // Words that name a secret as any part of a key, also in the plural.
  static constexpr std::string_view kSecretWords[] = {"password",   "passwd", "passphrase", "secret", "token",
                                                      "credential", "apikey", "signature",  "cookie"};
  static constexpr std::string_view kLastPartWords[] = {"auth", "session"};
  // What a "…_key" opens when its value is a secret.
  static constexpr std::string_view kOpeningKeys[] = {"api",     "access",     "private",     "signing",
                                                      "master",  "encryption", "client",      "account",
                                                      "storage", "license",    "subscription"};
  const auto lower = lower_case(name);
  const auto parts = name_parts(name);
  if (parts.empty()) return SecretName::None;
  const auto& last = parts.back();
  if (last == "pwd") return SecretName::UnlessPath;
  const bool ordinary = std::ranges::find(kOrdinaryWords, last) != std::end(kOrdinaryWords);
  const bool opening_key = last == "key" && parts.size() > 1 &&
                           std::ranges::find(kOpeningKeys, parts[parts.size() - 2]) != std::end(kOpeningKeys);
  if ((!ordinary &&
       std::ranges::any_of(kSecretEndings, [&](std::string_view ending) { return lower.ends_with(ending); })) ||
      std::ranges::find(kLastPartWords, last) != std::end(kLastPartWords) || opening_key ||
      (parts.size() > 1 && last == "id" && parts[parts.size() - 2] == "session")) {
    return SecretName::Itself;
  }
  const auto is_secret_word = [](std::string_view part) {
    return std::ranges::any_of(kSecretWords, [&](std::string_view word) {
      return part == word || (part.size() == word.size() + 1 && part.starts_with(word) && part.back() == 's');
    });
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_secret_word(parts[i])) return SecretName::About;
    if (parts[i] == "api" && i + 1 < parts.size() && (parts[i + 1] == "key" || parts[i + 1] == "keys")) {
      return SecretName::About;
    }
  }
  return lower.starts_with("session") ? SecretName::About : SecretName::None;
}

// A count, a size, a ratio or a flag: "512", "-3", "0.25", "true".
bool is_plain_number_or_truth(std::string_view value) {
  if (equals_ignoring_case(value, "true") || equals_ignoring_case(value, "false")) return true;
  if (!value.empty() && (value.front() == '-' || value.front() == '+')) value.remove_prefix(1);
  if (value.empty() || value.front() < '0' || value.front() > '9') return false;
  bool dot = false;
  for (const char c : value) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return value.back() != '.';
}

// A date or a time as logs write them ("2026-01-02", "10:11:12", "2026-01-02T10:11:12.5+01:00").
bool is_time_stamp(std::string_view value) {
  if (value.size() < 8 || value.front() < '0' || value.front() > '9') return false;
  if (value.find_first_of("-:") == std::string_view::npos) return false;
  return std::ranges::all_of(value, [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T' || c == 'Z' || c == '.' || c == '+';
  });
}

// Authorisation schemes whose credential follows after a blank.
bool is_auth_scheme(std::string_view word) {
  return equals_ignoring_case(word, "bearer") || equals_ignoring_case(word, "basic") ||
         equals_ignoring_case(word, "token") || equals_ignoring_case(word, "digest");
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}
std::size_t unquoted_value_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !ends_unquoted_value(text[at])) ++at;
  return at;
}
std::size_t line_end(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] != '\n' && text[at] != '\r') ++at;
  return at;
}

// A stretch of the text to hide, and where the search goes on.
struct Hidden {
  std::size_t start = 0;
  std::size_t end = 0;
};

// Each redaction finds the next stretch to hide at or after a position; one loop replaces them.
template <class Find>
void replace_found(std::string& text, std::string_view placeholder, Find&& find) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (auto hidden = find(std::string_view(text), std::size_t{0}); hidden;
       hidden = find(std::string_view(text), std::max(hidden->end, hidden->start + 1))) {
    out.append(text, copied, hidden->start - copied);
    out.append(placeholder);
    copied = hidden->end;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// A private key in PEM armour, from its BEGIN line to the end of its END line, whether the lines
// stand as lines or were escaped into one ("\n"). Without an END line the key runs to the end of
// the text: what follows a cut key may still be part of it.
std::optional<Hidden> find_private_key_block(std::string_view text, std::size_t from) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  for (auto begin = text.find(kBegin, from); begin != std::string_view::npos;
       begin = text.find(kBegin, begin + kBegin.size())) {
    const auto label_start = begin + kBegin.size();
    const auto label_end = text.find(kDashes, label_start);
    if (label_end == std::string_view::npos) return std::nullopt;
    const auto label = text.substr(label_start, label_end - label_start);
    if (label.find('\n') != std::string_view::npos || label.find("PRIVATE KEY") == std::string_view::npos) continue;
    const auto end = text.find(kEnd, label_end + kDashes.size());
    if (end == std::string_view::npos) return Hidden{begin, text.size()};
    const auto end_line = line_end(text, end);
    const auto closing = text.substr(0, end_line).find(kDashes, end + kEnd.size());
    return Hidden{begin, closing == std::string_view::npos ? end_line : closing + kDashes.size()};
  }
  return std::nullopt;
}

// Where a value begins after its key's separator: past blanks and line breaks, real or written
// as the log writes them ("\n"), for a secret asked on one line may be typed on the next. None
// when a new log line begins there: its stamp is no value of the key before it.
std::optional<std::size_t> value_start_after(std::string_view text, std::size_t at) {
  bool new_line = false;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t') {
      ++at;
    } else if (c == '\n' || c == '\r') {
      new_line = true;
      ++at;
    } else if (c == '\\' && at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 'r')) {
      new_line = true;
      at += 2;
    } else if (c == '\\' && at + 1 < text.size() && text[at + 1] == 't') {
      at += 2;
    } else {
      break;
    }
  }
  if (new_line && at + 1 < text.size() && text[at] == '[' && text[at + 1] >= '0' && text[at + 1] <= '9') {
    return std::nullopt;
  }
  return at;
}

// The end of a value in quotes starting at `at` (on its opening quote): '"', '\'' or, in JSON that
// a log field quotes, "\"". Returns the start and end of what stands inside, or none.
std::optional<Hidden> quoted_value(std::string_view text, std::size_t at) {
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
    const char quote = text[at];
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != quote && text[end] != '\n') {
      end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
    }
    return Hidden{at + 1, std::min(end, text.size())};
  }
  // JSON quoted into a field twice over: the value stands between two quotes that three (or more)
  // backslashes escape, and ends at the next quote after exactly as many; a quote inside has more.
  std::size_t backslashes = 0;
  while (at + backslashes < text.size() && text[at + backslashes] == '\\') ++backslashes;
  if (backslashes > 1 && at + backslashes < text.size() && text[at + backslashes] == '"') {
    const std::size_t start = at + backslashes + 1;
    std::size_t end = start;
    for (std::size_t run = 0; end < text.size() && text[end] != '\n'; ++end) {
      if (text[end] == '"' && run == backslashes) {
        end -= backslashes;
        break;
      }
      run = text[end] == '\\' ? run + 1 : 0;
    }
    return Hidden{start, std::min(end, text.size())};
  }
  // The same in a link's address: "%22".
  if (text.substr(at, 3) == "%22") {
    const auto end = text.find("%22", at + 3);
    return Hidden{at + 3, end == std::string_view::npos ? unquoted_value_end(text, at) : end};
  }
  if (text.substr(at, 2) != "\\\"") return std::nullopt;
  // Inside, every character of the JSON text stands escaped once more: a closing quote is "\"", a
  // JSON escape ("\\" then one more escaped or plain character) hides the quote it escapes.
  const auto next_character = [&](std::size_t k) { return k + (text[k] == '\\' && k + 1 < text.size() ? 2 : 1); };
  std::size_t end = at + 2;
  while (end < text.size() && text[end] != '\n') {
    if (text[end] != '\\' || end + 1 >= text.size()) {
      ++end;
    } else if (text[end + 1] == '"') {
      break;
    } else if (text[end + 1] == '\\' && end + 2 < text.size()) {
      end = next_character(end + 2);
    } else {
      end += 2;
    }
  }
  return Hidden{at + 2, std::min(end, text.size())};
}

// The end of a bracketed value starting at `at`: after its matching bracket, or at the end of
// its line when it is never closed.
std::size_t bracketed_value_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t end = at; end < text.size() && text[end] != '\n' && text[end] != '\r'; ++end) {
    if (text[end] == '[' || text[end] == '{') {
      ++depth;
    } else if ((text[end] == ']' || text[end] == '}') && --depth == 0) {
      return end + 1;
    }
  }
  return line_end(text, at);
}

// The value that starts at `at`, after a key of the given kind: quoted, to white space, or (for
// an authorisation) a scheme and its credential. None when there is nothing to hide: no value, or
// a number or truth value after a key that only speaks about secrets ("token_count=3").
std::optional<Hidden> secret_value_at(std::string_view text, std::size_t at, SecretName kind) {
  if (at >= text.size()) return std::nullopt;
  Hidden value{at, at};
  if (const auto quoted = quoted_value(text, at)) {
    value = *quoted;
  } else if (text[at] == '[' || text[at] == '{') {
    // A list or an object ("[a, b]") runs to its closing bracket, past its blanks.
    value.end = bracketed_value_end(text, at);
  } else {
    value.end = unquoted_value_end(text, at);
    if (is_auth_scheme(text.substr(at, value.end - at))) {
      const auto credential = skip_blanks(text, value.end);
      if (credential > value.end) value.end = unquoted_value_end(text, credential);
    }
  }
  if (value.end == value.start) return std::nullopt;
  if (kind == SecretName::UnlessPath) {
    const auto shown = text.substr(value.start, value.end - value.start);
    const bool drive =
        shown.size() > 2 && is_ascii_alnum(shown[0]) && shown[1] == ':' && (shown[2] == '\\' || shown[2] == '/');
    if (shown.starts_with('/') || shown.starts_with('~') || drive) return std::nullopt;
  }
  if (kind == SecretName::About) {
    // An unquoted number ends where JSON or a query goes on ("512,", "3&").
    std::size_t number_end = value.start;
    while (number_end < value.end && (is_ascii_alnum(text[number_end]) || text[number_end] == '.' ||
                                      text[number_end] == '-' || text[number_end] == '+')) {
      ++number_end;
    }
    if (is_plain_number_or_truth(text.substr(value.start, number_end - value.start))) return std::nullopt;
    // When something happened to a secret ("password_changed_at=2026-01-02T10:11:12Z").
    if (is_time_stamp(text.substr(value.start, value.end - value.start))) return std::nullopt;
  }
  return value;
}

bool is_prose_letter(char c) { return c >= 'a' && c <= 'z'; }

// "Invalid password: account locked", "session: started for the scan": after the colon and one
// blank, a word of small letters with more words after it is a message about the secret, not the
// secret (one typed there holds no blank, or is asked for on a line of its own).
bool reads_as_prose(std::string_view text, std::size_t colon, std::size_t value) {
  if (value != colon + 2 || text[colon + 1] != ' ') return false;
  std::size_t end = value;
  while (end < text.size() && is_prose_letter(text[end])) ++end;
  if (end == value || end + 1 >= text.size() || text[end] != ' ') return false;
  if (is_auth_scheme(text.substr(value, end - value))) return false;
  return is_prose_letter(text[end + 1]) || (text[end + 1] >= 'A' && text[end + 1] <= 'Z');
}

// "Changed the password:", "Rotated your token:": a report of what was done, whose next line is
// the next thing said, not a secret typed in answer to a prompt.
bool reports_on(std::string_view text, std::size_t name_start, std::size_t colon, std::size_t value) {
  if (text.substr(colon, value - colon).find_first_of("\n\r") == std::string_view::npos &&
      text.substr(colon, value - colon).find("\\n") == std::string_view::npos) {
    return false;
  }
  static constexpr std::string_view kArticles[] = {"the ", "your ", "a ", "an ", "its ", "their ", "our ", "my "};
  const auto before = text.substr(0, name_start);
  for (const auto article : kArticles) {
    if (!before.ends_with(article)) continue;
    std::size_t word_end = name_start - article.size();
    while (word_end > 0 && text[word_end - 1] == ' ') --word_end;
    std::size_t word_start = word_end;
    while (word_start > 0 && is_ascii_alnum(text[word_start - 1])) --word_start;
    const auto word = lower_case(text.substr(word_start, word_end - word_start));
    return word.size() > 3 && word.ends_with("ed");
  }
  return false;
}

// "password=…", "api_key: …", "\"apiKey\":\"…\"", "pass => …", "token := …", "Authorization:
// Bearer …", "Cookie: …": the value after a key that names a secret, quoted or not; a secret
// header's value to the end of its line.
std::optional<Hidden> find_secret_value(std::string_view text, std::size_t from) {
  // Longer runs of name characters are data, not keys.
  constexpr std::size_t kMaxKeyName = 256;
  for (std::size_t i = from; i < text.size(); ++i) {
    // In a link's address the separators stand encoded: "password%3D…", "%22token%22%3A%22…".
    const bool encoded = text[i] == '%' && i + 2 < text.size() && text[i + 1] == '3' &&
                         (text[i + 2] == 'D' || text[i + 2] == 'd' || text[i + 2] == 'A' || text[i + 2] == 'a');
    if (text[i] != '=' && text[i] != ':' && !encoded) continue;
    // "https://" is a scheme and "a::b" a module path, not a key.
    if (text[i] == ':' && (text.substr(i, 3) == "://" || text.substr(i, 2) == "::")) continue;
    std::size_t name_end = i;
    while (name_end > 0 && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) --name_end;
    if (name_end > 0 && (text[name_end - 1] == '"' || text[name_end - 1] == '\'')) {
      --name_end;
      // A JSON key inside a quoted log field, once or more: \"password\", \\\"password\\\"
      while (name_end > 0 && text[name_end - 1] == '\\') --name_end;
    } else if (name_end >= 3 && text.substr(name_end - 3, 3) == "%22") {
      name_end -= 3;
    }
    std::size_t name_start = name_end;
    while (name_start > 0 && name_end - name_start <= kMaxKeyName && is_key_name_character(text[name_start - 1])) {
      --name_start;
    }
    // An encoded key follows an encoded separator ("%26password"), whose digits are no part of it.
    if (name_end - name_start > 2 && name_start >= 1 && text[name_start - 1] == '%') name_start += 2;
    if (name_start >= name_end || name_end - name_start > kMaxKeyName) continue;
    const auto name = text.substr(name_start, name_end - name_start);
    const auto kind = classify_key_name(name);
    if (kind == SecretName::None) continue;
    // Two-character separators: "=>" of hashes, ":=" of assignments.
    const bool wide =
        i + 1 < text.size() && ((text[i] == '=' && text[i + 1] == '>') || (text[i] == ':' && text[i + 1] == '='));
    const auto value_start = value_start_after(text, i + (encoded ? 3 : wide ? 2 : 1));
    if (!value_start) continue;
    if (!encoded && !wide && text[i] == ':' &&
        (reads_as_prose(text, i, *value_start) || reports_on(text, name_start, i, *value_start))) {
      continue;
    }
    if (names_a_secret_header(name)) {
      const auto value_end = line_end(text, *value_start);
      if (value_end == *value_start) continue;
      return Hidden{*value_start, value_end};
    }
    if (const auto value = secret_value_at(text, *value_start, kind)) return value;
  }
  return std::nullopt;
}

// "--password …", "--api-token '…'": a command line's option that names a secret, with its value
// as the next argument ("--password=…" is a key and its value).
std::optional<Hidden> find_secret_option(std::string_view text, std::size_t from) {
  for (auto dashes = text.find("--", from); dashes != std::string_view::npos; dashes = text.find("--", dashes + 2)) {
    if (dashes > 0 && !is_blank(text[dashes - 1]) && text[dashes - 1] != '"' && text[dashes - 1] != '\'') continue;
    std::size_t name_end = dashes + 2;
    while (name_end < text.size() && is_key_name_character(text[name_end])) ++name_end;
    const auto kind = classify_key_name(text.substr(dashes + 2, name_end - dashes - 2));
    if (kind == SecretName::None) continue;
    // The option may stand quoted itself: "--token" "…"
    std::size_t after = name_end;
    if (after < text.size() && (text[after] == '"' || text[after] == '\'')) ++after;
    const auto value_start = skip_blanks(text, after);
    // Another option, not a value.
    if (value_start == after || text.substr(value_start, 2) == "--") continue;
    if (const auto value = secret_value_at(text, value_start, kind)) return value;
  }
  return std::nullopt;
}

// "Bearer …" wherever it stands, also without a key before it.
std::optional<Hidden> find_bearer_token(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i + 6 < text.size(); ++i) {
    if (!equals_ignoring_case(text.substr(i, 6), "bearer")) continue;
    if (i > 0 && is_word_character(text[i - 1])) continue;
    const auto credential = skip_blanks(text, i + 6);
    if (credential == i + 6) continue;
    const auto end = unquoted_value_end(text, credential);
    if (end == credential || text.substr(credential, end - credential) == kSecretPlaceholder) continue;
    return Hidden{credential, end};
  }
  return std::nullopt;
}

bool is_token_character(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
std::size_t token_run_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_token_character(text[at])) ++at;
  return at;
}

// A run of `part` characters from `at` that goes on past a line break (real, or written "\n" as
// the logger writes one) when the next line goes straight on with them and what the run holds so
// far is still cut short (`cut_short`: shorter than the token it must be): a terminal or a viewer
// cuts a long token at its width. Its characters without the breaks are `joined`.
struct WrappedRun {
  std::size_t end = 0;
  std::string joined;
};
template <class Part, class CutShort>
WrappedRun wrapped_run_while(std::string_view text, std::size_t at, Part&& part, CutShort&& cut_short) {
  constexpr std::size_t kMaxWraps = 64;
  WrappedRun run{at, {}};
  for (std::size_t wraps = 0;; ++wraps) {
    while (run.end < text.size() && part(text[run.end])) run.joined.push_back(text[run.end++]);
    std::size_t next = run.end;
    if (text.substr(next, 2) == "\r\n") {
      next += 2;
    } else if (next < text.size() && text[next] == '\n') {
      next += 1;
    } else if (text.substr(next, 2) == "\\n") {
      next += 2;
    }
    if (wraps == kMaxWraps || next == run.end || run.joined.empty() || !cut_short(run.joined) || next >= text.size() ||
        !part(text[next])) {
      return run;
    }
    run.end = next;
  }
}
template <class Part>
WrappedRun wrapped_run(std::string_view text, std::size_t at, Part&& part, std::size_t whole) {
  return wrapped_run_while(text, at, part, [whole](const std::string& joined) { return joined.size() < whole; });
}
WrappedRun wrapped_token_run(std::string_view text, std::size_t at, std::size_t whole) {
  return wrapped_run(text, at, is_token_character, whole);
}

// The end of a three-part web token ("eyJ…" header, payload and signature in base64url) starting
// at `at`, or 0.
std::size_t web_token_end(std::string_view text, std::size_t at) {
  constexpr std::size_t kMinHeader = 10;
  // The header and the payload end at a dot: one cut off by a line break goes on on the next line
  // (a word there that is no part of it leaves no dot after it, and no token).
  constexpr std::size_t kAnyLength = std::numeric_limits<std::size_t>::max();
  const auto header = wrapped_token_run(text, at, kAnyLength);
  if (header.joined.size() < kMinHeader || header.end >= text.size() || text[header.end] != '.') return 0;
  const auto payload = wrapped_token_run(text, header.end + 1, kAnyLength);
  if (payload.joined.empty() || payload.end >= text.size() || text[payload.end] != '.') return 0;
  // The signature is empty for an unsigned token.
  return token_run_end(text, payload.end + 1);
}

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// The end of a code host's token starting at `at` ("glpat-…", "gldt-…": "gl", a kind of two to
// eight letters and '-'), whose newer tokens carry dotted parts ("glpat-….01.…"); or 0. A kind
// not listed counts only with a body that looks random: 20 or more characters mixing upper case,
// lower case and digits, as no package or host name does ("glib-networking-common").
std::size_t code_host_token_end(std::string_view text, std::size_t at) {
  static constexpr std::string_view kKnownKinds[] = {"glpat-", "gldt-",  "glrt-",  "glrtr-",   "glcbt-",  "glptt-",
                                                     "glft-",  "glimt-", "gloas-", "glagent-", "glsoat-", "glffct-"};
  constexpr std::size_t kMinKnownBody = 16;
  constexpr std::size_t kMinOtherBody = 20;
  std::size_t dash = at + 2;
  while (dash < text.size() && is_ascii_lower(text[dash])) ++dash;
  if (dash - (at + 2) < 2 || dash - (at + 2) > 8 || dash >= text.size() || text[dash] != '-') return 0;
  std::size_t end = dash + 1;
  while (end < text.size() && (is_token_character(text[end]) || text[end] == '.')) ++end;
  while (end > dash + 1 && text[end - 1] == '.') --end;
  const auto body = text.substr(dash + 1, end - dash - 1);
  if (std::ranges::find(kKnownKinds, text.substr(at, dash + 1 - at)) != std::end(kKnownKinds)) {
    return body.size() >= kMinKnownBody ? end : 0;
  }
  const bool looks_random = std::ranges::any_of(body, [](char k) { return k >= 'A' && k <= 'Z'; }) &&
                            std::ranges::any_of(body, is_ascii_lower) &&
                            std::ranges::any_of(body, [](char k) { return k >= '0' && k <= '9'; });
  return body.size() >= kMinOtherBody && looks_random ? end : 0;
}

// Tokens whose shape gives them away wherever they stand, with or without a key: service keys
// ("sk-…"), payment keys ("sk_live_…", "rk_test_…"), package registry tokens ("npm_…",
// "pypi-AgE…"), model hub tokens ("hf_…"), code-host tokens ("ghp_…", "github_pat_…", "glpat-…"),
// chat-service tokens ("xoxb-…", any "xox?-"), cloud access key ids ("AKIA…"), cloud API keys
// ("AIza…") and web tokens ("eyJ….….…"). Each needs its full length: "npm_config_cache" and
// "hf_hub" are names, not tokens.
std::optional<Hidden> find_token_shape(std::string_view text, std::size_t from) {
  struct Prefix {
    std::string_view text;
    std::size_t min_length;  // of the whole token
    // What a token of the kind is long at least, which a line break can cut short.
    std::size_t whole_length = min_length;
  };
  static constexpr Prefix kPrefixes[] = {
      {"sk-", 19},
      {"ghp_", 24, 40},
      {"gho_", 24, 40},
      {"ghu_", 24, 40},
      {"ghs_", 24, 40},
      {"ghr_", 24, 40},
      {"github_pat_", 30, 93},
      {"sk_live_", 24, 32},
      {"sk_test_", 24, 32},
      {"rk_live_", 24, 32},
      {"rk_test_", 24, 32},
      {"npm_", 40},
      {"hf_", 30, 37},
      {"pypi-AgE", 40},
      {"AGE-SECRET-KEY-1", 70, 74},
  };
  static constexpr std::string_view kFirstCharacters = "sgxAenhprSy";
  constexpr std::size_t kMinChatToken = 15;
  constexpr std::size_t kMinCloudApiKey = 30;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (kFirstCharacters.find(c) == std::string_view::npos) continue;
    if (i > 0 && is_token_character(text[i - 1])) continue;
    const auto rest = text.substr(i);
    if (c == 'e' && rest.starts_with("eyJ")) {
      if (const auto end = web_token_end(text, i); end != 0) return Hidden{i, end};
      continue;
    }
    // A mail service's key ("SG.<id>.<secret>") and a cloud access token ("ya29.…"), whose parts
    // are joined by dots.
    if ((c == 'S' && rest.starts_with("SG.")) || (c == 'y' && rest.starts_with("ya29."))) {
      constexpr std::size_t kMinDotted = 30;
      const std::size_t whole = c == 'S' ? 69 : kMinDotted;
      const auto run = wrapped_run(
          text, i, [](char k) { return is_token_character(k) || k == '.'; }, whole);
      auto end = run.end;
      while (end > i && text[end - 1] == '.') --end;
      if (run.joined.size() >= kMinDotted) return Hidden{i, end};
      continue;
    }
    if (c == 'A' && (rest.starts_with("AKIA") || rest.starts_with("ASIA"))) {
      constexpr std::size_t kKeyIdLength = 20;
      const auto end = token_run_end(text, i);
      const auto id = text.substr(i, end - i);
      if (id.size() == kKeyIdLength &&
          std::ranges::all_of(id, [](char k) { return (k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9'); })) {
        return Hidden{i, end};
      }
      continue;
    }
    if (c == 'A' && rest.starts_with("AIza")) {
      if (const auto end = token_run_end(text, i); end - i >= kMinCloudApiKey) return Hidden{i, end};
      continue;
    }
    if (c == 'x' && rest.size() > 4 && rest.starts_with("xox") && is_ascii_lower(rest[3]) && rest[4] == '-') {
      // Browser-cookie tokens ("xoxd-") are stored address-encoded ("%2F").
      std::size_t end = i;
      while (end < text.size() && (is_token_character(text[end]) || text[end] == '%')) ++end;
      if (end - i >= kMinChatToken) return Hidden{i, end};
      continue;
    }
    if (c == 'g' && rest.starts_with("gl")) {
      if (const auto end = code_host_token_end(text, i); end != 0) return Hidden{i, end};
      continue;
    }
    for (const auto& prefix : kPrefixes) {
      if (!rest.starts_with(prefix.text)) continue;
      const auto run = wrapped_token_run(text, i, prefix.whole_length);
      if (run.joined.size() >= prefix.min_length) return Hidden{i, run.end};
    }
  }
  return std::nullopt;
}

// "scheme://user:password@host": what stands before the '@' of an address's authority.
std::optional<Hidden> find_address_credentials(std::string_view text, std::size_t from) {
  for (auto marker = text.find("://", from); marker != std::string_view::npos; marker = text.find("://", marker + 3)) {
    const std::size_t authority = marker + 3;
    std::size_t end = authority;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const auto at = text.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    return Hidden{authority, authority + at};
  }
  return std::nullopt;
}

// The end of the line at `at`, where a line break also counts written as the log writes it ("\n").
std::size_t escaped_line_end(std::string_view text, std::size_t at) {
  const auto end = line_end(text, at);
  const auto written = text.substr(at, end - at).find("\\n");
  return written == std::string_view::npos ? end : at + written;
}

// A key file of the PuTTY kind, from its first line to the end of its "Private-MAC" line (to the
// end of the text when it was cut before it).
std::optional<Hidden> find_putty_key_block(std::string_view text, std::size_t from) {
  static constexpr std::string_view kBegin = "PuTTY-User-Key-File-";
  static constexpr std::string_view kEnd = "Private-MAC:";
  const auto begin = text.find(kBegin, from);
  if (begin == std::string_view::npos) return std::nullopt;
  const auto end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return Hidden{begin, text.size()};
  const auto value = skip_blanks(text, end + kEnd.size());
  return Hidden{begin, std::max(value, escaped_line_end(text, value))};
}

bool is_address_end(char c) { return is_blank(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\'; }

// A chat service's incoming webhook: the address's path is its secret.
std::optional<Hidden> find_webhook_path(std::string_view text, std::size_t from) {
  static constexpr std::string_view kWebhooks[] = {"hooks.slack.com/services/", "hooks.slack.com/workflows/",
                                                   "hooks.slack.com/triggers/", "discord.com/api/webhooks/",
                                                   "discordapp.com/api/webhooks/"};
  std::optional<Hidden> first;
  for (const auto webhook : kWebhooks) {
    const auto found = text.find(webhook, from);
    if (found == std::string_view::npos || (first && found >= first->start)) continue;
    const auto start = found + webhook.size();
    auto end = start;
    while (end < text.size() && (is_token_character(text[end]) || text[end] == '/')) ++end;
    if (end > start) first = Hidden{start, end};
  }
  return first;
}

// A value that no person chose: twelve characters or more mixing two of upper case, lower case and
// digits ("Zb8y%2FqW3…", "AIzaSy…"), as a signature, a key or a nonce does and "stable", "x64" or
// "2026-01-01" do not.
bool looks_random(std::string_view value) {
  constexpr std::size_t kMinRandom = 12;
  if (value.size() < kMinRandom) return false;
  const bool upper = std::ranges::any_of(value, [](char k) { return k >= 'A' && k <= 'Z'; });
  const bool lower = std::ranges::any_of(value, is_ascii_lower);
  const bool digit = std::ranges::any_of(value, [](char k) { return k >= '0' && k <= '9'; });
  return (upper ? 1 : 0) + (lower ? 1 : 0) + (digit ? 1 : 0) >= 2;
}

// The query of an address ("https://host/path?sv=1&sig=…"): each value that looks random, whatever
// its key is called (a signed address's "sig", a map service's "k").
std::optional<Hidden> find_address_query_value(std::string_view text, std::size_t from) {
  // The address whose value was hidden last may have more: the search starts at its beginning
  // (no further back than an address is long, so that each search stays bounded).
  constexpr std::size_t kMaxAddress = 8192;
  std::size_t begin = from;
  while (begin > 0 && from - begin < kMaxAddress && !is_address_end(text[begin - 1])) --begin;
  for (auto marker = text.find("://", begin); marker != std::string_view::npos; marker = text.find("://", marker + 3)) {
    std::size_t end = marker + 3;
    while (end < text.size() && !is_address_end(text[end])) ++end;
    const auto query = text.substr(0, end).find('?', marker);
    if (query == std::string_view::npos) continue;
    for (std::size_t at = query + 1; at < end;) {
      std::size_t part_end = at;
      while (part_end < end && text[part_end] != '&' && text[part_end] != ';' && text[part_end] != '#') ++part_end;
      const auto equals = text.substr(at, part_end - at).find('=');
      if (equals != std::string_view::npos) {
        const auto value = at + equals + 1;
        if (value >= from && looks_random(text.substr(value, part_end - value))) return Hidden{value, part_end};
      }
      if (part_end < end && text[part_end] == '#') break;
      at = part_end + 1;
    }
  }
  return std::nullopt;
}

bool starts_word(std::string_view text, std::size_t at) {
  return at == 0 || is_blank(text[at - 1]) || text[at - 1] == '"' || text[at - 1] == '\'' || text[at - 1] == '=';
}
// The start of the line at `at`, looked for no further back than `look_back` bytes.
std::size_t line_start(std::string_view text, std::size_t at, std::size_t look_back = 4096) {
  const std::size_t limit = at > look_back ? at - look_back : 0;
  while (at > limit && text[at - 1] != '\n' && text[at - 1] != '\r') --at;
  return at;
}
// A program's name as a word of its own or at the end of a path ("/usr/bin/mysql").
bool has_word(std::string_view text, std::string_view word) {
  for (auto found = text.find(word); found != std::string_view::npos; found = text.find(word, found + 1)) {
    if (starts_word(text, found) || text[found - 1] == '/') return true;
  }
  return false;
}

// Short options that carry a password: a database client's "-pSECRET" (its value written on to the
// option), and a user and password given together ("curl -u user:pass", "--user user:pass") whose
// password part is hidden.
std::optional<Hidden> find_short_option_secret(std::string_view text, std::size_t from) {
  for (auto dash = text.find('-', from); dash != std::string_view::npos; dash = text.find('-', dash + 1)) {
    if (!starts_word(text, dash) || dash + 2 >= text.size()) continue;
    // The client's name stands early on its command line.
    constexpr std::size_t kCommandLookBack = 256;
    const auto command_line = [&] {
      const auto begin = line_start(text, dash, kCommandLookBack);
      return text.substr(begin, dash - begin);
    };
    if (text[dash + 1] == 'p' && !is_blank(text[dash + 2]) && text[dash + 2] != '-') {
      const auto line = command_line();
      if (!has_word(line, "mysql") && !has_word(line, "mariadb") && !has_word(line, "mysqldump") &&
          !has_word(line, "mysqladmin") && !has_word(line, "sshpass")) {
        continue;
      }
      return Hidden{dash + 2, unquoted_value_end(text, dash + 2)};
    }
    // "sshpass -p …" and a registry login's "-p …" ("docker login -u bob -p …"): the next argument.
    if (text[dash + 1] == 'p' && is_blank(text[dash + 2])) {
      const auto line = command_line();
      const bool registry_login =
          has_word(line, "login") &&
          (has_word(line, "docker") || has_word(line, "podman") || has_word(line, "buildah") ||
           has_word(line, "skopeo") || has_word(line, "nerdctl") || has_word(line, "helm") || has_word(line, "oras"));
      if (!registry_login && !has_word(line, "sshpass")) continue;
      const auto value = skip_blanks(text, dash + 2);
      if (text.substr(value, 1) == "-") continue;
      if (const auto hidden = secret_value_at(text, value, SecretName::Itself)) return hidden;
      continue;
    }
    std::size_t after = 0;
    if (text[dash + 1] == 'u' && is_blank(text[dash + 2])) after = dash + 2;
    if (text.substr(dash, 7) == "--user " || text.substr(dash, 7) == "--user=") after = dash + 7;
    if (after == 0) continue;
    auto value = skip_blanks(text, after);
    if (value < text.size() && (text[value] == '"' || text[value] == '\'')) ++value;
    auto end = value;
    while (end < text.size() && !is_blank(text[end]) && text[end] != '"' && text[end] != '\'') ++end;
    const auto colon = text.substr(value, end - value).find(':');
    if (colon != std::string_view::npos && value + colon + 1 < end) return Hidden{value + colon + 1, end};
  }
  return std::nullopt;
}

// A login file's entry ("machine host login bob password …", its "password" also on a line of its
// own within the entry): the word after "password".
std::optional<Hidden> find_login_file_password(std::string_view text, std::size_t from) {
  static constexpr std::string_view kWord = "password";
  for (auto found = text.find(kWord, from); found != std::string_view::npos;
       found = text.find(kWord, found + kWord.size())) {
    const auto after = found + kWord.size();
    if (after >= text.size() || (text[after] != ' ' && text[after] != '\t')) continue;
    if (found > 0 && !is_blank(text[found - 1])) continue;
    const auto start = line_start(text, found);
    const auto before = text.substr(start, found - start);
    const bool own_line = std::ranges::all_of(before, [](char k) { return k == ' ' || k == '\t'; });
    // On a line of its own, only within an entry: after a line that opens one or goes on with one.
    const auto entry_line = [&] {
      if (start == 0) return false;
      auto previous_end = start - 1;
      // A file with Windows line ends ("\r\n").
      if (previous_end > 0 && text[previous_end] == '\n' && text[previous_end - 1] == '\r') --previous_end;
      const auto previous = text.substr(line_start(text, previous_end), previous_end - line_start(text, previous_end));
      const auto word = previous.substr(skip_blanks(previous, 0));
      return word.starts_with("machine ") || word.starts_with("default") || word.starts_with("login ") ||
             word.starts_with("account ");
    };
    if (own_line ? !entry_line() : !has_word(before, "machine") && !has_word(before, "default")) continue;
    const auto value = skip_blanks(text, after);
    const auto end = unquoted_value_end(text, value);
    if (end > value) return Hidden{value, end};
  }
  return std::nullopt;
}

bool is_base64_character(char c) { return is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }

// The bytes of standard base64 text, as far as its whole groups of four go (a run cut anywhere is
// read up to its cut), or none when it is not base64.
std::optional<std::string> decoded_base64(std::string_view text) {
  text = text.substr(0, text.size() - text.size() % 4);
  std::string out(text.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // The block decoder counts the padding as bytes.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

// "Basic dXNlcjpwYXNz" wherever it stands: a user and password in base64 (only what decodes to
// "user:password" counts, so "Basic auth enabled" stays).
std::optional<Hidden> find_basic_credential(std::string_view text, std::size_t from) {
  constexpr std::size_t kMinCredential = 8;
  for (std::size_t i = from; i + 5 < text.size(); ++i) {
    if (!equals_ignoring_case(text.substr(i, 5), "basic")) continue;
    if (i > 0 && is_word_character(text[i - 1])) continue;
    const auto credential = skip_blanks(text, i + 5);
    if (credential == i + 5) continue;
    std::size_t end = credential;
    while (end < text.size() && is_base64_character(text[end])) ++end;
    if (end - credential < kMinCredential) continue;
    const auto decoded = decoded_base64(text.substr(credential, end - credential));
    if (decoded && decoded->find(':') != std::string::npos) return Hidden{credential, end};
  }
  return std::nullopt;
}

// A private key in PEM armour written in base64 as a whole ("client-key-data: LS0tLS1CRUdJTi…", as
// a cluster configuration keeps it), also cut over lines; a certificate so written is public.
std::optional<Hidden> find_base64_private_key(std::string_view text, std::size_t from) {
  static constexpr std::string_view kArmour = "LS0tLS1CRUdJTi";  // "-----BEGIN" in base64
  for (auto found = text.find(kArmour, from); found != std::string_view::npos;
       found = text.find(kArmour, found + kArmour.size())) {
    // The label is within the first line of the armour.
    constexpr std::size_t kLabelBase64 = 96;
    const auto first = wrapped_run(text, found, is_base64_character, kLabelBase64);
    const auto decoded = decoded_base64(std::string_view(first.joined).substr(0, kLabelBase64));
    if (!decoded || decoded->substr(0, decoded->find('\n')).find("PRIVATE KEY") == std::string::npos) continue;
    // Line by line up to the one that ends the armour (or where the base64 ends).
    const auto run = wrapped_run_while(text, found, is_base64_character, [](const std::string& joined) {
      const auto armour = decoded_base64(joined);
      if (!armour) return false;
      const auto end = armour->find("-----END ");
      return end == std::string::npos || armour->find("-----", end + 9) == std::string::npos;
    });
    return Hidden{found, run.end};
  }
  return std::nullopt;
}

// A chat bot's token in its address's path ("https://api.example.org/bot123456:AAH…/sendMessage").
std::optional<Hidden> find_bot_token_path(std::string_view text, std::size_t from) {
  constexpr std::size_t kMinSecret = 30;
  for (auto found = text.find("/bot", from); found != std::string_view::npos; found = text.find("/bot", found + 4)) {
    std::size_t digits = found + 4;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == found + 4 || digits >= text.size() || text[digits] != ':') continue;
    const auto end = token_run_end(text, digits + 1);
    if (end - digits - 1 >= kMinSecret) return Hidden{found + 4, end};
  }
  return std::nullopt;
}

// A password file line of the database client ("host:port:database:user:password"), as a word of
// its own: its last field.
std::optional<Hidden> find_password_file_line(std::string_view text, std::size_t from) {
  const auto is_field = [](char c) { return is_key_name_character(c) || c == '*'; };
  for (auto colon = text.find(':', from); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    std::size_t start = colon;
    while (start > 0 && is_field(text[start - 1])) --start;
    if (start == colon || !(start == 0 || is_blank(text[start - 1]) || text[start - 1] == '=')) continue;
    // The port: digits, or '*' for any.
    std::size_t port_end = colon + 1;
    while (port_end < text.size() && text[port_end] >= '0' && text[port_end] <= '9') ++port_end;
    if (port_end == colon + 1 && text.substr(port_end, 1) == "*") ++port_end;
    if (port_end == colon + 1 || port_end - colon > 6 || text.substr(port_end, 1) != ":") continue;
    // The database and the user.
    std::size_t at = port_end;
    bool shaped = true;
    for (int field = 0; field < 2 && shaped; ++field) {
      std::size_t end = at + 1;
      while (end < text.size() && is_field(text[end])) ++end;
      shaped = end > at + 1 && end < text.size() && text[end] == ':';
      at = end;
    }
    if (!shaped) continue;
    const auto end = unquoted_value_end(text, at + 1);
    if (end > at + 1 && text.substr(at + 1, end - at - 1).find(':') == std::string_view::npos) {
      return Hidden{at + 1, end};
    }
  }
  return std::nullopt;
}

// The secrets a text may carry, hidden in this order: a private key first, whose lines would
// otherwise be read as keys and values; then an address's credentials, so that "password" in
// "https://user:password@host" is not read as a key.
using SecretFinder = std::optional<Hidden> (*)(std::string_view, std::size_t);
constexpr SecretFinder kSecretPatterns[] = {find_private_key_block,   find_putty_key_block,     find_base64_private_key,
                                            find_address_credentials, find_webhook_path,        find_bot_token_path,
                                            find_address_query_value, find_secret_value,        find_secret_option,
                                            find_short_option_secret, find_login_file_password, find_password_file_line,
                                            find_bearer_token,        find_basic_credential,    find_token_shape};

void redact_secrets(std::string& text) {
  for (const auto find : kSecretPatterns) replace_found(text, kSecretPlaceholder, find);
}

// The account name as a whole word anywhere, in any letter case.
void redact_user_name(std::string& text, std::string_view user) {
  if (user.empty()) return;
  replace_found(text, kUserPlaceholder, [user](std::string_view line, std::size_t from) -> std::optional<Hidden> {
    for (std::size_t i = from; i + user.size() <= line.size(); ++i) {
      if (!equals_ignoring_case(line.substr(i, user.size()), user)) continue;
      const std::size_t end = i + user.size();
      if ((i > 0 && is_word_character(line[i - 1])) || (end < line.size() && is_word_character(line[end]))) continue;
      return Hidden{i, end};
    }
    return std::nullopt;
  });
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

std::string redact_log_secrets(std::string_view text) {
  std::string out(text);
  redact_secrets(out);
  return out;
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
  for (const auto& home : homes) replace_components(out, home, kHomePlaceholder);
  redact_secrets(out);
  redact_user_name(out, redaction.user_name);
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
