#include "platform/windows/shell_link/shell_link.h"

#include <fstream>
#include <vector>

namespace quillmere::platform::windows::shell_link {

std::expected<ShellLink, ShellLinkError> read_shell_link_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(ShellLinkError{ShellLinkError::Kind::Io, ec.message()});
  if (size > kMaximumShellLinkFileSize) {
    return std::unexpected(ShellLinkError{ShellLinkError::Kind::TooLarge, "shell link file is too large"});
  }
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return std::unexpected(ShellLinkError{ShellLinkError::Kind::Io, "cannot read " + file.string()});
  }
  return parse_shell_link(bytes);
}

}  // namespace quillmere::platform::windows::shell_link
