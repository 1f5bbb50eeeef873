#pragma once

// A shared library the program ships beside itself and opens only when a feature needs it, so
// that what the library links (a whole toolkit, say) costs nothing to a run that never uses it.

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/error/platform_error.h"

namespace quillmere::platform::host {

struct ProgramModule {
  void* handle = nullptr;
};

// The folder of the running program, from its resolved /proc/self/exe: never a search path, the
// current folder or the environment.
[[nodiscard]] std::expected<std::filesystem::path, error::PlatformError> running_program_folder();

// Opens the library at `path` (absolute) with every symbol bound at once, so a library that
// cannot run fails here rather than at its first call, and with its symbols kept to itself.
// The error carries the loader's own reason.
[[nodiscard]] std::expected<ProgramModule, error::PlatformError> open_program_module(const std::filesystem::path& path);

// The address of `name` in the module; null when it has none.
[[nodiscard]] void* program_module_symbol(const ProgramModule& module, std::string_view name);

// Unloads a module none of whose code or objects are in use any more.
void close_program_module(ProgramModule& module) noexcept;

}  // namespace quillmere::platform::host
