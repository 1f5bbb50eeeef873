#include "platform/windows/taskbar/xaml_host_loader.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <openssl/rand.h>

#include "base/text/hex.h"
#include "blake3.h"
#include "platform/host/durable_document.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"
#include "platform/host/process.h"
#include "platform/windows/path/utf16.h"
#include "platform/windows/taskbar/xaml_host_library.h"

namespace quillmere::platform::windows::taskbar {

namespace fs = std::filesystem;

namespace {

using Digest = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

Digest digest_of(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Failure xaml_failure(const std::error_code& error) { return failure(FailureStage::xaml, error.value()); }

bool is_older_copy(const fs::path& entry, std::string_view current) {
  const std::string name = entry.filename().string();
  return name != current && entry.extension() == ".dll" && entry.stem().string().starts_with("xaml-");
}

// Only our own user may write the folder the library is loaded from; a
// folder anybody else can change could hand us a different library.
std::expected<void, Failure> prepare_private_folder(const fs::path& folder) {
  if (const std::error_code error = host::create_private_directories(folder))
    return std::unexpected(xaml_failure(error));
  std::error_code error;
  const fs::file_status status = fs::symlink_status(folder, error);
  if (error) return std::unexpected(xaml_failure(error));
  const auto others_write = fs::perms::group_write | fs::perms::others_write;
  if (!fs::is_directory(status) || (status.permissions() & others_write) != fs::perms::none) {
    return std::unexpected(failure(FailureStage::xaml, static_cast<std::uint32_t>(std::errc::permission_denied)));
  }
  return {};
}

std::expected<void, Failure> write_image(const fs::path& target, std::span<const std::uint8_t> image) {
  if (auto written = host::write_document_durably(
          target, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
      !written) {
    return std::unexpected(
        failure(FailureStage::xaml, static_cast<std::uint32_t>(written.error().cause.os_code.value_or(EIO))));
  }
  return {};
}

}  // namespace

std::expected<SessionKey, Failure> read_or_create_session_key(const fs::path& file) {
  if (const auto stored = read_whole(file); stored && stored->size() == kSessionKeyBytes) {
    SessionKey key{};
    std::ranges::copy(*stored, key.begin());
    return key;
  }
  SessionKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::unexpected(failure(FailureStage::xaml));
  if (auto written = write_image(file, key); !written) return std::unexpected(written.error());
  std::error_code error;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, error);
  if (error) return std::unexpected(xaml_failure(error));
  return key;
}

std::string host_library_file_name(std::span<const std::uint8_t> image) {
  return "xaml-" + base::text::lower_hex(digest_of(image)) + ".dll";
}

std::expected<XamlHost, Failure> load_taskbar_xaml_host(std::span<const std::uint8_t> image, const fs::path& log_path,
                                                        HostLibraryLoader& loader) {
  const Digest digest = digest_of(image);
  const std::string name = "xaml-" + base::text::lower_hex(digest) + ".dll";
  const auto folder = helper_files_folder(log_path);
  if (!folder) return std::unexpected(failure(FailureStage::xaml));
  if (auto prepared = prepare_private_folder(*folder); !prepared) return std::unexpected(prepared.error());

  // Copies of earlier versions go; one still loaded somewhere stays.
  std::error_code list_error;
  for (fs::directory_iterator it(*folder, list_error), end; !list_error && it != end; it.increment(list_error)) {
    std::error_code ignored;
    if (is_older_copy(it->path(), name)) fs::remove(it->path(), ignored);
  }

  const fs::path target = *folder / name;
  const auto existing = read_whole(target);
  if (!existing || !std::ranges::equal(*existing, image)) {
    if (auto written = write_image(target, image); !written) return std::unexpected(written.error());
  }
  // The file is checked once more right before it is loaded, so what runs is
  // the image this program carries and nothing that replaced it meanwhile.
  const auto on_disk = read_whole(target);
  if (!on_disk || digest_of(*on_disk) != digest) {
    return std::unexpected(failure(FailureStage::xaml, kImageDigestMismatch));
  }
  auto library = loader.load(target);
  if (!library) return std::unexpected(failure(FailureStage::xaml, library.error()));
  if (!*library || !(*library)->has_entry_points()) {
    return std::unexpected(failure(FailureStage::xaml, kEntryPointMissing));
  }
  const auto key = read_or_create_session_key(*folder / "session.key");
  if (!key) return std::unexpected(key.error());
  return XamlHost(std::move(*library), encode_attach_data({*key, path::utf8_to_utf16(log_path.string())}));
}

XamlHost::~XamlHost() {
  if (library_) library_->release();
}

LayoutResult XamlHost::apply(const Request& request, XamlShellView& shell) {
  if (shell.shares_host(request.parent)) {
    library_->release();
    return failure(FailureStage::shared_host);
  }
  const TaskbarPlacement placement = placement_for(request.edge, shell.layout_kind());
  Bounds rectangle;
  const api::HResult result =
      library_->apply(static_cast<std::uint32_t>(request.width), static_cast<std::uint32_t>(request.height),
                      static_cast<std::uint32_t>(request.gap), placement, attach_data_, &rectangle);
  return map_apply_result(result, rectangle);
}

}  // namespace quillmere::platform::windows::taskbar
