#include "desktop/updater/updater.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "desktop/bridge/arguments.h"
#include "desktop/bridge/json_input.h"
#include "desktop/host/plugin_args.h"
#include "desktop/updater/signature.h"
#include "platform/net/http_client.h"

namespace quillmere::desktop::updater {

namespace {

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<config::SemanticVersion> version_of(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  return config::parse_semantic_version(text);
}

// A release description is a few kilobytes; a reply beyond this is not one, and is never held whole.
constexpr std::size_t kMaxUpdateReplyBytes = 4 * 1024 * 1024;

bool declared_length_exceeds(const HttpHeaders& headers, std::size_t limit) {
  auto field = headers.find("content-length");
  if (field == headers.end()) return false;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(field->second.data(), field->second.data() + field->second.size(), length);
  // A length that does not even parse as a number is treated as too large: nothing sane sends it.
  return error != std::errc() || end != field->second.data() + field->second.size() || length > limit;
}

bool newer(const config::SemanticVersion& a, const config::SemanticVersion& b) {
  return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
}

}  // namespace

UpdateError update_failure(std::string text, platform::error::PlatformErrorCode code) {
  return platform::error::make_platform_error(code, std::move(text));
}

std::expected<UpdaterSettings, UpdateError> updater_settings(const config::ApplicationContext& context) {
  auto entry = context.configuration.plugins.find("updater");
  if (entry == context.configuration.plugins.end())
    return std::unexpected(update_failure("the updater is not configured"));
  auto json = nlohmann::json::parse(entry->second, nullptr, false);
  if (!json.is_object() || !json.contains("pubkey") || !json["pubkey"].is_string() || !json.contains("endpoints") ||
      !json["endpoints"].is_array()) {
    return std::unexpected(update_failure("the updater configuration is incomplete"));
  }
  UpdaterSettings settings;
  settings.pubkey = json["pubkey"].get<std::string>();
  for (const auto& endpoint : json["endpoints"]) {
    if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
  }
  if (json.contains("caFile") && json["caFile"].is_string()) settings.ca_file = json["caFile"].get<std::string>();
  return settings;
}

std::string fill_endpoint(std::string_view endpoint, const UpdateTarget& target) {
  std::string out(endpoint);
  const std::pair<std::string_view, const std::string*> fields[] = {{"{{target}}", &target.target},
                                                                    {"{{arch}}", &target.arch},
                                                                    {"{{current_version}}", &target.current_version},
                                                                    {"{{bundle_type}}", &target.bundle_type}};
  for (const auto& [placeholder, value] : fields) {
    auto encoded = percent_encode(*value);
    for (auto pos = out.find(placeholder); pos != std::string::npos;
         pos = out.find(placeholder, pos + encoded.size())) {
      out.replace(pos, placeholder.size(), encoded);
    }
  }
  return out;
}

HttpGet curl_http_get(const platform::host::Clock& clock, bool allow_plain_http,
                      std::optional<std::filesystem::path> ca_file) {
  auto client = std::make_shared<const platform::net::HttpClient>(clock.steady(),
                                                                  platform::net::HttpClientOptions{std::move(ca_file)});
  return [allow_plain_http, client](const HttpRequest& request) -> std::expected<HttpResponse, UpdateError> {
    platform::net::HttpExchange exchange{
        .url = request.url,
        .headers = {request.headers.begin(), request.headers.end()},
        .total_timeout = request.timeout,
        .allow_plain_http = allow_plain_http,
        // A release's package may be served from another address of the same kinds.
        .max_redirects = 5,
    };
    HttpResponse response;
    platform::net::HttpReceiver receiver{
        .on_head =
            [&](const platform::net::HttpHead& head) {
              response.status = head.status;
              for (const auto& [name, value] : head.fields) response.headers[name] = value;
              return !request.on_head || request.on_head(response.status, response.headers);
            },
        .on_chunk =
            [&](std::string_view chunk) {
              if (request.on_chunk) return request.on_chunk(chunk);
              response.body.append(chunk);
              return true;
            },
    };
    auto done = client->perform(exchange, receiver);
    if (!done && done.error().kind == platform::net::HttpFailureKind::stopped) {
      return std::unexpected(update_failure("the transfer was stopped"));
    }
    if (!done) return std::unexpected(update_failure(fmt::format("HTTP request failed: {}", done.error().message)));
    return response;
  };
}

Updater::Updater(platform::host::Clock clock, UpdaterSettings settings, UpdateTarget target, HttpGet http,
                 std::filesystem::path download_folder)
    : clock_(std::move(clock)),
      settings_(std::move(settings)),
      target_(std::move(target)),
      http_(std::move(http)),
      download_folder_(std::move(download_folder)) {}

std::expected<std::shared_ptr<Update>, UpdateError> Updater::check(
    std::chrono::milliseconds timeout, const std::map<std::string, std::string>& headers) const {
  auto current = version_of(target_.current_version);
  if (!current) return std::unexpected(update_failure("the running version does not parse"));
  std::string last_error = "no update address is configured";
  for (const auto& endpoint : settings_.endpoints) {
    HttpRequest request{fill_endpoint(endpoint, target_), headers, timeout, {}, {}};
    request.headers.emplace("Accept", "application/json");
    bool too_large = false;
    std::string body;
    request.on_head = [&](long, const HttpHeaders& fields) {
      too_large = declared_length_exceeds(fields, kMaxUpdateReplyBytes);
      return !too_large;
    };
    request.on_chunk = [&](std::string_view piece) {
      if (piece.size() > kMaxUpdateReplyBytes - body.size()) {
        too_large = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    auto response = http_(request);
    if (too_large)
      return std::unexpected(
          update_failure(fmt::format("the update reply is larger than {} bytes", kMaxUpdateReplyBytes)));
    if (response) response->body = std::move(body);
    if (!response) {
      last_error = std::move(response.error().diagnostic);
      continue;
    }
    if (response->status == 204) return std::shared_ptr<Update>();
    if (response->status != 200) {
      last_error = fmt::format("the update service answered {}", response->status);
      continue;
    }
    auto reply = bridge::parse_outside_json(response->body);
    if (!reply.is_object() || !reply.contains("version") || !reply["version"].is_string()) {
      return std::unexpected(update_failure("the update reply is not a release description"));
    }
    auto offered = version_of(reply["version"].get_ref<const std::string&>());
    if (!offered) return std::unexpected(update_failure("the offered version does not parse"));
    if (!newer(*offered, *current)) return std::shared_ptr<Update>();
    const nlohmann::json* package = &reply;
    auto platform = target_.target + "-" + target_.arch;
    if (reply.contains("platforms")) {
      if (!reply["platforms"].is_object() || !reply["platforms"].contains(platform)) {
        return std::unexpected(update_failure(fmt::format("the update reply names no package for {}", platform)));
      }
      package = &reply["platforms"][platform];
    }
    // Without a package address the release is still offered: a portable copy only leads to a
    // download page and judges the description itself; such an offer cannot be downloaded.
    const bool addressed = package->is_object() && package->contains("url");
    if (!package->is_object() || (addressed && !(*package)["url"].is_string()) || !package->contains("signature") ||
        !(*package)["signature"].is_string()) {
      return std::unexpected(update_failure(fmt::format("the update reply names no package for {}", platform)));
    }
    auto update = std::make_shared<Update>();
    update->current_version = target_.current_version;
    update->version = reply["version"].get<std::string>();
    if (reply.contains("pub_date") && reply["pub_date"].is_string())
      update->date = reply["pub_date"].get<std::string>();
    if (reply.contains("notes") && reply["notes"].is_string()) update->notes = reply["notes"].get<std::string>();
    update->raw_json = response->body;
    if (addressed) update->download_url = (*package)["url"].get<std::string>();
    update->signature = (*package)["signature"].get<std::string>();
    update->timeout = timeout;
    update->headers = headers;
    return update;
  }
  return std::unexpected(update_failure(last_error));
}

std::expected<void, platform::error::PlatformError> UpdaterPlugin::setup(host::AppHandle& app) {
  if (updater_) return {};
  auto settings = updater_settings(app.context());
  if (!settings) return std::unexpected(std::move(settings.error()));
  UpdateTarget target;
  target.current_version = app.context().package_information.version_text;
  const platform::host::Clock& clock = app.runtime().clock();
  auto http = curl_http_get(clock, false, settings->ca_file);
  updater_ = std::make_shared<Updater>(clock, std::move(*settings), std::move(target), std::move(http),
                                       app.paths().cache / "updates");
  return {};
}

namespace {
// The page reads the offer's keys in this order, as it does the download's messages (the tag first).
std::string ordered_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string offer_json(std::uint32_t rid, const Update& update) {
  auto raw = bridge::parse_outside_json(update.raw_json);
  return ordered_text({{"rid", rid},
                       {"currentVersion", update.current_version},
                       {"version", update.version},
                       {"date", update.date ? nlohmann::ordered_json(*update.date) : nlohmann::ordered_json(nullptr)},
                       {"body", update.notes ? nlohmann::ordered_json(*update.notes) : nlohmann::ordered_json(nullptr)},
                       {"rawJson", raw}});
}
}  // namespace

bool UpdaterPlugin::handle(host::AppHandle& app, host::PluginCall& c) {
  const auto cmd = std::string(c.command);
  if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install") return false;
  auto webview = c.call.webview();
  auto updater = updater_;
  if (cmd == "check") {
    std::chrono::milliseconds timeout{30000};
    std::map<std::string, std::string> headers;
    if (auto t = bridge::optional_member(c.call, "timeout"); t && *t && (*t)->is_number_unsigned()) {
      timeout = std::chrono::milliseconds((*t)->get<std::uint64_t>());
    }
    if (auto h = bridge::optional_member(c.call, "headers"); h && *h && (*h)->is_object()) {
      for (const auto& [name, value] : (*h)->items()) {
        if (value.is_string()) headers[name] = value.get<std::string>();
      }
    }
    auto call = std::make_shared<bridge::InvokeCall>(std::move(c.call));
    app.runtime().spawn_blocking([updater, webview, call, timeout, headers] {
      auto update = updater->check(timeout, headers);
      if (!update) return (void)call->reject_text(update.error().diagnostic);
      if (!*update) return (void)call->resolve(nlohmann::json(nullptr));
      auto rid = webview->resources().add(*update);
      call->resolve(offer_json(rid, **update));
    });
    return true;
  }

  auto rid = host::plugin_arg(c, "rid", host::kU32Arg);
  if (!rid) return true;
  if (cmd == "install") {
    auto update_rid = host::plugin_arg(c, "updateRid", host::kU32Arg);
    if (!update_rid) return true;
    auto bytes = webview->resources().get<DownloadedUpdate>(*rid);
    auto update = webview->resources().get<Update>(*update_rid);
    if (!bytes || !update) return c.call.reject_text("the update or its download is gone"), true;
    auto installed = updater->install(*update, bytes->package);
    if (!installed) return c.call.reject_text(installed.error().diagnostic), true;
    return c.call.resolve(nlohmann::json(nullptr)), true;
  }
  auto channel = bridge::read_channel(c.call, "onEvent");
  if (!channel) return c.call.reject_text(channel.error().message), true;
  auto update = webview->resources().get<Update>(*rid);
  if (!update) return c.call.reject_text(fmt::format("resource id {} is invalid", *rid)), true;
  // The page may give the transfer its own time-out; the offer held in the table stays as checked.
  if (auto t = bridge::optional_member(c.call, "timeout"); t && *t && (*t)->is_number_unsigned()) {
    auto timed = std::make_shared<Update>(*update);
    timed->timeout = std::chrono::milliseconds((*t)->get<std::uint64_t>());
    update = std::move(timed);
  }
  auto call = std::make_shared<bridge::InvokeCall>(std::move(c.call));
  app.runtime().spawn_blocking([updater, webview, call, update, channel = *channel, cmd]() mutable {
    auto package = updater->download(
        *update, [&](const nlohmann::ordered_json& event) { (void)channel.send_text(ordered_text(event)); });
    (void)channel.end();
    if (!package) return (void)call->reject_text(package.error().diagnostic);
    if (cmd == "download_and_install") {
      auto installed = updater->install(*update, *package);
      if (!installed) return (void)call->reject_text(installed.error().diagnostic);
      return (void)call->resolve(nlohmann::json(nullptr));
    }
    auto downloaded = std::make_shared<DownloadedUpdate>();
    downloaded->package = std::move(*package);
    call->resolve(nlohmann::json(webview->resources().add(downloaded)));
  });
  return true;
}

}  // namespace quillmere::desktop::updater
