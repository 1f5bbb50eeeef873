#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge/resources.h"
#include "desktop/host/app.h"
#include "platform/error/platform_error.h"

namespace quillmere::desktop::plugins {

// The file of a store named by a page: a relative name inside the configuration folder. An
// absolute name, an empty part, "." or ".." or a backslash is refused, so no page can reach
// a file outside that folder (InvalidPath).
std::expected<std::filesystem::path, platform::error::PlatformError> store_file(const std::filesystem::path& config_dir,
                                                                                std::string_view name);

inline constexpr std::uint64_t kStoreFileByteLimit = 16ULL * 1024 * 1024;

// One key-value document. Changes stay in memory until `save` (there is no automatic saving);
// every operation holds the store's own lock.
class Store : public bridge::Resource {
 public:
  explicit Store(std::filesystem::path file);
  const std::filesystem::path& file() const { return file_; }

  // A missing file is an empty document; a file that cannot be read (a folder at the name) is the
  // read failure, one that holds no JSON object or more than kStoreFileByteLimit bytes InvalidData.
  std::expected<void, platform::error::PlatformError> reload();
  std::expected<void, platform::error::PlatformError> save() const;
  // A copy of the value, or nothing.
  std::optional<nlohmann::json> get(const std::string& key) const;
  void set(const std::string& key, const nlohmann::json& value);
  // Sets the members of the object at `key` that `members` (an object) names and keeps the rest;
  // a key holding no object takes `members` whole. Answers the value now at `key`.
  nlohmann::json merge(const std::string& key, const nlohmann::json& members);
  bool remove(const std::string& key);
  void clear();
  nlohmann::json entries() const;  // object

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<nlohmann::json> values_;
};

// The open stores by file, shared by every page and the back end (managed state).
class StoreRegistry {
 public:
  explicit StoreRegistry(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {}
  // Opens (reading the file when there is one) or returns the open store.
  std::expected<std::shared_ptr<Store>, platform::error::PlatformError> open(std::string_view name);
  std::shared_ptr<Store> find(std::string_view name) const;
  const std::filesystem::path& config_dir() const { return config_dir_; }

 private:
  std::filesystem::path config_dir_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

// "plugin:store|…": load, get_store, get, set, merge, delete, has, keys, values, entries, length,
// clear, reset, save, reload; each change is announced as "store://change".
class StorePlugin : public host::Plugin {
 public:
  std::string name() const override { return "store"; }
  std::expected<void, platform::error::PlatformError> setup(host::AppHandle& app) override;
  bool handle(host::AppHandle& app, host::PluginCall& call) override;
};

// Announces one change of `store` to pages and back-end listeners.
void emit_store_change(const host::AppHandle& app, const Store& store, std::optional<std::uint32_t> resource_id,
                       const std::string& key, const nlohmann::json& value, bool exists);

}  // namespace quillmere::desktop::plugins
