#include "app/commands/duplicate_file_commands.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/commands/call_helpers.h"
#include "app/commands/command_error.h"
#include "app/events/desktop_events.h"
#include "base/json/command_args.h"
#include "base/json/writer.h"
#include "base/text/utf8_text.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/file_manager/file_manager_commands.h"
#include "core/shared/known_folders/known_folders.h"
#include "core/shared/paths/entry_key.h"
#include "platform/host/file_system.h"

namespace quillmere::app::commands {

namespace duplicates = core::storage::duplicates;

namespace {

DuplicateFileEntryAnswer duplicate_entry_answer(const duplicates::DuplicateFileEntry& e) {
  const std::string& native = e.native_path;
  const auto slash = native.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
  const std::string_view parent = slash == std::string::npos ? std::string_view()
                                  : slash == 0               ? std::string_view("/")
                                                             : std::string_view(native).substr(0, slash);
  return {core::filesystem::display_path_text(name),
          core::filesystem::display_path_text(native),
          core::filesystem::display_path_text(parent),
          e.bytes,
          e.allocated_bytes,
          e.modified_at_ms,
          e.delete_policy,
          core::shared::paths::encode_entry_key(native)};
}

void put(base::json::JsonWriter& writer, std::string_view key, const auto& value) {
  writer.key(key);
  base::json::encode(writer, value);
}

// The groups [begin, end) of a result as the group records declare them, each
// entry made into its answer and written before the next is made: a group of
// a scan can hold nearly every file of it, and its texts are written once.
void write_duplicate_groups(base::json::JsonWriter& writer, const duplicates::DuplicateScanResult& result,
                            std::size_t begin, std::size_t end, std::string& out, std::size_t* counted) {
  writer.begin_array();
  for (std::size_t g = begin; g < end; ++g) {
    const auto& group = result.groups[g];
    writer.begin_object();
    put(writer, "id", group.id());
    put(writer, "hash", group.hash());
    put(writer, "kind", group.kind);
    put(writer, "bytesPerFile", group.bytes_per_file);
    put(writer, "fileCountPerEntry", group.file_count_per_entry);
    put(writer, "reclaimableBytes", group.reclaimable_bytes);
    writer.key("entries");
    writer.begin_array();
    for (const auto& ref : group.entries) {
      base::json::encode(writer, duplicate_entry_answer(result.entry(group, ref)));
      if (counted != nullptr) {
        *counted += out.size();
        out.clear();
      }
    }
    writer.end_array();
    writer.end_object();
  }
  writer.end_array();
}

// No kind of file the page tells apart has a longer extension, nor one of other characters.
constexpr std::size_t kGroupExtensionBytes = 16;
// Distinct extensions counted at most; the groups of any further one count as having none.
constexpr std::size_t kGroupExtensionLimit = 1024;

std::string group_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (extension.size() > kGroupExtensionBytes) return {};
  std::string lower;
  for (const char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) || u >= 0x80) return {};
    lower.push_back(static_cast<char>(std::tolower(u)));
  }
  return lower;
}

std::vector<DuplicateGroupExtensionCount> duplicate_group_extensions(const duplicates::DuplicateScanResult& result) {
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& group : result.groups) {
    if (group.kind != duplicates::DuplicateGroupKind::file || group.entries.empty() || result.table == nullptr) continue;
    std::string extension = group_extension(result.table->file_name(group.entries.front().item));
    if (counts.size() >= kGroupExtensionLimit && !counts.contains(extension)) extension.clear();
    ++counts[extension];
  }
  std::vector<DuplicateGroupExtensionCount> listed;
  listed.reserve(counts.size());
  for (auto& [extension, count] : counts) listed.push_back({extension, count});
  std::ranges::sort(listed, [](const auto& a, const auto& b) {
    return a.group_count != b.group_count ? a.group_count > b.group_count : a.extension < b.extension;
  });
  return listed;
}

// The text `write(out, counted)` writes, made in a string of its final size:
// written once only to count it (`counted` set: the writer empties `out` after
// each entry and adds up what it held), then into the reserved text. A text
// grown by doubling would briefly hold up to three times its size, and the
// answer of a scan can be tens of megabytes. A path is only bytes here: a
// text that is not valid UTF-8 is replaced as any answer's is.
template <class Write>
std::string write_to_size(const Write& write) {
  std::size_t counted = 0;
  {
    std::string scratch;
    write(scratch, &counted);
    counted += scratch.size();
  }
  std::string out;
  out.reserve(counted);
  write(out, nullptr);
  if (base::text::is_valid_utf8(out)) return out;
  return base::text::lossy_utf8(out);
}

}  // namespace

