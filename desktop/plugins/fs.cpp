#include "desktop/plugins/fs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "desktop/host/plugin_args.h"
#include "desktop/plugins/path_args.h"

namespace quillmere::desktop::plugins {

namespace fs = std::filesystem;

namespace {
std::optional<fs::path> resolved(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool is_within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

std::int64_t to_ms(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
}  // namespace

void PickedPaths::add(const fs::path& path) {
  auto canonical = resolved(path);
  if (!canonical) return;
  std::lock_guard lock(mutex_);
  chosen_.insert(*canonical);
}

bool PickedPaths::allows(const fs::path& path) const {
  // Links are resolved first, so a link inside a chosen folder cannot lead out of it.
  auto canonical = resolved(path);
  if (!canonical) return false;
  std::lock_guard lock(mutex_);
  for (const auto& root : chosen_) {
    if (is_within(*canonical, root)) return true;
  }
  return false;
}

std::expected<void, platform::error::PlatformError> FsPlugin::setup(host::AppHandle& app) {
  // Shared with the dialog plugin, whichever sets up first.
  app.manage(std::make_shared<PickedPaths>());
  return {};
}

void FsPlugin::on_window_event(host::AppHandle& app, host::Window&, const host::WindowEvent& event) {
  if (event.kind != host::WindowEvent::Kind::DragDrop) return;
  if (auto picked = app.state<PickedPaths>()) {
    for (const auto& path : event.paths) (*picked)->add(path);
  }
}

bool FsPlugin::handle(host::AppHandle& app, host::PluginCall& c) {
  if (c.command != "stat" && c.command != "read_file") return false;
  auto path = host::plugin_arg(c, "path", kPathArg);
  if (!path) return true;
  auto picked = app.state<PickedPaths>();
  if (!picked || !(*picked)->allows(*path)) {
    return c.call.reject_text(fmt::format("forbidden path: {}", *path)), true;
  }
  if (c.command == "stat") {
    struct stat info {};
    struct stat link {};
    if (::stat(path->c_str(), &info) != 0 || ::lstat(path->c_str(), &link) != 0) {
      return c.call.reject_text(fmt::format("failed to get metadata of {}", *path)), true;
    }
    return c.call.resolve(nlohmann::json{{"isFile", S_ISREG(info.st_mode)},
                                         {"isDirectory", S_ISDIR(info.st_mode)},
                                         {"isSymlink", S_ISLNK(link.st_mode)},
                                         {"size", static_cast<std::uint64_t>(info.st_size)},
                                         {"mtime", to_ms(info.st_mtim)},
                                         {"atime", to_ms(info.st_atim)},
                                         {"readonly", (info.st_mode & S_IWUSR) == 0}}),
           true;
  }
  // Reading may be slow; it runs on the blocking pool and answers from there.
  auto call = std::make_shared<bridge::InvokeCall>(std::move(c.call));
  app.runtime().spawn_blocking([call, file = *path] {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      call->reject_text(fmt::format("failed to open file {}", file));
      return;
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    call->resolve(nlohmann::json(bytes));
  });
  return true;
}

}  // namespace quillmere::desktop::plugins
