#include "core/storage/duplicates/directory_aggregation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "base/numeric/saturating.h"
#include "core/filesystem/storage_traversal.h"
#include "core/storage/duplicates/duplicate_hashing.h"
#include "core/storage/duplicates/duplicate_scan_support.h"
#include "platform/host/file_system.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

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
// its file by position and folder; the name is the listing's.
class DirectoryPathIndex {
 public:
  struct Row {
    std::uint32_t folder;  // the listing's, kept here: the sort and the lookups order by it first
    std::uint32_t group;
    std::uint32_t item;
  };

  DirectoryPathIndex(const DuplicateScanTable& table, const std::vector<DuplicateGroupRecord>& groups,
                     const std::vector<std::uint8_t>& excluded)
      : table_(table) {
    folders_.reserve(table.folder_count());
    for (std::uint32_t f = 0; f < table.folder_count(); ++f) folders_.emplace(table.folder(f).path, f);
    // Each group's rows start where the groups before it end, so that every processor fills its own.
    std::vector<std::size_t> first(groups.size() + 1, 0);
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
      first[g + 1] = first[g] + (excluded[g] != 0 ? 0 : groups[g].entries.size());
    }
    duplicate_reserve_resident(rows_, first.back());
    rows_.resize(first.back());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size()), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t g = range.begin(); g != range.end(); ++g) {
        if (excluded[g] != 0) continue;
        std::size_t at = first[g];
        for (const auto& e : groups[g].entries) {
          rows_[at++] = {table.file(e.item).folder, static_cast<std::uint32_t>(g), e.item};
        }
      }
    });
    // Every file is in one group at most, so no two rows share a key and any sort gives one order.
    // Names are read only for rows of one folder.
    tbb::parallel_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
      return a.folder != b.folder ? a.folder < b.folder : table_.file_name(a.item) < table_.file_name(b.item);
    });
  }

  [[nodiscard]] const std::vector<Row>& rows() const { return rows_; }
  [[nodiscard]] bool empty() const { return rows_.empty(); }
  [[nodiscard]] static std::uint32_t folder(const Row& row) { return row.folder; }

  [[nodiscard]] std::uint32_t folder_of(std::string_view path) const {
    const auto it = folders_.find(path);
    return it == folders_.end() ? kNoDirectoryFolder : it->second;
  }

  [[nodiscard]] const Row* find(std::uint32_t folder, std::string_view name) const {
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), std::pair{folder, name}, [&](const Row& r, const auto& k) {
      return r.folder != k.first ? r.folder < k.first : table_.file_name(r.item) < k.second;
    });
    if (it == rows_.end() || it->folder != folder || table_.file_name(it->item) != name) return nullptr;
    return &*it;
  }

 private:
  const DuplicateScanTable& table_;
  std::unordered_map<std::string_view, std::uint32_t> folders_;
  std::vector<Row> rows_;
};

using shared::error::CoreError;

// A walk's failure is a cancellation (OperationCancelled) or, at deletion, a
// folder it could not read (OperationFailed with the system's text).
using DirectoryWalkResult = std::expected<std::optional<DirectoryFingerprint>, CoreError>;

// Whether `path` is a folder above one of the scan's roots: the scan listed
// what lies below it without listing it.
bool leads_to_root(const std::vector<std::string>& roots, std::string_view path) {
  return std::ranges::any_of(roots, [&](const std::string& root) {
    return root.size() > path.size() && root.starts_with(path) && (path.ends_with('/') || root[path.size()] == '/');
  });
}

// The fingerprints of the scan's candidates, by their place in the list of
// folders to walk. A candidate inside another one is fingerprinted by the
// outer walk too: the first to claim its place writes it, and the candidate
// is then not walked again. A place is free (0), taken by its own walk (1),
// or filled by an outer one (2).
struct NestedCandidates {
  const std::vector<std::uint32_t>* place_of = nullptr;  // by folder of the listing
  std::vector<std::atomic<std::uint8_t>>* claims = nullptr;
  std::vector<DirectoryWalkResult>* fingerprints = nullptr;
};

