#include "app/commands/folder_listing_commands.h"

#include <algorithm>

#include "app/commands/command_error.h"
#include "base/text/utf8_text.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/log/logger.h"
#include "platform/host/file_system.h"

namespace quillmere::app::commands {

namespace {

constexpr std::string_view kLogTarget = "quillmere_lib::commands::folder_listing";

std::string_view refusal_name(FolderListingRefusal refusal) {
  switch (refusal) {
    case FolderListingRefusal::NotAbsolute:
      return "notAbsolute";
    case FolderListingRefusal::TooLong:
      return "tooLong";
    case FolderListingRefusal::NulCharacter:
      return "nulCharacter";
    case FolderListingRefusal::ControlCharacter:
      return "controlCharacter";
    case FolderListingRefusal::RelativeStep:
      return "relativeStep";
    case FolderListingRefusal::NotFound:
      return "notFound";
    case FolderListingRefusal::NotAFolder:
      return "notAFolder";
    case FolderListingRefusal::Link:
      return "link";
    case FolderListingRefusal::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::expected<void, FolderListingRefusal> check_path(std::string_view path) {
  // Length first, so nothing below walks an unbounded text.
  if (path.size() > kFolderListingPathLimit) return std::unexpected(FolderListingRefusal::TooLong);
  if (path.empty() || path.front() != '/') return std::unexpected(FolderListingRefusal::NotAbsolute);
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) return std::unexpected(FolderListingRefusal::NulCharacter);
    if (byte < 0x20 || byte == 0x7f) return std::unexpected(FolderListingRefusal::ControlCharacter);
  }
  // The page builds paths by joining names it was given; a step back is never one of them.
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return std::unexpected(FolderListingRefusal::RelativeStep);
    start = end + 1;
  }
  return {};
}

// Why a path that could not be opened as a folder is not listed, told by what is at the path
// (never followed), so the page can say which.
FolderListingRefusal why_not_listed(const std::string& path) {
  auto status = platform::host::symlink_status(path);
  if (!status) {
    const auto kind = status.error().kind;
    const bool missing = kind == platform::error::IoErrorKind::NotFound || kind == platform::error::IoErrorKind::NotADirectory;
    return missing ? FolderListingRefusal::NotFound : FolderListingRefusal::Unavailable;
  }
  if (status->is_symlink()) return FolderListingRefusal::Link;
  if (!status->is_directory()) return FolderListingRefusal::NotAFolder;
  return FolderListingRefusal::Unavailable;
}

// The reason the page is given for a path it cannot be shown; unset for a path it should never
// have sent.
std::optional<std::string_view> page_reason(FolderListingRefusal refusal) {
  switch (refusal) {
    case FolderListingRefusal::NotFound:
      return "pathNotFound";
    case FolderListingRefusal::NotAFolder:
      return "notAFolder";
    case FolderListingRefusal::Link:
      return "folderIsLink";
    case FolderListingRefusal::Unavailable:
      return "folderUnavailable";
    // Typed by the user ("Downloads", "~user"): the browser says it is no full path.
    case FolderListingRefusal::NotAbsolute:
      return "pathNotAbsolute";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::expected<FolderListing, FolderListingRefusal> list_folders(std::string_view path, std::size_t limit) {
  if (auto checked = check_path(path); !checked) return std::unexpected(checked.error());
  // "/data/" is the folder "/data": the answer names it the one way the page compares.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::string native(path);
  // A link given as the path is not followed: the page lists a folder it was shown, and a link
  // planted at such a name would otherwise show (and let it choose from) wherever it points.
  // Nor is a link inside: it is listed by what it is, not by where it points.
  namespace fsys = core::filesystem;
  const fsys::NameListingOptions options{
      .keep =
          [](const fsys::NamedEntry& entry) {
            const bool listed = entry.kind == fsys::NamedKind::folder || entry.kind == fsys::NamedKind::link;
            return listed && base::text::is_valid_utf8(entry.name);
          },
      .limit = limit};
  auto names = fsys::list_folder_names(native, options);
  if (!names) return std::unexpected(why_not_listed(native));
  if (names->failure) return std::unexpected(FolderListingRefusal::Unavailable);
  FolderListing listing{native, {}, names->truncated};
  listing.holds_other_entries = names->left_out > 0;
  for (auto& entry : names->entries) {
    auto& into = entry.kind == fsys::NamedKind::link ? listing.links : listing.folders;
    into.push_back(std::move(entry.name));
  }
  std::ranges::sort(listing.folders);
  std::ranges::sort(listing.links);
  return listing;
}

void register_folder_listing_commands(dispatch::CommandRegistry& registry, MachineFolderResolver typed_folders) {
  registry.add(
      kListFolders,
      [typed_folders = std::move(typed_folders)](dispatch::CommandCall& call,
                                                 ListFoldersArguments args) -> dispatch::Outcome<FolderListing> {
        // The path is typed text as often as a folder the page was shown: "~/Downloads" is the
        // home's, "D:\" a drive's under the Windows switch.
        auto listing = list_folders(machine_folder_or_text(typed_folders, std::move(args.path)));
        if (listing) return std::move(*listing);
        const auto reason = page_reason(listing.error());
        // Only an unreadable folder may read on a later try; the rest are what the path is.
        const bool retryable = listing.error() == FolderListingRefusal::Unavailable;
        core::shared::log::info(kLogTarget, "folder_listing_refused", {{"reason", refusal_name(listing.error())}});
        const bool invalid = !reason || listing.error() == FolderListingRefusal::NotAbsolute;
        CommandError error{invalid ? CommandErrorCode::InvalidInput : CommandErrorCode::OperationFailed,
                           {{"operation", std::string(call.name())}},
                           retryable};
        if (reason) error.details.emplace("reason", std::string(*reason));
        return dispatch::refused(std::move(error));
      });
}

}  // namespace quillmere::app::commands
