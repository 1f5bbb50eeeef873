#include "platform/windows/path/windows_path.h"

#include "base/text/utf8_text.h"
#include "platform/windows/path/utf16.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>

namespace quillmere::platform::windows::path {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_verbatim(std::string_view text) { return text.size() >= 4 && text.substr(0, 4) == "\\\\?\\"; }

bool has_short_name_marker(std::string_view component) {
  for (std::size_t i = 0; i + 1 < component.size(); ++i) {
    if (component[i] == '~' && component[i + 1] >= '0' && component[i + 1] <= '9') return true;
  }
  return false;
}

// Expands 8.3 components one by one; a component that cannot be expanded stays,
// and so does every component after the first one that does not exist.
std::string expand_short_names(const std::string& text, const ShortNameExpander& expander) {
  if (!expander || text.find('~') == std::string::npos) return text;
  WindowsPath parsed(text);
  std::string result(parsed.root());
  bool first = true;
  for (auto component : parsed.components()) {
    std::string piece(component);
    if (has_short_name_marker(component)) {
      if (auto long_name = expander(result, component)) piece = *long_name;
    }
    if (!first && !result.empty() && result.back() != '\\') result += '\\';
    result += piece;
    first = false;
  }
  return result;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::u16string source = utf8_to_utf16(text);
  if (source.empty()) return {};
  // The full mapping can lengthen a text (for example U+0130 becomes two code points).
  std::u16string lowered(source.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(),
                                static_cast<int32_t>(source.size()), "", &status);
  if (U_FAILURE(status)) return utf16_to_utf8(source);
  lowered.resize(static_cast<std::size_t>(length));
  return utf16_to_utf8(lowered);
}

WindowsPath::WindowsPath(std::string text) : text_(std::move(text)) {
  std::string_view t = text_;
  auto parse_server_share = [&](std::size_t begin, bool verbatim) {
    auto sep = [&](char c) { return verbatim ? c == '\\' : is_separator(c); };
    std::size_t i = begin;
    while (i < t.size() && !sep(t[i])) ++i;
    server_begin_ = begin;
    server_length_ = i - begin;
    if (i < t.size()) ++i;
    std::size_t share_start = i;
    while (i < t.size() && !sep(t[i])) ++i;
    share_begin_ = share_start;
    share_length_ = i - share_start;
    prefix_length_ = i;
    root_length_ = i < t.size() ? i + 1 : i;
  };
  if (starts_with_verbatim(t)) {
    std::string_view rest = t.substr(4);
    if (rest.size() >= 4 && ascii_iequals(rest.substr(0, 3), "UNC") && rest[3] == '\\') {
      kind_ = WindowsPathPrefixKind::VerbatimUnc;
      parse_server_share(8, true);
    } else if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
      kind_ = WindowsPathPrefixKind::VerbatimDrive;
      prefix_length_ = 6;
      root_length_ = (rest.size() >= 3 && rest[2] == '\\') ? 7 : 6;
    } else {
      kind_ = WindowsPathPrefixKind::Verbatim;
      std::size_t end = t.find('\\', 4);
      prefix_length_ = end == std::string_view::npos ? t.size() : end;
      root_length_ = end == std::string_view::npos ? t.size() : end + 1;
    }
  } else if (t.size() >= 4 && is_separator(t[0]) && is_separator(t[1]) && t[2] == '.' && is_separator(t[3])) {
    kind_ = WindowsPathPrefixKind::Device;
    std::size_t i = 4;
    while (i < t.size() && !is_separator(t[i])) ++i;
    prefix_length_ = i;
    root_length_ = i < t.size() ? i + 1 : i;
  } else if (t.size() >= 2 && is_separator(t[0]) && is_separator(t[1])) {
    kind_ = WindowsPathPrefixKind::Unc;
    parse_server_share(2, false);
  } else if (t.size() >= 2 && is_ascii_letter(t[0]) && t[1] == ':') {
    kind_ = WindowsPathPrefixKind::Drive;
    prefix_length_ = 2;
    root_length_ = (t.size() >= 3 && is_separator(t[2])) ? 3 : 2;
  } else {
    kind_ = WindowsPathPrefixKind::None;
    root_length_ = (!t.empty() && is_separator(t[0])) ? 1 : 0;
  }
}

bool WindowsPath::is_absolute() const noexcept {
  switch (kind_) {
    case WindowsPathPrefixKind::None:
      return false;
    case WindowsPathPrefixKind::Drive:
      return root_length_ == 3;
    default:
      return true;
  }
}

std::optional<char> WindowsPath::drive_letter() const noexcept {
  if (kind_ == WindowsPathPrefixKind::Drive) return static_cast<char>(text_[0] & ~0x20);
  if (kind_ == WindowsPathPrefixKind::VerbatimDrive) return static_cast<char>(text_[4] & ~0x20);
  return std::nullopt;
}

