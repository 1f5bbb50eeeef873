#include "platform/host/program_module.h"

#include <dlfcn.h>

#include <string>
#include <system_error>

namespace quillmere::platform::host {

std::expected<std::filesystem::path, error::PlatformError> running_program_folder() {
  std::error_code failure;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::Io,
                                                      "the running program's path cannot be read: " + failure.message()));
  }
  if (!program.is_absolute()) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::InvalidPath,
                                                      "the running program's path is not absolute"));
  }
  return program.parent_path();
}

std::expected<ProgramModule, error::PlatformError> open_program_module(const std::filesystem::path& path) {
  // A relative name would be looked up along the loader's search path.
  if (!path.is_absolute()) {
    return std::unexpected(
        error::make_platform_error(error::PlatformErrorCode::InvalidPath, "not an absolute path: " + path.string()));
  }
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::OperationFailed,
                                                      reason != nullptr ? reason : "the library could not be loaded"));
  }
  return ProgramModule{handle};
}

void* program_module_symbol(const ProgramModule& module, std::string_view name) {
  if (module.handle == nullptr) return nullptr;
  return ::dlsym(module.handle, std::string(name).c_str());
}

void close_program_module(ProgramModule& module) noexcept {
  if (module.handle != nullptr) ::dlclose(module.handle);
  module.handle = nullptr;
}

}  // namespace quillmere::platform::host
