#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/window.h"
#include "desktop/transport/protocol.h"

namespace quillmere::desktop::window_mode {

// Pages and the bridge live on our own scheme, so that the page's origin is ours alone and no
// network address is open to other programs.
inline constexpr std::string_view kScheme = "quillmere";
inline constexpr std::string_view kOrigin = "quillmere://localhost";

// The address that opens a window's page, with its token in the fragment as in browser mode.
std::string page_address(const host::Window& window);

// One request to our scheme, from the page of `caller` (none when it came from no window of ours).
struct SchemeRequest {
  std::string method;
  std::string uri;
  transport::HeaderList headers;
  std::string body;
  std::shared_ptr<host::Window> caller;
  // The body went past the bridge's cap and was not read to its end.
  bool body_too_large = false;
};

// Serves a request. GET: the page or asset of the path. POST /ipc/<command>: a command call,
// accepted only from the page whose token it carries; it is answered at once with 202, and the
// command's own answer reaches the page later through its push queue (see `answer_message`),
// keyed by the call number in "X-Quillmere-Call".
transport::ProtocolResponse serve_scheme_request(const transport::Protocol& protocol, const SchemeRequest& request);

// The push message that carries a command's answer to the page.
std::string answer_message(std::uint64_t call, const transport::ProtocolResponse& response);
// The script that hands a batch of push messages (JSON texts) to the page's receiver.
std::string delivery_script(const std::vector<std::string>& messages);

// What becomes of a navigation the page starts.
enum class Navigation { Allow, OpenExternally, Block };
Navigation classify_navigation(std::string_view uri, bool new_window);

// The browser's own shortcuts (find, caret browsing, developer tools, downloads, reload, view
// source, open file, print, context menu); keys as X keysyms.
struct Key {
  unsigned keysym = 0;
  bool control = false;
  bool shift = false;
  bool alt = false;
};
bool is_browser_shortcut(const Key& key);

// "%XX" sequences decoded; nothing when one is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quillmere::desktop::window_mode
