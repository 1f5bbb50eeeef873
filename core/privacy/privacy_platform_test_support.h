#pragma once

// The machine's privacy sources for tests: a fixed inventory over real files; the platform's own
// clears succeed (a system source's says it is verified empty unless told otherwise).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/privacy/privacy_platform.h"

namespace quillmere::core::privacy::testing {

class FixturePlatform final : public PrivacySourcePlatform {
 public:
  // Mutable: a clear of a kind in `left_after_clear` leaves that many entries for the next scan.
  mutable PrivacySourceInventory inventory;
  // Whether a platform clear reports the source verified empty.
  bool clear_confirms = true;
  std::map<SystemPrivacySourceKind, std::uint64_t> left_after_clear;
  std::expected<PrivacySourceInventory, PlatformError> scan_privacy_traces(const CancellationProbe&) const override {
    return inventory;
  }
  std::expected<bool, PlatformError> clear_system_privacy_traces(SystemPrivacySourceKind kind) const override {
    if (const auto left = left_after_clear.find(kind); left != left_after_clear.end()) {
      for (auto& source : inventory.system_sources) {
        if (source.kind == kind) source.item_count = left->second;
      }
    }
    return clear_confirms;
  }
  std::expected<bool, PlatformError> clear_application_traces(ApplicationTraceKind,
                                                              const TraceDeleter&) const override {
    return true;
  }
  std::expected<std::optional<std::string>, PlatformError> privacy_sources_revision(
      SystemPrivacySourceKind) const override {
    return std::nullopt;
  }
  std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_privacy_registry_details(
      SystemPrivacySourceKind, std::uint64_t, std::uint32_t) const override {
    return std::vector<PlatformPrivacyDetailRow>{};
  }
  std::expected<std::vector<PlatformPrivacyDetailRow>, PlatformError> read_recent_item_details(
      ApplicationTraceKind, std::uint64_t, std::uint32_t) const override {
    return std::vector<PlatformPrivacyDetailRow>{};
  }
};

}  // namespace quillmere::core::privacy::testing
