#include "platform/windows/api/standin/standin_files.h"

#include "platform/windows/api/standin/standin_store.h"
#include "platform/windows/path/utf16.h"
#include "platform/windows/shell_link/shell_link.h"
#include "platform/windows/version_info/version_info.h"

namespace quillmere::platform::windows::api::standin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilesSchema =
    "CREATE TABLE IF NOT EXISTS file_signatures(path_fold TEXT PRIMARY KEY, path TEXT NOT NULL, trust TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS reparse_points(path_fold TEXT PRIMARY KEY, path TEXT NOT NULL, data BLOB NOT NULL);";

void append_utf16_units(std::vector<std::uint8_t>& out, std::string_view text) {
  for (const char16_t unit : path::utf8_to_utf16(text)) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

WinStatus version_status_of(const version_info::VersionInfoError& error) {
  switch (error.kind) {
    case version_info::VersionInfoError::Kind::Io:
      return win_status::kFileNotFound;
    case version_info::VersionInfoError::Kind::NotAnImage:
      return version_status::kBadExeFormat;
    case version_info::VersionInfoError::Kind::NoVersionResource:
      return version_status::kResourceTypeNotFound;
    case version_info::VersionInfoError::Kind::Malformed:
      break;
  }
  return version_status::kResourceDataNotFound;
}

}  // namespace

std::string_view signature_trust_name(SignatureTrust trust) noexcept {
  switch (trust) {
    case SignatureTrust::Trusted:
      return "trusted";
    case SignatureTrust::Untrusted:
      return "untrusted";
    case SignatureTrust::Unsigned:
      break;
  }
  return "unsigned";
}

std::optional<SignatureTrust> parse_signature_trust(std::string_view name) noexcept {
  for (auto trust : {SignatureTrust::Trusted, SignatureTrust::Untrusted, SignatureTrust::Unsigned}) {
    if (signature_trust_name(trust) == name) return trust;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> app_exec_link_reparse_data(std::string_view package_family, std::string_view application_id,
                                                     std::string_view target) {
  std::vector<std::uint8_t> out(12, 0);
  append_utf16_units(out, package_family);
  append_utf16_units(out, application_id);
  append_utf16_units(out, target);
  put_le(out, 0, kReparseTagAppExecLink, 4);
  put_le(out, 4, static_cast<std::uint32_t>(out.size() - 8), 2);
  put_le(out, 8, 3, 4);
  return out;
}

StandinFiles::StandinFiles(std::shared_ptr<MachineStore> store, const WindowsPathMapper& paths)
    : store_(std::move(store)), paths_(paths) {
  std::lock_guard lock(store_->mutex);
  store_->db.exec(kFilesSchema);
}

HResult StandinFiles::verify_embedded_signature(std::string_view windows_path) {
  auto host = paths_.to_host(windows_path);
  std::error_code ec;
  if (!host || !fs::is_regular_file(*host, ec)) return hresult::kFileNotFound;
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("SELECT trust FROM file_signatures WHERE path_fold = ?");
  stmt.bind(1, path::normalize_windows_path(windows_path));
  if (stmt.step() != SQLITE_ROW) return trust_result::kNoSignature;
  switch (parse_signature_trust(stmt.column_text(0)).value_or(SignatureTrust::Unsigned)) {
    case SignatureTrust::Trusted:
      return hresult::kOk;
    case SignatureTrust::Untrusted:
      return trust_result::kBadDigest;
    case SignatureTrust::Unsigned:
      break;
  }
  return trust_result::kNoSignature;
}

WinResult<std::uint32_t> StandinFiles::version_info_size(std::string_view windows_path) {
  auto block = version_info(windows_path);
  if (!block) return std::unexpected(block.error());
  return static_cast<std::uint32_t>(block->size());
}

WinResult<std::vector<std::uint8_t>> StandinFiles::version_info(std::string_view windows_path) {
  auto host = paths_.to_host(windows_path);
  if (!host) return std::unexpected(win_status::kPathNotFound);
  auto block = version_info::read_version_resource(*host);
  if (!block) return std::unexpected(version_status_of(block.error()));
  return std::move(*block);
}

ComResult<shell_link::ShellLink> StandinFiles::load(std::string_view windows_path) {
  auto host = paths_.to_host(windows_path);
  if (!host) return std::unexpected(hresult::kPathNotFound);
  auto link = shell_link::read_shell_link_file(*host);
  if (!link) {
    return std::unexpected(link.error().kind == shell_link::ShellLinkError::Kind::Io ? hresult::kFileNotFound
                                                                                     : hresult::kFail);
  }
  return std::move(*link);
}

WinResult<std::vector<std::uint8_t>> StandinFiles::read_reparse_data(std::string_view windows_path,
                                                                     std::size_t limit) const {
  {
    std::lock_guard lock(store_->mutex);
    auto stmt = store_->db.prepare("SELECT data FROM reparse_points WHERE path_fold = ?");
    stmt.bind(1, path::normalize_windows_path(windows_path));
    if (stmt.step() == SQLITE_ROW) {
      auto data = stmt.column_blob(0);
      if (data.size() > limit) return std::unexpected(win_status::kMoreData);
      return data;
    }
  }
  const auto host = paths_.to_host(windows_path);
  std::error_code ec;
  if (!host) return std::unexpected(win_status::kPathNotFound);
  if (!fs::exists(fs::symlink_status(*host, ec))) return std::unexpected(win_status::kFileNotFound);
  return std::unexpected(kNotAReparsePoint);
}

bool StandinFiles::set_reparse_data(std::string_view windows_path, const std::vector<std::uint8_t>& data) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("INSERT OR REPLACE INTO reparse_points(path_fold, path, data) VALUES(?, ?, ?)");
  stmt.bind(1, path::normalize_windows_path(windows_path)).bind(2, windows_path).bind_blob(3, data);
  return stmt.step() == SQLITE_DONE;
}

std::map<std::string, std::vector<std::uint8_t>> StandinFiles::reparse_points() const {
  std::lock_guard lock(store_->mutex);
  std::map<std::string, std::vector<std::uint8_t>> out;
  auto stmt = store_->db.prepare("SELECT path, data FROM reparse_points");
  while (stmt.step() == SQLITE_ROW) out[stmt.column_text(0)] = stmt.column_blob(1);
  return out;
}

bool StandinFiles::set_signature(std::string_view windows_path, SignatureTrust trust) {
  std::lock_guard lock(store_->mutex);
  auto stmt = store_->db.prepare("INSERT OR REPLACE INTO file_signatures(path_fold, path, trust) VALUES(?, ?, ?)");
  stmt.bind(1, path::normalize_windows_path(windows_path)).bind(2, windows_path).bind(3, signature_trust_name(trust));
  return stmt.step() == SQLITE_DONE;
}

std::map<std::string, SignatureTrust> StandinFiles::signatures() const {
  std::lock_guard lock(store_->mutex);
  std::map<std::string, SignatureTrust> out;
  auto stmt = store_->db.prepare("SELECT path, trust FROM file_signatures");
  while (stmt.step() == SQLITE_ROW) {
    out[stmt.column_text(0)] = parse_signature_trust(stmt.column_text(1)).value_or(SignatureTrust::Unsigned);
  }
  return out;
}

}  // namespace quillmere::platform::windows::api::standin
