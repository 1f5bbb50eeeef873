#include "core/cleanup/rust_toolchain_pins.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/shared/toml/toml_documents.h"
#include "platform/host/file_system.h"

namespace quillmere::core::cleanup::cleaners {

namespace {

// Toolchain files are a few lines; anything this large is not one.
constexpr std::uint64_t kRustToolchainFileLimit = 1'048'576;

std::string_view rust_toolchain_trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Absent: none; present: its text; anything else: a failure.
std::expected<std::optional<std::string>, RustToolchainPinError> read_rust_toolchain_text(
    const std::filesystem::path& path) {
  auto read = platform::host::read_file_bounded(path, kRustToolchainFileLimit);
  if (!read) {
    if (read.error().kind == platform::error::IoErrorKind::NotFound) return std::optional<std::string>();
    return std::unexpected(RustToolchainPinError::UnreadableFile);
  }
  if (!*read || !base::text::is_valid_utf8(**read)) return std::unexpected(RustToolchainPinError::UnreadableFile);
  return std::move(*read);
}

}  // namespace

std::expected<std::optional<std::string>, RustToolchainPinError> read_rust_toolchain_pin(
    const std::filesystem::path& folder) {
  const auto toml_text = read_rust_toolchain_text(folder / "rust-toolchain.toml");
  if (!toml_text) return std::unexpected(toml_text.error());
  if (*toml_text) {
    const auto parsed = shared::toml::parse_rust_toolchain_file_toml(**toml_text);
    if (!parsed) return std::unexpected(RustToolchainPinError::InvalidFile);
    // A file without a channel still decides for this folder: the older file is not consulted.
    if (!parsed->toolchain || !parsed->toolchain->channel) return std::optional<std::string>();
    const auto channel = rust_toolchain_trim(*parsed->toolchain->channel);
    if (channel.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(channel));
  }
  const auto plain = read_rust_toolchain_text(folder / "rust-toolchain");
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return std::optional<std::string>();
  std::string_view rest = **plain;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rust_toolchain_trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    return std::optional<std::string>(std::string(line));
  }
  return std::optional<std::string>();
}

std::expected<std::set<std::string>, RustToolchainPinError> resolve_rust_toolchain_pins(
    std::span<const std::filesystem::path> indexed_roots, std::span<const std::string> configured_roots,
    const platform::host::Clock& clock) {
  const auto start = clock.now();
  std::vector<std::filesystem::path> roots(indexed_roots.begin(), indexed_roots.end());
  for (const auto& root : configured_roots) roots.emplace_back(root);
  std::ranges::sort(roots);
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  std::map<std::filesystem::path, std::optional<std::string>> folders;
  std::set<std::string> pinned;
  for (const auto& root : roots) {
    if (!root.is_absolute()) return std::unexpected(RustToolchainPinError::RelativeRoot);
    auto folder = root.lexically_normal();
    for (std::size_t inspected = 0;; ++inspected) {
      if (inspected >= kRustToolchainAncestorLimit) {
        base::log::warn(kRustToolchainsLogTarget, "rust_toolchain_project_ancestor_limit_reached",
                        {{"max_ancestors", kRustToolchainAncestorLimit}});
        return std::unexpected(RustToolchainPinError::AncestorLimitReached);
      }
      auto cached = folders.find(folder);
      if (cached == folders.end()) {
        auto read = read_rust_toolchain_pin(folder);
        if (!read) return std::unexpected(read.error());
        cached = folders.emplace(folder, std::move(*read)).first;
      }
      if (cached->second) {
        pinned.insert(*cached->second);
        break;
      }
      auto parent = folder.parent_path();
      if (parent == folder || parent.empty()) break;
      folder = std::move(parent);
    }
  }
  base::log::debug(kRustToolchainsLogTarget, "rust_toolchain_project_configs_resolved",
                   {{"root_count", roots.size()},
                    {"inspected_directory_count", folders.size()},
                    {"protected_channel_count", pinned.size()}});
  const auto elapsed = clock.elapsed_ms(start);
  base::log::info(kRustToolchainsLogTarget, "rust_toolchain_project_context_loaded",
                  {{"root_count", roots.size()},
                   {"protected_channel_count", pinned.size()},
                   {"elapsed_ms", static_cast<std::uint64_t>(elapsed)}});
  return pinned;
}

}  // namespace quillmere::core::cleanup::cleaners
