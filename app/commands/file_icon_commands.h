#pragma once

// "get_file_icons": the icons of the items a page shows, in batches. Every item gets an icon key;
// each key's image travels once, as a PNG data URL, however many items share it.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "desktop/host/app.h"
#include "platform/file_icon/file_icon_batch.h"

namespace quillmere::app::commands {

struct GetFileIconsArguments {
  std::vector<platform::file_icon::FileIconRequest> requests;
};

struct FileIconAssetAnswer {
  std::string icon_key;
  std::string data_url;
};

struct FileIconBatchAnswer {
  std::vector<platform::file_icon::FileIconAssignment> assignments;
  std::vector<FileIconAssetAnswer> assets;
};

inline constexpr dispatch::Command<GetFileIconsArguments, FileIconBatchAnswer> kGetFileIcons{
    {"get_file_icons", "file_icons", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

// "file-icons" in the application's cache folder; none (with a warning when `log_failure`) when
// the folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> file_icon_cache_folder(const desktop::host::AppHandle& app,
                                                                          bool log_failure);

[[nodiscard]] FileIconBatchAnswer file_icon_batch_answer(platform::file_icon::FileIconResolution resolution);

void register_file_icon_commands(dispatch::CommandRegistry& registry, platform::file_icon::FileIconSources sources);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Enum<platform::file_icon::FileIconItemKind> {
  static constexpr std::string_view name = "FileIconItemKind";
  static constexpr std::array<std::string_view, 2> names{"file", "directory"};
};

template <>
struct Enum<platform::file_icon::FileIconMode> {
  static constexpr std::string_view name = "FileIconMode";
  static constexpr std::array<std::string_view, 3> names{"automatic", "generic", "path"};
};

template <>
struct Record<platform::file_icon::FileIconRequest> {
  using T = platform::file_icon::FileIconRequest;
  static constexpr std::string_view name = "FileIconRequest";
  static constexpr auto fields = field_list(field("path", &T::path), field("kind", &T::kind), field("mode", &T::mode));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Record<app::commands::GetFileIconsArguments> {
  using T = app::commands::GetFileIconsArguments;
  static constexpr std::string_view name = "GetFileIconsArguments";
  static constexpr auto fields = field_list(field("requests", &T::requests));
};

template <>
struct Record<platform::file_icon::FileIconAssignment> {
  using T = platform::file_icon::FileIconAssignment;
  static constexpr std::string_view name = "FileIconAssignment";
  static constexpr auto fields = field_list(field("path", &T::path), field("kind", &T::kind), field("mode", &T::mode),
                                            field("iconKey", &T::icon_key));
};

template <>
struct Record<app::commands::FileIconAssetAnswer> {
  using T = app::commands::FileIconAssetAnswer;
  static constexpr std::string_view name = "FileIconAsset";
  static constexpr auto fields = field_list(field("iconKey", &T::icon_key), field("dataUrl", &T::data_url));
};

template <>
struct Record<app::commands::FileIconBatchAnswer> {
  using T = app::commands::FileIconBatchAnswer;
  static constexpr std::string_view name = "FileIconBatch";
  static constexpr auto fields = field_list(field("assignments", &T::assignments), field("assets", &T::assets));
};

}  // namespace quillmere::base::json
