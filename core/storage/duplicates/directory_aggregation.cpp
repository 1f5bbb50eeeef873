#include "core/storage/duplicates/directory_aggregation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "base/numeric/saturating.h"
#include "core/storage/duplicates/duplicate_hashing.h"
#include "platform/host/file_system.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

namespace quillmere::core::storage::duplicates {
namespace {

namespace host = platform::host;
using base::numeric::saturating_add;
using shared::hash::Blake3Digest;

constexpr std::uint32_t kNoDirectoryFolder = 0xFFFF'FFFF;

void directory_append_le64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t directory_read_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Component order: a separator sorts below every byte of a name, so that a
// path whose components are a prefix of another's comes first.
bool directory_path_before(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const auto ca = a[i] == '/' ? 0 : static_cast<unsigned>(static_cast<unsigned char>(a[i])) + 1;
    const auto cb = b[i] == '/' ? 0 : static_cast<unsigned>(static_cast<unsigned char>(b[i])) + 1;
    return ca < cb;
  }
  return a.size() < b.size();
}

std::size_t directory_path_depth(std::string_view path) {
  std::size_t depth = 1;  // the root
  bool in_name = false;
  for (const char c : path) {
    if (c == '/') {
      in_name = false;
    } else if (!in_name) {
      in_name = true;
      ++depth;
    }
  }
  return depth;
}

std::string directory_join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  return path;
}

// The files of the scan's groups, findable by folder and name. A row names
// its file by position only: folder and name are the listing's.
class DirectoryPathIndex {
 public:
  struct Row {
    std::uint32_t group;
    std::uint32_t item;
  };

  DirectoryPathIndex(const DuplicateScanTable& table, const std::vector<DuplicateGroupRecord>& groups,
                     const std::vector<std::uint8_t>& excluded)
      : table_(table) {
    folders_.reserve(table.folder_count());
    for (std::uint32_t f = 0; f < table.folder_count(); ++f) folders_.emplace(table.folder(f).path, f);
    std::size_t count = 0;
    for (std::uint32_t g = 0; g < groups.size(); ++g) count += excluded[g] != 0 ? 0 : groups[g].entries.size();
    rows_.reserve(count);
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
      if (excluded[g] != 0) continue;
      for (const auto& e : groups[g].entries) rows_.push_back({g, e.item});
    }
    std::sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
  }

  [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }
  [[nodiscard]] bool empty() const { return rows_.empty(); }
  [[nodiscard]] std::uint32_t folder(const Row& row) const { return table_.file(row.item).folder; }

  [[nodiscard]] std::uint32_t folder_of(std::string_view path) const {
    const auto it = folders_.find(path);
    return it == folders_.end() ? kNoDirectoryFolder : it->second;
  }

  [[nodiscard]] const Row* find(std::uint32_t folder, std::string_view name) const {
    const std::pair<std::uint32_t, std::string_view> wanted{folder, name};
    const auto it =
        std::lower_bound(rows_.begin(), rows_.end(), wanted, [&](const Row& r, const auto& k) { return key(r) < k; });
    if (it == rows_.end() || key(*it) != wanted) return nullptr;
    return &*it;
  }

 private:
  [[nodiscard]] std::pair<std::uint32_t, std::string_view> key(const Row& row) const {
    return {table_.file(row.item).folder, table_.file_name(row.item)};
  }

  const DuplicateScanTable& table_;
  std::unordered_map<std::string_view, std::uint32_t> folders_;
  std::vector<Row> rows_;
};

// How the walk learns a file's digest: from the scan's groups, or by reading it.
struct DirectoryWalk {
  const DuplicateScanTable* table = nullptr;
  const DirectoryPathIndex* index = nullptr;  // the scan's walk
  const std::vector<DuplicateGroupRecord>* groups = nullptr;
  const std::atomic<bool>& cancelled;
  std::vector<std::uint8_t> buffer;
};

using DirectoryWalkResult = std::expected<std::optional<DirectoryFingerprint>, std::string>;

