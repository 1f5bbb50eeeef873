#include "core/privacy/system_sources.h"

#include <algorithm>
#include <array>

#include "core/filesystem/storage_traversal.h"
#include "core/privacy/registry_traces.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/file_content.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

namespace api = platform::windows::api;
using platform::error::MutationState;

std::string clipboard_revision(const api::WindowsApi& windows) {
  auto* clipboard = windows.clipboard;
  return "clipboard:" + std::to_string(clipboard == nullptr ? 0 : clipboard->sequence_number());
}

SystemPrivacySource scan_current_clipboard_source(const api::WindowsApi& windows) {
  auto* clipboard = windows.clipboard;
  const std::int32_t formats = clipboard == nullptr ? 0 : clipboard->count_formats();
  return {"current_clipboard",
          "Current clipboard",
          {},
          clipboard_revision(windows),
          formats > 0 ? static_cast<std::uint64_t>(formats) : 0,
          false,
          true,
          SystemPrivacySourceKind::CurrentClipboard};
}

SystemPrivacySource scan_clipboard_history_source(const api::WindowsApi& windows,
                                                  std::chrono::milliseconds wait_limit) {
  SystemPrivacySource source{"clipboard_history",
                             "Clipboard history",
                             {},
                             "unavailable",
                             0,
                             false,
                             false,
                             SystemPrivacySourceKind::ClipboardHistory};
  auto* clipboard = windows.clipboard;
  if (clipboard == nullptr) return source;
  auto items = clipboard->history_items_within(wait_limit);
  if (!items || items->status != api::ClipboardHistoryStatus::Success) return source;
  shared::hash::Blake3Hasher hasher;
  for (const auto& item : items->items) hasher.update(item.id);
  source.revision = "history:" + hex_digest(hasher.finalize());
  source.item_count = items->items.size();
  source.supported = true;
  return source;
}

std::optional<SystemPrivacySource> scan_jump_list_source(const std::optional<Path>& roaming) {
  if (!roaming) return std::nullopt;
  const std::array<Path, 2> folders = {join_relative(*roaming, "Microsoft/Windows/Recent/AutomaticDestinations"),
                                       join_relative(*roaming, "Microsoft/Windows/Recent/CustomDestinations")};
  auto kept = keep_candidates(folders, [](const Path& path) { return is_existing_directory(path); });
  if (kept.empty()) return std::nullopt;
  std::uint64_t count = 0;
  for (const auto& folder : kept) {
    const auto listed = filesystem::list_folder(folder.native(), filesystem::FinalLink::follow);
    if (!listed) continue;
    for (const auto& entry : listed->entries) {
      const auto& metadata = entry.metadata;
      if (!metadata || (metadata->attributes &
                        (platform::host::kAttributeDirectory | platform::host::kAttributeReparsePoint)) != 0) {
        continue;
      }
      const std::string name = file_name_text(Path(entry.name));
      const auto dot = name.rfind('.');
      if (dot == std::string::npos) continue;
      const std::string_view extension = std::string_view(name).substr(dot + 1);
      if (ascii_iequals(extension, "automaticDestinations-ms") || ascii_iequals(extension, "customDestinations-ms")) {
        ++count;
      }
    }
  }
  return SystemPrivacySource{"jump_lists", "Application jump lists",          std::move(kept), "", count, true,
                             true,         SystemPrivacySourceKind::JumpLists};
}

namespace {

constexpr std::array<std::string_view, 6> kHomeHistoryFiles = {".bash_history", ".python_history", ".node_repl_history",
                                                               ".psql_history", ".mysql_history",  ".sqlite_history"};

}  // namespace

std::vector<Path> windows_shell_history_candidates(const Path& roaming, const std::optional<Path>& profile) {
  std::vector<Path> out = {join_relative(roaming, "Microsoft/Windows/PowerShell/PSReadLine/ConsoleHost_history.txt"),
                           join_relative(roaming, "Microsoft/PowerShell/PSReadLine/ConsoleHost_history.txt")};
  if (profile) {
    for (auto& path : join_each(*profile, kHomeHistoryFiles)) out.push_back(std::move(path));
  }
  return out;
}

