#include "core/privacy/privacy_traces.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <variant>

#include "base/text/utf8_text.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/storage_traversal.h"
#include "core/privacy/privacy_labels.h"
#include "core/privacy/source_paths.h"
#include "core/privacy/system_sources.h"
#include "core/shared/hash/blake3_hasher.h"
#include "platform/host/entry_metadata.h"
#include "platform/host/file_content.h"

namespace quillmere::core::privacy {

namespace {

namespace fs = std::filesystem;
namespace host = platform::host;
using filesystem::TreeStop;
using platform::error::IoError;
using platform::error::IoErrorKind;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using shared::error::MutationState;

constexpr std::size_t kWindow = 4096;
constexpr std::string_view kTraceIdentityLabel = "quillmere.privacy.trace-identity.v1";

CoreError trace_failure(std::string text) { return make_core_error(CoreErrorCode::OperationFailed, std::move(text)); }

// "<label>: <system text>" with OperationFailed, whatever the system said.
CoreError plain_io_failure(std::string_view label, const IoError& error) {
  return trace_failure(std::string(label) + ": " + error.message);
}

void feed_le(shared::hash::Blake3Hasher& hasher, std::uint64_t value, std::size_t bytes) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < bytes && i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(out.data(), bytes));
}

std::uint64_t modified_ns(const host::EntryMetadata& m) {
  if (m.modified_seconds < 0) return 0;
  return static_cast<std::uint64_t>(m.modified_seconds) * 1'000'000'000ULL + m.modified_nanoseconds;
}

std::string path_text(const fs::path& path) { return base::text::lossy_utf8(path.native()); }

std::expected<void, CoreError> hash_file_state(const fs::path& path, shared::hash::Blake3Hasher& hasher) {
  const auto before = host::read_path_metadata(path.native());
  if (!before) return std::unexpected(privacy_io_error("privacy fingerprint metadata failed", before.error()));
  if ((before->attributes & host::kPhysicalDirectoryMask) != 0) {
    return std::unexpected(trace_failure("privacy database identity is unsafe"));
  }
  auto file = host::open_file_for_content_read(path);
  if (!file) return std::unexpected(privacy_io_error("privacy fingerprint open failed", file.error()));
  const std::uint64_t size = before->logical_bytes;
  feed_le(hasher, size, 8);
  feed_le(hasher, modified_ns(*before), 16);
  std::array<std::uint8_t, kWindow> buffer{};
  const auto read_window = [&](std::uint64_t offset, std::size_t length) -> std::expected<void, CoreError> {
    std::size_t done = 0;
    while (done < length) {
      auto got = host::read_file_at(file->get(), std::span(buffer.data() + done, length - done), offset + done);
      if (!got) return std::unexpected(privacy_io_error("privacy fingerprint read failed", got.error()));
      if (*got == 0) {
        return std::unexpected(privacy_io_error("privacy fingerprint read failed",
                                                IoError::custom(IoErrorKind::Other, "unexpected end of file")));
      }
      done += *got;
    }
    hasher.update(std::span<const std::uint8_t>(buffer.data(), length));
    return {};
  };
  if (auto head = read_window(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kWindow))); !head) {
    return head;
  }
  if (size > kWindow) {
    if (auto tail = read_window(size - kWindow, kWindow); !tail) return tail;
  }
  const auto after = host::read_path_metadata(path.native());
  if (!after) return std::unexpected(privacy_io_error("privacy fingerprint metadata failed", after.error()));
  if (after->logical_bytes != size || modified_ns(*after) != modified_ns(*before) || after->inode != before->inode) {
    return std::unexpected(trace_failure("privacy database changed while fingerprinting"));
  }
  return {};
}

struct EntryState {
  std::string name;
  std::uint64_t size = 0;
  std::uint8_t is_directory = 0;
  std::uint64_t modified = 0;
  auto operator<=>(const EntryState&) const = default;
};

