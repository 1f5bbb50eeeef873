// Kept apart so that only this file sees the toolkit's headers.
#include <fmt/format.h>

#include "app/webview_runtime/webview_runtime.h"

#ifdef QUILLMERE_HAVE_WEBKIT
#include <webkit2/webkit2.h>
#endif

namespace quillmere::app::webview_runtime {

std::expected<std::string, platform::error::PlatformError> query_webkitgtk_version() {
#ifdef QUILLMERE_HAVE_WEBKIT
  // The library loaded at run time, not the headers it was built against.
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
#else
  return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported,
                                                              "this build has no WebKitGTK"));
#endif
}

}  // namespace quillmere::app::webview_runtime
