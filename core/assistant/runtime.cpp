#include "core/assistant/runtime.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "core/assistant/settings_files.h"

namespace quillmere::core::assistant {

namespace {
constexpr std::string_view kAiCommandsTarget = "quillmere_lib::commands::ai";
constexpr std::string_view kPreferencesFile = "ai-preferences.json";
}  // namespace

void CancelSignal::fire() {
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
  }
  changed_.notify_all();
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

bool CancelSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return fired_; });
}

std::string new_operation_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's random source never fails on this host; a fixed id would collide, so stop.
    std::abort();
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string(text, 36);
}

AiRuntime::AiRuntime(shared::storage_paths::StoragePaths storage, Clock clock)
    : storage_(std::move(storage)),
      clock_(std::move(clock)) {}

bool AiRuntime::enabled_locked() const { return preference_ && preference_->enabled; }

std::expected<std::string, AiErrorCode> AiRuntime::begin() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(AiErrorCode::busy);
  if (!enabled_locked()) return std::unexpected(AiErrorCode::disabled);
  const auto now = clock_();
  std::size_t removed = 0;
  for (auto it = table_.begin(); it != table_.end();) {
    if (!it->second.running && now - it->second.reserved_at >= kAiReservationLifetime) {
      it->second.signal->fire();
      it = table_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) base::log::warn(kAiCommandsTarget, "ai_reservations_expired", {{"count", removed}});
  if (table_.size() >= kAiRequestCapacity) {
    base::log::warn(kAiCommandsTarget, "ai_request_capacity_reached", {{"active_count", table_.size()}});
    return std::unexpected(AiErrorCode::busy);
  }
  std::string id = new_operation_id();
  table_.emplace(id, Entry{now, std::make_shared<CancelSignal>(), false});
  base::log::debug(kAiCommandsTarget, "ai_request_reserved", {{"operation_id", id}, {"active_count", table_.size()}});
  return id;
}

std::expected<void, AiErrorCode> AiRuntime::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(AiErrorCode::busy);
  const auto it = table_.find(id);
  if (it == table_.end()) return {};
  it->second.signal->fire();
  base::log::debug(kAiCommandsTarget, "ai_request_cancelled", {{"operation_id", id}, {"running", it->second.running}});
  if (!it->second.running) table_.erase(it);
  return {};
}

std::expected<CancelReceiver, AiErrorCode> AiRuntime::claim(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(AiErrorCode::busy);
  if (!enabled_locked()) return std::unexpected(AiErrorCode::disabled);
  const auto it = table_.find(id);
  if (it == table_.end() || it->second.running) return std::unexpected(AiErrorCode::cancelled);
  it->second.running = true;
  return CancelReceiver(it->second.signal);
}

void AiRuntime::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  const auto it = table_.find(id);
  if (it == table_.end()) return;
  it->second.signal->fire();  // the entry's sender is gone
  table_.erase(it);
}

std::expected<CancelReceiver, AiErrorCode> AiRuntime::subscribe_cancel_generation() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(AiErrorCode::busy);
  if (!enabled_locked()) return std::unexpected(AiErrorCode::disabled);
  return CancelReceiver(generation_);
}

void AiRuntime::cancel_all_locked() {
  generation_->fire();
  generation_ = std::make_shared<CancelSignal>();
  for (auto it = table_.begin(); it != table_.end();) {
    it->second.signal->fire();
    it = it->second.running ? std::next(it) : table_.erase(it);
  }
}

std::expected<AiPreferences, AiErrorCode> AiRuntime::refresh_preference() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(AiErrorCode::busy);
  if (preference_) return *preference_;
  auto loaded = load_ai_preferences(storage_);
  if (!loaded) return std::unexpected(loaded.error());
  preference_ = *loaded;
  if (!loaded->enabled) cancel_all_locked();
  return *loaded;
}

std::expected<AiPreferences, AiErrorCode> AiRuntime::save_preference(bool enabled) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(AiErrorCode::busy);
  auto saved = save_ai_preferences(storage_, enabled);
  if (!saved) return std::unexpected(saved.error());
  const std::size_t active = table_.size();
  preference_ = *saved;
  if (!enabled) cancel_all_locked();
  base::log::info(kAiCommandsTarget, "ai_feature_preference_saved", {{"enabled", enabled}, {"active_count", active}});
  return *saved;
}

std::size_t AiRuntime::entry_count() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

void AiRuntime::poison_for_tests() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

std::expected<AiPreferences, AiErrorCode> load_ai_preferences(const shared::storage_paths::StoragePaths& storage) {
  auto path = ai_settings_path(storage, kPreferencesFile);
  if (!path) return std::unexpected(path.error());
  auto bytes = read_ai_settings_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return AiPreferences{};
  auto read = base::json::read_json<AiPreferences>(**bytes);
  if (!read || read->schema_version != 1) return std::unexpected(AiErrorCode::invalidConfiguration);
  return *read;
}

std::expected<AiPreferences, AiErrorCode> save_ai_preferences(const shared::storage_paths::StoragePaths& storage,
                                                              bool enabled) {
  auto path = ai_settings_path(storage, kPreferencesFile);
  if (!path) return std::unexpected(path.error());
  const AiPreferences preferences{.schema_version = 1, .enabled = enabled};
  auto text = base::json::write_json(preferences);
  if (!text) return std::unexpected(AiErrorCode::configurationUnavailable);
  if (auto written = replace_ai_settings_file(*path, *text); !written) return std::unexpected(written.error());
  return preferences;
}

}  // namespace quillmere::core::assistant
