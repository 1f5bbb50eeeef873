#pragma once

// "list_folders": the names of the folders directly inside one folder, for the page's own
// folder browser where no native dialog can be shown (a browser tab). It lists nothing but
// folder names: no files, no sizes, nothing read from inside them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/machine_folders.h"
#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"

namespace quillmere::app::commands {

// Most names one answer carries; a folder with more is cut and says so.
inline constexpr std::size_t kFolderListingLimit = 5'000;
inline constexpr std::size_t kFolderListingPathLimit = 4'096;

struct FolderListing {
  std::string path;
  // Sorted byte-wise. Only real folders: a link to a folder is not followed, and a name that
  // is not valid UTF-8 is left out because the page could not hand it back unchanged.
  std::vector<std::string> folders;
  bool truncated = false;
  // The links directly inside, sorted byte-wise and never followed: shown apart so that the user
  // sees them and a choice of one gets its own refusal instead of being invisible.
  std::vector<std::string> links{};
  // Whether the folder holds anything besides the folders and links listed (files, sockets,
  // names that are not text): such a folder is not empty.
  bool holds_other_entries = false;
};

enum class FolderListingRefusal : std::uint8_t {
  NotAbsolute,
  TooLong,
  NulCharacter,
  ControlCharacter,
  RelativeStep,  // a "." or ".." component
  NotFound,
  NotAFolder,  // a file or another kind of entry
  Link,        // a link, which is not followed
  Unavailable, // unreadable
};

[[nodiscard]] std::expected<FolderListing, FolderListingRefusal> list_folders(std::string_view path,
                                                                              std::size_t limit = kFolderListingLimit);

struct ListFoldersArguments {
  std::string path;
};

// A command of this build's own host, outside the product's table: the page's
// folder browser where a browser tab can show no native dialog.
inline constexpr dispatch::Command<ListFoldersArguments, FolderListing> kListFolders{
    {"list_folders", "folder_selection", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

// `typed_folders` takes a typed path to the folder it names (the home's, a drive's) first.
void register_folder_listing_commands(dispatch::CommandRegistry& registry, MachineFolderResolver typed_folders);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::FolderListing> {
  using T = app::commands::FolderListing;
  static constexpr std::string_view name = "FolderListing";
  static constexpr auto fields = field_list(
      field("path", &T::path),
      field("folders", &T::folders),
      field("truncated", &T::truncated),
      field("links", &T::links),
      field("holdsOtherEntries", &T::holds_other_entries));
};

template <>
struct Record<app::commands::ListFoldersArguments> {
  using T = app::commands::ListFoldersArguments;
  static constexpr std::string_view name = "ListFoldersArguments";
  static constexpr auto fields = field_list(field("path", &T::path));
};

}  // namespace quillmere::base::json
