#include "desktop/window_mode/window_module.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/host/program_module.h"

namespace quillmere::desktop::window_mode {

namespace {

// A process has one toolkit: the module is loaded once for the whole process and kept.
std::once_flag program_module_once;
std::optional<std::expected<const WindowModule*, platform::error::PlatformError>> program_module_answer;
std::atomic<const WindowModule*> program_module_table{nullptr};

}  // namespace

std::string_view window_module_build() { return QUILLMERE_WINDOW_MODULE_BUILD; }

std::expected<const WindowModule*, platform::error::PlatformError> load_window_module(
    const std::filesystem::path& folder) {
  using platform::error::make_platform_error;
  using platform::error::PlatformErrorCode;
  const auto path = folder / kWindowModuleFile;
  auto opened = platform::host::open_program_module(path);
  if (!opened) {
    return std::unexpected(make_platform_error(
        PlatformErrorCode::OperationFailed, fmt::format("the window module cannot be loaded: {}", opened.error().diagnostic)));
  }
  auto module = *opened;
  const auto entry =
      reinterpret_cast<WindowModuleEntry>(platform::host::program_module_symbol(module, kWindowModuleEntry));
  if (entry == nullptr) {
    platform::host::close_program_module(module);
    return std::unexpected(make_platform_error(
        PlatformErrorCode::InvalidData,
        fmt::format("the window module {} has no entry point {}", path.string(), kWindowModuleEntry)));
  }
  const WindowModule* table = entry(kWindowModuleAbi);
  if (table == nullptr || table->abi != kWindowModuleAbi || table->build == nullptr ||
      std::string_view(table->build) != window_module_build()) {
    // Nothing of it ran but the entry, so it can go again.
    const std::string built = table != nullptr && table->build != nullptr ? table->build : "another build";
    platform::host::close_program_module(module);
    return std::unexpected(make_platform_error(PlatformErrorCode::InvalidData,
                                               fmt::format("the window module {} is from {}, not from this program's build {}",
                                                           path.string(), built, window_module_build())));
  }
  return table;
}

std::expected<const WindowModule*, platform::error::PlatformError> program_window_module() {
  std::call_once(program_module_once, [] {
    auto folder = platform::host::running_program_folder();
    if (!folder) {
      program_module_answer = std::unexpected(platform::error::make_platform_error(
          folder.error().code, "the window module cannot be found: " + folder.error().diagnostic));
      return;
    }
    program_module_answer = load_window_module(*folder);
    if (*program_module_answer) program_module_table.store(**program_module_answer);
  });
  return *program_module_answer;
}

const WindowModule* loaded_window_module() { return program_module_table.load(); }

}  // namespace quillmere::desktop::window_mode