// One walk of one folder, shared by the workers that list its subfolders.
// At the scan a file's digest comes from the file groups; at deletion every
// file is read, once the whole tree has passed the walk.
struct DirectoryWalk {
  const DuplicateScanTable* table = nullptr;
  const DirectoryPathIndex* index = nullptr;  // the scan's walk; null at deletion
  const std::vector<DuplicateGroupRecord>* groups = nullptr;
  const std::vector<std::string>* roots = nullptr;
  NestedCandidates nested;
  const std::atomic<bool>& cancelled;
  // Some part of the tree ruled the folder out or failed: the rest is not listed.
  std::atomic<bool> ended{false};
};

struct WalkedFile {
  std::string name;
  filesystem::EntryMetadata metadata;
};

// A folder the walk accepted. At the scan its fingerprint is complete; at
// deletion it holds the sums, and the files and subfolders still to be read.
struct WalkedFolder {
  std::string name;
  DirectoryFingerprint fingerprint;
  std::vector<WalkedFile> files;
  std::vector<WalkedFolder> folders;
};

using WalkedResult = std::expected<std::optional<WalkedFolder>, CoreError>;

// Nothing when the folder cannot be a duplicate folder; an error only for
// cancellation, or at deletion for an unreadable folder. Each folder is
// listed once, its names and then its entries' metadata; its subfolders are
// walked in parallel, and the first one ruled out ends the others' walks.
WalkedResult walk_directory(DirectoryWalk& walk, const std::string& folder, std::size_t level) {
  const bool deleting = walk.index == nullptr;
  if (level > kDirectoryDepthLimit) return std::nullopt;
  if (walk.cancelled.load(std::memory_order_relaxed)) return std::unexpected(duplicate_cancelled());
  if (walk.ended.load(std::memory_order_relaxed)) return std::nullopt;
  const auto failed = [&](const platform::error::IoError& error) -> WalkedResult {
    if (deleting) return std::unexpected(duplicate_failure(error.message));
    return std::nullopt;
  };
  const std::uint32_t indexed_folder = deleting ? kNoDirectoryFolder : walk.index->folder_of(folder);
  // At the scan, a name that is neither a file of the groups nor a folder the
  // scan listed (or one above a root) rules the folder out: such a file is no
  // duplicate, and such a folder holds none. No metadata is read for it.
  // The rows found are kept in the order the names are asked, which is the entries' order.
  filesystem::FolderNameCheck admit;
  std::vector<const DirectoryPathIndex::Row*> rows;
  std::string below;
  if (!deleting) {
    admit = [&](std::string_view name) {
      const auto* row = indexed_folder == kNoDirectoryFolder ? nullptr : walk.index->find(indexed_folder, name);
      rows.push_back(row);
      if (row != nullptr) return true;
      below = directory_join(folder, name);
      return walk.index->folder_of(below) != kNoDirectoryFolder || leads_to_root(*walk.roots, below);
    };
  }
  auto listed =
      filesystem::list_folder(folder, filesystem::FinalLink::refuse, std::numeric_limits<std::size_t>::max(), admit);
  if (!listed) return failed(listed.error());
  if (listed->refused) return std::nullopt;

  WalkedFolder here;
  DirectoryFingerprint& sums = here.fingerprint;
  std::vector<std::string> records;
  std::vector<std::string> subfolders;
  for (std::size_t i = 0; i < listed->entries.size(); ++i) {
    auto& entry = listed->entries[i];
    if (!entry.metadata) return failed(entry.metadata.error());
    const auto& metadata = *entry.metadata;
    // Links, and another file system or a bind mount inside, are not part of the folder.
    if (metadata.is_link_or_placeholder()) return std::nullopt;
    if (metadata.is_directory()) {
      subfolders.push_back(std::move(entry.name));
      continue;
    }
    // Sockets, pipes and devices have no content to compare.
    if (metadata.special) return std::nullopt;
    std::uint64_t allocated = metadata.allocated_bytes;
    if (deleting) {
      here.files.push_back({std::move(entry.name), metadata});
    } else {
      const auto* row = rows[i];
      if (row == nullptr || metadata.logical_bytes != walk.table->file(row->item).size) return std::nullopt;
      records.push_back(
          directory_file_record(metadata.logical_bytes, shared::hash::to_hex((*walk.groups)[row->group].digest)));
      allocated = walk.table->file_allocated_bytes(row->item);
    }
    sums.total_bytes = saturating_add(sums.total_bytes, metadata.logical_bytes);
    sums.allocated_bytes = saturating_add(sums.allocated_bytes, allocated);
    sums.file_count = saturating_add(sums.file_count, 1);
  }
  if (listed->failure) return failed(*listed->failure);
  listed = {};

  std::vector<WalkedResult> children(subfolders.size(), WalkedResult(std::nullopt));
  const auto walk_child = [&](std::size_t i) {
    children[i] = walk_directory(walk, directory_join(folder, subfolders[i]), level + 1);
    if (!children[i] || !*children[i]) walk.ended.store(true, std::memory_order_relaxed);
  };
  if (subfolders.size() == 1) {
    walk_child(0);
  } else if (subfolders.size() > 1) {
    tbb::task_group group;
    for (std::size_t i = 0; i < subfolders.size(); ++i) group.run([&, i] { walk_child(i); });
    group.wait();
  }
  // A failure (a stop, an unreadable folder at deletion) is told before a part ruled out.
  for (auto& child : children) {
    if (!child) return std::unexpected(std::move(child.error()));
  }
  for (const auto& child : children) {
    if (!*child) return std::nullopt;
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    WalkedFolder& child = **children[i];
    sums.total_bytes = saturating_add(sums.total_bytes, child.fingerprint.total_bytes);
    sums.allocated_bytes = saturating_add(sums.allocated_bytes, child.fingerprint.allocated_bytes);
    sums.file_count = saturating_add(sums.file_count, child.fingerprint.file_count);
    if (deleting) {
      child.name = std::move(subfolders[i]);
      here.folders.push_back(std::move(child));
    } else {
      records.push_back(directory_folder_record(child.fingerprint));
    }
  }
  // An empty folder, and every folder holding one, is never a duplicate folder.
  if (sums.file_count == 0) return std::nullopt;
  if (deleting) return here;
  sums = digest_directory_children(std::move(records), sums.total_bytes, sums.allocated_bytes, sums.file_count);
  // A subtree that passed whole fits the depth limit from its own top as well.
  if (level > 0 && walk.nested.place_of != nullptr && indexed_folder != kNoDirectoryFolder) {
    const std::uint32_t place = (*walk.nested.place_of)[indexed_folder];
    std::uint8_t free = 0;
    if (place != kNoDirectoryFolder && (*walk.nested.claims)[place].compare_exchange_strong(free, 2)) {
      (*walk.nested.fingerprints)[place] = sums;
    }
  }
  return here;
}

