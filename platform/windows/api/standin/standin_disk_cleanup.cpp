#include "platform/windows/api/standin/standin_disk_cleanup.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/windows/api/registry_value.h"

namespace quillmere::platform::windows::api::standin {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint32_t> standin_handler_dword(RegistryKey& key, std::string_view name) {
  auto value = key.query_value(name);
  if (!value || value->type != RegistryValueType::Dword || value->data.size() < 4) return std::nullopt;
  return static_cast<std::uint32_t>(value->data[0]) | static_cast<std::uint32_t>(value->data[1]) << 8 |
         static_cast<std::uint32_t>(value->data[2]) << 16 | static_cast<std::uint32_t>(value->data[3]) << 24;
}

// Regular files below a folder, in path order; links are neither followed nor listed.
std::vector<fs::path> standin_handler_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_symlink(error)) continue;
    if (it->is_regular_file(error)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::uint64_t standin_files_size(const std::vector<fs::path>& files) {
  std::uint64_t total = 0;
  for (const auto& file : files) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (!error) total += size;
  }
  return total;
}

class StandinCleanupHandler final : public DiskCleanupHandler {
 public:
  explicit StandinCleanupHandler(const WindowsPathMapper& paths) : paths_(paths) {}

  HResult initialize(RegistryKey& handler_key, std::string_view, std::string_view) override {
    if (const auto result = standin_handler_dword(handler_key, "StandinInitializeResult"); result && *result != 0) {
      return static_cast<HResult>(*result);
    }
    scan_result_ = standin_handler_dword(handler_key, "StandinScanResult").value_or(0);
    purge_result_ = standin_handler_dword(handler_key, "StandinPurgeResult").value_or(0);
    keep_files_ = standin_handler_dword(handler_key, "StandinPurgeKeepFiles").value_or(0);
    deactivate_result_ = standin_handler_dword(handler_key, "StandinDeactivateResult").value_or(0);
    if (auto folder = handler_key.query_value("StandinFolder"); folder && !folder->data.empty()) {
      auto text = decode_registry_utf16(folder->data);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      folder_ = paths_.to_host(text);
    }
    return hresult::kOk;
  }

  HResult get_space_used(std::uint64_t& size, DiskCleanupProgress& progress) override {
    if (progress.scan_progress() == hresult::kAbort) return hresult::kAbort;
    if (scan_result_ != 0) return static_cast<HResult>(scan_result_);
    size = folder_ ? standin_files_size(standin_handler_files(*folder_)) : 0;
    return hresult::kOk;
  }

  HResult purge(std::uint64_t, DiskCleanupProgress& progress) override {
    if (purge_result_ != 0 && purge_result_ != static_cast<std::uint32_t>(hresult::kFalse)) {
      return static_cast<HResult>(purge_result_);
    }
    if (!folder_) return static_cast<HResult>(purge_result_);
    const auto files = standin_handler_files(*folder_);
    const auto removable = files.size() > keep_files_ ? files.size() - keep_files_ : 0;
    for (std::size_t i = 0; i < removable; ++i) {
      if (progress.purge_progress() == hresult::kAbort) return hresult::kAbort;
      std::error_code error;
      fs::remove(files[i], error);
    }
    return static_cast<HResult>(purge_result_);
  }

  HResult deactivate() override { return static_cast<HResult>(deactivate_result_); }

 private:
  const WindowsPathMapper& paths_;
  std::optional<fs::path> folder_;
  std::uint32_t scan_result_ = 0;
  std::uint32_t purge_result_ = 0;
  std::uint32_t keep_files_ = 0;
  std::uint32_t deactivate_result_ = 0;
};

}  // namespace

ComResult<std::unique_ptr<DiskCleanupHandler>> StandinDiskCleanup::create_handler(std::string_view class_id) {
  const auto key =
      registry_.open_key(RegistryRoot::LocalMachine, "SOFTWARE\\Classes\\CLSID\\{" + std::string(class_id) + "}", {});
  if (!key) return std::unexpected(hresult::kClassNotRegistered);
  return std::make_unique<StandinCleanupHandler>(paths_);
}

ComResult<RecycleBinContents> StandinDiskCleanup::query_recycle_bin() {
  RecycleBinContents contents;
  const auto folder = paths_.to_host("C:\\$Recycle.Bin");
  std::error_code error;
  if (!folder || !fs::is_directory(*folder, error)) return contents;
  for (fs::directory_iterator it(*folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    ++contents.item_count;
  }
  if (error) return std::unexpected(hresult_from_status(win_status::kAccessDenied));
  contents.size = static_cast<std::int64_t>(standin_files_size(standin_handler_files(*folder)));
  return contents;
}

HResult StandinDiskCleanup::empty_recycle_bin() {
  const auto folder = paths_.to_host("C:\\$Recycle.Bin");
  std::error_code error;
  if (!folder || !fs::is_directory(*folder, error)) return hresult::kOk;
  HResult result = hresult::kOk;
  for (fs::directory_iterator it(*folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code removal;
    fs::remove_all(it->path(), removal);
    if (removal) result = hresult_from_status(win_status::kAccessDenied);
  }
  return error ? hresult_from_status(win_status::kAccessDenied) : result;
}

}  // namespace quillmere::platform::windows::api::standin