std::string write_duplicate_scan_answer(const duplicates::DuplicateScanResult& result) {
  const auto totals = duplicates::duplicate_answer_totals(result);
  const auto extensions = duplicate_group_extensions(result);
  return write_to_size([&](std::string& out, std::size_t* counted) {
    base::json::JsonWriter writer(out);
    writer.begin_object();
    put(writer, "scanId", totals.scan_id);
    put(writer, "roots", totals.roots);
    put(writer, "protectedRoots", totals.protected_roots);
    put(writer, "scannedAtMs", totals.scanned_at_ms);
    put(writer, "scannedFileCount", totals.scanned_file_count);
    put(writer, "skippedCount", totals.skipped_count);
    put(writer, "duplicateFileCount", totals.duplicate_file_count);
    put(writer, "totalDuplicateBytes", totals.total_duplicate_bytes);
    put(writer, "reclaimableBytes", totals.reclaimable_bytes);
    put(writer, "totalGroupCount", totals.total_group_count);
    put(writer, "returnedGroupCount", totals.returned_group_count);
    put(writer, "truncated", totals.truncated);
    put(writer, "groupExtensions", extensions);
    writer.key("groups");
    write_duplicate_groups(writer, result, 0, totals.returned_group_count, out, counted);
    writer.end_object();
  });
}

std::string write_duplicate_groups_event(const duplicates::DuplicateFileGroupsEvent& event) {
  return write_to_size([&](std::string& out, std::size_t* counted) {
    base::json::JsonWriter writer(out);
    writer.begin_object();
    put(writer, "operationId", event.operation_id);
    put(writer, "sequence", event.sequence);
    writer.key("groups");
    if (event.result == nullptr || event.groups.empty()) {
      writer.begin_array();
      writer.end_array();
    } else {
      const auto begin = static_cast<std::size_t>(event.groups.data() - event.result->groups.data());
      write_duplicate_groups(writer, *event.result, begin, begin + event.groups.size(), out, counted);
    }
    put(writer, "foundGroupCount", event.found_group_count);
    put(writer, "foundFileCount", event.found_file_count);
    put(writer, "foundTotalBytes", event.found_total_bytes);
    put(writer, "foundReclaimableBytes", event.found_reclaimable_bytes);
    put(writer, "elapsedMs", event.elapsed_ms);
    writer.end_object();
  });
}

std::string write_duplicate_group_page(const duplicates::DuplicateScanResult& result, std::uint64_t offset,
                                       std::uint64_t end) {
  return write_to_size([&](std::string& out, std::size_t* counted) {
    base::json::JsonWriter writer(out);
    writer.begin_object();
    put(writer, "scanId", result.scan_id);
    put(writer, "offset", offset);
    put(writer, "nextOffset", end < result.groups.size() ? std::optional<std::uint64_t>(end) : std::nullopt);
    put(writer, "totalCount", result.groups.size());
    writer.key("groups");
    write_duplicate_groups(writer, result, offset, end, out, counted);
    writer.end_object();
  });
}

std::vector<std::string> duplicate_kept_folders(const std::string& home, const std::vector<std::string>& more) {
  namespace known = core::shared::known_folders;
  auto environment = known::known_folders_environment_from_process();
  if (!home.empty() && environment.home != home) {
    // A home the start was handed instead of the process's: its own configuration decides.
    environment = {};
    environment.home = home;
    environment.user_dirs =
        platform::host::read_small_text_file(std::filesystem::path(home) / ".config" / "user-dirs.dirs");
  }
  std::vector<std::string> folders;
  const auto add = [&](const std::filesystem::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return;
    folders.push_back(folder.lexically_normal().native());
    std::error_code error;
    const auto real = std::filesystem::canonical(folder, error);
    if (!error && real != folder) folders.push_back(real.native());
  };
  if (auto directories = known::known_user_directories(environment)) {
    add(directories->user_profile);
    for (const auto& folder : directories->user_folders) add(folder.path);
  }
  for (const auto& folder : more) add(folder);
  for (auto& folder : folders) {
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  }
  return folders;
}

