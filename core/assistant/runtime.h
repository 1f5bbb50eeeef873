#pragma once

// The process-wide state behind the assistant's commands: the table of
// reserved and running requests (at most six, a reservation lives 60 s), each
// with its cancel signal; the cancellation generation that a quota query
// watches; and the cached on/off preference that gates every request. Nothing
// is persisted but the preference, in "ai-preferences.json".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/host/monotonic_clock.h"

#include "base/json/record.h"
#include "core/assistant/ai_error.h"
#include "core/shared/storage_paths/storage_paths.h"

namespace quillmere::core::assistant {

struct AiPreferences {
  std::uint8_t schema_version = 1;
  bool enabled = true;
};

// A broadcast that fires once: by a cancel, or when its sender is gone.
class CancelSignal {
 public:
  void fire();
  [[nodiscard]] bool fired() const;
  // Waits up to `timeout`; whether it fired.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool fired_ = false;
};
using CancelReceiver = std::shared_ptr<const CancelSignal>;

inline constexpr std::size_t kAiRequestCapacity = 6;
inline constexpr std::chrono::seconds kAiReservationLifetime{60};

class AiRuntime {
 public:
  using Clock = platform::host::MonotonicClock;
  // The preference file lives in the data folder of `storage`.
  // `clock` is the program's steady time a reservation's lifetime is measured on.
  AiRuntime(shared::storage_paths::StoragePaths storage, Clock clock);

  // "ai_begin": a new operation id, or disabled / busy.
  [[nodiscard]] std::expected<std::string, AiErrorCode> begin();
  // "ai_cancel": fires the request's signal; a reservation is removed at once.
  [[nodiscard]] std::expected<void, AiErrorCode> cancel(const std::string& id);
  [[nodiscard]] std::expected<CancelReceiver, AiErrorCode> claim(const std::string& id);
  void release(const std::string& id);
  // A receiver that fires at the next cancel-all (the assistant switched off).
  [[nodiscard]] std::expected<CancelReceiver, AiErrorCode> subscribe_cancel_generation();

  // "ai_get_preferences": the cached preference, read from the file the first time.
  [[nodiscard]] std::expected<AiPreferences, AiErrorCode> refresh_preference();
  // "ai_set_enabled": written, cached, and when off every request is cancelled.
  [[nodiscard]] std::expected<AiPreferences, AiErrorCode> save_preference(bool enabled);

  [[nodiscard]] std::size_t entry_count() const;
  // Tests: marks the lock as left by a failed holder.
  void poison_for_tests();

 private:
  struct Entry {
    platform::host::MonotonicTime reserved_at;
    std::shared_ptr<CancelSignal> signal;
    bool running = false;
  };
  [[nodiscard]] bool enabled_locked() const;
  // Fires every signal and the generation; removes the reservations (running requests release themselves).
  void cancel_all_locked();

  shared::storage_paths::StoragePaths storage_;
  Clock clock_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, Entry> table_;
  std::shared_ptr<CancelSignal> generation_ = std::make_shared<CancelSignal>();
  std::optional<AiPreferences> preference_;
};

// "ai-preferences.json": enabled when missing; written compact.
[[nodiscard]] std::expected<AiPreferences, AiErrorCode> load_ai_preferences(
    const shared::storage_paths::StoragePaths& storage);
[[nodiscard]] std::expected<AiPreferences, AiErrorCode> save_ai_preferences(
    const shared::storage_paths::StoragePaths& storage, bool enabled);

// A random version-4 UUID, 36 lower-case characters.
[[nodiscard]] std::string new_operation_id();

}  // namespace quillmere::core::assistant

namespace quillmere::base::json {
template <>
struct Record<core::assistant::AiPreferences> {
  using T = core::assistant::AiPreferences;
  static constexpr std::string_view name = "AiPreferences";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("enabled", &T::enabled));
};
}  // namespace quillmere::base::json
