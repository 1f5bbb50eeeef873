#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/bridge/resources.h"
#include "desktop/host/app.h"
#include "platform/error/platform_error.h"
#include "platform/host/clock.h"

namespace quillmere::desktop::updater {

// The updater's configuration entry: address templates and the signature key.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // An extra certificate authority to trust beside the system's ("caFile"); never a way to skip
  // verification.
  std::optional<std::filesystem::path> ca_file{};
};
// Every failure of the updater carries the text the page receives: Io for the package file,
// Unsupported for an install, reason VerificationFailed for a signature that does not hold,
// OperationFailed otherwise.
using UpdateError = platform::error::PlatformError;
[[nodiscard]] UpdateError update_failure(
    std::string text, platform::error::PlatformErrorCode code = platform::error::PlatformErrorCode::OperationFailed);

std::expected<UpdaterSettings, UpdateError> updater_settings(const config::ApplicationContext& context);

// What fills an address template's placeholders.
struct UpdateTarget {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string current_version;
  // The program is not installed from a package (the app plugin's bundle type is null): the
  // service is told it asks for the portable build.
  std::string bundle_type = "portable";
};
// Replaces {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}, each value
// percent-encoded.
std::string fill_endpoint(std::string_view endpoint, const UpdateTarget& target);

// Response header fields, names in lower case; of a repeated field the last one.
using HttpHeaders = std::map<std::string, std::string>;

// One HTTP GET. `on_head` (when set) gets the final response's status and header fields once,
// before the first piece of the body, and may stop the transfer by returning false. `on_chunk`
// (when set) receives the body piece by piece and may stop it the same way; otherwise the body
// is collected.
struct HttpRequest {
  std::string url;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{30000};
  std::function<bool(long status, const HttpHeaders& headers)> on_head;
  std::function<bool(std::string_view)> on_chunk;
};
struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;
};
using HttpGet = std::function<std::expected<HttpResponse, UpdateError>(const HttpRequest&)>;
// Over the program's HTTP client: HTTPS only unless `allow_plain_http` (tests serve on loopback),
// at most five redirects, to addresses of the same kinds; `ca_file` adds a certificate authority
// to the system's. Each request's time limit is measured on `clock`, the program's.
HttpGet curl_http_get(const platform::host::Clock& clock, bool allow_plain_http = false,
                      std::optional<std::filesystem::path> ca_file = std::nullopt);

inline constexpr std::string_view kInstallUnsupported =
    "this build cannot install an update itself; download the new version from its page";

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

// A downloaded and verified package of an update, in the updater's private folder, waiting for
// installation.
class DownloadedUpdate : public bridge::Resource {
 public:
  std::filesystem::path package;
};

class Updater {
 public:
  // Packages are downloaded into `download_folder`, which is made (or narrowed to) owner-only;
  // without one nothing can be downloaded. The pause between transfers is taken on `clock`.
  Updater(platform::host::Clock clock, UpdaterSettings settings, UpdateTarget target, HttpGet http,
          std::filesystem::path download_folder = {});
  // Asks each endpoint in turn; nothing when the service offers nothing newer.
  std::expected<std::shared_ptr<Update>, UpdateError> check(std::chrono::milliseconds timeout,
                                                            const std::map<std::string, std::string>& headers) const;
  // Downloads the release into the private folder, reporting Started, Progress and Finished
  // through `progress`, and answers the package's path once its signature verifies over the
  // whole file. An interrupted transfer is resumed (a byte range, guarded by the package's
  // validator), within this call after a short pause and in a later call for the same release;
  // a part whose release changed in between is dropped and the package fetched whole.
  std::expected<std::filesystem::path, UpdateError> download(
      const Update& update, const std::function<void(const nlohmann::ordered_json&)>& progress) const;
  // Checks the package's signature again, then refuses: this build cannot install a package
  // (it is the portable distribution, updated from its download page), and never claims it did.
  std::expected<void, UpdateError> install(const Update& update, const std::filesystem::path& package) const;
  // The package's signature over the whole file, as the release was signed.
  std::expected<void, UpdateError> verify(const Update& update, const std::filesystem::path& package) const;

  // Transfers tried per download, and the pause before the second (doubling after).
  int download_attempts = 3;
  std::chrono::milliseconds retry_pause{500};

 private:
  platform::host::Clock clock_;
  UpdaterSettings settings_;
  UpdateTarget target_;
  HttpGet http_;
  std::filesystem::path download_folder_;
  // One download at a time: they share the part file of a release.
  mutable std::mutex download_mutex_;
};

// "plugin:updater|check", "download", "install" and "download_and_install".
class UpdaterPlugin : public host::Plugin {
 public:
  // Without an updater, the one made from the application's configuration is used.
  explicit UpdaterPlugin(std::shared_ptr<Updater> updater = nullptr) : updater_(std::move(updater)) {}
  std::string name() const override { return "updater"; }
  std::expected<void, platform::error::PlatformError> setup(host::AppHandle& app) override;
  bool handle(host::AppHandle& app, host::PluginCall& call) override;

 private:
  std::shared_ptr<Updater> updater_;
};

}  // namespace quillmere::desktop::updater