// One digest of entries however they were listed.
std::string digest_entry_states(std::vector<EntryState> states) {
  std::ranges::sort(states);
  shared::hash::Blake3Hasher hasher;
  for (const auto& state : states) {
    hasher.update(state.name);
    feed_le(hasher, state.size, 8);
    hasher.update(std::span<const std::uint8_t>(&state.is_directory, 1));
    feed_le(hasher, state.modified, 16);
  }
  return shared::hash::to_hex(hasher.finalize());
}

// Every entry below a trace folder (the folder itself not included), read by
// the walk the disk analysis uses: folders in parallel, each entry read once
// relative to its folder, and a mount below the root (a bind mount of the same
// disk included) told apart from the folders of the root's own file system. A
// clear removes the whole tree, so whatever the walk does not measure stops it.
filesystem::TreeCollection walk_trace_tree(const fs::path& root, std::size_t limit,
                                           const CancellationProbe& cancelled) {
  return filesystem::collect_tree_entries(root.native(), {.keep_links = false, .limit = limit, .cancelled = cancelled});
}

}  // namespace

CoreError privacy_io_error(std::string_view label, const IoError& error) {
  const auto code =
      error.kind == IoErrorKind::PermissionDenied ? CoreErrorCode::PermissionDenied : CoreErrorCode::OperationFailed;
  return make_core_error(code, std::string(label) + ": " + error.message);
}

std::expected<std::string, CoreError> privacy_file_fingerprint(const fs::path& database) {
  shared::hash::Blake3Hasher hasher;
  hasher.update(path_text(database));
  if (auto state = hash_file_state(database, hasher); !state) return std::unexpected(state.error());
  for (const std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
    const fs::path companion = database.native() + std::string(suffix);
    hasher.update(suffix);
    const auto metadata = host::read_path_metadata(companion.native());
    if (!metadata) {
      if (metadata.error().kind == IoErrorKind::NotFound) {
        hasher.update(std::string_view("\0", 1));
        continue;
      }
      return std::unexpected(privacy_io_error("privacy metadata unavailable", metadata.error()));
    }
    hasher.update(std::string_view("\x01", 1));
    if (auto state = hash_file_state(companion, hasher); !state) return std::unexpected(state.error());
  }
  return shared::hash::to_hex(hasher.finalize());
}

std::expected<std::string, CoreError> deferred_database_identity(const fs::path& database) {
  const auto metadata = host::read_path_metadata(database.native());
  if (!metadata) {
    return std::unexpected(trace_failure("privacy deferred database identity failed kind=" +
                                         std::string(platform::error::io_error_kind_name(metadata.error().kind))));
  }
  if (metadata->is_directory() || metadata->is_name_surrogate()) {
    return std::unexpected(trace_failure("privacy deferred database identity is unsafe"));
  }
  shared::hash::Blake3Hasher hasher;
  hasher.update(labels::kDeferredDatabaseIdentity);
  hasher.update(path_text(database));
  feed_le(hasher, metadata->logical_bytes, 8);
  feed_le(hasher, modified_ns(*metadata), 16);
  return shared::hash::to_hex(hasher.finalize());
}

