// How soon an explanation stream ends after the user stops it: a local server sends the first
// piece of an answer and then nothing, as a slow model does; once the transfer is idle waiting
// for more, the request's cancel signal fires from another thread (as "ai_cancel" does), and the
// time until the transport returns is measured.
// Goal: under 100 ms.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/assistant/https_transport.h"
#include "platform/host/monotonic_clock.h"

namespace {

namespace assistant = quillmere::core::assistant;

class SilentAfterFirstPiece {
 public:
  SilentAfterFirstPiece() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& response) {
      const int request = ++served_;
      response.set_chunked_content_provider("text/event-stream", [this, request](std::size_t, httplib::DataSink& sink) {
        sink.write("data: {}\n\n", 10);
        // The server cannot see the client hang up while it sends nothing, so each exchange is
        // released once measured; otherwise every iteration would keep one server thread for good.
        while (!stopping_ && released_ < request) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SilentAfterFirstPiece() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  void release_all() { released_ = served_.load(); }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }

 private:
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::atomic<int> released_{0};
  int port_ = 0;
  std::thread thread_;
};

void BM_CancelMidStream(benchmark::State& state) {
  SilentAfterFirstPiece server;
  auto transport = assistant::make_curl_https_transport(quillmere::platform::host::machine_monotonic_clock(), {});
  const assistant::HttpsRequest request{
      .method = "POST", .url = server.url(), .headers = {}, .body = "{}", .allow_plain_http = true};
  for (auto _ : state) {
    auto signal = std::make_shared<assistant::CancelSignal>();
    const assistant::CancelReceiver receiver = signal;
    std::atomic<bool> first_piece{false};
    std::chrono::steady_clock::time_point fired_at;
    std::thread canceller([&] {
      while (!first_piece) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      fired_at = std::chrono::steady_clock::now();
      signal->fire();
    });
    const assistant::HttpsConsumer consumer{.on_head = [](const assistant::HttpsResponseHead&) { return true; },
                                            .on_chunk =
                                                [&](std::string_view) {
                                                  first_piece = true;
                                                  return true;
                                                },
                                            .should_stop = {}};
    const auto outcome = transport->perform(request, consumer, receiver);
    const auto ended_at = std::chrono::steady_clock::now();
    canceller.join();
    server.release_all();
    const auto latency = ended_at - fired_at;
    if (outcome || outcome.error().kind != assistant::TransportFailureKind::cancelled) {
      state.SkipWithError("the exchange did not end as cancelled");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
}
BENCHMARK(BM_CancelMidStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