// Reads every file of a tree the deletion's walk accepted, one at a time.
std::expected<DirectoryFingerprint, CoreError> read_walked_directory(const WalkedFolder& folder,
                                                                     const std::string& path,
                                                                     const std::atomic<bool>& cancelled,
                                                                     std::vector<std::uint8_t>& buffer) {
  if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(duplicate_cancelled());
  std::vector<std::string> records;
  records.reserve(folder.files.size() + folder.folders.size());
  for (const auto& file : folder.files) {
    const auto& m = file.metadata;
    const DuplicateCandidate candidate{
        directory_join(path, file.name),
        m.logical_bytes,
        m.allocated_bytes,
        filesystem::metadata_modified_ns(m),
        m.changed_ns,
        m.device,
        m.inode,
        0};
    std::uint64_t read = 0;
    auto digest = hash_candidate_full(candidate, cancelled, buffer, read);
    if (!digest) return std::unexpected(std::move(digest.error()));
    records.push_back(directory_file_record(m.logical_bytes, shared::hash::to_hex(*digest)));
  }
  for (const auto& sub : folder.folders) {
    auto fingerprint = read_walked_directory(sub, directory_join(path, sub.name), cancelled, buffer);
    if (!fingerprint) return fingerprint;
    records.push_back(directory_folder_record(*fingerprint));
  }
  const auto& sums = folder.fingerprint;
  return digest_directory_children(std::move(records), sums.total_bytes, sums.allocated_bytes, sums.file_count);
}

