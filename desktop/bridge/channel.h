#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/bridge/webview.h"

namespace quillmere::desktop::bridge {

// "__CHANNEL__:<n>" → n; nothing for any other text.
std::optional<std::uint32_t> parse_channel_reference(std::string_view text);

// A stream of messages to one channel of the page that opened the call. Messages are numbered
// from 0 and delivered in order; the stream ends with an end marker (sent by `end` or when the
// last copy is dropped). Sending fails once the stream ended or the page that owns the channel is
// gone.
enum class ChannelFailure : std::uint8_t { ended, pageGone };

class Channel {
 public:
  Channel(std::shared_ptr<Webview> webview, std::uint32_t id);
  std::expected<void, ChannelFailure> send(const nlohmann::json& message);
  std::expected<void, ChannelFailure> send_text(std::string json_text);
  std::expected<void, ChannelFailure> end();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmere::desktop::bridge
