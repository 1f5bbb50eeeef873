#pragma once

// A hash table keyed by exact path text whose keys live in a few large blocks
// instead of one heap string per entry: scans insert one key per directory and
// the analysis cache keeps whole trees of them. Each entry keeps its key's hash:
// deep trees have long keys, and a table that grows, or takes in another
// table, then never reads a key's text again.

#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere::core::filesystem {

template <typename Value>
class PathTable {
 public:
  PathTable() = default;
  PathTable(PathTable&&) noexcept = default;
  PathTable& operator=(PathTable&&) noexcept = default;
  PathTable(const PathTable&) = delete;
  PathTable& operator=(const PathTable&) = delete;

  [[nodiscard]] std::size_t size() const { return map_.size(); }
  [[nodiscard]] bool empty() const { return map_.empty(); }

  [[nodiscard]] Value* find(std::string_view key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] const Value* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] bool contains(std::string_view key) const { return map_.contains(key); }

  // Stores the value unless the key is present; answers whether it stored it.
  // The key is hashed once: a walk inserts one key per directory, and a
  // duplicate (an error that ends the walk) only leaves its copy to be released.
  bool insert(std::string_view key, Value value) {
    const std::size_t hash = Hash{}(key);
    const bool inserted = map_.emplace(Key{store_key(key), hash}, std::move(value)).second;
    if (!inserted) released_ += key.size();
    return inserted;
  }

  // Stores the value, replacing one under the same key.
  void insert_or_assign(std::string_view key, Value value) {
    if (auto it = map_.find(key); it != map_.end()) {
      it->second = std::move(value);
      return;
    }
    const std::size_t hash = Hash{}(key);
    map_.emplace(Key{store_key(key), hash}, std::move(value));
  }

  bool erase(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    released_ += it->first.text.size();
    map_.erase(it);
    compact_if_sparse();
    return true;
  }

  // Removes every entry for which pred(key, value) holds.
  template <typename Pred>
  std::size_t erase_if(Pred pred) {
    std::size_t removed = 0;
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->first.text, it->second)) {
        released_ += it->first.text.size();
        it = map_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed) compact_if_sparse();
    return removed;
  }

  template <typename Fn>
  void for_each(Fn fn) {
    for (auto& [k, v] : map_) fn(k.text, v);
  }
  template <typename Fn>
  void for_each(Fn fn) const {
    for (const auto& [k, v] : map_) fn(k.text, v);
  }

  void clear() {
    map_.clear();
    blocks_.clear();
    block_used_ = block_size_ = stored_ = released_ = 0;
  }

  void reserve(std::size_t n) { map_.reserve(n); }

  // Moves every entry of `other` whose key is new here, keys and all: no key
  // is copied or hashed again. Answers whether every key was new; `other`
  // ends up empty.
  bool absorb(PathTable&& other) {
    if (map_.empty() && blocks_.empty()) {
      *this = std::move(other);
      other.clear();
      return true;
    }
    map_.merge(other.map_);
    const bool all_new = other.map_.empty();
    for (const auto& [k, v] : other.map_) released_ += k.text.size();
    // Merged keys still live in other's blocks; this table's newest block stays last, to be filled further.
    blocks_.insert(blocks_.end() - (blocks_.empty() ? 0 : 1), std::make_move_iterator(other.blocks_.begin()),
                   std::make_move_iterator(other.blocks_.end()));
    stored_ += other.stored_;
    released_ += other.released_;
    other.clear();
    return all_new;
  }

 private:
  struct Key {
    std::string_view text;
    std::size_t hash = 0;
  };
  // Looked up by text, stored with the text's hash.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
  };
  struct Equal {
    using is_transparent = void;
    static std::string_view text(std::string_view s) noexcept { return s; }
    static std::string_view text(const Key& k) noexcept { return k.text; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return text(a) == text(b);
    }
  };

  static constexpr std::size_t kBlockBytes = 64 * 1024;

  std::string_view store_key(std::string_view key) {
    if (key.empty()) return {};
    if (blocks_.empty() || block_size_ - block_used_ < key.size()) {
      block_size_ = key.size() > kBlockBytes ? key.size() : kBlockBytes;
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
      block_used_ = 0;
    }
    char* dst = blocks_.back().get() + block_used_;
    std::memcpy(dst, key.data(), key.size());
    block_used_ += key.size();
    stored_ += key.size();
    return {dst, key.size()};
  }

  // Keys of removed entries stay in their blocks until enough of them pile up
  // to make a rebuild worth it; a long-lived cache must not grow without bound.
  void compact_if_sparse() {
    if (released_ < kBlockBytes || released_ * 2 < stored_) return;
    PathTable fresh;
    fresh.map_.reserve(map_.size());
    for (auto& [k, v] : map_) fresh.map_.emplace(Key{fresh.store_key(k.text), k.hash}, std::move(v));
    *this = std::move(fresh);
  }

  std::unordered_map<Key, Value, Hash, Equal> map_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
  std::size_t stored_ = 0;
  std::size_t released_ = 0;
};

}  // namespace quillmere::core::filesystem
