#include "core/filesystem/permanent_delete/deletion_file_system.h"

#include <thread>

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace host = platform::host;

// The directory to look the entry up in, and the name to look up.
NativeDescriptor lookup_directory(const EntryRef& entry) {
  return entry.parent != nullptr ? entry.parent->descriptor() : host::kNoDescriptor;
}
const char* lookup_name(const EntryRef& entry, std::string& storage) {
  storage.assign(entry.name);
  return storage.c_str();
}

class HostDirectoryStream final : public DirectoryStream {
 public:
  explicit HostDirectoryStream(host::DirectoryReader reader) : reader_(std::move(reader)) {}

  std::expected<std::optional<std::string>, IoError> next() override {
    auto entry = reader_.next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) return std::optional<std::string>();
    last_kind_ = (*entry)->kind;
    return std::optional<std::string>(std::move((*entry)->name));
  }
  ListedKind last_kind() const override { return last_kind_; }
  FileIdentity identity() const override { return reader_.identity(); }
  NativeDescriptor descriptor() const override { return reader_.descriptor(); }

 private:
  host::DirectoryReader reader_;
  ListedKind last_kind_ = ListedKind::unknown;
};

class HostDeletionFileSystem final : public DeletionFileSystem {};

}  // namespace

std::expected<EntryStatus, IoError> DeletionFileSystem::status(const EntryRef& entry) const {
  std::string name;
  return host::status_at(lookup_directory(entry), lookup_name(entry, name));
}

std::expected<std::unique_ptr<DirectoryStream>, IoError> DeletionFileSystem::open_directory(
    const EntryRef& entry) const {
  std::string name;
  auto reader = host::DirectoryReader::open_at(lookup_directory(entry), lookup_name(entry, name));
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::make_unique<HostDirectoryStream>(std::move(*reader));
}

std::expected<std::unique_ptr<DirectoryStream>, IoError> DeletionFileSystem::open_lookup_directory(
    const EntryRef& entry) const {
  std::string name;
  auto opened = host::open_directory_for_lookups_at(lookup_directory(entry), lookup_name(entry, name));
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto status = host::status_of(opened->get());
  if (!status) return std::unexpected(std::move(status.error()));
  return std::make_unique<LookupDirectory>(std::move(*opened), status->identity);
}

std::expected<void, IoError> DeletionFileSystem::remove(const EntryRef& entry, bool directory) const {
  std::string name;
  return host::remove_at(lookup_directory(entry), lookup_name(entry, name), directory);
}

std::expected<OpenedEntry, IoError> DeletionFileSystem::open_entry(const std::filesystem::path& path) const {
  return host::open_entry(path);
}

std::expected<EntryStatus, IoError> DeletionFileSystem::status_of(const OpenedEntry& entry) const {
  return host::status_of(entry.get());
}

std::expected<void, IoError> DeletionFileSystem::create_directory(const std::filesystem::path& path) const {
  return host::create_private_directory(path);
}

std::expected<void, IoError> DeletionFileSystem::rename_no_replace(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to) const {
  return host::rename_no_replace(from, to);
}

std::expected<OpenedEntry, IoError> DeletionFileSystem::open_entry_at(const EntryRef& entry) const {
  if (entry.parent == nullptr) return open_entry(entry.path());
  std::string name;
  return host::open_entry_at(lookup_directory(entry), lookup_name(entry, name));
}

std::expected<void, IoError> DeletionFileSystem::create_directory_at(const EntryRef& entry) const {
  if (entry.parent == nullptr) return create_directory(entry.path());
  std::string name;
  return host::create_private_directory_at(lookup_directory(entry), lookup_name(entry, name));
}

std::expected<void, IoError> DeletionFileSystem::rename_no_replace_at(const EntryRef& from, const EntryRef& to) const {
  if (from.parent == nullptr && to.parent == nullptr) return rename_no_replace(from.path(), to.path());
  std::string from_name;
  std::string to_name;
  return host::rename_no_replace_at(lookup_directory(from), lookup_name(from, from_name), lookup_directory(to),
                                    lookup_name(to, to_name));
}

std::expected<std::unique_ptr<DirectoryStream>, FolderOpenFailure> open_folder_without_links(
    const std::filesystem::path& folder, const DeletionFileSystem& fs) {
  // `name` inside `parent` (or the root), opened as a folder without
  // following a link; a name that does not open is told apart by its own status.
  const auto open_step =
      [&](const EntryRef& entry) -> std::expected<std::unique_ptr<DirectoryStream>, FolderOpenFailure> {
    auto opened = fs.open_lookup_directory(entry);
    if (opened) return std::move(*opened);
    FolderOpenFailure failure{std::move(opened.error())};
    if (failure.error.kind != IoErrorKind::NotFound) {
      auto status = fs.status(entry);
      failure.not_a_folder = status && !status->is_directory();
    }
    return std::unexpected(std::move(failure));
  };
  if (!folder.is_absolute()) {
    return std::unexpected(
        FolderOpenFailure{IoError::custom(IoErrorKind::InvalidInput, "the folder's path is not absolute")});
  }
  auto current = open_step(EntryRef{nullptr, "/"});
  std::string text = "/";
  for (const auto& part : folder.relative_path()) {
    if (!current) break;
    if (part.empty()) continue;
    auto next = open_step(EntryRef{current->get(), part.native(), text});
    if (!text.ends_with('/')) text += '/';
    text += part.native();
    current = std::move(next);
  }
  return current;
}

const DeletionFileSystem& host_deletion_file_system() {
  static const HostDeletionFileSystem host;
  return host;
}

unsigned deletion_processor_count() noexcept {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

}  // namespace quillmere::core::filesystem::permanent_delete
