#include "desktop/plugins/system.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "desktop/config/permission_table.h"
#include "desktop/host/plugin_args.h"
#include "desktop/plugins/path_args.h"
#include "platform/host/process.h"

namespace quillmere::desktop::plugins {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> locale_tag() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::string text(value);
    text = text.substr(0, text.find_first_of(".@"));
    if (text == "C" || text == "POSIX" || text.empty()) return std::nullopt;
    for (auto& c : text) c = c == '_' ? '-' : c;
    return text;
  }
  return std::nullopt;
}

bool spawn_xdg_open(const std::string& url) {
  if (!is_openable_url(url)) return false;
  // The handler never waits for the browser.
  return platform::host::start_unattended("xdg-open", {url}).has_value();
}

std::string home() {
  const char* value = std::getenv("HOME");
  return value != nullptr ? value : "/";
}

bool is_white_space(std::uint32_t code) {
  return code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) ||
         code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

bool is_openable_url(std::string_view url) {
  if (url.empty()) return false;
  for (std::size_t at = 0; at < url.size();) {
    std::uint32_t code = 0;
    auto length = base::text::decode_utf8_at(url, at, code);
    if (length == 0 || is_control(code) || is_white_space(code)) return false;
    at += length;
  }
  return true;
}

bool open_with_default_handler(const std::string& url) { return spawn_xdg_open(url); }

bool OsPlugin::handle(host::AppHandle&, host::PluginCall& c) {
  struct utsname names {};
  ::uname(&names);
  if (c.command == "platform") return c.call.resolve(nlohmann::json(platform_)), true;
  if (c.command == "version") return c.call.resolve(nlohmann::json(names.release)), true;
  if (c.command == "arch") return c.call.resolve(nlohmann::json(names.machine)), true;
  if (c.command == "family") return c.call.resolve(nlohmann::json("unix")), true;
  if (c.command == "os_type") return c.call.resolve(nlohmann::json("linux")), true;
  if (c.command == "hostname") return c.call.resolve(nlohmann::json(names.nodename)), true;
  if (c.command == "locale") {
    auto tag = locale_tag();
    return c.call.resolve(tag ? nlohmann::json(*tag) : nlohmann::json(nullptr)), true;
  }
  return false;
}

bool ProcessPlugin::handle(host::AppHandle& app, host::PluginCall& c) {
  if (c.command == "restart") {
    c.call.resolve(nlohmann::json(nullptr));
    app.restart();
    return true;
  }
  if (c.command == "exit") {
    auto code = bridge::optional_member(c.call, "code");
    int value = code && *code && (*code)->is_number_integer() ? (*code)->get<int>() : 0;
    c.call.resolve(nlohmann::json(nullptr));
    app.exit(value);
    return true;
  }
  return false;
}

bool LogPlugin::handle(host::AppHandle&, host::PluginCall& c) {
  if (c.command != "log") return false;
  auto level = host::plugin_arg(c, "level", host::kU32Arg);
  if (!level) return true;
  auto message = host::plugin_arg(c, "message", host::kStringArg);
  if (!message) return true;
  if (*level < 1 || *level > 5) return c.call.reject_text(fmt::format("invalid log level {}", *level)), true;
  std::string target = "webview";
  if (auto location = bridge::optional_member(c.call, "location"); location && *location && (*location)->is_string()) {
    target += ":" + (*location)->get<std::string>();
  }
  std::string line = *message;
  if (auto pairs = bridge::optional_member(c.call, "keyValues"); pairs && *pairs && (*pairs)->is_object()) {
    for (const auto& [key, value] : (*pairs)->items()) {
      line += " " + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  // The page counts from 1 (trace) to 5 (error); the log's levels run the other way from 0.
  base::log::write(static_cast<base::log::Level>(5 - *level), target, line);
  return c.call.resolve(nlohmann::json(nullptr)), true;
}

OpenerPlugin::OpenerPlugin(Launcher launcher) : launcher_(launcher ? std::move(launcher) : spawn_xdg_open) {}

bool OpenerPlugin::handle(host::AppHandle&, host::PluginCall& c) {
  if (c.command != "open_url") return false;
  auto url = host::plugin_arg(c, "url", host::kStringArg);
  if (!url) return true;
  if (!is_openable_url(*url)) {
    return c.call.reject_text("invalid url: control characters and white space are not allowed"), true;
  }
  auto matches = [&](const std::shared_ptr<const nlohmann::json>& list) {
    if (!list) return false;
    for (const auto& rule : *list) {
      if (rule.is_object() && rule.contains("url") && rule["url"].is_string() &&
          config::glob_match(rule["url"].get<std::string>(), *url)) {
        return true;
      }
    }
    return false;
  };
  bool allowed = false;
  for (const auto& scope : c.scopes) {
    if (matches(scope.deny)) {
      allowed = false;
      break;
    }
    allowed = allowed || matches(scope.allow);
  }
  if (!allowed) return c.call.reject_text(fmt::format("Not allowed to open url {}", *url)), true;
  if (!launcher_(*url)) return c.call.reject_text(fmt::format("failed to open url {}", *url)), true;
  return c.call.resolve(nlohmann::json(nullptr)), true;
}

std::string user_directory(std::string_view kind) {
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>> kKinds = {
      {"Music", {"XDG_MUSIC_DIR", "Music"}},
      {"Documents", {"XDG_DOCUMENTS_DIR", "Documents"}},
      {"Downloads", {"XDG_DOWNLOAD_DIR", "Downloads"}},
      {"Pictures", {"XDG_PICTURES_DIR", "Pictures"}},
      {"Videos", {"XDG_VIDEOS_DIR", "Videos"}},
      {"Desktop", {"XDG_DESKTOP_DIR", "Desktop"}},
  };
  if (kind == "Home") return home();
  auto it = kKinds.find(kind);
  if (it == kKinds.end()) return {};
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  fs::path config =
      config_home != nullptr && config_home[0] == '/' ? fs::path(config_home) : fs::path(home()) / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  auto prefix = std::string(it->second.first) + "=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
    auto value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.starts_with("$HOME")) value = home() + value.substr(5);
    if (!value.empty() && value.front() == '/') return value;
  }
  return (fs::path(home()) / it->second.second).string();
}

