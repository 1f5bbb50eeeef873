#pragma once

// The indexes of the last two analysed roots, kept between scans so that
// analysing the same root again, or a folder inside it, is answered from
// memory. Deletions keep the cached sizes in step and advance a revision, so
// that a scan that ran meanwhile cannot publish sizes from before them; a
// generation per root keeps an older analysis from replacing a newer one.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/poisonable_mutex.h"
#include "core/filesystem/change_journal.h"
#include "core/filesystem/permanent_delete/scan_result_updates.h"
#include "core/filesystem/storage_traversal.h"
#include "core/storage/records/analysis_records.h"

namespace quillmere::core::storage::index {

using ExclusionFingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kAnalysisCacheRootLimit = 2;
inline constexpr std::string_view kAnalysisCacheUnavailable = "the analysis cache is unavailable";
inline constexpr std::string_view kAnalysisCacheRecencyInconsistent = "the analysis cache root recency is inconsistent";

struct AnalysisCacheSnapshot {
  filesystem::FilesystemChangeToken change_token;
  std::vector<std::string> exclusion_roots;
  std::uint64_t generation = 0;
  std::uint64_t expected_revision = 0;
  ExclusionFingerprint configuration_fingerprint{};
  bool refresh = false;
  bool complete = true;
};

class AnalysisIndexCache final : public filesystem::permanent_delete::DeletedPathsCache {
 public:
  explicit AnalysisIndexCache(
      std::shared_ptr<filesystem::ChangeJournalApi> journal = filesystem::make_unsupported_change_journal_api());

  // Whether the root must be scanned (true) or can be answered from the cache
  // (false); OperationCancelled when cancelled around the journal check, any
  // other failure OperationFailed.
  [[nodiscard]] std::expected<bool, shared::error::CoreError> lookup(const std::string& requested_root,
                                                                     const ExclusionFingerprint& fingerprint,
                                                                     const filesystem::CancellationCheck& cancelled);
  // The analysis of a cached root or of a folder inside one, without scan id;
  // none when the cache no longer holds it.
  [[nodiscard]] std::expected<std::optional<analysis::StorageAnalysisResult>, shared::error::CoreError>
  take_cached_analysis(const std::string& requested_root);
  [[nodiscard]] std::expected<std::uint64_t, shared::error::CoreError> read_revision();
  // Takes over the records; answers whether they were published (false: a
  // deletion or a newer overlapping analysis came first).
  [[nodiscard]] std::expected<bool, shared::error::CoreError> publish(
      const std::string& root, const filesystem::DirectoryRecord& root_record,
      filesystem::PathTable<filesystem::DirectoryRecord> directories,
      filesystem::PathTable<filesystem::LargeFileRecord> large_files, AnalysisCacheSnapshot snapshot);
  // Keeps the cached sizes in step with a permanent deletion.
  void remove_deleted_paths(std::string_view path, std::uint64_t logical_bytes, std::uint64_t allocated_bytes,
                            std::uint64_t file_count, bool is_directory) override;
  [[nodiscard]] std::expected<void, shared::error::CoreError> clear() override;

  // For tests and diagnostics.
  [[nodiscard]] std::vector<std::string> cached_roots();
  [[nodiscard]] std::optional<filesystem::DirectoryRecord> directory_record(std::string_view path);
  [[nodiscard]] bool has_large_file(std::string_view path);
  [[nodiscard]] base::sync::PoisonableMutex& mutex_for_tests() { return mutex_; }

 private:
  struct RootEntry {
    std::string path;
    bool complete = false;
    ExclusionFingerprint fingerprint{};
    std::vector<std::string> exclusion_roots;
    std::uint64_t generation = 0;
    filesystem::FilesystemChangeToken change_token;
  };

  std::expected<bool, shared::error::CoreError> validate_changes(const RootEntry& root,
                                                                 const filesystem::CancellationCheck& cancelled);
  std::expected<void, shared::error::CoreError> invalidate_root(const std::string& root);
  std::expected<void, shared::error::CoreError> touch_root(const std::string& root);
  void remove_subtree(std::string_view path);   // lock held
  RootEntry* find_root(std::string_view path);  // lock held

  std::shared_ptr<filesystem::ChangeJournalApi> journal_;
  base::sync::PoisonableMutex mutex_;
  filesystem::PathTable<filesystem::DirectoryRecord> directories_;
  filesystem::PathTable<filesystem::LargeFileRecord> large_files_;
  std::vector<RootEntry> roots_;
  std::deque<std::string> recency_;  // least recently used first
  std::uint64_t revision_ = 0;
};

// Publishes the index of a finished scan (consumed) with its configuration.
[[nodiscard]] std::expected<bool, shared::error::CoreError> publish_traversal_index(
    AnalysisIndexCache& cache, const std::string& root, const filesystem::DirectoryRecord& root_record,
    filesystem::InMemoryIndex index, const ExclusionFingerprint& fingerprint,
    const std::vector<std::string>& exclusion_roots, std::uint64_t generation, std::uint64_t expected_revision,
    bool refresh, bool complete);

}  // namespace quillmere::core::storage::index
