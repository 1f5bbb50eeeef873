#pragma once

// Windows path texts: the paths that Windows logic reads from registry values,
// uninstall commands and shortcut targets. They keep Windows rules on every
// host: drive letters, UNC and verbatim forms, both separators, and comparison
// without regard to letter case. Texts are UTF-8.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::platform::windows::path {

// The leading part of a path text that decides how the rest is read.
enum class WindowsPathPrefixKind {
  None,           // "dir\file" (relative) or "\dir\file" (rooted on the current drive)
  Drive,          // "C:\dir" (absolute) or "C:dir" (relative to the drive's current folder)
  Unc,            // "\\server\share\dir"
  VerbatimDrive,  // "\\?\C:\dir"
  VerbatimUnc,    // "\\?\UNC\server\share\dir"
  Verbatim,       // "\\?\anything" that is neither of the two above
  Device,         // "\\.\device"
};

// A Windows path text with its prefix parsed. The text is kept as written;
// the accessors read it without changing it.
class WindowsPath {
 public:
  WindowsPath() = default;
  explicit WindowsPath(std::string text);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  [[nodiscard]] WindowsPathPrefixKind prefix_kind() const noexcept { return kind_; }

  // True for a drive path with a root separator, and for every UNC, verbatim and device path.
  [[nodiscard]] bool is_absolute() const noexcept;
  // The drive letter in upper case, for drive and verbatim drive paths.
  [[nodiscard]] std::optional<char> drive_letter() const noexcept;
  // Server and share of UNC and verbatim UNC paths; empty otherwise.
  [[nodiscard]] std::string_view server() const noexcept;
  [[nodiscard]] std::string_view share() const noexcept;
  // The prefix and the root separator as written ("C:\", "\\server\share\", "\\?\C:\", "\" or "").
  [[nodiscard]] std::string_view root() const noexcept;
  // The parts after the root, split at separators ("\" and "/"; only "\" in a
  // verbatim path), empty parts dropped. "." and ".." are kept as written.
  [[nodiscard]] std::vector<std::string_view> components() const;
  // The last component, or empty when the path is a bare root.
  [[nodiscard]] std::string_view file_name() const;
  // The path without its last component; nothing for a bare root or a single relative name.
  [[nodiscard]] std::optional<WindowsPath> parent() const;
  // Joins a relative text with a backslash; an absolute or rooted text replaces this path.
  [[nodiscard]] WindowsPath join(std::string_view tail) const;

  // Comparison without regard to case, separators, verbatim prefix and trailing separators.
  friend bool operator==(const WindowsPath& a, const WindowsPath& b);

 private:
  std::string text_;
  WindowsPathPrefixKind kind_ = WindowsPathPrefixKind::None;
  std::size_t prefix_length_ = 0;  // prefix without the root separator
  std::size_t root_length_ = 0;    // prefix plus the root separator when present
  std::size_t server_begin_ = 0, server_length_ = 0, share_begin_ = 0, share_length_ = 0;
};

// Lower-cases a text with the full Unicode lower-case mapping; invalid UTF-8
// becomes U+FFFD first.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// The display text without a verbatim prefix: "\\?\UNC\s\x" becomes "\\s\x",
// "\\?\C:\x" becomes "C:\x"; the prefix is recognised without regard to case.
// Other texts come back unchanged (invalid UTF-8 replaced).
[[nodiscard]] std::string strip_verbatim_path_prefix(std::string_view path);

// Expands short (8.3) components. Given the comparison-independent text of the
// path so far (an existing folder) and one component that contains "~" followed
// by a digit, returns the long name, or nothing to keep the component as written.
using ShortNameExpander =
    std::function<std::optional<std::string>(std::string_view folder, std::string_view component)>;

// The comparison form of a path: verbatim prefix stripped, short components
// expanded through `expander` when one is given, "/" turned into "\", trailing
// separators removed (a bare drive keeps its root: "C:" becomes "c:\"), invalid
// UTF-8 replaced, and the whole text lower-cased with the full Unicode mapping.
// Never fails.
[[nodiscard]] std::string normalize_windows_path(std::string_view path, const ShortNameExpander& expander = {});

// True when the comparison forms are byte-equal.
[[nodiscard]] bool windows_paths_equal(std::string_view a, std::string_view b, const ShortNameExpander& expander = {});

// True when the path equals the root or continues it after a "\" (a root that
// already ends in "\" is continued directly). Compared in comparison form.
[[nodiscard]] bool windows_path_is_within(std::string_view path, std::string_view root,
                                          const ShortNameExpander& expander = {});

// The comparison form of the path strictly below the root, without the
// separating "\"; nothing when the path equals the root or is not below it.
[[nodiscard]] std::optional<std::string> windows_path_strip_root(std::string_view path, std::string_view root,
                                                                 const ShortNameExpander& expander = {});

// One environment variable as the environment block lists it.
using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

// Looks a variable up by name without regard to ASCII case; the first match wins.
[[nodiscard]] std::optional<std::string> find_environment_variable(const EnvironmentVariables& environment,
                                                                   std::string_view name);

// Expands %NAME% references from left to right. A reference whose name the
// environment holds (ASCII case ignored) is replaced by the value, which is not
// expanded again. A reference to an unknown name stays as written and the
// closing "%" may open the next reference; "%%" and a lone "%" stay as written.
[[nodiscard]] std::string expand_environment_references(std::string_view text, const EnvironmentVariables& environment);

}  // namespace quillmere::platform::windows::path
