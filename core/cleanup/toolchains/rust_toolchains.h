#pragma once

// Removes compiler toolchains that the toolchain manager installed and that
// nothing asks for any more: not the default or active one, not one a folder
// override names, not one a known project pins. The manager itself lists and
// uninstalls them; we only measure their folders and confirm each removal by
// listing again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cleanup/command_cleaners.h"
#include "core/cleanup/project_roots/project_root_index.h"
#include "core/cleanup/special_cleaners.h"
#include "platform/command/controlled_command.h"

namespace quillmere::core::cleanup::toolchains {

using platform::command::ControlledExecutable;

inline constexpr std::string_view kRustToolchainsCleanerId = "special.rust-toolchains";
inline constexpr std::size_t kRustToolchainSourceLimit = 256;

struct RustToolchainEntry {
  std::string name;
  std::string path;
  bool is_default = false;
  bool is_active = false;
  friend bool operator==(const RustToolchainEntry&, const RustToolchainEntry&) = default;
};

struct RustToolchainCandidate {
  RustToolchainEntry entry;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  bool measurement_complete = false;
};

enum class RustToolchainDiscoveryFailure : std::uint8_t {
  cancelled,
  commandFailed,
  invalidOutput,
  projectContextUnavailable,
};
[[nodiscard]] std::string_view rust_toolchain_failure_name(RustToolchainDiscoveryFailure failure) noexcept;

// One "toolchain list -v" report, line by line.
[[nodiscard]] std::expected<std::vector<RustToolchainEntry>, RustToolchainDiscoveryFailure> parse_rust_toolchain_list(
    std::string_view output);
// The toolchain names of an "override list" report.
[[nodiscard]] std::expected<std::vector<std::string>, RustToolchainDiscoveryFailure> parse_rust_override_list(
    std::string_view output);
// Whether the name is one of the protected texts or one of them followed by "-".
[[nodiscard]] bool rust_toolchain_is_protected(std::string_view name, const std::set<std::string>& protected_names);

using RustCancellation = std::function<bool()>;

// rustup's runs are timed (their time-outs, a preview's elapsed time) on the program's clock.
[[nodiscard]] std::expected<std::vector<RustToolchainEntry>, RustToolchainDiscoveryFailure> list_rust_toolchains(
    const ControlledExecutable& rustup, const RustCancellation& cancelled, const platform::host::Clock& clock);

// The folders earlier project scans found; a missing index is an empty one,
// an unreadable one is the error text.
using ProjectRootsLoader = std::function<std::expected<std::vector<std::filesystem::path>, std::string>()>;

struct RustToolchainDiscovery {
  const ControlledExecutable& rustup;
  const platform::host::Clock& clock;
  std::span<const std::string> project_roots;
  const ProjectRootsLoader& indexed_roots;
  RustCancellation cancelled;
  std::function<void(std::string_view path)> measuring;
  std::function<void(std::string_view path, std::uint64_t files, std::uint64_t bytes)> measured;
};

// The removable toolchains, largest first.
[[nodiscard]] std::expected<std::vector<RustToolchainCandidate>, RustToolchainDiscoveryFailure>
discover_rust_toolchain_candidates(const RustToolchainDiscovery& discovery);

using RustupLocator = std::function<std::optional<ControlledExecutable>()>;

[[nodiscard]] CleanupRuleScanResult preview_rust_toolchains(const RustupLocator& locator,
                                                            const ProjectRootsLoader& indexed_roots,
                                                            const CleanerPreviewContext& context,
                                                            const platform::host::Clock& clock);
[[nodiscard]] CleanupActionResult uninstall_rust_toolchains(const RustupLocator& locator,
                                                            const ProjectRootsLoader& indexed_roots,
                                                            const CleanerExecutionContext& context,
                                                            const platform::host::Clock& clock);

[[nodiscard]] std::shared_ptr<const SpecialCleaner> make_rust_toolchains_cleaner(RustupLocator locator,
                                                                                 ProjectRootsLoader indexed_roots,
                                                                                 const platform::host::Clock& clock);

// rustup from the system's program folders, else from the user's cargo folder where its installer puts it.
[[nodiscard]] RustupLocator host_rustup_locator();

// Adds the Rust toolchains cleaner of this host.
void register_rust_toolchains_cleaner(SpecialCleanerRegistry& registry,
                                      std::shared_ptr<project_roots::ProjectRootIndex> index,
                                      const platform::host::Clock& clock);

}  // namespace quillmere::core::cleanup::toolchains
