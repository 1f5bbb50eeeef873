#include "desktop/host/relaunch.h"

#include <fmt/format.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/host/child_descriptors.h"

extern char** environ;

namespace quillmere::desktop::host {

namespace {
constexpr std::string_view kDeletedSuffix = " (deleted)";

platform::error::PlatformError start_failure(std::string text) {
  return platform::error::make_platform_error(platform::error::PlatformErrorCode::Io, std::move(text));
}
}  // namespace

std::expected<ProcessStart, platform::error::PlatformError> this_process_start() {
  ProcessStart start;
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(start_failure(fmt::format("could not read /proc/self/exe: {}", error.message())));
  start.program = exe.string();
  // An executable replaced while running (an installed update) is named with this suffix; the
  // new one at the same path is the one to start.
  if (start.program.ends_with(kDeletedSuffix)) start.program.resize(start.program.size() - kDeletedSuffix.size());
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return std::unexpected(start_failure("could not read /proc/self/cmdline"));
  for (std::size_t at = 0; at < cmdline.size();) {
    auto end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    start.argv.emplace_back(cmdline, at, end - at);
    at = end + 1;
  }
  if (start.argv.empty()) start.argv.push_back(start.program);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) start.env.emplace_back(*entry);
  return start;
}

std::expected<void, platform::error::PlatformError> start_process(const ProcessStart& start) {
  std::vector<char*> argv;
  for (const auto& arg : start.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : start.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Listening sockets, locks and files of this instance must not live on in the next one.
  (void)platform::host::close_inherited_descriptors(actions);
  pid_t pid = 0;
  int failed = ::posix_spawn(&pid, start.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0)
    return std::unexpected(start_failure(fmt::format("could not start {}: {}", start.program, std::strerror(failed))));
  return {};
}

}  // namespace quillmere::desktop::host