std::expected<PrivacyDirectoryFingerprint, CoreError> privacy_directory_fingerprint(
    const std::vector<fs::path>& roots, const CancellationProbe& cancelled) {
  std::vector<EntryState> states;
  PrivacyDirectoryFingerprint out;
  const auto limit_reached = [&] { return states.size() >= kTraceRecordLimit; };
  const auto too_many = [] { return trace_failure("privacy directory exceeds the bounded scan limit"); };
  for (const auto& root : roots) {
    if (cancelled && cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
    if (limit_reached()) return std::unexpected(too_many());
    const auto metadata = host::read_path_metadata(root.native());
    if (!metadata) return std::unexpected(privacy_io_error("privacy directory metadata unavailable", metadata.error()));
    if (metadata->is_link_or_placeholder())
      return std::unexpected(trace_failure("privacy directory contains an unsafe root link"));
    states.push_back({path_text(root), metadata->logical_bytes,
                      metadata->is_directory() ? std::uint8_t{1} : std::uint8_t{0}, modified_ns(*metadata)});
    if (!metadata->is_directory()) {
      out.item_count += 1;
      out.total_bytes += metadata->logical_bytes;
      continue;
    }
    // Everything below the root, since a clear removes it all: a change deep
    // inside a profile's storage folder must show as a change of the source.
    auto below = walk_trace_tree(root, kTraceRecordLimit - states.size(), cancelled);
    if (!below) {
      if (auto* failed = std::get_if<CoreError>(&below.error())) return std::unexpected(std::move(*failed));
      const auto& stopped = std::get<filesystem::TreeCollectionStop>(below.error());
      switch (stopped.stop) {
        case TreeStop::unopened_folder:
          return std::unexpected(privacy_io_error("privacy directory is unreadable", stopped.error));
        case TreeStop::broken_listing:
          return std::unexpected(privacy_io_error("privacy directory entry is unreadable", stopped.error));
        case TreeStop::unread_entry:
          return std::unexpected(privacy_io_error("privacy entry metadata unavailable", stopped.error));
        case TreeStop::link:
        case TreeStop::mount:
          return std::unexpected(trace_failure("privacy directory contains a link-like entry"));
        case TreeStop::too_many:
          return std::unexpected(too_many());
        case TreeStop::cancelled:
          return std::unexpected(shared::error::operation_cancelled_core_error());
      }
    }
    for (auto& entry : *below) {
      states.push_back({path_text(fs::path(entry.relative)), entry.metadata.logical_bytes,
                        entry.metadata.is_directory() ? std::uint8_t{1} : std::uint8_t{0},
                        modified_ns(entry.metadata)});
      // An item is a file: what the details list and what a clear removes and reports.
      if (!entry.metadata.is_directory()) {
        out.item_count += 1;
        out.total_bytes += entry.metadata.logical_bytes;
      }
    }
  }
  out.fingerprint = digest_entry_states(std::move(states));
  return out;
}

std::string privacy_trace_identity(std::string_view primary, const std::optional<std::string>& native_revision) {
  shared::hash::Blake3Hasher hasher;
  hasher.update(kTraceIdentityLabel);
  hasher.update(std::string_view("\0", 1));
  hasher.update(primary);
  if (native_revision) {
    hasher.update(std::string_view("\0native\0", 8));
    hasher.update(*native_revision);
  }
  return shared::hash::to_hex(hasher.finalize());
}

namespace {

std::expected<std::uint64_t, CoreError> count_trace_tree(const fs::path& root) {
  const auto metadata = host::read_path_metadata(root.native());
  if (!metadata) return std::unexpected(plain_io_failure("privacy directory metadata unavailable", metadata.error()));
  if (metadata->is_link_or_placeholder())
    return std::unexpected(trace_failure("privacy directory contains an unsafe root link"));
  if (!metadata->is_directory()) return 1;
  // The root counts towards the bound as one of the entries visited.
  auto below = walk_trace_tree(root, kTraceRecordLimit - 1, {});
  if (!below) {
    if (auto* failed = std::get_if<CoreError>(&below.error())) return std::unexpected(std::move(*failed));
    const auto& stopped = std::get<filesystem::TreeCollectionStop>(below.error());
    switch (stopped.stop) {
      case TreeStop::unopened_folder:
        return std::unexpected(trace_failure("privacy directory is unreadable: " + stopped.error.message));
      case TreeStop::broken_listing:
        return std::unexpected(trace_failure("privacy directory entry is unreadable: " + stopped.error.message));
      case TreeStop::unread_entry:
        return std::unexpected(plain_io_failure("privacy entry metadata unavailable", stopped.error));
      case TreeStop::link:
      case TreeStop::mount:
        return std::unexpected(trace_failure("privacy directory contains a link-like entry"));
      case TreeStop::too_many:
      case TreeStop::cancelled:
        return std::unexpected(trace_failure("privacy directory exceeds the bounded scan limit"));
    }
  }
  return static_cast<std::uint64_t>(
      std::ranges::count_if(*below, [](const filesystem::TreeEntry& entry) { return !entry.metadata.is_directory(); }));
}

TraceRemovalError removal_error(CoreError error, std::uint64_t confirmed, bool changed) {
  if (changed || confirmed > 0) error.mutation_state = MutationState::MayHaveChanged;
  return {std::move(error), confirmed};
}

// One entry through the program's deletion engine: moved into a staging folder beside it (noted in
// the journal first, so a crash is finished or undone at the next start), checked to be the entry
// that was inspected, deleted there. The entry is named by its real folder: a home reached through a
// link the user made is still the user's home, while a link in the entry's own place is refused.
std::expected<void, TraceRemovalError> delete_through_engine(
    const fs::path& entry, bool directory, std::uint64_t confirmed, const TraceDeleter& deleter,
    std::string_view failure = "privacy entry removal failed") {
  namespace pd = filesystem::permanent_delete;
  std::error_code ec;
  const fs::path folder = fs::canonical(entry.parent_path(), ec);
  if (ec) {
    return std::unexpected(removal_error(trace_failure(std::string(failure) + ": " + ec.message()), confirmed, false));
  }
  auto target = pd::inspect_permanent_delete_target(folder / entry.filename(), deleter);
  if (!target) {
    return std::unexpected(
        removal_error(trace_failure(std::string(failure) + ": " + target.error().message), confirmed, false));
  }
  auto removed = pd::run_staged_permanent_delete(
      std::move(*target), 0, 0, directory ? pd::DeletionMode::whole_tree : pd::DeletionMode::file, {}, deleter);
  if (!removed) {
    return std::unexpected(removal_error(trace_failure(std::string(failure) + ": " + removed.error().message),
                                         confirmed, removed.error().may_have_changed || removed.error().partial));
  }
  return {};
}

}  // namespace

std::expected<void, TraceRemovalError> remove_trace_entry(const fs::path& entry, bool directory,
                                                          const TraceDeleter& deleter) {
  return delete_through_engine(entry, directory, 0, deleter);
}

std::expected<void, platform::error::PlatformError> remove_trace_file(const fs::path& file, std::string_view what,
                                                                      const TraceDeleter& deleter) {
  if (auto removed = remove_trace_entry(file, false, deleter); !removed) {
    return std::unexpected(fixed_error(platform::error::PlatformErrorCode::OperationFailed,
                                       std::string(what) + ": " + removed.error().error.diagnostic,
                                       platform::error::MutationState::MayHaveChanged));
  }
  return {};
}

std::expected<std::uint64_t, TraceRemovalError> remove_privacy_trace_entries(const std::vector<fs::path>& roots,
                                                                             const TraceDeleter& deleter) {
  std::vector<std::uint64_t> counts;
  std::uint64_t total = 0;
  for (const auto& root : roots) {
    auto counted = count_trace_tree(root);
    if (!counted) return std::unexpected(TraceRemovalError{std::move(counted.error()), 0});
    counts.push_back(*counted);
    total += *counted;
  }
  std::uint64_t confirmed = 0;
  std::vector<bool> was_folder;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& root = roots[i];
    const auto metadata = host::read_path_metadata(root.native());
    if (!metadata) {
      return std::unexpected(
          removal_error(privacy_io_error("privacy root metadata unavailable", metadata.error()), confirmed, false));
    }
    if (metadata->is_link_or_placeholder()) {
      return std::unexpected(
          removal_error(trace_failure("privacy root changed to a link-like entry"), confirmed, false));
    }
    was_folder.push_back(metadata->is_directory());
    if (!metadata->is_directory()) {
      if (auto removed = delete_through_engine(root, false, confirmed, deleter); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
      confirmed += counts[i];
      continue;
    }
    const auto listed = filesystem::list_folder(root.native());
    if (!listed) {
      return std::unexpected(
          removal_error(trace_failure("privacy directory is unreadable: " + listed.error().message), confirmed, false));
    }
    if (listed->failure) {
      return std::unexpected(
          removal_error(trace_failure("privacy entry is unreadable: " + listed->failure->message), confirmed, false));
    }
    bool removed_here = false;
    for (const auto& listed_entry : listed->entries) {
      const fs::path entry = root / listed_entry.name;
      const auto& child = listed_entry.metadata;
      if (!child) {
        return std::unexpected(removal_error(
            trace_failure("privacy entry metadata unavailable: " + child.error().message), confirmed, removed_here));
      }
      if (child->is_link_or_placeholder()) {
        return std::unexpected(
            removal_error(trace_failure("privacy directory changed to a link-like entry"), confirmed, removed_here));
      }
      if (auto removed = delete_through_engine(entry, child->is_directory(), confirmed, deleter); !removed) {
        if (removed_here) removed.error().error.mutation_state = MutationState::MayHaveChanged;
        return std::unexpected(std::move(removed.error()));
      }
      removed_here = true;
    }
    confirmed += counts[i];
  }
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto metadata = host::read_path_metadata(roots[i].native());
    if (!was_folder[i]) {
      if (metadata)
        return std::unexpected(removal_error(trace_failure("privacy file verification failed"), confirmed, true));
      if (metadata.error().kind != IoErrorKind::NotFound) {
        return std::unexpected(
            removal_error(privacy_io_error("privacy file verification failed", metadata.error()), confirmed, true));
      }
      continue;
    }
    if (!metadata) {
      return std::unexpected(
          removal_error(privacy_io_error("privacy directory verification failed", metadata.error()), confirmed, true));
    }
    const auto left = filesystem::list_folder(roots[i].native());
    const bool empty = metadata->is_physical_directory() && !metadata->is_name_surrogate() && left && !left->failure &&
                       left->entries.empty();
    if (!empty)
      return std::unexpected(removal_error(trace_failure("privacy directory verification failed"), confirmed, true));
  }
  return total;
}