bool is_history_time_line(std::string_view line) noexcept {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.size() > 1 && line.front() == '#' &&
         std::all_of(line.begin() + 1, line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<Path> linux_shell_history_candidates(const Path& home, const Path& data_home,
                                                 const std::vector<Path>& named_history_files) {
  auto out = join_each(home, kHomeHistoryFiles);
  // zsh names no history file itself: these are the names its own first-run setup and the common
  // configurations give it.
  for (const char* name : {".zsh_history", ".zhistory", ".histfile"}) out.push_back(home / name);
  for (const auto& file : named_history_files) {
    if (file.is_absolute()) out.push_back(file);
  }
  out.push_back(join_relative(data_home, "powershell/PSReadLine/ConsoleHost_history.txt"));
  return out;
}

namespace {

// A history file setting's value as the shell would read it without running anything: the text
// after the home folder when it starts with one, else the whole text.
struct PlainShellValue {
  bool below_home = false;
  std::string rest;
};

// None when only the shell could tell what the value means (an expansion other than the home
// folder, a substitution, a glob, an escape, several words) or when it holds a control character.
std::optional<PlainShellValue> plain_shell_value(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  PlainShellValue out;
  for (const std::string_view home : {"~/", "$HOME/", "${HOME}/"}) {
    if (value.starts_with(home)) {
      out.below_home = true;
      value.remove_prefix(home.size());
      break;
    }
  }
  constexpr std::string_view kNeedsShell = "\"'`\\$*?[]{}()<>|;&!#~ ";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || kNeedsShell.find(c) != std::string_view::npos) return std::nullopt;
  }
  out.rest = std::string(value);
  return out;
}

}  // namespace

std::optional<Path> zsh_history_file_from_rc(std::string_view rc_text, const Path& home) {
  if (rc_text.size() > kShellRcLimit || rc_text.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<Path> found;
  while (!rc_text.empty()) {
    const auto newline = rc_text.find('\n');
    std::string_view line = trim_text(rc_text.substr(0, newline));
    rc_text.remove_prefix(newline == std::string_view::npos ? rc_text.size() : newline + 1);
    if (line.starts_with("export ")) line = trim_text(line.substr(7));
    if (!line.starts_with("HISTFILE=")) continue;
    // A later assignment that is not plain leaves the setting unknown, not the earlier one.
    found.reset();
    const auto value = plain_shell_value(line.substr(9));
    if (!value || value->rest.empty()) continue;
    Path path = value->below_home ? home / value->rest : Path(value->rest);
    if (!path.is_absolute() || !home.is_absolute()) continue;
    if (std::ranges::any_of(path, [](const Path& part) { return part == ".." || part == "."; })) continue;
    found = std::move(path);
  }
  return found;
}

bool is_zsh_history_name(const Path& file) {
  const auto name = file.filename();
  return name == ".zsh_history" || name == ".zhistory" || name == ".histfile";
}

bool is_zsh_extended_line(std::string_view line) noexcept {
  if (!line.starts_with(": ")) return false;
  line.remove_prefix(2);
  const auto digits = [&line] {
    std::size_t n = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
    line.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || !line.starts_with(':')) return false;
  line.remove_prefix(1);
  return digits() && line.starts_with(';');
}

void HistoryCommandLines::take(std::string_view bytes) {
  if (bytes.empty()) return;
  last_ = bytes.back();
  const auto room = kHeadBytes - head_.size();
  head_.append(bytes.substr(0, room));
  long_ = long_ || bytes.size() > room;
}

HistoryCommandLines::Line HistoryCommandLines::end_line() {
  if (first_) zsh_ = zsh_ || is_zsh_extended_line(head_);
  first_ = false;
  // A longer line is a command whatever it begins with.
  const bool time = !long_ && is_history_time_line(head_);
  const bool ends_in_backslash = last_ == '\\';
  head_.clear();
  long_ = false;
  last_ = '\0';
  if (time) {
    timed_ = true;
    after_time_ = true;
    continues_zsh_ = false;
    return Line::Time;
  }
  Line line = Line::Starts;
  if (continues_zsh_)
    line = Line::ContinuesAfterBackslash;
  else if (timed_ && !after_time_)
    line = Line::Continues;
  after_time_ = false;
  continues_zsh_ = zsh_ && ends_in_backslash;
  return line;
}

std::uint64_t count_history_lines(const Path& file) {
  auto opened = platform::host::open_file_for_content_read(file);
  if (!opened) return 0;
  std::array<std::uint8_t, 8192> buffer{};
  HistoryCommandLines split(file);
  std::uint64_t commands = 0;
  bool open_line = false;
  std::uint64_t physical_lines = 0;
  const auto end_line = [&] {
    if (split.end_line() == HistoryCommandLines::Line::Starts) ++commands;
    open_line = false;
  };
  for (;;) {
    auto read = platform::host::read_file_next(opened->get(), buffer);
    if (!read) return std::min(commands, kShellHistoryLineLimit);
    if (*read == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *read);
    while (!chunk.empty()) {
      const auto feed = chunk.find('\n');
      split.take(chunk.substr(0, feed));
      if (feed == std::string_view::npos) {
        open_line = true;
        break;
      }
      chunk.remove_prefix(feed + 1);
      end_line();
      // However long a command, the file is read no further than its first lines.
      if (++physical_lines >= kShellHistoryLineLimit * 16) return std::min(commands, kShellHistoryLineLimit);
      if (commands >= kShellHistoryLineLimit) return kShellHistoryLineLimit;
    }
  }
  if (open_line) end_line();
  return std::min(commands, kShellHistoryLineLimit);
}

std::optional<SystemPrivacySource> scan_shell_history_source(std::span<const Path> candidates) {
  auto paths = keep_candidates(candidates, [](const Path& path) { return path_is_plain_file(path); });
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.empty()) return std::nullopt;
  std::uint64_t count = 0;
  for (const auto& path : paths) count += count_history_lines(path);
  return SystemPrivacySource{"shell_history",
                             "Terminal and command history",
                             std::move(paths),
                             "",
                             count,
                             true,
                             true,
                             SystemPrivacySourceKind::ShellHistory};
}

