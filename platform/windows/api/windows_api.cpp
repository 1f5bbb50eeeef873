#include "platform/windows/api/windows_api.h"

#include <mutex>

namespace quillmere::platform::windows::api {
namespace {

std::mutex& api_mutex() {
  static std::mutex mutex;
  return mutex;
}

WindowsApi& current_api() {
  static WindowsApi api;
  return api;
}

}  // namespace

WindowsApi windows_api() noexcept {
  std::lock_guard lock(api_mutex());
  return current_api();
}

void set_windows_api(const WindowsApi& api) noexcept {
  std::lock_guard lock(api_mutex());
  current_api() = api;
}

}  // namespace quillmere::platform::windows::api