std::string privacy_detail_label(std::string_view text) {
  const std::string valid = base::text::lossy_utf8(text);
  return bounded_display_text(trim_text(valid), kDisplayTextLimit);
}

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The text after the last dot of the file name; none for a name whose only dot leads it.
bool has_extension(const fs::path& path, std::initializer_list<std::string_view> wanted) {
  const auto extension = path.filename().extension().native();
  if (extension.size() < 2) return false;
  const std::string_view text = std::string_view(extension).substr(1);
  return std::ranges::any_of(wanted, [&](std::string_view w) { return ascii_iequal(text, w); });
}

bool is_shortcut(const fs::path& path) { return has_extension(path, {"lnk"}); }

using EntryFilter = bool (*)(const fs::path&);

std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_listing(const std::vector<fs::path>& roots,
                                                                       std::uint64_t offset, std::uint32_t limit,
                                                                       EntryFilter shown, bool group_folders = false) {
  std::vector<PrivacyDetailEntry> rows;
  const auto add = [&](const fs::path& path) -> std::expected<void, CoreError> {
    if (shown != nullptr && !shown(path)) return {};
    if (rows.size() > kDetailListLimit - 1)
      return std::unexpected(trace_failure("privacy detail source exceeds the bounded list limit"));
    std::uint64_t items = 1;
    if (group_folders) {
      // A folder is one row holding the files below it, as many as the source counts and a clear removes.
      auto files = count_trace_tree(path);
      if (!files) return std::unexpected(files.error());
      if (*files == 0) return {};
      items = *files;
    }
    rows.push_back({privacy_detail_label(path.native()), items});
    return {};
  };
  for (const auto& root : roots) {
    const auto metadata = host::read_path_metadata(root.native());
    if (!metadata) return std::unexpected(privacy_io_error("privacy detail root is unavailable", metadata.error()));
    if (metadata->is_link_or_placeholder()) return std::unexpected(trace_failure("privacy detail root is link-like"));
    if (!metadata->is_directory()) {
      if (auto added = add(root); !added) return std::unexpected(added.error());
      continue;
    }
    const auto listed = filesystem::list_folder(root.native());
    if (!listed) return std::unexpected(privacy_io_error("privacy detail directory is unreadable", listed.error()));
    for (const auto& entry : listed->entries) {
      const auto& child = entry.metadata;
      if (!child)
        return std::unexpected(privacy_io_error("privacy detail entry metadata is unavailable", child.error()));
      if (child->is_link_or_placeholder()) {
        return std::unexpected(trace_failure("privacy detail directory contains a link-like entry"));
      }
      if (auto added = add(root / entry.name); !added) return std::unexpected(added.error());
    }
    if (listed->failure) {
      return std::unexpected(privacy_io_error("privacy detail entry is unreadable", *listed->failure));
    }
  }
  std::ranges::stable_sort(rows, [](const auto& a, const auto& b) { return a.label < b.label; });
  if (offset >= rows.size()) return std::vector<PrivacyDetailEntry>{};
  const auto first = rows.begin() + static_cast<std::ptrdiff_t>(offset);
  const auto count = std::min<std::size_t>(limit, rows.size() - offset);
  return std::vector<PrivacyDetailEntry>(first, first + static_cast<std::ptrdiff_t>(count));
}