void register_duplicate_file_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                                      platform::host::ProcessLauncher& launcher,
                                      DuplicateFileCommandServices services) {
  const auto sessions =
      services.sessions != nullptr ? services.sessions : std::make_shared<duplicates::DuplicateSessions>();
  registry.add(
      kFindDuplicateFiles,
      [context = services.scan, sessions, machine = services.machine_folders, excluded = services.excluded_folders,
       &area](
          dispatch::CommandCall& call,
          FindDuplicateFilesArguments args) -> dispatch::Outcome<dispatch::Written<DuplicateFileScanAnswer>> {
        for (auto& location : args.locations) location.path = machine_folder_or_text(machine, std::move(location.path));
        for (auto& path : args.excluded_paths) path = machine_folder_or_text(excluded, std::move(path));
        auto scan_context = context;
        scan_context.emit_progress = events::ScanProgressEmitter(call.app(), events::kDuplicateFilesProgress);
        scan_context.emit_groups = [app = call.app()](const duplicates::DuplicateFileGroupsEvent& event) {
          events::emit_desktop_event_text(app, events::kDuplicateFilesGroups.name,
                                          write_duplicate_groups_event(event));
        };
        auto outcome = duplicates::scan_duplicate_files(
            {std::move(args.locations), std::move(args.excluded_paths), args.minimum_bytes}, area.coordinator(),
            area.time(), scan_context);
        if (!outcome) return dispatch::refused(std::move(outcome.error()));
        // Only a finished scan replaces the current result; its answer is written from it first.
        dispatch::Written<DuplicateFileScanAnswer> answer{write_duplicate_scan_answer(outcome->result)};
        duplicates::keep_duplicate_result_session(*sessions, std::move(outcome->result));
        return answer;
      });

  registry.add(
      kGetDuplicateFileGroups,
      [sessions](dispatch::CommandCall& call, DuplicateGroupPageArguments args)
          -> dispatch::Outcome<dispatch::Written<DuplicateFileGroupPageAnswer>> {
        dispatch::Written<DuplicateFileGroupPageAnswer> answer;
        auto page = duplicates::read_duplicate_file_group_page(
            *sessions, args.scan_id, args.offset, args.limit,
            [&](const duplicates::DuplicateScanResult& result, std::uint64_t end) {
              answer.text = write_duplicate_group_page(result, args.offset, end);
            });
        if (!page) return dispatch::refused(command_error_from_failure(call.name(), page.error().diagnostic));
        return answer;
      });

  registry.add(kGetDuplicateFileSkippedEntries,
               [sessions](dispatch::CommandCall& call, AnalysisSkippedEntriesArguments args)
                   -> dispatch::Outcome<dispatch::Written<AnalysisSkippedEntriesAnswer>> {
                 auto answer = sessions->with(args.scan_id, [](const duplicates::DuplicateScanResult& result) {
                   return skipped_entries_answer(result.scan_id, result.skipped_count, result.skipped_entries);
                 });
                 if (!answer) {
                   return dispatch::refused(
                       command_error_from_failure(call.name(), std::string_view(duplicates::kSessionExpiredText)));
                 }
                 return written_lossily(*answer);
               });

  registry.add(kDeleteDuplicateFilesPermanently,
               [context = services.deletion, sessions, &area](dispatch::CommandCall& call,
                                                              DeleteDuplicateFilesArguments args)
                   -> dispatch::Outcome<dispatch::Written<core::history::PermanentDeleteResult>> {
                 if (args.entry_keys && args.entry_keys->size() != args.candidates.size()) {
                   return dispatch::refused_text(base::json::invalid_args_text(
                       call.name(), "entryKeys", "one key for each of the `candidates`, in their order"));
                 }
                 auto result = duplicates::delete_duplicate_files(*sessions, args.scan_id, std::move(args.candidates),
                                                                  context, area, args.entry_keys);
                 if (!result) return dispatch::refused(std::move(result.error()));
                 // Shown texts of what the page listed, and beside them the removed items' keys.
                 return written_lossily(*result);
               });

  // Only an item the result lists is opened, under the session's own copy of its path.
  registry.add(kOpenDuplicateFileEntry,
               [launcher = &launcher, sessions](dispatch::CommandCall& call,
                                    DuplicateFileEntryArguments args) -> dispatch::Outcome<void> {
                 namespace file_manager = core::filesystem::file_manager;
                 auto resolved = duplicates::resolve_open_duplicate_file_entry(
                     *sessions, args.scan_id, {args.selected_path, std::move(args.entry_key)});
                 // Its code tells the page whether asking again can help (a result gone) or not.
                 if (!resolved) return dispatch::refused(std::move(resolved.error()));
                 file_manager::FileManagerOpener opener(*launcher);
                 auto opened = file_manager::open_storage_entry(
                     std::filesystem::path(*resolved), file_manager::kDuplicateFilesDomain, args.scan_id, opener);
                 if (!opened)
                   return dispatch::refused(opener_refusal(call.name(), *resolved, opened.error().diagnostic, opener));
                 return {};
               });
}

}  // namespace quillmere::app::commands