std::string_view WindowsPath::server() const noexcept {
  return std::string_view(text_).substr(server_begin_, server_length_);
}

std::string_view WindowsPath::share() const noexcept {
  return std::string_view(text_).substr(share_begin_, share_length_);
}

std::string_view WindowsPath::root() const noexcept { return std::string_view(text_).substr(0, root_length_); }

std::vector<std::string_view> WindowsPath::components() const {
  const bool verbatim = kind_ == WindowsPathPrefixKind::VerbatimDrive || kind_ == WindowsPathPrefixKind::VerbatimUnc ||
                        kind_ == WindowsPathPrefixKind::Verbatim;
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(text_).substr(root_length_);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\\' || (!verbatim && rest[i] == '/')) {
      if (i > start) parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string_view WindowsPath::file_name() const {
  auto parts = components();
  return parts.empty() ? std::string_view{} : parts.back();
}

std::optional<WindowsPath> WindowsPath::parent() const {
  auto parts = components();
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1 && root_length_ == 0) return std::nullopt;
  std::string result(root());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) result += '\\';
    result += parts[i];
  }
  return WindowsPath(std::move(result));
}

WindowsPath WindowsPath::join(std::string_view tail) const {
  WindowsPath other{std::string(tail)};
  if (other.is_absolute() || other.prefix_kind() != WindowsPathPrefixKind::None) return other;
  if (!other.root().empty()) {
    // Rooted on the current drive: keep this path's drive or share.
    return WindowsPath(std::string(std::string_view(text_).substr(0, prefix_length_)) + std::string(tail));
  }
  if (tail.empty()) return *this;
  std::string result = text_;
  if (!result.empty() && !is_separator(result.back()) && !(kind_ == WindowsPathPrefixKind::Drive && result.size() == 2))
    result += '\\';
  result += tail;
  return WindowsPath(std::move(result));
}

bool operator==(const WindowsPath& a, const WindowsPath& b) { return windows_paths_equal(a.text(), b.text()); }

std::string strip_verbatim_path_prefix(std::string_view path) {
  std::string text = base::text::lossy_utf8(path);
  if (!starts_with_verbatim(text)) return text;
  std::string_view rest = std::string_view(text).substr(4);
  if (rest.size() >= 4 && ascii_iequals(rest.substr(0, 3), "UNC") && rest[3] == '\\') {
    return "\\\\" + std::string(rest.substr(4));
  }
  return std::string(rest);
}

std::string normalize_windows_path(std::string_view path, const ShortNameExpander& expander) {
  std::string text = strip_verbatim_path_prefix(path);
  text = expand_short_names(text, expander);
  std::replace(text.begin(), text.end(), '/', '\\');
  while (!text.empty() && text.back() == '\\') text.pop_back();
  if (text.size() == 2 && is_ascii_letter(text[0]) && text[1] == ':') text += '\\';
  return unicode_lower(text);
}

bool windows_paths_equal(std::string_view a, std::string_view b, const ShortNameExpander& expander) {
  return normalize_windows_path(a, expander) == normalize_windows_path(b, expander);
}

bool windows_path_is_within(std::string_view path, std::string_view root, const ShortNameExpander& expander) {
  std::string p = normalize_windows_path(path, expander);
  std::string r = normalize_windows_path(root, expander);
  if (p == r) return true;
  if (!p.starts_with(r)) return false;
  return (!r.empty() && r.back() == '\\') || p[r.size()] == '\\';
}

std::optional<std::string> windows_path_strip_root(std::string_view path, std::string_view root,
                                                   const ShortNameExpander& expander) {
  std::string p = normalize_windows_path(path, expander);
  std::string r = normalize_windows_path(root, expander);
  if (p.size() <= r.size() || !p.starts_with(r)) return std::nullopt;
  if (!r.empty() && r.back() == '\\') return p.substr(r.size());
  if (p[r.size()] != '\\' || p.size() == r.size() + 1) return std::nullopt;
  return p.substr(r.size() + 1);
}

std::optional<std::string> find_environment_variable(const EnvironmentVariables& environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string expand_environment_references(std::string_view text, const EnvironmentVariables& environment) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      i = open;
      break;
    }
    std::string_view name = text.substr(open + 1, close - open - 1);
    if (!name.empty()) {
      if (auto value = find_environment_variable(environment, name)) {
        out += *value;
        i = close + 1;
        continue;
      }
    }
    // Not a known reference: keep the opening "%" and the name; the closing "%"
    // is looked at again as a possible opening.
    out.append(text.substr(open, close - open));
    i = close;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace quillmere::platform::windows::path
