#pragma once

// What a walk left unmeasured, kept so the page can show it on demand. The
// walk only counts most of what it skips; the first entries (bounded, as a
// whole tree of unreadable folders can be vast) keep their path and reason.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::core::filesystem {

inline constexpr std::size_t kSkippedEntryLimit = 1000;

enum class SkipReason : std::uint8_t {
  protectedPath,  // a system path the scan's protection leaves alone
  unreadable,     // the entry, its metadata or its folder's listing could not be read
  link,           // a symbolic link or placeholder: never followed
  mountPoint,     // the root of another mount, a bind mount of the same disk included
  noTimestamp,    // measured, but its time lies before 1970, so it has no identity
  hiddenFolder,   // a hidden folder below a duplicate scan's root, left out whole
  skippedName,    // a file the duplicate scan leaves out by its name
  repository,     // a folder a version-control tool keeps as one whole, left out whole
};

inline constexpr std::array<std::string_view, 8> kSkipReasonNames = {
    "protected", "unreadable", "link", "mountPoint", "noTimestamp", "hiddenFolder", "skippedName", "repository"};

[[nodiscard]] constexpr std::string_view skip_reason_name(SkipReason reason) {
  return kSkipReasonNames[static_cast<std::size_t>(reason)];
}

struct SkippedEntry {
  // The entry's own bytes.
  std::string path;
  SkipReason reason = SkipReason::unreadable;
  bool operator==(const SkippedEntry&) const = default;
};

// Filled by the walk's workers at once: keeps the first `limit` entries and
// counts every one.
class SkippedEntryLog {
 public:
  explicit SkippedEntryLog(std::size_t limit = kSkippedEntryLimit) : limit_(limit) {}

  void note(std::string_view path, SkipReason reason) {
    std::lock_guard lock(mutex_);
    total_ += 1;
    if (entries_.size() < limit_) entries_.push_back({std::string(path), reason});
  }

  [[nodiscard]] std::uint64_t total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

  // The kept entries by path: the workers' order is not the tree's.
  [[nodiscard]] std::vector<SkippedEntry> take() {
    std::lock_guard lock(mutex_);
    std::vector<SkippedEntry> out = std::move(entries_);
    entries_.clear();
    std::ranges::sort(out, {}, &SkippedEntry::path);
    return out;
  }

 private:
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::vector<SkippedEntry> entries_;
};

}  // namespace quillmere::core::filesystem
