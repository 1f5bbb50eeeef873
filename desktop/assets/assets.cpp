#include "desktop/assets/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>
#include <utility>

#include "base/text/utf8_text.h"

namespace quillmere::desktop::assets {

namespace {

template <class Entry>
const Entry* find_entry(std::uint64_t hash_key, const Displacement* displacements, std::uint32_t displacement_count,
                        const Entry* entries, std::uint32_t entry_count, std::string_view key) {
  if (entry_count == 0 || displacement_count == 0) return nullptr;
  auto hash = hash_key_bytes(hash_key, key);
  auto d = displacements[hash.g % displacement_count];
  const auto& entry = entries[slot_of(hash, d, entry_count)];
  if (entry.key_length != key.size() || std::string_view(entry.key, entry.key_length) != key) return nullptr;
  return &entry;
}

std::optional<std::vector<std::uint8_t>> decompress(const std::uint8_t* data, std::size_t length) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::array<std::uint8_t, 4096> buffer{};
  std::size_t in_offset = 0;
  while (true) {
    std::size_t available_in = std::min<std::size_t>(length - in_offset, 4096);
    const std::uint8_t* next_in = data + in_offset;
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    auto before_in = available_in;
    auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    in_offset += before_in - available_in;
    out.insert(out.end(), buffer.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what the build wrote.
      if (in_offset != length) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && in_offset >= length) return std::nullopt;
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void replace_placeholders(std::string& page, std::string_view placeholder, const NonceSource& nonce,
                          std::vector<std::string>& sources) {
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    auto value = std::to_string(nonce());
    page.replace(pos, placeholder.size(), value);
    pos += value.size();
    sources.push_back(fmt::format("'nonce-{}'", value));
  }
}

using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

Directives parse_policy(std::string_view policy) {
  Directives directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto part = policy.substr(start, end - start);
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
      auto j = i;
      while (j < part.size() && part[j] != ' ' && part[j] != '\t') ++j;
      if (j > i) tokens.emplace_back(part.substr(i, j - i));
      i = j;
    }
    if (!tokens.empty()) {
      auto name = tokens.front();
      tokens.erase(tokens.begin());
      directives.emplace_back(std::move(name), std::move(tokens));
    }
    start = end + 1;
  }
  return directives;
}

void add_sources(Directives& directives, std::string_view name, const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
  if (it == directives.end()) {
    directives.emplace_back(std::string(name), std::vector<std::string>{});
    it = std::prev(directives.end());
  }
  auto& list = it->second;
  if (std::find(list.begin(), list.end(), "'self'") == list.end()) list.insert(list.begin(), "'self'");
  list.insert(list.end(), sources.begin(), sources.end());
}

std::string write_policy(const Directives& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) out += " " + source;
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

std::optional<std::vector<std::uint8_t>> lookup(const EmbeddedAssetTable& table, std::string_view key) {
  const auto* entry =
      find_entry(table.hash_key, table.displacements, table.displacement_count, table.entries, table.entry_count, key);
  if (entry == nullptr) return std::nullopt;
  return decompress(entry->data, entry->data_length);
}

std::vector<ContentSecurityHash> page_hashes(const EmbeddedAssetTable& table, std::string_view page_key) {
  std::vector<ContentSecurityHash> hashes(table.script_hashes, table.script_hashes + table.script_hash_count);
  const auto* page = find_entry(table.hash_key, table.page_displacements, table.page_displacement_count, table.pages,
                                table.page_count, page_key);
  if (page != nullptr) hashes.insert(hashes.end(), page->hashes, page->hashes + page->hash_count);
  return hashes;
}

std::string content_type_for(std::string_view key, const std::vector<std::uint8_t>& body) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".mjs", "text/javascript"},   {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},    {".ico", "image/x-icon"},   {".webp", "image/webp"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},   {".txt", "text/plain"},     {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : kByExtension) {
    if (ends_with(key, ext)) return std::string(type);
  }
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (body.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), body.begin())) return "image/png";
  return "application/octet-stream";
}

std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssetTable& table, std::string_view request_path,
                                                      std::string_view policy, const NonceSource& nonce,
                                                      const AssetLog& log) {
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto path = base::text::lossy_utf8(percent_decode(trimmed));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  std::optional<std::vector<std::uint8_t>> body;
  std::string found;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    body = lookup(table, candidates[i]);
    if (body) {
      found = candidates[i];
      break;
    }
    if (log && i + 1 < std::size(candidates)) {
      log("debug", i + 2 == std::size(candidates)
                       ? fmt::format("asset `{}` not found; fallback to index.html", candidates[i])
                       : fmt::format("asset `{}` not found; fallback to {}", candidates[i], candidates[i + 1]));
    }
  }
  if (!body) {
    auto message = fmt::format("asset not found: {}", path);
    if (log) log("error", message);
    return std::unexpected(message);
  }

  AssetResponse response;
  response.key = found;
  response.content_type = content_type_for(found, *body);
  if (ends_with(found, ".html")) {
    auto page = base::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    std::vector<std::string> script_sources, style_sources;
    replace_placeholders(page, kScriptNoncePlaceholder, nonce, script_sources);
    replace_placeholders(page, kStyleNoncePlaceholder, nonce, style_sources);
    for (const auto& hash : page_hashes(table, found)) {
      (hash.kind == HashKind::Script ? script_sources : style_sources).emplace_back(hash.value);
    }
    auto directives = parse_policy(policy);
    add_sources(directives, "script-src", script_sources);
    add_sources(directives, "style-src", style_sources);
    response.content_security_policy = write_policy(directives);
    response.body.assign(page.begin(), page.end());
  } else {
    response.body = std::move(*body);
  }
  return response;
}

std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw std::runtime_error("no random source");
  }
  return value;
}

}  // namespace quillmere::desktop::assets