std::expected<bool, PlatformError> clear_windows_system_privacy_source(const api::WindowsApi& windows,
                                                                       SystemPrivacySourceKind kind,
                                                                       std::chrono::milliseconds wait_limit) {
  using enum SystemPrivacySourceKind;
  auto* clipboard = windows.clipboard;
  switch (kind) {
    case CurrentClipboard: {
      if (clipboard == nullptr || clipboard->open() != 0) {
        return std::unexpected(fixed_error(PlatformErrorCode::OperationFailed, "open clipboard failed"));
      }
      const auto emptied = clipboard->empty();
      const auto closed = clipboard->close();
      if (emptied != 0 || closed != 0) {
        return std::unexpected(
            fixed_error(PlatformErrorCode::OperationFailed, "clear clipboard failed", MutationState::MayHaveChanged));
      }
      return clipboard->count_formats() <= 0;
    }
    case ClipboardHistory: {
      if (clipboard == nullptr) {
        return std::unexpected(fixed_error(PlatformErrorCode::OperationFailed, "clear clipboard history failed"));
      }
      auto cleared = clipboard->clear_history_within(wait_limit);
      if (!cleared) {
        // An abandoned request may still be carried out by the history after the wait.
        const auto state =
            cleared.error() == api::hresult::kTimeout ? MutationState::MayHaveChanged : MutationState::NotAttempted;
        return std::unexpected(
            fixed_error(PlatformErrorCode::OperationFailed, "clear clipboard history failed", state));
      }
      return *cleared;
    }
    case RecentItems:
      return std::unexpected(fixed_error(PlatformErrorCode::Unsupported,
                                         "recent items are cleared through the Core file safety boundary"));
    case RecentApplications:
      return std::unexpected(
          fixed_error(PlatformErrorCode::Unsupported, "recent application history is unavailable on Windows"));
    case ShellHistory:
    case JumpLists:
      return std::unexpected(fixed_error(PlatformErrorCode::Unsupported,
                                         "file-backed privacy traces are cleared through the Core safety boundary"));
    default:
      return clear_privacy_registry_history(windows, system_registry_roots(kind));
  }
}

}  // namespace quillmere::core::privacy
