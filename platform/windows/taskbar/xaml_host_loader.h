#pragma once

// The helper's XAML method: it writes the host library image it carries into
// its own folder, checks the written file against the image's digest right
// before loading it, and calls the library once per request.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/windows/api/com_result.h"
#include "platform/windows/taskbar/layout_helper.h"
#include "platform/windows/taskbar/xaml_layout.h"

namespace quillmere::platform::windows::taskbar {

// ERROR_PROC_NOT_FOUND: the library lacks one of its two entry points.
inline constexpr std::int32_t kEntryPointMissing = 127;
// ERROR_INVALID_IMAGE_HASH: the file on disk is not the image this program carries.
inline constexpr std::int32_t kImageDigestMismatch = 577;

// A loaded host library; destroying it unloads the module.
class HostLibrary {
 public:
  virtual ~HostLibrary() = default;
  [[nodiscard]] virtual bool has_entry_points() const = 0;
  // `attach_data` is what the library hands the shell side when it attaches
  // there: the session key its messages carry and the log file (AttachData).
  [[nodiscard]] virtual api::HResult apply(std::uint32_t width, std::uint32_t height, std::uint32_t gap,
                                           TaskbarPlacement placement, std::u16string_view attach_data,
                                           Bounds* out) = 0;
  virtual void release() = 0;
};

class HostLibraryLoader {
 public:
  virtual ~HostLibraryLoader() = default;
  // The system's error number when the module cannot be loaded.
  [[nodiscard]] virtual std::expected<std::unique_ptr<HostLibrary>, std::int32_t> load(
      const std::filesystem::path& file) = 0;
};

// What the XAML method asks of the shell for each request.
class XamlShellView {
 public:
  virtual ~XamlShellView() = default;
  // Whether a window of another program is hosted under `parent`.
  [[nodiscard]] virtual bool shares_host(std::uint64_t parent) = 0;
  [[nodiscard]] virtual TaskbarLayoutKind layout_kind() = 0;
};

// "xaml-" and the 64 lowercase hexadecimal digits of the image's digest, ".dll".
[[nodiscard]] std::string host_library_file_name(std::span<const std::uint8_t> image);

class XamlHost {
 public:
  XamlHost(std::unique_ptr<HostLibrary> library, std::u16string attach_data)
      : library_(std::move(library)), attach_data_(std::move(attach_data)) {}
  XamlHost(XamlHost&&) noexcept = default;
  XamlHost& operator=(XamlHost&&) noexcept = delete;
  // Releases any room the library holds, then unloads it.
  ~XamlHost();

  [[nodiscard]] LayoutResult apply(const Request& request, XamlShellView& shell);

 private:
  std::unique_ptr<HostLibrary> library_;
  std::u16string attach_data_;
};

// The key the program's helpers share with the library in the shell, kept in
// the helpers' private folder; made once, and made anew when unreadable.
[[nodiscard]] std::expected<SessionKey, Failure> read_or_create_session_key(const std::filesystem::path& file);

[[nodiscard]] std::expected<XamlHost, Failure> load_taskbar_xaml_host(std::span<const std::uint8_t> image,
                                                                      const std::filesystem::path& log_path,
                                                                      HostLibraryLoader& loader);

// The helper's method for XAML taskbars: the loaded host, or the failure of preparing it.
class XamlLayoutMethod final : public LayoutMethod {
 public:
  XamlLayoutMethod(XamlHost host, XamlShellView& shell) : host_(std::move(host)), shell_(shell) {}
  LayoutResult apply(const Request& request) override { return host_.apply(request, shell_); }

 private:
  XamlHost host_;
  XamlShellView& shell_;
};

}  // namespace quillmere::platform::windows::taskbar
