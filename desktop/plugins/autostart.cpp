#include "desktop/plugins/autostart.h"

#include <fmt/format.h>

#include <cstdlib>

#include "desktop/plugins/atomic_file.h"
#include "platform/error/io_error.h"

namespace quillmere::desktop::plugins {

namespace fs = std::filesystem;

fs::path user_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".config" / "autostart";
}

std::string quote_exec_argument(std::string_view argument) {
  // Reserved characters force quoting; inside quotes ", `, $ and \ take a backslash, and the
  // file format then doubles every backslash once more.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string_view::npos) {
    std::string plain(argument);
    if (plain.find('%') == std::string::npos) return plain;
  }
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    escaped += c;
    if (c == '\\') escaped += '\\';
  }
  return escaped;
}

Autostart::Autostart(fs::path autostart_dir, std::string identifier, std::string name, fs::path executable,
                     std::vector<std::string> args)
    : entry_(autostart_dir / (identifier + ".desktop")),
      name_(std::move(name)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

std::expected<void, platform::error::PlatformError> Autostart::enable() const {
  std::string exec = quote_exec_argument(executable_.string());
  for (const auto& arg : args_) {
    exec += ' ';
    exec += quote_exec_argument(arg);
  }
  auto text = fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      name_, exec);
  return write_file_atomically(entry_, text);
}

std::expected<void, platform::error::PlatformError> Autostart::disable() const {
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) {
    return std::unexpected(platform::error::platform_error_with_io_cause(
        platform::error::PlatformErrorCode::Io, fmt::format("could not remove {}: {}", entry_.string(), ec.message()),
        ec));
  }
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return fs::is_regular_file(entry_, ec);
}

std::expected<void, platform::error::PlatformError> AutostartPlugin::setup(host::AppHandle& app) {
  std::error_code ec;
  auto executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(host::setup_failure(fmt::format("the running executable is unknown: {}", ec.message())));
  const auto& context = app.context();
  app.manage(std::make_shared<Autostart>(user_autostart_dir(), context.configuration.identifier,
                                         context.configuration.product_name, executable, args_));
  return {};
}

}  // namespace quillmere::desktop::plugins
