// Fuzz target for the shortcut reader: any input must end in a link or one
// error with a message, never in a crash or a read outside the input; what is
// read must give its derived paths without failing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/windows/shell_link/shell_link_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere::platform::windows::shell_link;
  ShellLink link;
  ShellLinkError error;
  if (!decode_shell_link(std::span(data, size), link, error)) {
    if (error.message.empty()) std::abort();
    return 0;
  }
  auto target = link.target_path();
  auto icon = link.icon_path();
  if (link.link_info) (void)link.link_info->path();
  (void)target;
  (void)icon;
  return 0;
}
