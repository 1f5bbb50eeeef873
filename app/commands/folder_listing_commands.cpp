#include "app/commands/folder_listing_commands.h"

#include <algorithm>

#include "app/commands/command_error.h"
#include "base/text/utf8_text.h"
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

}  // namespace

std::expected<FolderListing, FolderListingRefusal> list_folders(std::string_view path, std::size_t limit) {
  if (auto checked = check_path(path); !checked) return std::unexpected(checked.error());
  const std::string native(path);
  // A link given as the path is not followed: the page lists a folder it was shown, and a link
  // planted at such a name would otherwise show (and let it choose from) wherever it points.
  auto reader = platform::host::DirectoryReader::open_at(platform::host::kNoDescriptor, native.c_str());
  if (!reader) return std::unexpected(FolderListingRefusal::Unavailable);
  FolderListing listing{native, {}, false};
  for (;;) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(FolderListingRefusal::Unavailable);
    if (!*entry) break;
    auto kind = (*entry)->kind;
    if (kind == platform::host::ListedKind::unknown) {
      // Not followed either: a link is listed by what it is, not by where it points.
      auto status = platform::host::status_at(reader->descriptor(), (*entry)->name.c_str());
      if (status && status->is_directory()) kind = platform::host::ListedKind::directory;
    }
    if (kind != platform::host::ListedKind::directory) continue;
    if (!base::text::is_valid_utf8((*entry)->name)) continue;
    if (listing.folders.size() == limit) {
      listing.truncated = true;
      break;
    }
    listing.folders.push_back(std::move((*entry)->name));
  }
  std::ranges::sort(listing.folders);
  return listing;
}

void register_folder_listing_commands(dispatch::CommandRegistry& registry) {
  registry.add(
      kListFolders, [](dispatch::CommandCall& call, ListFoldersArguments args) -> dispatch::Outcome<FolderListing> {
        auto listing = list_folders(args.path);
        if (listing) return std::move(*listing);
        const bool unavailable = listing.error() == FolderListingRefusal::Unavailable;
        core::shared::log::info(kLogTarget, "folder_listing_refused", {{"reason", refusal_name(listing.error())}});
        CommandError error{unavailable ? CommandErrorCode::OperationFailed : CommandErrorCode::InvalidInput,
                           {{"operation", std::string(call.name())}},
                           unavailable};
        if (unavailable) error.details.emplace("reason", "folderUnavailable");
        return dispatch::refused(std::move(error));
      });
}

}  // namespace quillmere::app::commands
