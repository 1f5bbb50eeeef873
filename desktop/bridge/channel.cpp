#include "desktop/bridge/channel.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "desktop/bridge/invoke.h"

namespace quillmere::desktop::bridge {

namespace {
constexpr std::string_view kPrefix = "__CHANNEL__:";
}

std::optional<std::uint32_t> parse_channel_reference(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  auto digits = text.substr(kPrefix.size());
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

struct Channel::State {
  std::shared_ptr<Webview> webview;
  std::uint64_t generation;
  std::uint32_t id;
  std::mutex mutex;
  std::uint64_t next_index = 0;
  bool ended = false;

  std::expected<void, ChannelFailure> push(std::string_view body, bool end_marker) {
    std::lock_guard lock(mutex);
    if (ended) return std::unexpected(ChannelFailure::ended);
    // Numbering and queueing under one lock keep the order of concurrent senders.
    auto message = end_marker
                       ? fmt::format(R"({{"kind":"channel","id":{},"index":{},"end":true}})", id, next_index)
                       : fmt::format(R"({{"kind":"channel","id":{},"index":{},"message":{}}})", id, next_index, body);
    if (!webview->push_for(generation, std::move(message))) {
      ended = true;
      return std::unexpected(ChannelFailure::pageGone);
    }
    ++next_index;
    if (end_marker) ended = true;
    return {};
  }

  ~State() {
    if (!ended) (void)push({}, true);
  }
};

Channel::Channel(std::shared_ptr<Webview> webview, std::uint32_t id)
    : state_(std::make_shared<State>(webview, webview->generation(), id)) {}


std::expected<void, ChannelFailure> Channel::send(const nlohmann::json& message) {
  return send_text(json_text(message));
}

std::expected<void, ChannelFailure> Channel::send_text(std::string json_text) { return state_->push(json_text, false); }

std::expected<void, ChannelFailure> Channel::end() { return state_->push({}, true); }

}  // namespace quillmere::desktop::bridge