bool PathPlugin::handle(host::AppHandle& app, host::PluginCall& c) {
  const auto& cmd = c.command;
  static constexpr std::string_view kCommands[] = {"resolve_directory", "join",    "resolve",     "basename",
                                                   "dirname",           "extname", "is_absolute", "normalize"};
  if (std::find(std::begin(kCommands), std::end(kCommands), cmd) == std::end(kCommands)) return false;
  if (cmd == "resolve_directory") {
    auto kind = host::plugin_arg(c, "directory", host::kStringArg);
    if (!kind) return true;
    std::string base;
    const auto& paths = app.paths();
    if (*kind == "AppConfig")
      base = paths.config.string();
    else if (*kind == "AppData" || *kind == "AppLocalData")
      base = paths.data.string();
    else if (*kind == "AppCache")
      base = paths.cache.string();
    else if (*kind == "AppLog")
      base = paths.log.string();
    else
      base = user_directory(*kind);
    if (base.empty()) return c.call.reject_text(fmt::format("unknown directory {}", *kind)), true;
    fs::path result(base);
    if (auto relative = bridge::optional_member(c.call, "path"); relative && *relative && (*relative)->is_string()) {
      auto text = (*relative)->get<std::string>();
      if (path_text_has_nul(text)) return c.call.reject_text(path_with_nul_text(c.call.command(), "path")), true;
      if (!text.empty()) result /= fs::path(text).relative_path();
    }
    return c.call.resolve(nlohmann::json(result.lexically_normal().string())), true;
  }
  if (cmd == "join" || cmd == "resolve") {
    auto parts = bridge::required_member(c.call, "paths");
    if (!parts) return c.call.reject_text(parts.error().message), true;
    if (!(*parts)->is_array()) return c.call.reject_text("paths must be a list of texts"), true;
    fs::path joined = cmd == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : **parts) {
      if (!part.is_string()) return c.call.reject_text("paths must be a list of texts"), true;
      if (path_text_has_nul(part.get_ref<const std::string&>())) {
        return c.call.reject_text(path_with_nul_text(c.call.command(), "paths")), true;
      }
      joined /= part.get<std::string>();
    }
    return c.call.resolve(nlohmann::json(joined.lexically_normal().string())), true;
  }
  auto path = host::plugin_arg(c, "path", kPathArg);
  if (!path) return true;
  fs::path p(*path);
  if (cmd == "basename") return c.call.resolve(nlohmann::json(p.filename().string())), true;
  if (cmd == "dirname") return c.call.resolve(nlohmann::json(p.parent_path().string())), true;
  if (cmd == "extname")
    return c.call.resolve(nlohmann::json(p.extension().string().substr(p.has_extension() ? 1 : 0))), true;
  if (cmd == "is_absolute") return c.call.resolve(nlohmann::json(p.is_absolute())), true;
  return c.call.resolve(nlohmann::json(p.lexically_normal().string())), true;  // normalize
}

}  // namespace quillmere::desktop::plugins
