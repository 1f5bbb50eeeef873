#include "platform/net/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quillmere::platform::net {

namespace {

struct Transfer {
  const HttpReceiver* receiver = nullptr;
  CURL* curl = nullptr;
  HttpHead head{};
  bool head_given = false;
  bool stopped = false;
  bool cancelled = false;
  bool timed_out = false;
  host::MonotonicClock now{};
  host::MonotonicTime deadline{};
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Hands the final response's head over once; false when the receiver stops the exchange there.
bool give_head(Transfer& t) {
  if (t.head_given) return true;
  t.head_given = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
  if (t.receiver->on_head && !t.receiver->on_head(t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Each response (an interim 1xx one, each of a redirect chain) starts with its status line;
  // only the last one's fields count.
  if (line.starts_with("HTTP/")) {
    t.head.fields.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(trimmed(line.substr(0, colon)));
  for (char& c : name) c = lower(c);
  t.head.fields.emplace_back(std::move(name), std::string(trimmed(line.substr(colon + 1))));
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (!give_head(t)) return 0;
  if (t.receiver->on_chunk && !t.receiver->on_chunk(std::string_view(data, size * count))) {
    t.stopped = true;
    return 0;
  }
  return size * count;
}

// Whether the exchange must end now: it was cancelled, the receiver gave up, or its total time
// ran out on the client's clock.
bool must_end(Transfer& t) {
  if (t.receiver->cancelled && t.receiver->cancelled()) {
    t.cancelled = true;
    return true;
  }
  if (t.receiver->should_stop && t.receiver->should_stop()) {
    t.stopped = true;
    return true;
  }
  if (t.now() >= t.deadline) {
    t.timed_out = true;
    return true;
  }
  return false;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return must_end(*static_cast<Transfer*>(user)) ? 1 : 0;
}

// curl calls the progress function only about once a second while a stream is silent, so the
// transfer runs in a loop that waits on its sockets at most this long before probing again.
constexpr int kProbeIntervalMs = 40;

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
    if (curl_multi_poll(multi.get(), nullptr, 0, kProbeIntervalMs, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), curl);
  return result;
}

// libcurl's process-wide set-up, which is not safe to run twice at once: every client of the
// process shares this one.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unexpected<HttpFailure> failure(HttpFailureKind kind, std::string message = {}) {
  return std::unexpected(HttpFailure{kind, std::move(message)});
}

}  // namespace

HttpClient::HttpClient(host::MonotonicClock now, HttpClientOptions options)
    : now_(std::move(now)), options_(std::move(options)) {
  global_init_once();
}

std::expected<void, HttpFailure> HttpClient::perform(const HttpExchange& exchange, const HttpReceiver& receiver) const {
  if (receiver.cancelled && receiver.cancelled()) return failure(HttpFailureKind::cancelled);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return failure(HttpFailureKind::connection, "the HTTP client could not start");
  Transfer t{&receiver, curl.get()};
  t.now = now_;
  t.deadline = t.now() + exchange.total_timeout;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : exchange.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for the server.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  CURL* c = curl.get();
  const char* protocols = exchange.allow_plain_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, exchange.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, exchange.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(exchange.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (exchange.accept_compressed) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (exchange.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, exchange.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  const CURLcode code = run_transfer(c, t);
  if (t.cancelled) return failure(HttpFailureKind::cancelled);
  if (t.stopped) return failure(HttpFailureKind::stopped);
  if (t.timed_out) return failure(HttpFailureKind::timeout, "the exchange ran past its total time-out");
  if (code == CURLE_OPERATION_TIMEDOUT) return failure(HttpFailureKind::timeout, curl_easy_strerror(code));
  if (code != CURLE_OK) return failure(HttpFailureKind::connection, curl_easy_strerror(code));
  if (!give_head(t)) return failure(HttpFailureKind::stopped);
  return {};
}

}  // namespace quillmere::platform::net
