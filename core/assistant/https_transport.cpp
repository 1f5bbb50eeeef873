#include "core/assistant/https_transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quillmere::core::assistant {

namespace {

struct Transfer {
  const HttpsConsumer* consumer = nullptr;
  const CancelReceiver* cancel = nullptr;
  CURL* curl = nullptr;
  HttpsResponseHead head{};
  bool head_given = false;
  bool stopped = false;
  bool cancelled = false;
};

char header_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool give_head(Transfer& t) {
  if (t.head_given) return true;
  t.head_given = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
  if (t.consumer->on_head && !t.consumer->on_head(t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.head.headers.clear();  // a new response (after an interim 1xx one)
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(line.substr(0, colon));
  for (char& c : name) c = header_lower(c);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  t.head.headers.emplace(std::move(name), std::string(value));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!give_head(t)) return 0;
  if (t.consumer->on_chunk && !t.consumer->on_chunk(std::string_view(data, size * count))) {
    t.stopped = true;
    return 0;
  }
  return size * count;
}

// Whether the exchange must end now: the request was cancelled or the consumer gave up.
bool must_end(Transfer& t) {
  if (*t.cancel && (*t.cancel)->fired()) {
    t.cancelled = true;
    return true;
  }
  if (t.consumer->should_stop && t.consumer->should_stop()) {
    t.stopped = true;
    return true;
  }
  return false;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return must_end(*static_cast<Transfer*>(user)) ? 1 : 0;
}

// curl calls the progress function only about once a second while a stream is
// silent, so the transfer runs in a loop that waits on its sockets at most this
// long before looking at the cancel signal again.
constexpr int kCancelCheckIntervalMs = 40;

// Runs the transfer to its end, or until `must_end` says so (then CURLE_ABORTED_BY_CALLBACK).
CURLcode run_transfer(CURL* curl, Transfer& t) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  while (!must_end(t)) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      const CURLMsg* message = curl_multi_info_read(multi.get(), &left);
      result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, kCancelCheckIntervalMs, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), curl);
  return result;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHttpsTransport final : public HttpsTransport {
 public:
  explicit CurlHttpsTransport(HttpsTransportOptions options) : options_(std::move(options)) { global_init_once(); }

  std::expected<void, TransportFailure> perform(const HttpsRequest& request, const HttpsConsumer& consumer,
                                                const CancelReceiver& cancel) override {
    if (cancel && cancel->fired()) return std::unexpected(TransportFailure{TransportFailureKind::cancelled, {}});
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(TransportFailure{TransportFailureKind::connection, "client setup failed"});
    Transfer t{&consumer, &cancel, curl.get()};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for the server.
    headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count() * 1000));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    const CURLcode code = run_transfer(c, t);
    if (t.cancelled) return std::unexpected(TransportFailure{TransportFailureKind::cancelled, {}});
    if (t.stopped) return std::unexpected(TransportFailure{TransportFailureKind::stopped, {}});
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(TransportFailure{TransportFailureKind::timeout, curl_easy_strerror(code)});
    }
    if (code != CURLE_OK) {
      return std::unexpected(TransportFailure{TransportFailureKind::connection, curl_easy_strerror(code)});
    }
    if (!give_head(t)) return std::unexpected(TransportFailure{TransportFailureKind::stopped, {}});
    return {};
  }

 private:
  HttpsTransportOptions options_;
};

}  // namespace

std::unique_ptr<HttpsTransport> make_curl_https_transport(HttpsTransportOptions options) {
  return std::make_unique<CurlHttpsTransport>(std::move(options));
}

}  // namespace quillmere::core::assistant