// A walk that stopped for the cancellation says so in its text; the caller tells it apart by kind.
shared::error::CoreError walk_failure(std::string text) {
  return text == kOperationCancelledText ? duplicate_cancelled() : duplicate_failure(text);
}

// Nothing when the folder cannot be a duplicate folder; an error only for
// cancellation, or at deletion for an unreadable folder.
DirectoryWalkResult fingerprint_directory(DirectoryWalk& walk, const std::string& folder, std::uint64_t device,
                                          std::size_t level) {
  const bool deleting = walk.index == nullptr;
  if (level > kDirectoryDepthLimit) return std::nullopt;
  if (walk.cancelled.load(std::memory_order_relaxed)) return std::unexpected(std::string(kOperationCancelledText));
  const auto failed = [&](const host::IoError& error) -> DirectoryWalkResult {
    if (deleting) return std::unexpected(error.message);
    return std::nullopt;
  };
  auto reader = host::DirectoryReader::open_at(host::kNoDescriptor, folder.c_str());
  if (!reader) return failed(reader.error());
  const std::uint32_t indexed_folder = deleting ? kNoDirectoryFolder : walk.index->folder_of(folder);
  std::vector<std::string> records;
  DirectoryFingerprint sums;
  for (;;) {
    auto listed = reader->next();
    if (!listed) return failed(listed.error());
    if (!*listed) break;
    const std::string& name = (*listed)->name;
    auto status = host::status_at(reader->descriptor(), name.c_str());
    if (!status) return failed(status.error());
    if (status->is_directory()) {
      // Another file system mounted inside is not part of the folder.
      if (status->identity.device != device) return std::nullopt;
      auto child = fingerprint_directory(walk, directory_join(folder, name), device, level + 1);
      if (!child || !*child) return child;
      sums.total_bytes = saturating_add(sums.total_bytes, (*child)->total_bytes);
      sums.allocated_bytes = saturating_add(sums.allocated_bytes, (*child)->allocated_bytes);
      sums.file_count = saturating_add(sums.file_count, (*child)->file_count);
      records.push_back(directory_folder_record(**child));
      continue;
    }
    // Links, sockets, pipes and devices have no content to compare.
    if (!status->is_regular_file()) return std::nullopt;
    std::string digest_hex;
    std::uint64_t allocated = 0;
    if (deleting) {
      const DuplicateCandidate candidate{directory_join(folder, name), status->size,
                                         status->allocated_bytes,      status->modified_ns,
                                         status->changed_ns,           status->identity.device,
                                         status->identity.inode,       0};
      std::uint64_t read = 0;
      auto digest = hash_candidate_full(candidate, walk.cancelled, walk.buffer, read);
      if (!digest) return std::unexpected(std::move(digest.error().diagnostic));
      digest_hex = shared::hash::to_hex(*digest);
      allocated = status->allocated_bytes;
    } else {
      if (indexed_folder == kNoDirectoryFolder) return std::nullopt;
      const auto* row = walk.index->find(indexed_folder, name);
      if (row == nullptr || status->size != walk.table->file(row->item).size) return std::nullopt;
      digest_hex = shared::hash::to_hex((*walk.groups)[row->group].digest);
      allocated = walk.table->file_allocated_bytes(row->item);
    }
    sums.total_bytes = saturating_add(sums.total_bytes, status->size);
    sums.allocated_bytes = saturating_add(sums.allocated_bytes, allocated);
    sums.file_count = saturating_add(sums.file_count, 1);
    records.push_back(directory_file_record(status->size, digest_hex));
  }
  // An empty folder, and every folder holding one, is never a duplicate folder.
  if (sums.file_count == 0) return std::nullopt;
  return digest_directory_children(std::move(records), sums.total_bytes, sums.allocated_bytes, sums.file_count);
}

DirectoryWalkResult fingerprint_directory_at(DirectoryWalk& walk, const std::string& folder) {
  auto status = host::symlink_status(folder);
  if (!status) {
    if (walk.index == nullptr) return std::unexpected(status.error().message);
    return std::nullopt;
  }
  if (!status->is_directory()) return std::nullopt;
  return fingerprint_directory(walk, folder, status->identity.device, 0);
}

