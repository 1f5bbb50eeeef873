#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge/resources.h"
#include "desktop/host/app.h"

namespace quillmere::desktop::updater {

// The updater's configuration entry: address templates and the signature key.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // An extra certificate authority to trust beside the system's ("caFile"); never a way to skip
  // verification.
  std::optional<std::filesystem::path> ca_file;
};
std::expected<UpdaterSettings, std::string> updater_settings(const config::ApplicationContext& context);

// What fills an address template's placeholders.
struct UpdateTarget {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string current_version;
  std::string bundle_type = "deb";
};
// Replaces {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}, each value
// percent-encoded.
std::string fill_endpoint(std::string_view endpoint, const UpdateTarget& target);

// One HTTP GET. `on_chunk` (when set) receives the body piece by piece and may stop the
// transfer by returning false; otherwise the body is collected. `on_length` gets the announced
// length, if any, before the first chunk.
struct HttpRequest {
  std::string url;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{30000};
  std::function<void(std::optional<std::uint64_t>)> on_length;
  std::function<bool(std::string_view)> on_chunk;
};
struct HttpResponse {
  long status = 0;
  std::string body;
};
using HttpGet = std::function<std::expected<HttpResponse, std::string>(const HttpRequest&)>;
// libcurl, HTTPS only unless `allow_plain_http` (tests serve on loopback); `ca_file` adds a
// certificate authority to the system's.
HttpGet curl_http_get(bool allow_plain_http = false, std::optional<std::filesystem::path> ca_file = std::nullopt);

// An offered release, kept in the asking page's resource table.
class Update : public bridge::Resource {
 public:
  std::string current_version;
  std::string version;
  std::optional<std::string> date;   // the reply's pub_date text
  std::optional<std::string> notes;  // the reply's notes
  std::string raw_json;              // the reply as received
  std::string download_url;
  std::string signature;
  std::chrono::milliseconds timeout{30000};
  std::map<std::string, std::string> headers;
};

// Downloaded bytes of an update, waiting for installation.
class DownloadedUpdate : public bridge::Resource {
 public:
  std::vector<std::uint8_t> bytes;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, UpdateTarget target, HttpGet http);
  // Asks each endpoint in turn; nothing when the service offers nothing newer.
  std::expected<std::shared_ptr<Update>, std::string> check(std::chrono::milliseconds timeout,
                                                            const std::map<std::string, std::string>& headers) const;
  // Downloads the release, reporting Started, Progress and Finished through `progress`.
  std::expected<std::vector<std::uint8_t>, std::string> download(
      const Update& update, const std::function<void(const nlohmann::json&)>& progress) const;
  // Accepts the bytes only when their signature verifies; installing itself is the platform's
  // (on Linux the verified package is left to the package manager).
  std::expected<void, std::string> install(const Update& update, const std::vector<std::uint8_t>& bytes) const;

 private:
  UpdaterSettings settings_;
  UpdateTarget target_;
  HttpGet http_;
};

// "plugin:updater|check", "download", "install" and "download_and_install".
class UpdaterPlugin : public host::Plugin {
 public:
  // Without an updater, the one made from the application's configuration is used.
  explicit UpdaterPlugin(std::shared_ptr<Updater> updater = nullptr) : updater_(std::move(updater)) {}
  std::string name() const override { return "updater"; }
  std::expected<void, std::string> setup(host::AppHandle& app) override;
  bool handle(host::AppHandle& app, host::PluginCall& call) override;

 private:
  std::shared_ptr<Updater> updater_;
};

}  // namespace quillmere::desktop::updater
