#pragma once

// A local stand-in for the AI services in tests: an HTTPS server on 127.0.0.1
// with a certificate made when the test starts, answering each request by a
// script (status, headers, body pieces with pauses, a dropped connection, a
// body that never ends). Nothing reaches outside the machine.

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::core::assistant::fake_service {

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::vector<std::string> pieces = {};  // written one by one
  std::chrono::milliseconds pause{0};    // between pieces
  bool drop_after_pieces = false;        // close the connection instead of ending the body
  bool hang_after_pieces = false;        // keep the connection open, sending nothing more
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  httplib::MultipartFormDataMap files;  // the parts of a multipart body (which then leaves `body` empty)
};

// A self-signed certificate for 127.0.0.1 and localhost, written as PEM files.
inline void write_test_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x509 = X509_new();
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x509), 24 * 3600);
  X509_set_pubkey(x509, pkey);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       std::vector<std::pair<int, const char*>>{{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                                {NID_basic_constraints, "critical,CA:TRUE"},
                                                {NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x509, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x509, pkey, EVP_sha256());
  FILE* cert_file = std::fopen(cert.c_str(), "wb");
  PEM_write_X509(cert_file, x509);
  std::fclose(cert_file);
  FILE* key_file = std::fopen(key.c_str(), "wb");
  PEM_write_PrivateKey(key_file, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(key_file);
  X509_free(x509);
  EVP_PKEY_free(pkey);
}

class AiTestService {
 public:
  using Script = std::function<ScriptedAnswer(const ReceivedRequest&)>;

  AiTestService() {
    write_test_certificate(certificate(), folder_.path() / "key.pem");
    server_ = std::make_unique<httplib::SSLServer>(certificate().c_str(), (folder_.path() / "key.pem").c_str());
    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      ReceivedRequest received{request.method, request.path, request.headers, request.body, request.files};
      Script script;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
        script = script_;
      }
      answer(script ? script(received) : ScriptedAnswer{.status = 404}, response);
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    EXPECT_TRUE(test_support::wait_until([this] { return server_->is_running(); }, test_support::patience(),
                                         std::chrono::milliseconds(1)))
        << "the test's service never began to listen";
  }
  ~AiTestService() {
    stopping_ = true;
    server_->stop();
    thread_.join();
  }
  AiTestService(const AiTestService&) = delete;
  AiTestService& operator=(const AiTestService&) = delete;

  [[nodiscard]] std::filesystem::path certificate() const { return folder_.path() / "cert.pem"; }
  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int port() const { return port_; }

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  [[nodiscard]] std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // One server-sent event of a chat-completion chunk.
  static std::string event(const std::string& json) { return "data: " + json + "\n\n"; }
  static std::string text_chunk(const std::string& text) {
    return event(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
  }
  static std::string stop_chunk() {
    return event(
        R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})");
  }
  static std::string done() { return "data: [DONE]\n\n"; }

 private:
  void answer(const ScriptedAnswer& scripted, httplib::Response& response) {
    response.status = scripted.status;
    for (const auto& [name, value] : scripted.headers) response.set_header(name, value);
    auto pieces = std::make_shared<std::vector<std::string>>(scripted.pieces);
    auto next = std::make_shared<std::size_t>(0);
    response.set_chunked_content_provider("text/event-stream",
                                          [this, pieces, next, scripted](std::size_t, httplib::DataSink& sink) {
                                            if (*next < pieces->size()) {
                                              if (*next > 0 && scripted.pause.count() > 0)
                                                test_support::play_slow_peer(scripted.pause);
                                              const std::string& piece = (*pieces)[(*next)++];
                                              return sink.write(piece.data(), piece.size());
                                            }
                                            if (scripted.drop_after_pieces) return false;
                                            if (scripted.hang_after_pieces) {
                                              // The service holds the stream open until the
                                              // client goes or the service stops.
                                              while (!stopping_ && sink.is_writable())
                                                test_support::play_slow_peer(std::chrono::milliseconds(20));
                                              return false;
                                            }
                                            sink.done();
                                            return true;
                                          });
  }

  test_support::TempFolder folder_{"quillmere-ai-service"};
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Script script_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace quillmere::core::assistant::fake_service