DirectoryWalkResult fingerprint_directory_at(DirectoryWalk& walk, const std::string& folder) {
  const bool deleting = walk.index == nullptr;
  auto status = host::symlink_status(folder);
  if (!status) {
    if (deleting) return std::unexpected(duplicate_failure(status.error().message));
    return std::nullopt;
  }
  if (!status->is_directory()) return std::nullopt;
  auto walked = walk_directory(walk, folder, 0);
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!*walked) return std::nullopt;
  if (!deleting) return (*walked)->fingerprint;
  std::vector<std::uint8_t> buffer;
  auto read = read_walked_directory(**walked, folder, walk.cancelled, buffer);
  if (!read) return std::unexpected(std::move(read.error()));
  return *read;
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
    const std::atomic<bool>& cancelled, const std::vector<std::string>& kept_folders) {
  DirectoryAggregationCounters counters;
  const std::size_t folder_count = table.folder_count();

  // Groups of fully sparse files carry an identifier, not a content digest.
  // Each group's lanes (what its files add to a folder's signature) are
  // derived beside that test, both a hash per group, on every processor.
  std::vector<std::uint8_t> excluded(groups.size(), 0);
  std::vector<std::array<std::uint64_t, 2>> lanes(groups.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size()), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t g = range.begin(); g != range.end(); ++g) {
      excluded[g] = groups[g].digest == fully_sparse_group_id(groups[g].bytes_per_file) ? 1 : 0;
      const Blake3Digest d = shared::hash::blake3(shared::hash::to_hex(groups[g].digest));
      lanes[g] = {directory_read_le64(d.data()), directory_read_le64(d.data() + 8)};
    }
  });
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
  for (const auto& row : index.rows()) {
    const std::uint64_t size = groups[row.group].bytes_per_file;  // a file group's files are all of its size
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
  std::vector<std::array<std::uint64_t, 2>>().swap(lanes);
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
  // The candidates are walked in parallel, and a large one's subfolders too;
  // their fingerprints are then taken in the order the candidates were listed,
  // so the groups do not depend on which worker finished first.
  std::vector<std::uint32_t> to_walk;
  for (const auto& [signature, folders] : by_signature) {
    if (folders.size() < 2) continue;
    to_walk.insert(to_walk.end(), folders.begin(), folders.end());
  }
  by_signature = {};
  if (cancelled.load()) return std::unexpected(duplicate_cancelled());
  std::vector<DirectoryWalkResult> fingerprints(to_walk.size(), DirectoryWalkResult(std::nullopt));
  std::vector<std::uint32_t> place_of(folder_count, kNoDirectoryFolder);
  for (std::uint32_t i = 0; i < to_walk.size(); ++i) place_of[to_walk[i]] = i;
  std::vector<std::atomic<std::uint8_t>> claims(to_walk.size());
  // The outermost candidates go first: a walk that accepts one hands over the
  // fingerprints of the candidates inside it, and only those inside a folder
  // ruled out are walked on their own.
  std::vector<std::uint32_t> outermost;
  std::vector<std::uint32_t> inner;
  for (std::uint32_t i = 0; i < to_walk.size(); ++i) {
    bool nested = false;
    for (std::uint32_t f = parent[to_walk[i]]; f != kNoDirectoryFolder && !nested; f = parent[f]) {
      nested = place_of[f] != kNoDirectoryFolder;
    }
    (nested ? inner : outermost).push_back(i);
  }
  const auto walk_places = [&](const std::vector<std::uint32_t>& places) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, places.size(), 1), [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t k = range.begin(); k != range.end(); ++k) {
            const std::uint32_t i = places[k];
            std::uint8_t free = 0;
            if (!claims[i].compare_exchange_strong(free, 1)) continue;
            if (cancelled.load(std::memory_order_relaxed)) {
              fingerprints[i] = std::unexpected(duplicate_cancelled());
              return;
            }
            DirectoryWalk walk{&table, &index, &groups, &roots, {&place_of, &claims, &fingerprints}, cancelled};
            fingerprints[i] = fingerprint_directory_at(walk, table.folder(to_walk[i]).path);
          }
        });
  };
  walk_places(outermost);
  walk_places(inner);
  std::vector<std::atomic<std::uint8_t>>().swap(claims);
  std::vector<std::uint32_t>().swap(place_of);
  if (cancelled.load()) return std::unexpected(duplicate_cancelled());
  for (std::size_t i = 0; i < to_walk.size(); ++i) {
    auto& fingerprint = fingerprints[i];
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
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

  // The listed folders that are one of the user's own folders or lie above one.
  std::vector<std::uint8_t> kept(folder_count, 0);
  for (const auto& folder : kept_folders) {
    for (std::string_view path = folder; !path.empty();) {
      if (const auto f = index.folder_of(path); f != kNoDirectoryFolder) kept[f] = 1;
      const auto slash = path.rfind('/');
      if (slash == std::string_view::npos || path.size() == 1) break;
      path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    }
  }

  // Claiming: a folder inside a claimed one, or holding one, is reported through it.
  std::vector<std::uint8_t> claimed(folder_count, 0);
  std::vector<std::uint8_t> holds_claimed(folder_count, 0);
  const auto inside_claimed = [&](std::uint32_t f) {
    for (; f != kNoDirectoryFolder; f = parent[f]) {
      if (claimed[f] != 0) return true;
    }
    return false;
  };
  for (auto& candidate : candidates) {
    auto& folders = candidate.folders;
    std::sort(folders.begin(), folders.end(),
              [&](const auto& a, const auto& b) { return path_before(a.first, b.first); });
    folders.erase(
        std::unique(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        folders.end());
  }
  std::vector<DuplicateGroupRecord> folder_groups;
  for (auto& candidate : candidates) {
    auto& folders = candidate.folders;
    // A copy inside a claimed folder is reported through it; but where other copies stand outside
    // every claimed folder, the group still lists them, beside the first copy inside one, so that no
    // copy of a repeated folder is left in no group. Whatever either group keeps, a copy stays: the
    // claimed group keeps a folder holding one.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> inside;
    std::erase_if(folders, [&](const auto& f) {
      if (kept[f.first] != 0 || holds_claimed[f.first] != 0) return true;
      if (!inside_claimed(f.first)) return false;
      if (!inside) inside = f;
      return true;
    });
    if (inside && !folders.empty()) {
      folders.insert(std::ranges::lower_bound(folders, *inside,
                                              [&](const auto& a, const auto& b) { return path_before(a.first, b.first); }),
                     *inside);
    }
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
  DirectoryWalk walk{nullptr, nullptr, nullptr, nullptr, {}, cancelled};
  auto fingerprint = fingerprint_directory_at(walk, path);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  if (!*fingerprint) return std::unexpected(duplicate_failure(kDirectoryUnsupportedItemText));
  const std::string hash = std::string(kDirectoryHashPrefix) + shared::hash::to_hex((*fingerprint)->digest);
  if (hash != expected_hash || (*fingerprint)->total_bytes != expected_bytes ||
      (*fingerprint)->file_count != expected_file_count) {
    return std::unexpected(duplicate_failure(kDirectoryContentsChangedText));
  }
  return VerifiedDirectory{expected_bytes, (*fingerprint)->allocated_bytes};
}

}  // namespace quillmere::core::storage::duplicates