// The in-memory pre-selection: sums over the files below a folder.
struct DirectorySignature {
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  std::array<std::uint64_t, 2> digest_sum{};
  std::array<std::uint64_t, 2> digest_xor{};
  bool operator==(const DirectorySignature&) const = default;
};

struct DirectorySignatureHash {
  std::size_t operator()(const DirectorySignature& s) const noexcept {
    std::uint64_t h = s.bytes * 0x9E37'79B9'7F4A'7C15ULL;
    for (const std::uint64_t v : {s.file_count, s.digest_sum[0], s.digest_sum[1], s.digest_xor[0], s.digest_xor[1]}) {
      h = (h ^ v) * 0x100'0000'01B3ULL + (h >> 29);
    }
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

std::string directory_file_record(std::uint64_t size, std::string_view content_hex) {
  std::string record(1, 'f');
  directory_append_le64(record, size);
  record.append(content_hex);
  return record;
}

std::string directory_folder_record(const DirectoryFingerprint& folder) {
  std::string record(1, 'd');
  directory_append_le64(record, folder.total_bytes);
  directory_append_le64(record, folder.file_count);
  record.append(reinterpret_cast<const char*>(folder.digest.data()), folder.digest.size());
  return record;
}

DirectoryFingerprint digest_directory_children(std::vector<std::string> records, std::uint64_t total_bytes,
                                               std::uint64_t allocated_bytes, std::uint64_t file_count) {
  // Plain byte order: std::string compares its chars as unsigned.
  std::sort(records.begin(), records.end());
  shared::hash::Blake3Hasher hasher;
  hasher.update(kDirectoryDigestDomain);
  std::string length;
  for (const auto& record : records) {
    length.clear();
    directory_append_le64(length, record.size());
    hasher.update(length);
    hasher.update(record);
  }
  return {hasher.finalize(), total_bytes, allocated_bytes, file_count};
}

std::expected<DirectoryAggregationCounters, shared::error::CoreError> aggregate_duplicate_directories(
    const std::vector<std::string>& roots, DuplicateScanTable& table, std::vector<DuplicateGroupRecord>& groups,
    const std::atomic<bool>& cancelled) {
  DirectoryAggregationCounters counters;
  const std::size_t folder_count = table.folder_count();

  // Groups of fully sparse files carry an identifier, not a content digest.
  std::vector<std::uint8_t> excluded(groups.size(), 0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    excluded[g] = groups[g].digest == fully_sparse_group_id(groups[g].bytes_per_file) ? 1 : 0;
  }
  const DirectoryPathIndex index(table, groups, excluded);

  // Each folder's parent in the listing; a scan root has none.
  std::vector<std::uint32_t> parent(folder_count, kNoDirectoryFolder);
  std::vector<std::uint8_t> is_root(folder_count, 0);
  for (std::uint32_t f = 0; f < folder_count; ++f) {
    const auto& folder = table.folder(f);
    if (folder.root_index < roots.size() && roots[folder.root_index] == folder.path) {
      is_root[f] = 1;
      continue;
    }
    const auto slash = folder.path.rfind('/');
    if (slash == std::string::npos) continue;
    parent[f] = index.folder_of(slash == 0 ? std::string_view("/") : std::string_view(folder.path).substr(0, slash));
  }

  // Signatures, from the digests alone: every file adds to its nearest ancestors below the root.
  std::vector<std::optional<DirectorySignature>> signatures(folder_count);
  {
    std::vector<std::array<std::uint64_t, 2>> lanes(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const Blake3Digest d = shared::hash::blake3(shared::hash::to_hex(groups[g].digest));
      lanes[g] = {directory_read_le64(d.data()), directory_read_le64(d.data() + 8)};
    }
    for (const auto& row : index.rows()) {
      const std::uint64_t size = table.file(row.item).size;
      const auto& d = lanes[row.group];
      std::uint32_t f = index.folder(row);
      for (std::size_t walked = 0; f != kNoDirectoryFolder && is_root[f] == 0 && walked < kDirectoryDepthLimit;
           ++walked, f = parent[f]) {
        auto& s = signatures[f];
        if (!s) s.emplace();
        s->bytes = saturating_add(s->bytes, size);
        s->file_count = saturating_add(s->file_count, 1);
        for (int lane = 0; lane < 2; ++lane) {
          s->digest_sum[lane] += d[lane];
          s->digest_xor[lane] ^= d[lane];
        }
      }
    }
  }
  std::unordered_map<DirectorySignature, std::vector<std::uint32_t>, DirectorySignatureHash> by_signature;
  for (std::uint32_t f = 0; f < folder_count; ++f) {
    if (!signatures[f]) continue;
    counters.directory_candidates = saturating_add(counters.directory_candidates, 1);
    by_signature[*signatures[f]].push_back(f);
  }
  std::vector<std::optional<DirectorySignature>>().swap(signatures);  // `= {}` would keep its capacity

  // Only folders sharing a signature are walked on disk.
  using FingerprintKey = std::tuple<Blake3Digest, std::uint64_t, std::uint64_t>;
  std::map<FingerprintKey, std::vector<std::pair<std::uint32_t, std::uint64_t>>> by_fingerprint;
  // The candidates are walked in parallel, each worker with its own walk state, and their
  // fingerprints are then taken in the order the candidates were listed, so the groups do not
  // depend on which worker finished first.
  std::vector<std::uint32_t> to_walk;
  for (const auto& [signature, folders] : by_signature) {
    if (folders.size() < 2) continue;
    to_walk.insert(to_walk.end(), folders.begin(), folders.end());
  }
  by_signature = {};
  if (cancelled.load()) return std::unexpected(duplicate_cancelled());
  std::vector<DirectoryWalkResult> fingerprints(to_walk.size(), DirectoryWalkResult(std::nullopt));
  tbb::enumerable_thread_specific<DirectoryWalk> walks([&] {
    return DirectoryWalk{&table, &index, &groups, cancelled, {}};
  });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, to_walk.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      auto& walk = walks.local();
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        if (cancelled.load(std::memory_order_relaxed)) {
                          fingerprints[i] = std::unexpected(std::string(kOperationCancelledText));
                          return;
                        }
                        fingerprints[i] = fingerprint_directory_at(walk, table.folder(to_walk[i]).path);
                      }
                    });
  if (cancelled.load()) return std::unexpected(duplicate_cancelled());
  for (std::size_t i = 0; i < to_walk.size(); ++i) {
    auto& fingerprint = fingerprints[i];
    if (!fingerprint) return std::unexpected(walk_failure(std::move(fingerprint.error())));
    if (!*fingerprint) continue;
    by_fingerprint[{(*fingerprint)->digest, (*fingerprint)->total_bytes, (*fingerprint)->file_count}].emplace_back(
        to_walk[i], (*fingerprint)->allocated_bytes);
  }
  std::vector<DirectoryWalkResult>().swap(fingerprints);

  std::vector<std::size_t> depth(folder_count);
  for (std::uint32_t f = 0; f < folder_count; ++f) depth[f] = directory_path_depth(table.folder(f).path);
  const auto path_before = [&](std::uint32_t a, std::uint32_t b) {
    return directory_path_before(table.folder(a).path, table.folder(b).path);
  };
  struct Candidate {
    Blake3Digest digest;
    std::uint64_t total_bytes;
    std::uint64_t file_count;
    std::size_t min_depth;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> folders;
  };
  std::vector<Candidate> candidates;
  for (auto& [key, folders] : by_fingerprint) {
    std::size_t min_depth = std::numeric_limits<std::size_t>::max();
    for (const auto& [f, allocated] : folders) min_depth = std::min(min_depth, depth[f]);
    candidates.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), min_depth, std::move(folders)});
  }
  by_fingerprint = {};
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.total_bytes != b.total_bytes) return a.total_bytes > b.total_bytes;
    if (a.file_count != b.file_count) return a.file_count > b.file_count;
    if (a.min_depth != b.min_depth) return a.min_depth < b.min_depth;
    return path_before(a.folders.front().first, b.folders.front().first);
  });

  // Claiming: a folder inside a claimed one, or holding one, is reported through it.
  std::vector<std::uint8_t> claimed(folder_count, 0);
  std::vector<std::uint8_t> holds_claimed(folder_count, 0);
  const auto inside_claimed = [&](std::uint32_t f) {
    for (; f != kNoDirectoryFolder; f = parent[f]) {
      if (claimed[f] != 0) return true;
    }
    return false;
  };
  std::vector<DuplicateGroupRecord> folder_groups;
  for (auto& candidate : candidates) {
    auto& folders = candidate.folders;
    std::sort(folders.begin(), folders.end(),
              [&](const auto& a, const auto& b) { return path_before(a.first, b.first); });
    folders.erase(
        std::unique(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        folders.end());
    std::erase_if(folders, [&](const auto& f) { return inside_claimed(f.first) || holds_claimed[f.first] != 0; });
    if (folders.size() < 2) continue;
    counters.aggregated_file_entries =
        saturating_add(counters.aggregated_file_entries,
                       folders.size() > std::numeric_limits<std::uint64_t>::max() / candidate.file_count
                           ? std::numeric_limits<std::uint64_t>::max()
                           : folders.size() * candidate.file_count);
    DuplicateGroupRecord group;
    group.kind = DuplicateGroupKind::directory;
    group.digest = candidate.digest;
    group.bytes_per_file = candidate.total_bytes;
    group.file_count_per_entry = candidate.file_count;
    for (const auto& [f, allocated] : folders) {
      claimed[f] = 1;
      for (std::uint32_t a = parent[f]; a != kNoDirectoryFolder; a = parent[a]) holds_claimed[a] = 1;
      DuplicateScanTable::FolderItem item;
      item.folder = f;
      item.bytes = candidate.total_bytes;
      item.allocated_bytes = allocated;
      if (auto status = host::symlink_status(table.folder(f).path)) {
        item.modified_ns = status->modified_ns;
        item.device = status->identity.device;
        item.inode = status->identity.inode;
        item.measured = true;
      }
      group.entries.push_back({table.add_folder_item(item), DuplicateDeletePolicy::cleanable});
    }
    folder_groups.push_back(std::move(group));
  }

  // Files inside a reported folder are shown through it. The file groups are
  // thinned in place: a second list beside them would double the largest
  // list of the scan's last step.
  if (!folder_groups.empty()) {
    for (auto& group : groups) {
      std::erase_if(group.entries,
                    [&](const DuplicateItemRef& e) { return inside_claimed(table.file(e.item).folder); });
    }
    std::erase_if(groups, [](const DuplicateGroupRecord& group) { return group.entries.size() < 2; });
    groups.reserve(groups.size() + folder_groups.size());
  }
  counters.directory_groups = folder_groups.size();
  std::move(folder_groups.begin(), folder_groups.end(), std::back_inserter(groups));
  return counters;
}

std::expected<VerifiedDirectory, shared::error::CoreError> verify_duplicate_directory_unchanged(
    const std::string& path, std::string_view expected_hash, std::uint64_t expected_bytes,
    std::uint64_t expected_file_count, const std::atomic<bool>& cancelled) {
  DirectoryWalk walk{nullptr, nullptr, nullptr, cancelled, {}};
  auto fingerprint = fingerprint_directory_at(walk, path);
  if (!fingerprint) return std::unexpected(walk_failure(std::move(fingerprint.error())));
  if (!*fingerprint) return std::unexpected(duplicate_failure(kDirectoryUnsupportedItemText));
  const std::string hash = std::string(kDirectoryHashPrefix) + shared::hash::to_hex((*fingerprint)->digest);
  if (hash != expected_hash || (*fingerprint)->total_bytes != expected_bytes ||
      (*fingerprint)->file_count != expected_file_count) {
    return std::unexpected(duplicate_failure(kDirectoryContentsChangedText));
  }
  return VerifiedDirectory{expected_bytes, (*fingerprint)->allocated_bytes};
}

}  // namespace quillmere::core::storage::duplicates
