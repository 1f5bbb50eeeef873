#include "desktop/plugins/store.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "desktop/bridge/json_input.h"
#include "desktop/host/plugin_args.h"
#include "desktop/plugins/atomic_file.h"
#include "desktop/plugins/path_args.h"
#include "platform/error/io_error.h"
#include "platform/host/file_system.h"

namespace quillmere::desktop::plugins {

namespace fs = std::filesystem;

std::expected<fs::path, platform::error::PlatformError> store_file(const fs::path& config_dir, std::string_view name) {
  auto refuse = [&] {
    return std::unexpected(platform::error::make_platform_error(
        platform::error::PlatformErrorCode::InvalidPath,
        fmt::format("store name `{}` must stay inside the configuration folder", name)));
  };
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return refuse();
  }
  fs::path relative;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    auto part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return refuse();
    relative /= std::string(part);
    start = end + 1;
  }
  return config_dir / relative;
}

Store::Store(fs::path file)
    : file_(std::move(file)), values_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}

std::expected<void, platform::error::PlatformError> Store::reload() {
  auto fresh = nlohmann::json::object();
  // A link, pipe or device at the name is no document of ours: it is set aside and the store
  // starts empty, so that the next save writes a file there.
  auto own = platform::host::read_own_file_bounded(file_, kStoreFileByteLimit);
  if (!own && own.error().kind != platform::error::IoErrorKind::NotFound) {
    // A folder or an unreadable file at the name is a read failure, not a broken document.
    return std::unexpected(platform::error::platform_error_from_io(
        fmt::format("could not read store file {}", file_.string()), own.error()));
  }
  if (own && own->set_aside) {
    base::log::warn("quillmere_lib::store", "store_file_set_aside",
                    {{"path", file_.string()}, {"set_aside_path", own->set_aside->string()}});
  }
  std::optional<std::optional<std::string>> read;
  if (own) read = std::move(own->bytes);
  if (read) {
    if (!*read) {
      return std::unexpected(platform::error::make_platform_error(
          platform::error::PlatformErrorCode::InvalidData,
          fmt::format("store file {} is larger than {} bytes", file_.string(), kStoreFileByteLimit)));
    }
    auto parsed = bridge::parse_outside_json(**read);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return std::unexpected(
          platform::error::make_platform_error(platform::error::PlatformErrorCode::InvalidData,
                                               fmt::format("store file {} is not a JSON object", file_.string())));
    }
    fresh = std::move(parsed);
  }
  std::lock_guard lock(mutex_);
  *values_ = std::move(fresh);
  return {};
}

std::expected<void, platform::error::PlatformError> Store::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = values_->dump(2);
  }
  return write_file_atomically(file_, text);
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_->find(key);
  if (it == values_->end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, const nlohmann::json& value) {
  std::lock_guard lock(mutex_);
  (*values_)[key] = value;
}

nlohmann::json Store::merge(const std::string& key, const nlohmann::json& members) {
  std::lock_guard lock(mutex_);
  auto& value = (*values_)[key];
  if (!value.is_object() || !members.is_object()) {
    value = members;
  } else {
    for (const auto& [name, member] : members.items()) value[name] = member;
  }
  return value;
}

bool Store::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return values_->erase(key) > 0;
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  *values_ = nlohmann::json::object();
}

nlohmann::json Store::entries() const {
  std::lock_guard lock(mutex_);
  return *values_;
}

std::expected<std::shared_ptr<Store>, platform::error::PlatformError> StoreRegistry::open(std::string_view name) {
  auto file = store_file(config_dir_, name);
  if (!file) return std::unexpected(file.error());
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(*file); it != stores_.end()) return it->second;
  auto store = std::make_shared<Store>(*file);
  if (auto loaded = store->reload(); !loaded) return std::unexpected(loaded.error());
  stores_.emplace(*file, store);
  return store;
}

std::shared_ptr<Store> StoreRegistry::find(std::string_view name) const {
  auto file = store_file(config_dir_, name);
  if (!file) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = stores_.find(*file);
  return it == stores_.end() ? nullptr : it->second;
}

void emit_store_change(const host::AppHandle& app, const Store& store, std::optional<std::uint32_t> resource_id,
                       const std::string& key, const nlohmann::json& value, bool exists) {
  nlohmann::json payload{{"path", store.file().string()},
                         {"resourceId", resource_id ? nlohmann::json(*resource_id) : nlohmann::json(nullptr)},
                         {"key", key},
                         {"value", value},
                         {"exists", exists}};
  (void)app.emit("store://change", payload);
}