constexpr std::uint64_t kHistoryLinesPerFile = 100'000;
// A command is kept up to this many bytes: its label shows at most 2,048 characters, and a
// history file may hold a line of any length.
constexpr std::size_t kHistoryLineKeep = 64 * 1024;

// "<prefix> · <command>", or the prefix alone for a blank line. Extended-history lines
// (": <start>:<elapsed>;<command>") show their command.
std::string history_label(std::string_view prefix, std::string line) {
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
  const std::string text = base::text::lossy_utf8(line);
  std::string_view command = text;
  if (command.starts_with(": ")) {
    const auto rest = command.substr(2);
    const auto semicolon = rest.find(';');
    if (semicolon != std::string_view::npos) {
      const auto stamp = rest.substr(0, semicolon);
      const auto colon = stamp.find(':');
      const auto digits = [](std::string_view part) {
        return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
      };
      if (colon != std::string_view::npos && digits(stamp.substr(0, colon)) && digits(stamp.substr(colon + 1))) {
        command = rest.substr(semicolon + 1);
      }
    }
  }
  const std::string cleaned = privacy_detail_label(command);
  if (cleaned.empty()) return std::string(prefix);
  return privacy_detail_label(std::string(prefix) + " \u00b7 " + cleaned);
}

std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_text_history(const std::vector<fs::path>& roots,
                                                                            std::uint64_t offset, std::uint32_t limit) {
  std::vector<PrivacyDetailEntry> rows;
  std::uint64_t index = 0;
  std::array<std::uint8_t, 8192> buffer{};
  for (const auto& root : roots) {
    const auto metadata = host::read_path_metadata(root.native());
    if (!metadata) return std::unexpected(privacy_io_error("privacy text detail is unavailable", metadata.error()));
    if ((metadata->attributes & host::kPhysicalDirectoryMask) != 0) {
      return std::unexpected(trace_failure("privacy text detail source is unsafe"));
    }
    auto file = host::open_file_for_content_read(root);
    if (!file) return std::unexpected(privacy_io_error("privacy text detail is unreadable", file.error()));
    const auto prefix = history_prefix(root);
    std::uint64_t lines = 0;
    HistoryCommandLines split(root);
    // The line being read, and the command its lines so far make.
    std::string line;
    std::string command;
    bool command_open = false;
    bool line_open = false;
    const auto append = [](std::string& to, std::string_view bytes) {
      to.append(bytes.substr(0, std::min(bytes.size(), kHistoryLineKeep - std::min(to.size(), kHistoryLineKeep))));
    };
    // Hands over the command in hand; false once the page is full.
    const auto finish_command = [&] {
      if (!command_open) return true;
      command_open = false;
      if (index >= offset && rows.size() < limit) rows.push_back({history_label(prefix, std::move(command)), 1});
      command.clear();
      if (index < UINT64_MAX) ++index;
      return rows.size() < limit;
    };
    // A line feed ends the line; a time line (bash's "#<seconds>") is no command and shows nowhere. A
    // command of several lines is shown as one, its lines joined by a blank (where zsh's backslash was).
    const auto end_line = [&] {
      using enum HistoryCommandLines::Line;
      const auto kind = split.end_line();
      if (line.ends_with('\r')) line.pop_back();
      bool more = true;
      if (kind == Time || kind == Starts) more = finish_command();
      if (kind == Starts) {
        command = std::move(line);
        command_open = true;
      } else if (kind == ContinuesAfterBackslash) {
        if (command.ends_with('\\')) command.back() = ' ';
        append(command, line);
      } else if (kind == Continues && !line.empty()) {
        append(command, " ");
        append(command, line);
      }
      line.clear();
      line_open = false;
      ++lines;
      return more;
    };
    while (lines < kHistoryLinesPerFile) {
      auto got = host::read_file_next(file->get(), buffer);
      if (!got) return std::unexpected(privacy_io_error("privacy text detail record is unreadable", got.error()));
      if (*got == 0) break;
      std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *got);
      while (!chunk.empty() && lines < kHistoryLinesPerFile) {
        const auto feed = chunk.find('\n');
        const auto bytes = chunk.substr(0, feed);
        split.take(bytes);
        append(line, bytes);
        if (feed == std::string_view::npos) {
          line_open = true;
          break;
        }
        chunk.remove_prefix(feed + 1);
        if (!end_line()) return rows;
      }
    }
    if (line_open && lines < kHistoryLinesPerFile && !end_line()) return rows;
    if (!finish_command()) return rows;
  }
  return rows;
}

