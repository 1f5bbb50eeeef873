#include "core/assistant/https_transport.h"

#include <memory>

#include "platform/net/http_client.h"

namespace quillmere::core::assistant {

namespace {

TransportFailureKind failure_kind(platform::net::HttpFailureKind kind) {
  switch (kind) {
    case platform::net::HttpFailureKind::timeout:
      return TransportFailureKind::timeout;
    case platform::net::HttpFailureKind::stopped:
      return TransportFailureKind::stopped;
    case platform::net::HttpFailureKind::cancelled:
      return TransportFailureKind::cancelled;
    case platform::net::HttpFailureKind::connection:
      break;
  }
  return TransportFailureKind::connection;
}

class ClientHttpsTransport final : public HttpsTransport {
 public:
  ClientHttpsTransport(platform::host::MonotonicClock now, HttpsTransportOptions options)
      : client_(std::move(now), {.ca_file = std::move(options.ca_file)}) {}

  std::expected<void, TransportFailure> perform(const HttpsRequest& request, const HttpsConsumer& consumer,
                                                const CancelReceiver& cancel) override {
    platform::net::HttpExchange exchange{
        .method = request.method,
        .url = request.url,
        .headers = request.headers,
        .body = request.body,
        .connect_timeout = request.connect_timeout,
        .total_timeout = request.total_timeout,
        .allow_plain_http = request.allow_plain_http,
        .max_redirects = 0,
        .accept_compressed = true,
    };
    platform::net::HttpReceiver receiver{
        .on_head =
            [&](const platform::net::HttpHead& received) {
              HttpsResponseHead head{.status = received.status, .headers = {}};
              for (const auto& [name, value] : received.fields) head.headers.emplace(name, value);
              return !consumer.on_head || consumer.on_head(head);
            },
        .on_chunk = [&](std::string_view chunk) { return !consumer.on_chunk || consumer.on_chunk(chunk); },
        .cancelled = [&] { return cancel && cancel->fired(); },
        .should_stop = consumer.should_stop,
    };
    auto done = client_.perform(exchange, receiver);
    if (!done)
      return std::unexpected(TransportFailure{failure_kind(done.error().kind), std::move(done.error().message)});
    return {};
  }

 private:
  platform::net::HttpClient client_;
};

}  // namespace

std::unique_ptr<HttpsTransport> make_curl_https_transport(platform::host::MonotonicClock now,
                                                          HttpsTransportOptions options) {
  return std::make_unique<ClientHttpsTransport>(std::move(now), std::move(options));
}

}  // namespace quillmere::core::assistant
