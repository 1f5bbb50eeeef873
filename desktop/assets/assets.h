#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets/asset_table.h"

namespace quillmere::desktop::assets {

// The decompressed bytes of `key` ("/index.html"); nothing when the key is absent or its stream
// does not decompress.
std::optional<std::vector<std::uint8_t>> lookup(const EmbeddedAssetTable& table, std::string_view key);
// The script hash list followed by the page's own hashes.
std::vector<ContentSecurityHash> page_hashes(const EmbeddedAssetTable& table, std::string_view page_key);

std::string content_type_for(std::string_view key, const std::vector<std::uint8_t>& body);

// The markers a page writes where each response needs a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__QUILLMERE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__QUILLMERE_STYLE_NONCE__";

struct AssetResponse {
  std::string key;  // the key that was found
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // pages only
};

// Debug lines for each fallback and the final error go to `log` (level, message).
using AssetLog = std::function<void(std::string_view level, std::string_view message)>;
using NonceSource = std::function<std::uint64_t()>;

// Answers one request path with the fallback chain: the path, then ".html", then
// "/index.html" below it, then "/index.html". Pages get the policy completed with every script
// hash and a fresh nonce for each placeholder.
std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path,
                                                      std::string_view policy, const NonceSource& nonce,
                                                      const AssetLog& log = {});

// A random 64-bit number from the system's cryptographic source.
std::uint64_t random_nonce();

}  // namespace quillmere::desktop::assets