// What a failure of the shortcut walk reports; `changed` is whether something may already
// have been deleted.
TraceRemovalError walk_failure(std::string text, std::uint64_t confirmed, bool changed,
                               std::optional<CoreError> io = std::nullopt) {
  CoreError error = io ? std::move(*io) : trace_failure(std::move(text));
  if (changed) error.mutation_state = MutationState::MayHaveChanged;
  return {std::move(error), confirmed};
}

}  // namespace

std::expected<std::uint64_t, TraceRemovalError> remove_recent_item_shortcuts(const std::vector<fs::path>& folders,
                                                                             const TraceDeleter& deleter) {
  std::uint64_t removed_before = 0;
  for (const auto& folder : folders) {
    const auto metadata = host::read_path_metadata(folder.native());
    const bool earlier = removed_before > 0;
    if (!metadata) {
      return std::unexpected(walk_failure({}, removed_before, earlier,
                                          privacy_io_error("recent items metadata unavailable", metadata.error())));
    }
    if (!metadata->is_physical_directory()) {
      return std::unexpected(walk_failure("recent items directory identity is unsafe", removed_before, earlier));
    }
    const auto listed = filesystem::list_folder(folder.native());
    if (!listed) {
      return std::unexpected(
          walk_failure("recent items are unreadable: " + listed.error().message, removed_before, earlier));
    }
    // Decided before the first shortcut of the folder goes.
    if (listed->failure) {
      return std::unexpected(
          walk_failure("recent item is unreadable: " + listed->failure->message, removed_before, earlier));
    }
    std::uint64_t removed_here = 0;
    const auto in_folder = [&] { return removed_before + removed_here; };
    for (const auto& listed_entry : listed->entries) {
      const fs::path entry = folder / listed_entry.name;
      if (!is_shortcut(entry)) continue;
      const auto& child = listed_entry.metadata;
      if (!child) {
        return std::unexpected(
            walk_failure("recent item metadata unavailable: " + child.error().message, in_folder(), in_folder() > 0));
      }
      if ((child->attributes & host::kPhysicalDirectoryMask) != 0) {
        return std::unexpected(walk_failure("recent item identity is unsafe", in_folder(), in_folder() > 0));
      }
      if (auto removed = delete_through_engine(entry, false, in_folder(), deleter, "recent item removal failed");
          !removed) {
        return std::unexpected(std::move(removed.error()));
      }
      ++removed_here;
    }
    const auto again = filesystem::list_folder(folder.native());
    if (!again) {
      return std::unexpected(walk_failure("recent items are unreadable: " + again.error().message, in_folder(), true));
    }
    for (const auto& entry : again->entries) {
      if (is_shortcut(fs::path(entry.name)))
        return std::unexpected(walk_failure("recent items verification failed", in_folder(), true));
    }
    removed_before = in_folder() < removed_before ? UINT64_MAX : in_folder();
  }
  return removed_before;
}

