#include "core/filesystem/permanent_delete/stranded_deletions.h"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/shared/json/codec.h"
#include "core/shared/json/record.h"
#include "core/shared/log/logger.h"
#include "core/shared/paths/host_path.h"
#include "platform/linux/fs/durable_document.h"

namespace quillmere::core::shared::json {

template <>
struct Record<filesystem::permanent_delete::StrandedDeletion> {
  using T = filesystem::permanent_delete::StrandedDeletion;
  static constexpr std::string_view name = "StrandedDeletion";
  static constexpr auto fields = std::tuple{
      field("target", &T::target), field("staging", &T::staging), field("staged", &T::staged),
      field("device", &T::device), field("inode", &T::inode),
  };
};
template <>
struct Record<filesystem::permanent_delete::StrandedDeletionsDocument> {
  using T = filesystem::permanent_delete::StrandedDeletionsDocument;
  static constexpr std::string_view name = "StrandedDeletionsDocument";
  static constexpr auto fields = std::tuple{
      field("schemaVersion", &T::schema_version),
      field("items", &T::items),
  };
};

}  // namespace quillmere::core::shared::json

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace log = shared::log;
namespace json = shared::json;
using shared::paths::bounded_display_path;

// One writer at a time within the process: appends read, extend and replace the file.
std::mutex g_journal_mutex;

std::expected<StrandedDeletionsDocument, std::string> read_locked(const std::filesystem::path& journal) {
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(journal, missing))) return StrandedDeletionsDocument{};
  std::ifstream input(journal, std::ios::binary);
  if (!input) return std::unexpected("the journal cannot be opened");
  std::ostringstream text;
  text << input.rdbuf();
  auto document = json::read_json<StrandedDeletionsDocument>(text.str());
  if (!document) return std::unexpected(document.error().display());
  return std::move(*document);
}

std::expected<void, std::string> write_locked(const std::filesystem::path& journal,
                                              const StrandedDeletionsDocument& document) {
  if (document.items.empty()) {
    std::error_code ignored;
    std::filesystem::remove(journal, ignored);
    return {};
  }
  auto text = json::write_json(document, json::Layout::indented);
  if (!text) return std::unexpected(text.error().message);
  std::error_code ignored;
  std::filesystem::create_directories(journal.parent_path(), ignored);
  if (auto written = platform::linux::fs::write_document_durably(journal, *text); !written) {
    return std::unexpected(written.error().diagnostic);
  }
  return {};
}

}  // namespace

std::expected<StrandedDeletionsDocument, std::string> read_stranded_deletions(const std::filesystem::path& journal) {
  std::lock_guard lock(g_journal_mutex);
  return read_locked(journal);
}

std::expected<void, std::string> append_stranded_deletion(const std::filesystem::path& journal,
                                                          const StrandedDeletion& item) {
  std::lock_guard lock(g_journal_mutex);
  auto document = read_locked(journal);
  if (!document) return std::unexpected(std::move(document.error()));
  document->items.push_back(item);
  return write_locked(journal, *document);
}

void note_stranded_deletions_in(const std::filesystem::path& journal) {
  set_stranded_item_observer([journal](const std::filesystem::path& target, const std::filesystem::path& staging,
                                       const std::filesystem::path& staged, const FileIdentity& identity) {
    const StrandedDeletion item{target.string(), staging.string(), staged.string(), identity.device, identity.inode};
    if (auto noted = append_stranded_deletion(journal, item); !noted) {
      log::error(kLogTarget, "permanent_delete_stranded_item_note_failed",
                 {{"staging", bounded_display_path(staged)}, {"error", log::bounded_error_text(noted.error())}});
    }
  });
}

StrandedRestoreSummary restore_stranded_deletions(const std::filesystem::path& journal, const DeletionFileSystem& fs) {
  std::lock_guard lock(g_journal_mutex);
  StrandedRestoreSummary summary;
  auto document = read_locked(journal);
  if (!document) {
    log::error(kLogTarget, "permanent_delete_stranded_journal_unreadable",
               {{"path", bounded_display_path(journal)}, {"error", log::bounded_error_text(document.error())}});
    return summary;
  }
  StrandedDeletionsDocument kept;
  for (const StrandedDeletion& item : document->items) {
    const std::filesystem::path staged(item.staged);
    const std::filesystem::path staging(item.staging);
    const std::filesystem::path target(item.target);
    auto identity = verify_staged_deletion_target(staged, fs);
    if (!identity || *identity != FileIdentity{item.device, item.inode}) {
      // Gone, or something else lies there now: nothing of ours to put back.
      log::warn(kLogTarget, "permanent_delete_stranded_item_dropped",
                {{"target", bounded_display_path(target)},
                 {"staging", bounded_display_path(staged)},
                 {"error", identity ? std::string("the staged item changed")
                                    : log::bounded_error_text(identity.error().message)}});
      ++summary.dropped;
      continue;
    }
    if (auto restored = fs.rename_no_replace(staged, target); !restored) {
      log::warn(kLogTarget, "permanent_delete_stranded_item_restore_failed",
                {{"target", bounded_display_path(target)},
                 {"staging", bounded_display_path(staged)},
                 {"error", log::bounded_error_text(system_error_text(restored.error()))}});
      kept.items.push_back(item);
      ++summary.remaining;
      continue;
    }
    (void)fs.remove(staging, true);
    log::info(kLogTarget, "permanent_delete_stranded_item_restored",
              {{"target", bounded_display_path(target)}, {"staging", bounded_display_path(staged)}});
    ++summary.restored;
  }
  if (auto written = write_locked(journal, kept); !written) {
    log::error(kLogTarget, "permanent_delete_stranded_journal_write_failed",
               {{"path", bounded_display_path(journal)}, {"error", log::bounded_error_text(written.error())}});
  }
  return summary;
}

}  // namespace quillmere::core::filesystem::permanent_delete
