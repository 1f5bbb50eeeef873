#pragma once

// "get_application_icons": the icons of installed applications the page shows, as PNG data URLs.
// The page may only ask for sources this program handed it (for example the icon paths of the
// applications a cleanup scan found running): a path a page makes up never reaches the decoder,
// which renders whatever file it is given.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "platform/application_icon/application_icon_decoding.h"

namespace quillmere::app::commands {

struct GetApplicationIconsArguments {
  std::vector<std::string> paths;
};

inline constexpr dispatch::Command<GetApplicationIconsArguments,
                                   std::vector<platform::application_icon::ApplicationIconData>>
    kGetApplicationIcons{{"get_application_icons", "applications", dispatch::CommandMode::PooledTask,
                          dispatch::Rejection::CommandError}};

// The most paths one call decodes; the rest of a longer list get no answer.
inline constexpr std::size_t kApplicationIconRequestLimit = 32;

// The icon sources the program has handed to its pages, oldest dropped first beyond a bound so a
// long session cannot grow it without end. Safe to use from several threads.
class ApplicationIconSources {
 public:
  static constexpr std::size_t kCapacity = 4096;

  void admit(std::string_view path);
  // The icon paths of the current uninstall catalog, replacing those of the previous one.
  void replace_catalog(std::vector<std::string> paths);
  [[nodiscard]] bool admits(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> known_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> catalog_;
};

using ApplicationIconDecode = std::function<platform::application_icon::ApplicationIconBatch(
    const std::vector<std::string>& sources, const std::optional<std::filesystem::path>& cache_folder)>;

// The installed decoder, its runs timed on `clock`; Windows paths among the sources are found through
// the drive map of `windows`.
[[nodiscard]] ApplicationIconDecode installed_application_icon_decode(const platform::windows::api::WindowsApi& windows,
                                                                      const platform::host::Clock& clock);

struct ApplicationIconCommandServices {
  // The program's, which must outlive the registry.
  ApplicationIconSources& sources;
  ApplicationIconDecode decode;
};

void register_application_icon_commands(dispatch::CommandRegistry& registry, ApplicationIconCommandServices services);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::GetApplicationIconsArguments> {
  using T = app::commands::GetApplicationIconsArguments;
  static constexpr std::string_view name = "GetApplicationIconsArguments";
  static constexpr auto fields = field_list(field("paths", &T::paths));
};

}  // namespace quillmere::base::json