std::expected<PrivacyDirectoryFingerprint, CoreError> privacy_recent_items_fingerprint(
    const std::vector<fs::path>& folders, const CancellationProbe& cancelled) {
  std::vector<EntryState> states;
  PrivacyDirectoryFingerprint out;
  for (const auto& folder : folders) {
    if (cancelled && cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
    const auto metadata = host::read_path_metadata(folder.native());
    if (!metadata) return std::unexpected(privacy_io_error("privacy directory metadata unavailable", metadata.error()));
    if (metadata->is_link_or_placeholder() || !metadata->is_directory()) {
      return std::unexpected(trace_failure("recent items directory identity is unsafe"));
    }
    // The folder itself by name only: its time changes with whatever else is written into it.
    states.push_back({path_text(folder), 0, std::uint8_t{1}, 0});
    const auto listed = filesystem::list_folder(folder.native());
    if (!listed) return std::unexpected(privacy_io_error("privacy directory is unreadable", listed.error()));
    for (const auto& listed_entry : listed->entries) {
      const fs::path entry = folder / listed_entry.name;
      if (!is_shortcut(entry)) continue;
      if (states.size() >= kTraceRecordLimit) {
        return std::unexpected(trace_failure("privacy directory exceeds the bounded scan limit"));
      }
      const auto& child = listed_entry.metadata;
      if (!child) return std::unexpected(privacy_io_error("privacy entry metadata unavailable", child.error()));
      if ((child->attributes & host::kPhysicalDirectoryMask) != 0) {
        return std::unexpected(trace_failure("recent item identity is unsafe"));
      }
      states.push_back(
          {path_text(entry.lexically_relative(folder)), child->logical_bytes, std::uint8_t{0}, modified_ns(*child)});
      out.item_count += 1;
      out.total_bytes += child->logical_bytes;
    }
    if (listed->failure) {
      return std::unexpected(privacy_io_error("privacy directory entry is unreadable", *listed->failure));
    }
  }
  out.fingerprint = digest_entry_states(std::move(states));
  return out;
}

std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_privacy_root_entries(const std::vector<fs::path>& roots,
                                                                                    std::uint64_t offset,
                                                                                    std::uint32_t limit) {
  return read_listing(roots, offset, limit, nullptr, true);
}

std::expected<std::vector<PrivacyDetailEntry>, CoreError> read_privacy_system_source_details(
    SystemPrivacySourceKind kind, const std::vector<fs::path>& roots, std::uint64_t offset, std::uint32_t limit) {
  switch (kind) {
    case SystemPrivacySourceKind::RecentItems:
    case SystemPrivacySourceKind::RecentDocumentHistory:
      return read_listing(roots, offset, limit, is_shortcut);
    case SystemPrivacySourceKind::JumpLists:
      return read_listing(roots, offset, limit, [](const fs::path& path) {
        return has_extension(path, {"automaticDestinations-ms", "customDestinations-ms"});
      });
    case SystemPrivacySourceKind::ShellHistory:
      return read_text_history(roots, offset, limit);
    default:
      return read_listing(roots, offset, limit, nullptr);
  }
}

std::string_view history_prefix(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kPrefixes = {{
      {"ConsoleHost_history.txt", "PowerShell"},
      {".bash_history", "Bash"},
      {".zsh_history", "zsh"},
      {".sh_history", "Shell"},
      {".python_history", "Python"},
      {".node_repl_history", "Node.js"},
      {".psql_history", "PostgreSQL"},
      {".mysql_history", "MySQL"},
      {".sqlite_history", "SQLite"},
  }};
  const auto name = file.filename().native();
  for (const auto& [file_name, prefix] : kPrefixes) {
    if (name == file_name) return prefix;
  }
  return "Terminal";
}

}  // namespace quillmere::core::privacy
