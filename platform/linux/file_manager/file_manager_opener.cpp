#include "platform/linux/file_manager/file_manager_opener.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/command/controlled_command.h"
#include "platform/error/io_error.h"
#include "platform/host/process.h"

namespace quillmere::platform::linux::file_manager {
namespace {

namespace command = platform::command;

constexpr std::string_view kOpener = "xdg-open";
constexpr std::chrono::seconds kRevealTimeout{10};
constexpr std::chrono::milliseconds kOpenerWatch{1500};

error::PlatformError launch_failure(std::string text) {
  return error::make_platform_error(error::PlatformErrorCode::OperationFailed, std::move(text));
}

error::PlatformError not_installed(const std::string& program) {
  auto failure =
      error::make_platform_error(error::PlatformErrorCode::Unsupported, fmt::format("{} is not installed", program));
  failure.failure_reason = error::PlatformFailureReason::ToolUnavailable;
  return failure;
}

class HostProcessLauncher final : public ProcessLauncher {
 public:
  explicit HostProcessLauncher(host::Clock clock) : clock_(std::move(clock)) {}

  std::expected<void, error::PlatformError> spawn(const std::vector<std::string>& argv) override {
    if (argv.empty()) return std::unexpected(launch_failure("no program to start"));
    const auto program = command::find_system_executable(argv.front());
    if (!program) return std::unexpected(not_installed(argv.front()));
    // The caller never waits for the opened program, but an opener that
    // finds no handler (or no desktop) ends at once with an error: watch it
    // for that long, so that the failure is reported instead of nothing.
    auto started = host::start_unattended_watched(program->canonical_path.native(), {argv.begin() + 1, argv.end()},
                                                  kOpenerWatch, clock_);
    if (!started)
      return std::unexpected(
          launch_failure(fmt::format("{} could not be started: {}", argv.front(), started.error().message)));
    if (*started && **started != 0)
      return std::unexpected(launch_failure(fmt::format("{} failed with exit code {}", argv.front(), **started)));
    return {};
  }

  std::expected<int, error::PlatformError> run(const std::vector<std::string>& argv) override {
    if (argv.empty()) return std::unexpected(launch_failure("no program to run"));
    auto program = command::find_system_executable(argv.front());
    if (!program) return std::unexpected(not_installed(argv.front()));
    command::ControlledCommandRequest request{.options = {
        .stdout_limit = 64 * 1024, .stderr_limit = 64 * 1024, .timeout = kRevealTimeout, .clock = clock_}};
    request.command_id = "file_manager." + argv.front();
    request.executable = std::move(*program);
    request.arguments.assign(argv.begin() + 1, argv.end());
    request.quiet_failure = true;
    auto output = command::run_controlled_command(request);
    if (!output) {
      return std::unexpected(launch_failure(
          fmt::format("{} failed: {}", argv.front(), command::controlled_command_error_kind_name(output.error()))));
    }
    return output->exit_code;
  }

  bool has_program(const std::string& name) override { return command::find_system_executable(name).has_value(); }

 private:
  host::Clock clock_;
};

std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

bool is_program_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  // Kinds a desktop may hand to an interpreter or a compatibility layer even
  // without an execute bit.
  static constexpr std::string_view kProgramExtensions[] = {".desktop", ".appimage", ".jar", ".exe", ".msi",
                                                            ".bat",     ".cmd",      ".com", ".run", ".sh"};
  std::string extension = path.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(std::begin(kProgramExtensions), std::end(kProgramExtensions), extension) !=
         std::end(kProgramExtensions);
}

}  // namespace quillmere::platform::linux::file_manager

namespace quillmere::platform::host {

namespace lfm = linux::file_manager;

std::string file_uri(const std::filesystem::path& absolute_path) {
  std::string uri = "file://";
  for (const unsigned char c : absolute_path.native()) {
    if (lfm::unreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

std::unique_ptr<ProcessLauncher> make_host_process_launcher(const Clock& clock) {
  return std::make_unique<lfm::HostProcessLauncher>(clock);
}

std::expected<void, error::PlatformError> FileManagerOpener::open_path(const std::filesystem::path& path) {
  const std::filesystem::path absolute = lfm::absolute_path(path);
  if (lfm::is_program_file(absolute)) return reveal_item(absolute);
  return launcher_.spawn({std::string(lfm::kOpener), absolute.string()});
}

bool FileManagerOpener::can_open() const { return launcher_.has_program(std::string(lfm::kOpener)); }

std::expected<void, error::PlatformError> FileManagerOpener::reveal_item(const std::filesystem::path& path) {
  const std::filesystem::path absolute = lfm::absolute_path(path);
  auto shown =
      launcher_.run({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                     "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                     "org.freedesktop.FileManager1.ShowItems", "array:string:" + lfm::file_uri(absolute), "string:"});
  if (shown && *shown == 0) return {};
  // No file manager answers on the session bus: show the folder at least.
  std::filesystem::path folder = absolute.parent_path();
  if (folder.empty()) folder = absolute;
  return launcher_.spawn({std::string(lfm::kOpener), folder.string()});
}

}  // namespace quillmere::platform::host
