// embed_assets --input <folder> --output <file.cpp> --function <name>
//
// Compresses every file below the folder as one Brotli stream, lists the SHA-256 hash of every
// script for the content-security policy, and lays both out behind a perfect hash, so that the
// running program finds any asset with one keyed hash and one comparison.
#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/assets/asset_table.h"

namespace fs = std::filesystem;
using quillmere::desktop::assets::Displacement;
using quillmere::desktop::assets::hash_key_bytes;
using quillmere::desktop::assets::KeyHash;
using quillmere::desktop::assets::slot_of;

namespace {

struct Asset {
  std::string key;
  std::vector<std::uint8_t> compressed;
  std::optional<std::string> script_hash;
};

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(), data.data(),
                             &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Places every key in its own slot: buckets by g, largest first, each bucket trying
// displacement pairs until all its keys land in free slots. Fails (nothing) when a bucket finds
// no pair within the search bound, so that the caller tries the next hash key.
std::optional<std::pair<std::vector<Displacement>, std::vector<std::uint32_t>>> place(
    std::uint64_t hash_key, const std::vector<std::string>& keys) {
  auto n = static_cast<std::uint32_t>(keys.size());
  auto pairs = std::max<std::uint32_t>(1, (n + 4) / 5);
  std::vector<KeyHash> hashes;
  for (const auto& key : keys) hashes.push_back(hash_key_bytes(hash_key, key));
  std::vector<std::vector<std::uint32_t>> buckets(pairs);
  for (std::uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % pairs].push_back(i);
  std::vector<std::uint32_t> order(pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<Displacement> displacements(pairs, Displacement{0, 0});
  std::vector<std::uint32_t> slot_owner(n, UINT32_MAX);
  for (auto b : order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::uint32_t> slots;
        bool ok = true;
        for (auto k : buckets[b]) {
          auto s = slot_of(hashes[k], {d1, d2}, n);
          if (slot_owner[s] != UINT32_MAX || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t i = 0; i < slots.size(); ++i) slot_owner[slots[i]] = buckets[b][i];
        displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return std::make_pair(displacements, slot_owner);
}

std::string c_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  out << "alignas(16) const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(bytes[i]) << ",";
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.contains("--input") || !args.contains("--output") || !args.contains("--function")) {
    std::cerr << "usage: embed_assets --input <folder> --output <file.cpp> --function <name>\n";
    return 2;
  }
  fs::path input = args["--input"];
  std::vector<Asset> assets;
  std::vector<fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(input)) {
    if (item.is_regular_file()) files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  // The files compress side by side: at the highest quality that is most of this tool's time, and
  // the program's link waits for it.
  assets.resize(files.size());
  std::vector<std::exception_ptr> failures(files.size());
  std::atomic<std::size_t> next{0};
  auto compress_files = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      try {
        auto relative = fs::relative(files[i], input).generic_string();
        auto data = read_file(files[i]);
        Asset asset{"/" + relative, compress(data), std::nullopt};
        if (relative.ends_with(".js") || relative.ends_with(".mjs"))
          asset.script_hash = quillmere::desktop::assets::sha256_source(data.data(), data.size());
        assets[i] = std::move(asset);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned w = std::clamp(std::thread::hardware_concurrency(), 1u, 16u); w > 0; --w)
      workers.emplace_back(compress_files);
  }
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<std::string> keys, page_keys;
  for (const auto& asset : assets) {
    keys.push_back(asset.key);
    if (asset.key.ends_with(".html")) page_keys.push_back(asset.key);
  }

  // One hash key must serve both maps.
  std::uint64_t hash_key = 0;
  std::optional<std::pair<std::vector<Displacement>, std::vector<std::uint32_t>>> asset_map, page_map;
  for (hash_key = 1; hash_key < 100000; ++hash_key) {
    asset_map = place(hash_key, keys);
    if (!asset_map) continue;
    page_map = place(hash_key, page_keys);
    if (page_map) break;
  }
  if (!asset_map || !page_map) {
    std::cerr << "embed_assets: no hash key places every key\n";
    return 1;
  }

  fs::path output = args["--output"];
  fs::create_directories(output.parent_path());
  auto temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << "// Generated by embed_assets from the front-end build; do not edit.\n";
    out << "#include <cstdint>\n\n#include \"desktop/assets/asset_table.h\"\n\n";
    out << "namespace quillmere::desktop::assets {\nnamespace {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) write_bytes(out, fmt::format("asset_{}", i), assets[i].compressed);

    auto write_displacements = [&](const std::string& name, const std::vector<Displacement>& ds) {
      out << "const Displacement " << name << "[] = {";
      for (const auto& d : ds) out << "{" << d.d1 << "u, " << d.d2 << "u},";
      out << "};\n";
    };
    write_displacements("displacements", asset_map->first);
    out << "const AssetEntry entries[] = {\n";
    for (auto owner : asset_map->second) {
      const auto& asset = assets[owner];
      out << "  {" << c_string(asset.key) << ", " << asset.key.size() << "u, asset_" << owner << ", "
          << asset.compressed.size() << "u},\n";
    }
    out << "};\n";
    std::size_t script_count = 0;
    out << "const ContentSecurityHash script_hashes[] = {\n";
    for (const auto& asset : assets) {
      if (!asset.script_hash) continue;
      out << "  {HashKind::Script, " << c_string(*asset.script_hash) << "},\n";
      ++script_count;
    }
    if (script_count == 0) out << "  {HashKind::Script, \"\"},\n";
    out << "};\n";
    write_displacements("page_displacements", page_map->first);
    out << "const PageHashEntry pages[] = {\n";
    for (auto owner : page_map->second) {
      out << "  {" << c_string(page_keys[owner]) << ", " << page_keys[owner].size() << "u, nullptr, 0u},\n";
    }
    if (page_keys.empty()) out << "  {\"\", 0u, nullptr, 0u},\n";
    out << "};\n}  // namespace\n\n";
    out << "const EmbeddedAssetTable& " << args["--function"] << "() {\n";
    out << "  static constexpr EmbeddedAssetTable table{" << hash_key << "ull, displacements, "
        << asset_map->first.size() << "u, entries, " << assets.size() << "u, script_hashes, " << script_count
        << "u, page_displacements, " << page_map->first.size() << "u, pages, " << page_keys.size() << "u};\n";
    out << "  return table;\n}\n\n}  // namespace quillmere::desktop::assets\n";
  }
  fs::rename(temporary, output);
  return 0;
}
