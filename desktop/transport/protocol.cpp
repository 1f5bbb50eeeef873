#include "desktop/transport/protocol.h"

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "desktop/assets/assets.h"
#include "desktop/bridge/json_input.h"

namespace quillmere::desktop::transport {

namespace {
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

ProtocolResponse json_response(int status, std::string body) {
  return {status, "application/json", {{"Cache-Control", "no-store"}}, std::move(body)};
}
}  // namespace

Protocol::Protocol(host::AppHandle app, const assets::EmbeddedAssetTable& assets)
    : app_(std::move(app)), assets_(assets) {}

ProtocolResponse Protocol::asset(std::string_view path) const {
  const auto& policy = app_.context().configuration.security.content_security_policy;
  auto served = assets::serve_asset(
      assets_, path, policy, assets::random_nonce, [](std::string_view level, std::string_view message) {
        base::log::write(level == "error" ? base::log::Level::Error : base::log::Level::Debug,
                         "quillmere_desktop::assets", message);
      });
  if (!served) return {404, "text/plain", {}, {}};
  ProtocolResponse response{200, served->content_type, {}, std::string(served->body.begin(), served->body.end())};
  response.headers = {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}};
  if (served->content_security_policy) {
    response.headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
    response.headers.emplace_back("Cache-Control", "no-store");
  }
  return response;
}

std::shared_ptr<host::Window> Protocol::authenticate(std::string_view authorization) const {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return nullptr;
  return app_.window_by_token(authorization.substr(kScheme.size()));
}

void Protocol::invoke(const std::shared_ptr<bridge::Webview>& caller, std::string command, const HeaderList& headers,
                      std::string body, std::function<void(ProtocolResponse)> done) const {
  bridge::Headers call_headers;
  bool json = false;
  for (const auto& [name, value] : headers) {
    auto key = lower(name);
    // The token authenticated this request; the command has no business seeing it.
    if (key == "authorization") continue;
    if (key == "content-type") json = value.starts_with("application/json");
    call_headers[key] = value;
  }
  auto sink = [done](bridge::InvokeResponse answer) {
    done(json_response(answer.ok ? 200 : 400, std::move(answer.json)));
  };
  if (json) {
    // Bounded while parsing: the arguments are copied and written out recursively later. An empty
    // body is malformed like any other text that is no JSON value.
    auto args = bridge::parse_outside_json(body);
    if (args.is_discarded()) {
      done(json_response(400, nlohmann::json("the command arguments are not valid JSON").dump()));
      return;
    }
    app_.dispatch(bridge::InvokeCall(std::move(command), args, std::move(call_headers), caller,
                                     bridge::Origin::Local, sink));
  } else {
    std::vector<std::uint8_t> bytes(body.begin(), body.end());
    app_.dispatch(bridge::InvokeCall(std::move(command), std::move(bytes), std::move(call_headers), caller,
                                     bridge::Origin::Local, sink));
  }
}

}  // namespace quillmere::desktop::transport
