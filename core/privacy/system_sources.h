#pragma once

// The system sources that are neither registry histories nor browsers: the
// clipboard and its history, the application jump lists and the terminal and
// command histories; and the clear of every system source kind.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/privacy_sources.h"
#include "core/privacy/source_paths.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

// How long a scan or a clear waits for the clipboard history to answer: the
// history answers asynchronously, and a request that never completes must not
// hold the privacy operations that wait behind it.
inline constexpr std::chrono::milliseconds kClipboardHistoryWaitLimit{5000};
inline constexpr std::uint64_t kShellHistoryLineLimit = 100'000;

// "clipboard:" and the clipboard's sequence number.
[[nodiscard]] std::string clipboard_revision(const platform::windows::api::WindowsApi& windows);
[[nodiscard]] SystemPrivacySource scan_current_clipboard_source(const platform::windows::api::WindowsApi& windows);
[[nodiscard]] SystemPrivacySource scan_clipboard_history_source(
    const platform::windows::api::WindowsApi& windows,
    std::chrono::milliseconds wait_limit = kClipboardHistoryWaitLimit);
// None when neither jump-list folder below the roaming folder exists.
[[nodiscard]] std::optional<SystemPrivacySource> scan_jump_list_source(const std::optional<Path>& roaming);

// The two PowerShell histories below the roaming folder, then the six dot-files of the profile folder.
[[nodiscard]] std::vector<Path> windows_shell_history_candidates(const Path& roaming,
                                                                 const std::optional<Path>& profile);
// The six dot-files of the home folder, zsh's history under each name it is commonly given, the
// files the shells were told to keep their history in ($HISTFILE, zsh's own folder, its rc file),
// then PowerShell's history in the user's data folder.
[[nodiscard]] std::vector<Path> linux_shell_history_candidates(const Path& home, const Path& data_home,
                                                               const std::vector<Path>& named_history_files = {});
// The largest zsh rc file read for its history setting.
inline constexpr std::uint64_t kShellRcLimit = 256U * 1024U;
// The file zsh keeps its history in as the rc file's text sets it: the last plain assignment of
// HISTFILE (`HISTFILE=...` or `export HISTFILE=...`, its value bare or in one pair of quotes), with
// a leading `~/`, `$HOME/` or `${HOME}/` taken as the home folder. The file is never run: a value
// that needs the shell (any other expansion, a substitution, a glob, an escape) or that is not
// absolute then, and any assignment after which the setting is not plain, give none.
[[nodiscard]] std::optional<Path> zsh_history_file_from_rc(std::string_view rc_text, const Path& home);
// None when no candidate is a plain file.
[[nodiscard]] std::optional<SystemPrivacySource> scan_shell_history_source(std::span<const Path> candidates);
// Whether a history line only holds the time bash wrote for the command after it ("#<seconds>").
[[nodiscard]] bool is_history_time_line(std::string_view line) noexcept;
// zsh keeps a command of several lines as lines that all end in a backslash but the last. Its
// history is known by the file's name (".zsh_history", ".zhistory", ".histfile") or by a first line
// in its extended form (": <start>:<elapsed>;<command>").
[[nodiscard]] bool is_zsh_history_name(const Path& file);
[[nodiscard]] bool is_zsh_extended_line(std::string_view line) noexcept;

// Where the commands of one history file begin, told one line at a time. A line is a command,
// except that bash, when it keeps times, writes "#<seconds>" before each command and a command of
// several lines as those lines (from one time line to the next is one command), and that zsh ends
// each line of a command but the last with a backslash. Lines before a file's first time line are
// a command each.
class HistoryCommandLines {
 public:
  // A time line; the first line of a command; a further line of the command before (bash's); a line
  // after one that ended in zsh's backslash, which is no part of the command.
  enum class Line { Time, Starts, Continues, ContinuesAfterBackslash };

  explicit HistoryCommandLines(const Path& file) : zsh_(is_zsh_history_name(file)) {}
  // Bytes of the current line, without its line feed.
  void take(std::string_view bytes);
  // Ends the current line and tells what it is to the commands.
  Line end_line();

 private:
  // The start of the line, enough to tell a time line from a command and to see zsh's extended form.
  static constexpr std::size_t kHeadBytes = 32;
  std::string head_;
  bool long_ = false;
  char last_ = '\0';
  bool zsh_;
  bool first_ = true;
  bool timed_ = false;          // a time line has been seen: commands run from one to the next
  bool after_time_ = false;     // the next line starts the command its time line announced
  bool continues_zsh_ = false;  // the line before ended in zsh's backslash
};

// Commands of one history file (as `HistoryCommandLines` tells them), at most 100,000; 0 when it
// cannot be read.
[[nodiscard]] std::uint64_t count_history_lines(const Path& file);

// True when the source holds no trace afterwards.
[[nodiscard]] std::expected<bool, PlatformError> clear_windows_system_privacy_source(
    const platform::windows::api::WindowsApi& windows, SystemPrivacySourceKind kind,
    std::chrono::milliseconds wait_limit = kClipboardHistoryWaitLimit);

}  // namespace quillmere::core::privacy
