#include "platform/host/process.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/linux/processes/proc_processes.h"

namespace quillmere::platform::host {

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

bool run_on_fresh_stack(std::size_t stack_bytes, void (*body)(void*), void* context) {
  struct Call {
    void (*body)(void*);
    void* context;
  } call{body, context};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  const auto entry = [](void* arg) -> void* {
    auto* c = static_cast<Call*>(arg);
    c->body(c->context);
    return nullptr;
  };
  const bool started = ::pthread_create(&thread, &attributes, entry, &call) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  ::pthread_join(thread, nullptr);
  return true;
}

std::optional<std::filesystem::path> account_home_directory() {
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::expected<std::vector<RunningProcess>, error::PlatformError> list_running_processes() {
  auto processes = linux::processes::read_proc_processes();
  if (!processes) return std::unexpected(std::move(processes.error()));
  std::vector<RunningProcess> running;
  running.reserve(processes->size());
  for (auto& process : *processes) running.push_back({process.identity.pid, std::move(process.executable_path)});
  return running;
}

}  // namespace quillmere::platform::host
