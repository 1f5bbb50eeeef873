#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/assets/asset_table.h"
#include "desktop/host/app.h"

namespace quillmere::desktop::transport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The largest request body the bridge takes in, by either transport.
inline constexpr std::size_t kMaxRequestBody = std::size_t{256} << 20;

// One response of the bridge protocol, whatever carries it.
struct ProtocolResponse {
  int status = 200;
  std::string content_type;
  HeaderList headers;
  std::string body;
};

// The transport-neutral half of the bridge: pages and assets, and command calls from an
// authenticated page. The loopback server of browser mode and the custom scheme of window mode
// both hand their requests here.
class Protocol {
 public:
  Protocol(host::AppHandle app, const assets::EmbeddedAssetTable& assets);

  // A page or asset by path (without query); pages carry their completed policy.
  ProtocolResponse asset(std::string_view path) const;
  // The window whose token an "Authorization" value ("Bearer <hex>") carries, if any.
  std::shared_ptr<host::Window> authenticate(std::string_view authorization) const;
  // One command call from the page `caller` (a page of the window the request authenticated as):
  // JSON arguments when the content type says so, otherwise a raw body. `done` gets the one
  // answer, possibly on another thread.
  void invoke(const std::shared_ptr<bridge::Webview>& caller, std::string command, const HeaderList& headers,
              std::string body, std::function<void(ProtocolResponse)> done) const;

 private:
  host::AppHandle app_;
  const assets::EmbeddedAssetTable& assets_;
};

}  // namespace quillmere::desktop::transport