namespace {

// A page's handle on a shared store: closing it closes only the page's reference.
struct StoreHandle : bridge::Resource {
  explicit StoreHandle(std::shared_ptr<Store> s) : store(std::move(s)) {}
  std::shared_ptr<Store> store;
};

}  // namespace

std::expected<void, platform::error::PlatformError> StorePlugin::setup(host::AppHandle& app) {
  app.manage(std::make_shared<StoreRegistry>(app.paths().config));
  return {};
}

bool StorePlugin::handle(host::AppHandle& app, host::PluginCall& c) {
  auto registry = app.state<StoreRegistry>();
  if (!registry) return c.call.reject_text(registry.error()), true;
  auto& resources = c.call.webview()->resources();
  const auto& cmd = c.command;

  if (cmd == "load" || cmd == "get_store") {
    auto path = host::plugin_arg(c, "path", kPathArg);
    if (!path) return true;
    if (cmd == "get_store") {
      auto store = (*registry)->find(*path);
      if (!store) return c.call.resolve(nlohmann::json(nullptr)), true;
      return c.call.resolve(nlohmann::json(resources.add(std::make_shared<StoreHandle>(store)))), true;
    }
    auto store = (*registry)->open(*path);
    if (!store) return c.call.reject_text(store.error().diagnostic), true;
    return c.call.resolve(nlohmann::json(resources.add(std::make_shared<StoreHandle>(*store)))), true;
  }

  auto rid = host::plugin_arg(c, "rid", host::kU32Arg);
  if (!rid) return true;
  auto handle = resources.get<StoreHandle>(*rid);
  if (!handle) return c.call.reject_text(fmt::format("resource id {} is invalid", *rid)), true;
  auto& store = *handle->store;
  auto need_key = [&]() { return host::plugin_arg(c, "key", host::kStringArg); };

  if (cmd == "get") {
    auto key = need_key();
    if (!key) return true;
    auto value = store.get(*key);
    return c.call.resolve(nlohmann::json::array({value.value_or(nullptr), value.has_value()})), true;
  }
  if (cmd == "has") {
    auto key = need_key();
    if (!key) return true;
    return c.call.resolve(nlohmann::json(store.get(*key).has_value())), true;
  }
  if (cmd == "set") {
    auto key = need_key();
    if (!key) return true;
    auto value = bridge::required_member(c.call, "value");
    if (!value) return c.call.reject_text(value.error().message), true;
    store.set(*key, **value);
    emit_store_change(app, store, *rid, *key, **value, true);
    return c.call.resolve(nlohmann::json(nullptr)), true;
  }
  if (cmd == "merge") {
    // Writes only the members given, in one step under the store's lock: two pages that each
    // change one member of the same record keep both changes.
    auto key = need_key();
    if (!key) return true;
    auto value = bridge::required_member(c.call, "value");
    if (!value) return c.call.reject_text(value.error().message), true;
    if (!(*value)->is_object()) return c.call.reject_text("a merged value must be an object"), true;
    auto merged = store.merge(*key, **value);
    emit_store_change(app, store, *rid, *key, merged, true);
    return c.call.resolve(merged), true;
  }
  if (cmd == "delete") {
    auto key = need_key();
    if (!key) return true;
    bool removed = store.remove(*key);
    if (removed) emit_store_change(app, store, *rid, *key, nullptr, false);
    return c.call.resolve(nlohmann::json(removed)), true;
  }
  if (cmd == "keys" || cmd == "values" || cmd == "entries" || cmd == "length") {
    auto all = store.entries();
    if (cmd == "length") return c.call.resolve(nlohmann::json(all.size())), true;
    auto list = nlohmann::json::array();
    for (const auto& [key, value] : all.items()) {
      if (cmd == "keys") list.push_back(key);
      if (cmd == "values") list.push_back(value);
      if (cmd == "entries") list.push_back(nlohmann::json::array({key, value}));
    }
    return c.call.resolve(list), true;
  }
  if (cmd == "clear" || cmd == "reset") {
    auto before = store.entries();
    store.clear();
    for (const auto& [key, value] : before.items()) emit_store_change(app, store, *rid, key, nullptr, false);
    return c.call.resolve(nlohmann::json(nullptr)), true;
  }
  if (cmd == "save" || cmd == "reload") {
    auto done = cmd == "save" ? store.save() : store.reload();
    if (!done) return c.call.reject_text(done.error().diagnostic), true;
    return c.call.resolve(nlohmann::json(nullptr)), true;
  }
  return false;
}

}  // namespace quillmere::desktop::plugins
