#include "app/product/service_overrides.h"

#include <cstdlib>

#ifndef QUILLMERE_SERVICE_OVERRIDES
#define QUILLMERE_SERVICE_OVERRIDES 0
#endif

namespace quillmere::app::product {

ServiceOverrides service_overrides() {
  ServiceOverrides overrides;
#if QUILLMERE_SERVICE_OVERRIDES
  auto read = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  overrides.update_endpoint = read(kUpdateEndpointVariable);
  overrides.update_public_key = read(kUpdatePublicKeyVariable);
  overrides.feedback_origin = read(kFeedbackOriginVariable);
  overrides.ai_service_origin = read(kAiServiceOriginVariable);
  overrides.ai_service_signing_key = read(kAiServiceSigningKeyVariable);
  if (!overrides.ai_service_origin || !overrides.ai_service_signing_key) {
    overrides.ai_service_origin.reset();
    overrides.ai_service_signing_key.reset();
  }
  // Only an absolute path: a relative one would depend on where the program was started.
  if (auto ca = read(kServiceCaFileVariable); ca && std::filesystem::path(*ca).is_absolute()) overrides.ca_file = *ca;
#endif
  return overrides;
}

}  // namespace quillmere::app::product
