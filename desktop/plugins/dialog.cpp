#include "desktop/plugins/dialog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "desktop/bridge/arguments.h"
#include "desktop/plugins/fs.h"
#include "desktop/plugins/path_args.h"
#include "platform/host/child_descriptors.h"

extern char** environ;

namespace quillmere::desktop::plugins {

namespace {

struct ProgramResult {
  int status = -1;
  std::string out;
};

// Runs a program without a shell and collects its standard output.
std::optional<ProgramResult> run_program(std::vector<std::string> args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  (void)platform::host::close_inherited_descriptors(actions);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  ProgramResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class ZenityDialogs : public DialogBackend {
 public:
  std::optional<std::vector<std::string>> pick(const PickOptions& options) override {
    std::vector<std::string> args{"zenity", "--file-selection", "--separator=\n"};
    if (options.directory) args.push_back("--directory");
    if (options.multiple) args.push_back("--multiple");
    if (!options.title.empty()) args.push_back("--title=" + options.title);
    if (!options.default_path.empty()) args.push_back("--filename=" + options.default_path + "/");
    auto result = run_program(std::move(args));
    if (!result || result->status != 0) return std::nullopt;
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < result->out.size()) {
      auto end = result->out.find('\n', start);
      if (end == std::string::npos) end = result->out.size();
      if (end > start) paths.push_back(result->out.substr(start, end - start));
      start = end + 1;
    }
    if (paths.empty()) return std::nullopt;
    return paths;
  }

  std::optional<std::size_t> message(const MessageOptions& options) override {
    bool two = options.buttons.size() >= 2;
    std::vector<std::string> args{"zenity",
                                  two                                             ? "--question"
                                  : options.kind == MessageOptions::Kind::Warning ? "--warning"
                                                                                  : "--info",
                                  "--title=" + options.title, "--text=" + options.message, "--no-markup"};
    if (!options.buttons.empty()) args.push_back("--ok-label=" + options.buttons[0]);
    if (two) args.push_back("--cancel-label=" + options.buttons[1]);
    auto result = run_program(std::move(args));
    if (!result) return std::nullopt;
    if (result->status == 0) return 0;
    if (two && result->status == 1) return 1;
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<DialogBackend> make_zenity_dialogs() { return std::make_shared<ZenityDialogs>(); }

void show_message(const host::AppHandle& app, const std::shared_ptr<DialogBackend>& backend, MessageOptions options,
                  std::function<void(std::optional<std::size_t>)> answer) {
  // The box waits for the user, like the file picker.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  app.runtime()
      .spawn_blocking([backend, options = std::move(options), answer, answered] {
        auto pressed = backend->message(options);
        answered->store(true);
        answer(pressed);
      })
      .then([answer, answered](const runtime::JoinResult<void>&) {
        // Never shown (the application was shutting down) or failed: the caller hears all the same.
        if (!answered->exchange(true)) answer(std::nullopt);
      });
}

DialogPlugin::DialogPlugin(std::shared_ptr<DialogBackend> backend) : backend_(std::move(backend)) {}

std::expected<void, platform::error::PlatformError> DialogPlugin::setup(host::AppHandle& app) {
  // Shared with the file-access plugin, whichever sets up first.
  app.manage(std::make_shared<PickedPaths>());
  return {};
}

bool DialogPlugin::handle(host::AppHandle& app, host::PluginCall& c) {
  if (c.command != "open") return false;
  PickOptions options;
  if (auto member = bridge::optional_member(c.call, "options"); member && *member != nullptr) {
    const auto& o = **member;
    if (!o.is_object()) return c.call.reject_text("dialog options must be an object"), true;
    options.title = o.value("title", "");
    options.directory = o.value("directory", false);
    options.multiple = o.value("multiple", false);
    options.default_path = o.value("defaultPath", "");
    if (path_text_has_nul(options.default_path)) {
      return c.call.reject_text(path_with_nul_text(c.call.command(), "options")), true;
    }
  }
  auto picked = app.state<PickedPaths>();
  auto call = std::make_shared<bridge::InvokeCall>(std::move(c.call));
  // The dialog waits for the user, so it runs on the blocking pool and answers from there.
  app.runtime().spawn_blocking([backend = backend_, options, call, picked]() {
    auto paths = backend->pick(options);
    if (!paths) {
      call->resolve(nlohmann::json(nullptr));
      return;
    }
    if (picked) {
      for (const auto& path : *paths) (*picked)->add(path);
    }
    if (options.multiple) {
      call->resolve(nlohmann::json(*paths));
    } else {
      call->resolve(nlohmann::json(paths->front()));
    }
  });
  return true;
}

}  // namespace quillmere::desktop::plugins
