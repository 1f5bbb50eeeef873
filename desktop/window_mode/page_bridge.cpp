#include "desktop/window_mode/page_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "desktop/plugins/system.h"

namespace quillmere::desktop::window_mode {

namespace {
std::string lower_ascii_text(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string header(const transport::HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (lower_ascii_text(key) == name) return value;
  }
  return {};
}

transport::ProtocolResponse status_only(int status) {
  return {status, "text/plain", {{"Cache-Control", "no-store"}}, {}};
}

// The path of one of our own addresses, without query or fragment; nothing for anyone else's.
std::optional<std::string> own_path(std::string_view uri) {
  auto prefix = std::string(kOrigin);
  if (uri.size() < prefix.size() || lower_ascii_text(uri.substr(0, prefix.size())) != prefix) return std::nullopt;
  auto rest = uri.substr(prefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::string("/");
  if (rest.front() != '/') return std::nullopt;
  return std::string(rest);
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::string page_address(const host::Window& window) {
  return fmt::format("{}{}#token={}", kOrigin, window.page(), window.token());
}

transport::ProtocolResponse serve_scheme_request(const transport::Protocol& protocol, const SchemeRequest& request) {
  auto path = own_path(request.uri);
  if (!path) return status_only(404);
  if (request.method == "GET" || request.method.empty()) {
    if (path->starts_with("/ipc/")) return status_only(405);
    return protocol.asset(*path);
  }
  if (request.method != "POST" || !path->starts_with("/ipc/")) return status_only(405);
  // The token must name the very page that sent the request: a page cannot act as another
  // window by presenting that window's token, nor can anything outside our windows call in.
  auto window = protocol.authenticate(header(request.headers, "authorization"));
  if (!window || !request.caller || window != request.caller) return status_only(401);
  if (request.body_too_large) return status_only(413);
  auto command = percent_decode(std::string_view(*path).substr(5));
  auto call_text = header(request.headers, "x-quillmere-call");
  std::uint64_t call = 0;
  auto [end, error] = std::from_chars(call_text.data(), call_text.data() + call_text.size(), call);
  if (!command || command->empty() || call_text.empty() || error != std::errc() ||
      end != call_text.data() + call_text.size()) {
    return status_only(400);
  }
  auto webview = window->webview();
  auto generation = webview->generation();
  protocol.invoke(webview, std::move(*command), request.headers, request.body,
                  [webview, generation, call](transport::ProtocolResponse answer) {
                    // A page that went away (reload, close) has no use for its answers.
                    (void)webview->push_for(generation, answer_message(call, answer));
                  });
  return status_only(202);
}

std::string answer_message(std::uint64_t call, const transport::ProtocolResponse& response) {
  // The body is already JSON text: spliced in as it is rather than parsed and printed again.
  std::string value = response.body.empty() ? "null" : response.body;
  return fmt::format(R"({{"kind":"answer","id":{},"ok":{},"value":{}}})", call,
                     response.status == 200 ? "true" : "false", value);
}

std::string delivery_script(const std::vector<std::string>& messages) {
  std::string script = "window.__quillmereReceive&&window.__quillmereReceive([";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) script += ',';
    script += messages[i];
  }
  script += "]);";
  return script;
}

Navigation classify_navigation(std::string_view uri, bool new_window) {
  if (!new_window && (own_path(uri) || uri == "about:blank")) return Navigation::Allow;
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return Navigation::Block;
  auto scheme = lower_ascii_text(uri.substr(0, colon));
  if ((scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") &&
      plugins::is_openable_url(uri)) {
    return Navigation::OpenExternally;
  }
  return Navigation::Block;
}

bool is_browser_shortcut(const Key& key) {
  constexpr unsigned kF3 = 0xffc0, kF5 = 0xffc2, kF6 = 0xffc3, kF7 = 0xffc4, kF10 = 0xffc7, kF12 = 0xffc9,
                     kMenu = 0xff67;
  unsigned sym = key.keysym;
  if (sym >= 'A' && sym <= 'Z') sym = sym - 'A' + 'a';
  switch (sym) {
    case kF3:   // find next
    case kF5:   // reload
    case kF6:   // focus to the browser's own controls
    case kF7:   // caret browsing
    case kF12:  // developer tools
    case kMenu:
      return true;
    case kF10:
      return key.shift;  // context menu
    default:
      break;
  }
  if (!key.control || key.alt) return false;
  if (key.shift) return sym == 'i' || sym == 'j' || sym == 'c' || sym == 'r' || sym == 'p';
  // find, find next, downloads, save page, reload, view source, open file, print
  return sym == 'f' || sym == 'g' || sym == 'j' || sym == 's' || sym == 'r' || sym == 'u' || sym == 'o' || sym == 'p';
}

}  // namespace quillmere::desktop::window_mode
