#pragma once

// The stand-in's file-based facilities: signature trust per file (trusted,
// untrusted or unsigned, a table of the machine; a file not listed is
// unsigned), and version resources and shortcut files read from the files the
// Windows paths name through the real readers.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/api/file_trust.h"
#include "platform/windows/api/file_versions.h"
#include "platform/windows/api/reparse_points.h"
#include "platform/windows/api/shell_links.h"
#include "platform/windows/api/windows_system.h"

namespace quillmere::platform::windows::api::standin {

struct MachineStore;

enum class SignatureTrust { Trusted, Untrusted, Unsigned };

// "trusted", "untrusted", "unsigned".
[[nodiscard]] std::string_view signature_trust_name(SignatureTrust trust) noexcept;
[[nodiscard]] std::optional<SignatureTrust> parse_signature_trust(std::string_view name) noexcept;

// The reparse data of an application execution alias (version 3): the package
// family, the application id and the target, each UTF-16 and NUL-terminated.
[[nodiscard]] std::vector<std::uint8_t> app_exec_link_reparse_data(std::string_view package_family,
                                                                   std::string_view application_id,
                                                                   std::string_view target);

// Reparse points are a table of the machine (path to raw data); the object
// itself need not exist as a file of a drive.
class StandinFiles final : public FileTrust, public FileVersions, public ShellLinks, public ReparsePoints {
 public:
  StandinFiles(std::shared_ptr<MachineStore> store, const WindowsPathMapper& paths);

  // FileTrust: a missing file answers the HRESULT of a missing file.
  HResult verify_embedded_signature(std::string_view windows_path) override;
  // FileVersions
  WinResult<std::uint32_t> version_info_size(std::string_view windows_path) override;
  WinResult<std::vector<std::uint8_t>> version_info(std::string_view windows_path) override;
  // ShellLinks
  ComResult<shell_link::ShellLink> load(std::string_view windows_path) override;

  // ReparsePoints
  WinResult<std::vector<std::uint8_t>> read_reparse_data(std::string_view windows_path,
                                                         std::size_t limit) const override;

  bool set_reparse_data(std::string_view windows_path, const std::vector<std::uint8_t>& data);
  [[nodiscard]] std::map<std::string, std::vector<std::uint8_t>> reparse_points() const;

  bool set_signature(std::string_view windows_path, SignatureTrust trust);
  // By the Windows path as it was set.
  [[nodiscard]] std::map<std::string, SignatureTrust> signatures() const;

 private:
  std::shared_ptr<MachineStore> store_;
  const WindowsPathMapper& paths_;
};

}  // namespace quillmere::platform::windows::api::standin
