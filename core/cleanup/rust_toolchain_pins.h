#pragma once

// The toolchain channels that projects pin in "rust-toolchain.toml" or the
// older "rust-toolchain" file, in their own folder or a parent folder. The
// toolchain cleaner never offers a pinned channel, so any doubt about the
// answer is a failure rather than a shorter set.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/host/clock.h"

namespace quillmere::core::cleanup::cleaners {

inline constexpr std::string_view kRustToolchainsLogTarget = "quillmere_core::cleanup::cleaners::rust_toolchains";
inline constexpr std::size_t kRustToolchainAncestorLimit = 64;

enum class RustToolchainPinError : std::uint8_t {
  RelativeRoot,
  AncestorLimitReached,
  UnreadableFile,
  InvalidFile,
};

// The channel pinned by the toolchain file in `folder`, none when the folder has none.
[[nodiscard]] std::expected<std::optional<std::string>, RustToolchainPinError> read_rust_toolchain_pin(
    const std::filesystem::path& folder);

// The channels pinned for the indexed project roots and the configured ones; the time it took is
// logged on `clock`, the program's.
[[nodiscard]] std::expected<std::set<std::string>, RustToolchainPinError> resolve_rust_toolchain_pins(
    std::span<const std::filesystem::path> indexed_roots, std::span<const std::string> configured_roots,
    const platform::host::Clock& clock);

}  // namespace quillmere::core::cleanup::cleaners
